// PresetManager: task templates in the host configuration ("task.template").
#include "velmora/qt/preset_manager.h"

#include <mutex>

#include "messages_p.h"
#include "velmora/common/error.h"

namespace velmora::qt {
namespace {

// Stores task templates as one table under the "task.template" configuration key. Each entry is
// keyed by a template id and holds audio, model and translation settings. Reads return the whole
// table or a single entry with its id added in front. saveTemplate and deleteTemplate check names
// and ids, write through the host configuration, save it and then send templateListChanged. A
// single process-wide recursive mutex serializes configuration access across all PresetManager
// instances, and each read-check-write sequence holds it from start to finish, so the check and
// the write see the same table.
const QString& kTemplateKey = *new QString(QStringLiteral("task.template"));

// Instances on the GUI thread and on workers share one configuration store.
std::recursive_mutex& config_mutex() {
  // Recursive because saveTemplate and deleteTemplate hold it while calling templatesDict, which
  // locks it again on the same thread.
  static std::recursive_mutex mutex;
  return mutex;
}

// The id goes first. If the record stores its own "id" field, that field overwrites the value but
// the key keeps the first position.
OrderedMap entry_of(const QString& id, const OrderedMap& record) {
  OrderedMap item{{"id", id}};
  for (const auto& [key, value] : record.entries()) item.insert(key, value);
  return item;
}

}  // namespace

PresetManager::PresetManager(BackendHost host, QObject* parent)
    : QObject(parent), host_(std::move(host)) {}

OrderedMap PresetManager::templatesDict() {
  std::lock_guard guard(config_mutex());
  // Anything that is not a map under the key, including nothing at all, reads as an empty table.
  const QVariant stored = host_.config->get(kTemplateKey);
  return holdsMap(stored) ? toOrderedMap(stored) : OrderedMap();
}

QList<OrderedMap> PresetManager::templateItems() {
  QList<OrderedMap> out;
  const OrderedMap table = templatesDict();
  // Entries whose value is not a map are skipped without a log line.
  for (const auto& [id, value] : table.entries()) {
    if (holdsMap(value)) out.append(entry_of(id, toOrderedMap(value)));
  }
  return out;
}

OrderedMap PresetManager::templateEntry(const QString& template_id) {
  // A missing or falsy value (null, empty map, empty text, zero) gives an empty entry, and a
  // truthy value that is not a map throws KindError. Retranscription treats the empty result as a
  // missing template.
  const QVariant stored = templatesDict().value(template_id);
  if (!truthy(stored)) return {};
  if (!holdsMap(stored)) throw KindError(messages::template_not_table(template_id).toStdString());
  return entry_of(template_id, toOrderedMap(stored));
}

// Same keys and order as the record saveTemplate writes, with device_index -1 and empty model
// fields.
OrderedMap PresetManager::defaultConfig() {
  return OrderedMap{{"name", QString()},
                    {"audio_source", QStringLiteral("loopback")},
                    {"device_index", -1},
                    {"model_id", QString()},
                    {"distribution", QString()},
                    {"engine", QString()},
                    {"enable_translation", true},
                    {"translator_type", QStringLiteral("microsoft")},
                    {"source_lang", QStringLiteral("en")},
                    {"target_lang", QStringLiteral("zh")},
                    {"cutoff", 5},
                    {"keep_audio", true}};
}

// A template with exclude_id as its id is not counted, so saving it again under its own name
// passes; an empty exclude_id excludes nothing. Example: with {t1: {name: "A"}}, the name "A" with
// exclude "t1" gives false, and with exclude "" gives true. Entries without a name never match.
bool PresetManager::nameTaken(const OrderedMap& table, const QString& name,
                              const QString& exclude_id) {
  for (const auto& [id, value] : table.entries()) {
    if (!holdsMap(value)) continue;
    const QVariant stored_name = toOrderedMap(value).value("name");
    if (stored_name.isValid() && stored_name.toString() == name &&
        !(!exclude_id.isEmpty() && exclude_id == id)) {
      return true;
    }
  }
  return false;
}

bool PresetManager::isNameExists(const QString& name, const QString& exclude_id) {
  return nameTaken(templatesDict(), name, exclude_id);
}

// ---- slots -----------------------------------------------------------------------------

QVariantList PresetManager::getTemplateList() {
  return guard_slot(
      host_.logger, "getTemplateList", [&] { return toQml(templateItems()); }, QVariantList());
}

QVariant PresetManager::getTemplate(const QString& template_id) {
  return guard_slot(
      host_.logger, "getTemplate",
      [&] { return QVariant(templateEntry(template_id).toVariantMap()); }, QVariant(QVariantMap()));
}

bool PresetManager::checkNameExists(const QString& name, const QString& exclude_id) {
  return guard_slot(
      host_.logger, "checkNameExists", [&] { return isNameExists(name, exclude_id); }, false);
}

QString PresetManager::generateTemplateId(const QString& name) {
  return guard_slot(
      host_.logger, "generateTemplateId", [&] { return host_.generate_id(name); }, QString());
}

bool PresetManager::saveTemplate(const QString& template_id, const QString& name,
                                 const QString& audio_source, int device_index,
                                 const QString& model_id, const QString& distribution,
                                 const QString& engine, bool enable_translation,
                                 const QString& translator_type, const QString& source_lang,
                                 const QString& target_lang, int cutoff, bool keep_audio) {
  const log::Logger& logger = host_.logger;
  return guard_slot(
      logger, "saveTemplate",
      [&] {
        // An empty template_id means create. Otherwise the entry under the given id is rewritten
        // in place.
        const bool created = template_id.isEmpty();
        // The id is generated from the name before the lock is taken, so generate_id runs without
        // the configuration mutex.
        QString id = created ? host_.generate_id(name) : template_id;
        std::unique_lock guard(config_mutex());
        const OrderedMap table = templatesDict();
        // A new template is checked against every stored name; an edit is checked against every
        // other template's name.
        if (nameTaken(table, name, created ? QString() : template_id)) {
          log_warning(logger, messages::template_name_taken(name));
          return false;
        }
        // The id is one segment of a dotted key: a "." would nest tables.
        if (id.isEmpty() || id.contains('.')) {
          log_warning(logger, messages::template_id_invalid(id));
          return false;
        }
        if (created) {
          // A generated id that another template holds gets a numeric suffix: a new template
          // never replaces a stored one.
          const QString base = id;
          // Example: if "meeting" and "meeting_2" are taken, the loop tries meeting_2 and stops at
          // meeting_3.
          for (int n = 2; table.contains(id); ++n) id = base + "_" + QString::number(n);
        }
        const OrderedMap record{{"name", name},
                                {"audio_source", audio_source},
                                {"device_index", device_index},
                                {"model_id", model_id},
                                {"distribution", distribution},
                                {"engine", engine},
                                {"enable_translation", enable_translation},
                                {"translator_type", translator_type},
                                {"source_lang", source_lang},
                                {"target_lang", target_lang},
                                {"cutoff", cutoff},
                                {"keep_audio", keep_audio}};
        // The dotted key writes only this one entry of the table. The save follows under the same
        // lock, so another writer cannot slip in between the write and the save.
        host_.config->set(kTemplateKey + "." + id, QVariant::fromValue(record));
        host_.config->save();
        // Unlocked before logging and signalling, so the log call and the signal's slots run
        // without the configuration lock.
        guard.unlock();
        log_info(logger, messages::template_saved(name, id));
        Q_EMIT templateListChanged();
        return true;
      },
      false);
}

bool PresetManager::deleteTemplate(const QString& template_id) {
  const log::Logger& logger = host_.logger;
  return guard_slot(
      logger, "deleteTemplate",
      [&] {
        std::unique_lock guard(config_mutex());
        OrderedMap table = templatesDict();
        if (!table.remove(template_id)) {
          log_warning(logger, messages::template_missing(template_id));
          return false;
        }
        // Deletion writes back the whole table, unlike saveTemplate's single-entry write. Entries
        // that are not maps are written back unchanged.
        host_.config->set(kTemplateKey, QVariant::fromValue(table));
        host_.config->save();
        guard.unlock();
        log_info(logger, messages::template_deleted(template_id));
        Q_EMIT templateListChanged();
        return true;
      },
      false);
}

// Not wrapped in guard_slot; it only builds a constant map.
QVariant PresetManager::getDefaultConfig() { return defaultConfig().toVariantMap(); }

}  // namespace velmora::qt
