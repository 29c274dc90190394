// TranslatorSettings: translator lists, templates, the DeepL key and the translator test.
#include "velmora/qt/translator_settings.h"

#include "velmora/translate/translator_setup.h"
#include "velmora/translate/translator_templates.h"

namespace velmora::qt {
namespace {

namespace templates = translate::templates;

// Builds the QString from the view's pointer and explicit length, so the view needs no terminating
// NUL and may hold embedded ones.
QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Each key is allocated once and never deleted, so the reference stays usable even while other
// static objects are being destroyed.
const QString& kTemplateKey = *new QString(qtext(templates::kTemplateKey));
const QString& kDeeplKeyKey = *new QString(qtext(translate::setup::kDeeplKeyKey));

// A missing key gives an empty string through the QString() default; any other stored value goes
// through QVariant::toString.
QString text_of(const OrderedMap& map, const QString& key) {
  return map.value(key, QString()).toString();
}

}  // namespace

const QString& TranslatorSettings::kTestText = *new QString(qtext(templates::kTestText));
const QString& TranslatorSettings::kTestKeyword = *new QString(qtext(templates::kTestKeyword));

// The host is moved into a shared pointer and the lifeline is bound to this object, so test
// workers can copy both and keep using them after this object is gone.
TranslatorSettings::TranslatorSettings(TranslatorHost host, QObject* parent)
    : QObject(parent),
      host_(std::make_shared<TranslatorHost>(std::move(host))),
      lifeline_(std::make_shared<Lifeline>(this)) {}

TranslatorSettings::~TranslatorSettings() {
  // Running tests keep their host and lifeline; from here on they emit nothing.
  lifeline_->close();
}

// Anything stored under the template key that is not a map, including nothing at all, reads as an
// empty table, so callers can iterate without checks.
OrderedMap TranslatorSettings::customTranslators() {
  const QVariant stored = host_->base.config->get(kTemplateKey);
  return holdsMap(stored) ? toOrderedMap(stored) : OrderedMap();
}

// Works on a copy of the entry and passes both descriptions through the host's tr. Only the entry
// with id "deepl" gets an api_key field, read from config and defaulting to an empty string.
OrderedMap TranslatorSettings::builtinItem(const OrderedMap& entry) {
  OrderedMap item = entry;
  item.insert("short_description", host_->tr(text_of(entry, "short_description")));
  item.insert("description", host_->tr(text_of(entry, "description")));
  if (text_of(entry, "id") == "deepl") {
    item.insert("api_key", host_->base.config->get(kDeeplKeyKey, QString()));
  }
  return item;
}

// The fixed fields are inserted first and the stored record's entries after them; the id always
// comes from the table key, not from the record.
OrderedMap TranslatorSettings::customItem(const QString& id, const OrderedMap& record) {
  OrderedMap item{
      {"id", id}, {"type", QStringLiteral("custom")}, {"editable", true}, {"deletable", true}};
  for (const auto& [key, value] : record.entries()) item.insert(key, value);
  return item;
}

QList<OrderedMap> TranslatorSettings::builtinItems() {
  QList<OrderedMap> out;
  for (const OrderedMap& entry : host_->builtin_translators()) out.append(builtinItem(entry));
  return out;
}

// Table entries whose value is not a map are skipped, so a malformed record hides only itself.
QList<OrderedMap> TranslatorSettings::customItems() {
  QList<OrderedMap> out;
  const OrderedMap table = customTranslators();
  for (const auto& [id, value] : table.entries()) {
    if (holdsMap(value)) out.append(customItem(id, toOrderedMap(value)));
  }
  return out;
}

// A built-in option shows its label when one exists, otherwise its name. A custom one is tagged
// with the translated "LLM" word and gets the value "llm:" plus its id, so custom id "abc" named
// "Mine" gives value "llm:abc" and, if tr leaves the tag as it is, text "[LLM] Mine".
QList<OrderedMap> TranslatorSettings::typeOptions() {
  QList<OrderedMap> out;
  for (const OrderedMap& entry : host_->builtin_translators()) {
    const QString shown =
        entry.contains("label") ? text_of(entry, "label") : text_of(entry, "name");
    out.append(OrderedMap{{"text", host_->tr(shown)}, {"value", entry.value("id")}});
  }
  const QString llm = host_->tr(QStringLiteral("LLM"));
  for (const OrderedMap& item : customItems()) {
    out.append(OrderedMap{{"text", "[" + llm + "] " + text_of(item, "name")},
                          {"value", "llm:" + text_of(item, "id")}});
  }
  return out;
}

QList<OrderedMap> TranslatorSettings::providerOptions() {
  QList<OrderedMap> out;
  for (const OrderedMap& entry : host_->llm_providers()) {
    out.append(OrderedMap{
        {"value", entry.value("name")},
        {"text", host_->tr(text_of(entry, "label"))},
        {"short_description", host_->tr(text_of(entry, "short_description"))},
        {"description", host_->tr(text_of(entry, "description"))},
    });
  }
  return out;
}

// Built-ins are searched first, so a custom record under a built-in id is never returned. A custom
// record must be both truthy and a map; otherwise the result is an empty map.
OrderedMap TranslatorSettings::translator(const QString& translator_id) {
  for (const OrderedMap& entry : host_->builtin_translators()) {
    if (text_of(entry, "id") == translator_id) return builtinItem(entry);
  }
  const QVariant stored = customTranslators().value(translator_id);
  if (truthy(stored) && holdsMap(stored)) return customItem(translator_id, toOrderedMap(stored));
  return {};
}

// Provider defaults to openai and every other field is empty; no openai_append key is included.
OrderedMap TranslatorSettings::defaultConfig() {
  return OrderedMap{{"name", QString()},
                    {"llm_provider", QStringLiteral("openai")},
                    {"llm_model", QString()},
                    {"llm_base", QString()},
                    {"llm_key", QString()}};
}

// Gathers every built-in name, plus the id and name of each stored map record, and leaves the
// decision to templates::name_taken, which also receives exclude_id.
bool TranslatorSettings::nameTaken(const QString& name, const QString& exclude_id) {
  std::vector<std::string> builtin_names;
  for (const OrderedMap& entry : host_->builtin_translators()) {
    builtin_names.push_back(text_of(entry, "name").toStdString());
  }
  std::vector<templates::NamedTemplate> stored;
  const OrderedMap table = customTranslators();
  for (const auto& [id, value] : table.entries()) {
    if (!holdsMap(value)) continue;
    const QVariant stored_name = toOrderedMap(value).value("name");
    // A record with no name key yields nullopt, which keeps it apart from a record whose name is
    // an empty string.
    stored.push_back({id.toStdString(), stored_name.isValid()
                                            ? std::optional(stored_name.toString().toStdString())
                                            : std::nullopt});
  }
  return templates::name_taken(name.toStdString(), exclude_id.toStdString(), builtin_names, stored);
}

// ---- slots -----------------------------------------------------------------------------

QVariantList TranslatorSettings::getBuiltinTranslators() {
  // Every slot below hands guard_slot its logger, its own name, the body and a last argument of
  // the slot's return type as the fallback value.
  return guard_slot(
      host_->base.logger, "getBuiltinTranslators", [&] { return toQml(builtinItems()); },
      QVariantList());
}

QVariantList TranslatorSettings::getCustomTranslatorList() {
  return guard_slot(
      host_->base.logger, "getCustomTranslatorList", [&] { return toQml(customItems()); },
      QVariantList());
}

// Built-ins come first, followed by custom items in table order.
QVariantList TranslatorSettings::getTranslatorList() {
  return guard_slot(
      host_->base.logger, "getTranslatorList",
      [&] { return toQml(builtinItems() + customItems()); }, QVariantList());
}

QVariantList TranslatorSettings::getTranslatorTypes() {
  return guard_slot(
      host_->base.logger, "getTranslatorTypes", [&] { return toQml(typeOptions()); },
      QVariantList());
}

QVariantList TranslatorSettings::getLlmProviders() {
  return guard_slot(
      host_->base.logger, "getLlmProviders", [&] { return toQml(providerOptions()); },
      QVariantList());
}

QVariant TranslatorSettings::getTranslator(const QString& translator_id) {
  return guard_slot(
      host_->base.logger, "getTranslator",
      [&] { return QVariant(translator(translator_id).toVariantMap()); }, QVariant(QVariantMap()));
}

bool TranslatorSettings::isNameExists(const QString& name, const QString& exclude_id) {
  return guard_slot(
      host_->base.logger, "isNameExists", [&] { return nameTaken(name, exclude_id); }, false);
}

// Same body as isNameExists, so both slots return the same answer.
bool TranslatorSettings::checkNameExists(const QString& name, const QString& exclude_id) {
  return guard_slot(
      host_->base.logger, "checkNameExists", [&] { return nameTaken(name, exclude_id); }, false);
}

bool TranslatorSettings::saveTranslator(const QString& translator_id, const QString& name,
                                        const QString& llm_provider, const QString& llm_model,
                                        const QString& llm_base, const QString& llm_key,
                                        bool openai_append) {
  const log::Logger& logger = host_->base.logger;
  return guard_slot(
      logger, "saveTranslator",
      [&] {
        // An empty id means a new translator, whose id is generated from the name. A new one is
        // checked against every name; an edit excludes its own id, so keeping the same name
        // passes.
        const bool created = translator_id.isEmpty();
        QString id = created ? host_->base.generate_id(name) : translator_id;
        if (nameTaken(name, created ? QString() : translator_id)) {
          log_warning(logger, QStringLiteral("翻译器名称已存在: ") + name);
          return false;
        }
        // The id is validated before it is made unique, and an invalid id stops the save before
        // anything is written.
        if (!templates::valid_template_id(id.toStdString())) {
          log_warning(logger, QStringLiteral("翻译器 ID 无效: ") + id);
          return false;
        }
        // Only new ids are made unique against the keys already in the table; an edit keeps its id
        // and overwrites its own record.
        if (created) {
          const OrderedMap table = customTranslators();
          id = QString::fromStdString(
              templates::unique_template_id(id.toStdString(), [&](const std::string& taken) {
                return table.contains(QString::fromStdString(taken));
              }));
        }
        const OrderedMap record{{"name", name},           {"llm_provider", llm_provider},
                                {"llm_model", llm_model}, {"llm_base", llm_base},
                                {"llm_key", llm_key},     {"openai_append", openai_append}};
        // The record is written under the nested key "<template key>.<id>", then saved, and the
        // list change is signalled only after the save.
        host_->base.config->set(kTemplateKey + "." + id, QVariant::fromValue(record));
        host_->base.config->save();
        log_info(logger, QStringLiteral("翻译器已保存: ") + name + " (" + id + ")");
        Q_EMIT translatorListChanged();
        return true;
      },
      false);
}

// The key is stored exactly as given, an empty one included, and the list is told it changed.
bool TranslatorSettings::saveDeeplApiKey(const QString& api_key) {
  return guard_slot(
      host_->base.logger, "saveDeeplApiKey",
      [&] {
        host_->base.config->set(kDeeplKeyKey, api_key);
        host_->base.config->save();
        log_info(host_->base.logger, QStringLiteral("DeepL API 密钥已保存"));
        Q_EMIT translatorListChanged();
        return true;
      },
      false);
}

bool TranslatorSettings::deleteTranslator(const QString& translator_id) {
  const log::Logger& logger = host_->base.logger;
  return guard_slot(
      logger, "deleteTranslator",
      [&] {
        // Built-in ids are refused before the table is read, so a custom record sharing a built-in
        // id can't be deleted here.
        for (const OrderedMap& entry : host_->builtin_translators()) {
          if (text_of(entry, "id") == translator_id) {
            log_warning(logger, QStringLiteral("内置翻译器不可删除: ") + translator_id);
            return false;
          }
        }
        // The record is removed from a copy of the table, and the whole table is then written back
        // under the template key.
        OrderedMap table = customTranslators();
        if (!table.remove(translator_id)) {
          log_warning(logger, QStringLiteral("翻译器不存在: ") + translator_id);
          return false;
        }
        host_->base.config->set(kTemplateKey, QVariant::fromValue(table));
        host_->base.config->save();
        log_info(logger, QStringLiteral("翻译器已删除: ") + translator_id);
        Q_EMIT translatorListChanged();
        return true;
      },
      false);
}

// Unlike the other slots, this one does not go through guard_slot.
QVariant TranslatorSettings::getDefaultConfig() { return defaultConfig().toVariantMap(); }

QString TranslatorSettings::composeOpenaiUrl(const QString& base_url, bool openai_append) {
  return guard_slot(
      host_->base.logger, "composeOpenaiUrl",
      [&] { return host_->compose_openai_url(base_url, openai_append); }, QString());
}

void TranslatorSettings::testTranslator(const QString& translator_type, const QString& llm_provider,
                                        const QString& llm_model, const QString& llm_base,
                                        const QString& llm_key, bool openai_append) {
  // The worker's lambda gets the shared host, the lifeline and a copy of the five strings in a
  // fixed order that runTest reads by index.
  guard_slot(host_->base.logger, "testTranslator", [&] {
    // The worker holds the host and the lifeline, never the backend: it may outlive it.
    auto body = [host = host_, lifeline = lifeline_,
                 args = QStringList{translator_type, llm_provider, llm_model, llm_base, llm_key},
                 openai_append] { runTest(host, lifeline, args, openai_append); };
    std::shared_ptr<WorkerThread> worker = host_->make_thread(std::move(body), std::string(), true);
    worker->start();
  });
}

// Runs the same test synchronously on the calling thread, with the same argument order as
// testTranslator.
void TranslatorSettings::_test_translator_thread(const QString& translator_type,
                                                 const QString& llm_provider,
                                                 const QString& llm_model, const QString& llm_base,
                                                 const QString& llm_key, bool openai_append) {
  runTest(host_, lifeline_,
          QStringList{translator_type, llm_provider, llm_model, llm_base, llm_key}, openai_append);
}

void TranslatorSettings::runTest(const std::shared_ptr<TranslatorHost>& host,
                                 const std::shared_ptr<Lifeline>& lifeline, const QStringList& args,
                                 bool openai_append) {
  // Index order: 0 type, 1 provider, 2 model, 3 base URL, 4 key.
  const QString& type = args[0];
  const QString& provider = args[1];
  const QString& model = args[2];
  const QString& llm_base = args[3];
  const QString& key = args[4];
  const log::Logger& logger = host->base.logger;
  // The signal goes out only through lifeline->with_owner, so a test that ends after the settings
  // object closed its lifeline sends nothing.
  auto finish = [&](bool success, const QString& message) {
    lifeline->with_owner([&](QObject* owner) {
      Q_EMIT static_cast<TranslatorSettings*>(owner)->testTranslatorFinished(success, message);
    });
  };
  // Everything, loading the library and reading the proxy included, is guarded: the test
  // always ends with its signal.
  const std::exception_ptr error = catching([&] {
    const QVariant proxy = host->proxy_url();
    // When test_refusal returns a message, the test finishes unsuccessfully with it and no
    // translation is attempted.
    if (const auto refusal =
            templates::test_refusal(type.toStdString(), key.toStdString(), model.toStdString())) {
      return finish(false, QString::fromStdString(*refusal));
    }
    OrderedMap config{{"translator_type", type},
                      {"source_lang", qtext(templates::kTestSourceLang)},
                      {"target_lang", qtext(templates::kTestTargetLang)}};
    OrderedMap llm;
    // A DeepL test puts the key in config, an "llm" test builds the separate llm map, and any
    // other type gets neither.
    if (type == qtext(translate::setup::kDeeplType)) {
      config.insert("api_key", key);
    } else if (type == "llm") {
      llm = OrderedMap{{"provider", provider},
                       {"model", model},
                       {"api_key", key},
                       {"openai_append", openai_append}};
    }
    config.insert("proxy", proxy);
    const QStringList texts = host->translate(config, llm, llm_base, kTestText);
    // An empty result list becomes an empty translation, which test_outcome then judges like any
    // other text.
    const QString translation = texts.isEmpty() ? QString() : texts.first();
    log_info(logger, QStringLiteral("测试翻译结果: ") + translation);
    const templates::TestOutcome outcome = templates::test_outcome(translation.toStdString());
    finish(outcome.success, QString::fromStdString(outcome.message));
  });
  // On a caught error, the error is logged and the test finishes unsuccessfully with
  // test_failure's message built from the error text.
  if (!error) return;
  const QString text = error_text(error);
  log_error(logger, QStringLiteral("测试翻译失败: ") + text);
  finish(false, QString::fromStdString(templates::test_failure(text.toStdString()).message));
}

}  // namespace velmora::qt
