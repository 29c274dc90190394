// CaptionStyles: subtitle themes and the current subtitle settings in the configuration.
#include "velmora/qt/caption_styles.h"

#include <QColor>
#include <QFontDatabase>
#include <QRegularExpression>
#include <algorithm>

#include "messages_p.h"
#include "velmora/common/error.h"

namespace velmora::qt {
namespace {

// Keeps subtitle themes as tables under "subtitle.theme", one per theme id, and the current
// subtitle settings as one table under "subtitle.current", both in the host configuration store.
// Every read asks the store afresh through themeTable or storedCurrent. Every write sets a whole
// table, calls save, then emits themeListChanged or currentThemeChanged. The constructor seeds a
// default theme and matching current settings when no theme exists. Slots wrap the ordered helpers
// in guard_slot and turn OrderedMaps into QVariantMaps for QML.
const QString& kThemeKey = *new QString(QStringLiteral("subtitle.theme"));
const QString& kCurrentKey = *new QString(QStringLiteral("subtitle.current"));

// A table read from the store; anything but a table there is the store's caller's fault.
OrderedMap require_table(const QVariant& value, const QString& what) {
  // An absent or null value reads as an empty table rather than an error, so a fresh store simply
  // has no themes.
  if (!value.isValid() || value.isNull()) return {};
  if (!holdsMap(value)) {
    throw KindError(messages::not_a_table(what).toStdString());
  }
  return toOrderedMap(value);
}

// True only for text of the form "#" plus six hex digits, such as "#40a0FF"; "#FFF" or a non-text
// value fails.
bool is_hex_colour(const QVariant& value) {
  static const auto& pattern = *new QRegularExpression(QStringLiteral("^#[0-9A-Fa-f]{6}$"));
  return variantKind(value) == VariantKind::kText && pattern.match(value.toString()).hasMatch();
}

// A bool is not counted, because variantKind reports it as kBool.
bool is_number(const QVariant& value) {
  const VariantKind kind = variantKind(value);
  return kind == VariantKind::kInt || kind == VariantKind::kUInt || kind == VariantKind::kFloat;
}

}  // namespace

// The built-in theme: the base every created theme starts from, the fallback for invalid colours,
// and, through its key order, the source of themeFields.
const OrderedMap& CaptionStyles::defaultTheme() {
  static const auto& theme = *new OrderedMap{
      {QStringLiteral("name"), messages::default_theme_name()},
      {QStringLiteral("font_family"), QStringLiteral("Microsoft YaHei")},
      {QStringLiteral("font_size"), 24},
      {QStringLiteral("font_color"), QStringLiteral("#FFFFFF")},
      {QStringLiteral("font_opacity"), 0},
      {QStringLiteral("background_color"), QStringLiteral("#404040")},
      {QStringLiteral("background_opacity"), 10},
  };
  return theme;
}

const OrderedMap& CaptionStyles::defaultCurrent() {
  static const auto& current = *new OrderedMap{
      {QStringLiteral("theme_id"), QString()},
      {QStringLiteral("font_size"), 0},
      {QStringLiteral("frameless"), true},
      {QStringLiteral("display_mode"), QStringLiteral("bilingual")},
      {QStringLiteral("position_x"), 0},
      {QStringLiteral("position_y"), 0},
      {QStringLiteral("enabled"), false},
  };
  return current;
}

const QStringList& CaptionStyles::themeFields() {
  // Computed once from the default theme's key order, so only these seven fields can ever be set
  // by applyFields.
  static const auto& fields = *new QStringList(defaultTheme().keys());
  return fields;
}

CaptionStyles::CaptionStyles(BackendHost host, QObject* parent)
    : QObject(parent), host_(std::move(host)) {
  // Store calls here are not guarded, so a store error, or a non-table theme value, propagates out
  // of the constructor.
  ensureDefaultTheme();
}

OrderedMap CaptionStyles::themeTable() {
  return require_table(host_.config->get(kThemeKey), kThemeKey);
}

OrderedMap CaptionStyles::storedCurrent(bool default_when_absent) {
  const QVariant stored = host_.config->get(kCurrentKey);
  // updateThemeFrom and deleteTheme pass false, so an absent record yields no theme_id and can
  // never match a theme being changed.
  if (!stored.isValid() || stored.isNull()) {
    return default_when_absent ? defaultCurrent() : OrderedMap();
  }
  return require_table(stored, kCurrentKey);
}

void CaptionStyles::ensureDefaultTheme() {
  // Seeds only when no theme exists. The id comes from an empty table, so it never gets a suffix.
  if (!themeTable().isEmpty()) return;
  const QString id = freeId(defaultTheme().value("name").toString(), {});
  // freeId has already logged the rejected id; the store is left untouched.
  if (id.isEmpty()) return;
  OrderedMap table;
  table.insert(id, QVariant::fromValue(defaultTheme()));
  host_.config->set(kThemeKey, QVariant::fromValue(table));
  OrderedMap current = defaultCurrent();
  current.insert("theme_id", id);
  host_.config->set(kCurrentKey, QVariant::fromValue(current));
  host_.config->save();
  log_info(host_.logger, messages::default_theme_created(id));
}

QString CaptionStyles::freeId(const QString& name, const OrderedMap& table) {
  const QString base = host_.generate_id(name);
  // Rejects an empty id or one holding '.', the separator of the store's dotted keys; the caller
  // gets "" and writes nothing.
  if (base.contains('.') || base.isEmpty()) {
    log_error(host_.logger, messages::theme_id_invalid(base));
    return {};
  }
  // A generated id that another theme already holds gets a numeric suffix, so no stored
  // theme is ever replaced by a new one.
  QString id = base;
  // For example, base "dark" with "dark" and "dark_2" taken tries "dark_2", then settles on
  // "dark_3".
  for (int n = 2; table.contains(id); ++n) id = base + "_" + QString::number(n);
  return id;
}

// Copies only theme fields present in theme_data and ignores any other key. An invalid colour
// falls back to the default and is logged. A numeric opacity is rounded, then clamped to 0..100,
// so 104.6 becomes 100 and -3 becomes 0. Any other value is stored as given.
void CaptionStyles::applyFields(OrderedMap& theme, const OrderedMap& theme_data) {
  for (const QString& field : themeFields()) {
    if (!theme_data.contains(field)) continue;
    QVariant value = theme_data.value(field);
    if (field.endsWith("_color") && !is_hex_colour(value)) {
      const QVariant fallback = defaultTheme().value(field);
      log_warning(host_.logger,
                  messages::theme_colour_invalid(value.toString(), fallback.toString()));
      value = fallback;
    } else if (field.endsWith("_opacity") && is_number(value)) {
      value = std::clamp<qlonglong>(qRound64(value.toDouble()), 0, 100);
    }
    theme.insert(field, value);
  }
}

QList<OrderedMap> CaptionStyles::themeList() {
  QList<OrderedMap> out;
  const OrderedMap table = themeTable();
  // Each stored entry must itself be a table, else KindError names its dotted path; the id is put
  // first in every item.
  for (const auto& [id, stored] : table.entries()) {
    OrderedMap item = require_table(stored, kThemeKey + "." + id);
    item.prepend("id", id);
    out.append(item);
  }
  return out;
}

OrderedMap CaptionStyles::theme(const QString& theme_id) {
  const OrderedMap table = themeTable();
  if (!table.contains(theme_id)) return {};
  OrderedMap item = require_table(table.value(theme_id), kThemeKey + "." + theme_id);
  // A null stored entry reads as empty and is reported as not found, with no id added.
  if (item.isEmpty()) return {};
  item.prepend("id", theme_id);
  return item;
}

// An empty theme_id falls back to the first stored theme, or to the default theme when none exist.
// A theme_id naming no theme leaves only the overrides below.
OrderedMap CaptionStyles::currentTheme() {
  const OrderedMap current = storedCurrent(true);
  const QString theme_id = current.value("theme_id", QString()).toString();
  OrderedMap result;
  if (!theme_id.isEmpty()) {
    result = theme(theme_id);
  } else {
    const QList<OrderedMap> themes = themeList();
    result = themes.isEmpty() ? defaultTheme() : themes.first();
  }
  const QVariant font_size = current.value("font_size", 0);
  // The stored font size overrides the theme's only when above 0: 0 keeps the theme's 24, while 30
  // replaces it.
  if (font_size.toLongLong() > 0) result.insert("font_size", font_size);
  result.insert("frameless", current.value("frameless", true));
  result.insert("display_mode", current.value("display_mode", QStringLiteral("bilingual")));
  return result;
}

void CaptionStyles::emitCurrentThemeChanged() {
  Q_EMIT currentThemeChanged(currentTheme().toVariantMap());
}

QString CaptionStyles::createThemeFrom(const OrderedMap& theme_data) {
  const QVariant name = theme_data.value("name", QString());
  // Python truth: a missing, null or empty name is refused before any id is generated.
  if (!truthy(name)) {
    log_error(host_.logger, messages::theme_create_without_name());
    return {};
  }
  OrderedMap table = themeTable();
  const QString id = freeId(name.toString(), table);
  if (id.isEmpty()) return {};
  OrderedMap created = defaultTheme();
  applyFields(created, theme_data);
  table.insert(id, QVariant::fromValue(created));
  host_.config->set(kThemeKey, QVariant::fromValue(table));
  host_.config->save();
  Q_EMIT themeListChanged();
  log_info(host_.logger, messages::theme_created(name.toString(), id));
  return id;
}

bool CaptionStyles::updateThemeFrom(const QString& theme_id, const OrderedMap& theme_data) {
  OrderedMap table = themeTable();
  if (!table.contains(theme_id)) {
    log_error(host_.logger, messages::theme_update_missing(theme_id));
    return false;
  }
  // Fields not in theme_data keep their stored values; fields in it pass the same checks as on
  // creation.
  OrderedMap stored = require_table(table.value(theme_id), kThemeKey + "." + theme_id);
  applyFields(stored, theme_data);
  table.insert(theme_id, QVariant::fromValue(stored));
  host_.config->set(kThemeKey, QVariant::fromValue(table));
  host_.config->save();
  // The current theme is re-announced only when the current record names the theme just changed.
  if (storedCurrent(false).value("theme_id").toString() == theme_id) emitCurrentThemeChanged();
  Q_EMIT themeListChanged();
  log_info(host_.logger, messages::theme_updated(theme_id));
  return true;
}

OrderedMap CaptionStyles::currentConfig() { return storedCurrent(true); }

OrderedMap CaptionStyles::overlayPosition() {
  const OrderedMap current = storedCurrent(true);
  return OrderedMap{{"x", current.value("position_x", 0)}, {"y", current.value("position_y", 0)}};
}

QList<int> CaptionStyles::fontSizeOptions() {
  QList<int> out;
  // Even sizes from 10 to 100, 46 values.
  for (int size = 10; size <= 100; size += 2) out.append(size);
  return out;
}

QList<int> CaptionStyles::opacityOptions() {
  QList<int> out;
  // Steps of 10 from 0 to 100, 11 values.
  for (int step = 0; step <= 100; step += 10) out.append(step);
  return out;
}

// ---- slots -----------------------------------------------------------------------------

QVariantList CaptionStyles::getThemeList() {
  return guard_slot(
      host_.logger, "getThemeList", [&] { return toQml(themeList()); }, QVariantList());
}

QVariantMap CaptionStyles::getTheme(const QString& theme_id) {
  return guard_slot(
      host_.logger, "getTheme", [&] { return theme(theme_id).toVariantMap(); }, QVariantMap());
}

QVariantMap CaptionStyles::getCurrentTheme() {
  return guard_slot(
      host_.logger, "getCurrentTheme", [&] { return currentTheme().toVariantMap(); },
      QVariantMap());
}

void CaptionStyles::setCurrentTheme(const QString& theme_id) {
  guard_slot(host_.logger, "setCurrentTheme", [&] {
    // The theme is read before the existence check. An unknown id returns without writing or
    // emitting.
    const OrderedMap chosen = theme(theme_id);
    if (!themeTable().contains(theme_id)) return;
    OrderedMap current = storedCurrent(true);
    current.insert("theme_id", theme_id);
    // Resets the override to 0 so the newly chosen theme's own font size shows, per currentTheme's
    // "above 0" rule.
    current.insert("font_size", 0);
    host_.config->set(kCurrentKey, QVariant::fromValue(current));
    host_.config->save();
    emitCurrentThemeChanged();
    const QVariant name = chosen.value("name");
    log_info(host_.logger, messages::theme_switched(name.isValid() ? name.toString() : theme_id));
  });
}

QString CaptionStyles::createTheme(const QVariantMap& theme_data) {
  return guard_slot(
      host_.logger, "createTheme",
      [&] { return createThemeFrom(toOrderedMap(QVariant(theme_data))); }, QString());
}

bool CaptionStyles::updateTheme(const QString& theme_id, const QVariantMap& theme_data) {
  return guard_slot(
      host_.logger, "updateTheme",
      [&] { return updateThemeFrom(theme_id, toOrderedMap(QVariant(theme_data))); }, false);
}

bool CaptionStyles::deleteTheme(const QString& theme_id) {
  return guard_slot(
      host_.logger, "deleteTheme",
      [&] {
        OrderedMap table = themeTable();
        // Refuses to remove the only theme, so the table never empties here. This check comes
        // first, so a one-theme table reports "last" even for an unknown id.
        if (table.size() <= 1) {
          log_error(host_.logger, messages::theme_delete_last());
          return false;
        }
        if (!table.contains(theme_id)) {
          log_error(host_.logger, messages::theme_delete_missing(theme_id));
          return false;
        }
        const OrderedMap removed = toOrderedMap(table.value(theme_id));
        const QString name = removed.value("name", theme_id).toString();
        table.remove(theme_id);
        host_.config->set(kThemeKey, QVariant::fromValue(table));
        OrderedMap current = storedCurrent(false);
        if (current.value("theme_id").toString() == theme_id) {
          // The current record moves to the first remaining theme in insertion order; the size
          // check guarantees one exists. Both tables are saved together below.
          current.insert("theme_id", table.entries().first().first);
          current.insert("font_size", 0);
          host_.config->set(kCurrentKey, QVariant::fromValue(current));
          emitCurrentThemeChanged();
        }
        host_.config->save();
        Q_EMIT themeListChanged();
        log_info(host_.logger, messages::theme_deleted(name));
        return true;
      },
      false);
}

QVariantMap CaptionStyles::getCurrentConfig() {
  return guard_slot(
      host_.logger, "getCurrentConfig", [&] { return currentConfig().toVariantMap(); },
      QVariantMap());
}

void CaptionStyles::saveCurrentConfig(const QString& key, const QVariant& value) {
  guard_slot(host_.logger, "saveCurrentConfig", [&] {
    OrderedMap current = storedCurrent(true);
    // Any key and value are stored as given, with no check against the known fields.
    current.insert(key, value);
    host_.config->set(kCurrentKey, QVariant::fromValue(current));
    host_.config->save();
  });
}

QVariantMap CaptionStyles::getOverlayPosition() {
  return guard_slot(
      host_.logger, "getOverlayPosition", [&] { return overlayPosition().toVariantMap(); },
      QVariantMap());
}

void CaptionStyles::saveOverlayPosition(int x, int y) {
  // The coordinates are stored unchecked; overlayPosition reads them back as "x" and "y".
  guard_slot(host_.logger, "saveOverlayPosition", [&] {
    OrderedMap current = storedCurrent(true);
    current.insert("position_x", x);
    current.insert("position_y", y);
    host_.config->set(kCurrentKey, QVariant::fromValue(current));
    host_.config->save();
  });
}

QStringList CaptionStyles::getSystemFonts() {
  QStringList out;
  for (const QString& family : QFontDatabase::families()) {
    // Drops family names beginning with '@'.
    if (!family.startsWith('@')) out.append(family);
  }
  return out;
}

// This and the other option and font slots make no store calls and are not wrapped in guard_slot.
QVariantList CaptionStyles::getFontSizeOptions() {
  QVariantList out;
  for (int v : fontSizeOptions()) out.append(v);
  return out;
}

QVariantList CaptionStyles::getOpacityOptions() {
  QVariantList out;
  for (int v : opacityOptions()) out.append(v);
  return out;
}

}  // namespace velmora::qt
