// OrderedMap: insertion-ordered string-keyed map and its QML form.
#include "velmora/qt/ordered_map.h"

namespace velmora::qt {

// Keeps string-keyed values as a list of pairs, so iteration follows the order in which keys were
// first inserted, and converts them to and from QVariantMap, QML values and JSON. Lookups scan the
// list linearly. insert overwrites a value in place and keeps the key's position, while prepend
// moves the key to the front. The free functions sort QVariants into a small set of kinds, and
// truthiness, JSON conversion and QML conversion all switch on that kind, recursing into nested
// lists and maps.
OrderedMap::OrderedMap(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) insert(e.first, e.second);
}

// Linear scan, so each lookup, insert and remove costs O(n); -1 means the key is absent. Keys stay
// unique because insert overwrites an existing key and prepend removes it before adding it again.
qsizetype OrderedMap::indexOf(const QString& key) const {
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return i;
  }
  return -1;
}

// A key stored with a null value returns that null. The fallback is used only when the key is
// absent.
QVariant OrderedMap::value(const QString& key, const QVariant& fallback) const {
  const qsizetype i = indexOf(key);
  return i < 0 ? fallback : entries_[i].second;
}

// Example: inserting "a", then "b", then "a" again gives the order a, b, with a holding its new
// value.
void OrderedMap::insert(const QString& key, const QVariant& value) {
  const qsizetype i = indexOf(key);
  if (i < 0) {
    entries_.append({key, value});
  } else {
    entries_[i].second = value;
  }
}

// The key is removed first, so it appears once, now at index 0.
void OrderedMap::prepend(const QString& key, const QVariant& value) {
  remove(key);
  entries_.prepend({key, value});
}

bool OrderedMap::remove(const QString& key) {
  const qsizetype i = indexOf(key);
  if (i < 0) return false;
  entries_.removeAt(i);
  return true;
}

QStringList OrderedMap::keys() const {
  QStringList out;
  for (const auto& e : entries_) out.append(e.first);
  return out;
}

// QVariantMap orders entries by key, so insertion order is lost here. Nested OrderedMaps and
// QVariantLists go through toQml.
QVariantMap OrderedMap::toVariantMap() const {
  QVariantMap out;
  for (const auto& e : entries_) out.insert(e.first, toQml(e.second));
  return out;
}

// Only these two types count as maps; a QVariantHash, for example, does not.
bool holdsMap(const QVariant& value) {
  return value.metaType() == QMetaType::fromType<OrderedMap>() ||
         value.metaType() == QMetaType::fromType<QVariantMap>();
}

// Any value that is not a map gives an empty map. A QVariantMap's entries arrive in its key order.
OrderedMap toOrderedMap(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<OrderedMap>()) return value.value<OrderedMap>();
  OrderedMap out;
  if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
    const QVariantMap map = value.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) out.insert(it.key(), it.value());
  }
  return out;
}

// Recurses only into QVariantLists. A QStringList, a QVariantMap and any OrderedMap nested inside
// a QVariantMap are returned unchanged.
QVariant toQml(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<OrderedMap>()) {
    return value.value<OrderedMap>().toVariantMap();
  }
  if (value.metaType() == QMetaType::fromType<QVariantList>()) {
    QVariantList out;
    for (const auto& item : value.toList()) out.append(toQml(item));
    return out;
  }
  return value;
}

QVariantList toQml(const QList<OrderedMap>& maps) {
  QVariantList out;
  for (const auto& m : maps) out.append(m.toVariantMap());
  return out;
}

// Both invalid and null variants are kNull. The map check comes before the switch because the
// switch lists only built-in type ids.
VariantKind variantKind(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return VariantKind::kNull;
  if (holdsMap(value)) return VariantKind::kMap;
  switch (value.metaType().id()) {
    case QMetaType::Bool:
      return VariantKind::kBool;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
      return VariantKind::kInt;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong:
      return VariantKind::kUInt;
    case QMetaType::Double:
    case QMetaType::Float:
      return VariantKind::kFloat;
    case QMetaType::QString:
      return VariantKind::kText;
    case QMetaType::QByteArray:
      return VariantKind::kBytes;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
      return VariantKind::kList;
    default:
      return VariantKind::kOther;
  }
}

// Null, false, zero, empty text, an empty list and an empty map are false. kBytes and kOther reach
// the default, so they are always true, even an empty byte array.
bool truthy(const QVariant& value) {
  switch (variantKind(value)) {
    case VariantKind::kNull:
      return false;
    case VariantKind::kBool:
      return value.toBool();
    case VariantKind::kInt:
    case VariantKind::kUInt:
      // Unsigned values are compared through toLongLong; a nonzero value stays nonzero after that
      // conversion.
      return value.toLongLong() != 0;
    case VariantKind::kFloat:
      return value.toDouble() != 0.0;
    case VariantKind::kText:
      return !value.toString().isEmpty();
    case VariantKind::kList:
      return !value.toList().isEmpty();
    case VariantKind::kMap:
      return !toOrderedMap(value).isEmpty();
    default:
      return true;
  }
}

namespace {

// depth: the number of enclosing lists and maps. Values nest as deep as JSON may, no deeper,
// so neither this recursion nor a later one over the result can exhaust the stack.
json::Value toJsonAt(const QVariant& value, int depth);

// Throws once nesting reaches json::kMaxDepth. An OrderedMap cannot carry a key twice, so no key
// here is overwritten.
json::Value mapToJson(const OrderedMap& map, int depth) {
  if (depth >= json::kMaxDepth) json::throw_value_too_deep();
  json::Value out = json::Value::object();
  for (const auto& [key, item] : map.entries()) out[key.toStdString()] = toJsonAt(item, depth + 1);
  return out;
}

json::Value toJsonAt(const QVariant& value, int depth) {
  switch (variantKind(value)) {
    case VariantKind::kNull:
      return nullptr;
    case VariantKind::kMap:
      return mapToJson(toOrderedMap(value), depth);
    case VariantKind::kBool:
      return value.toBool();
    case VariantKind::kInt:
    case VariantKind::kUInt:
      // Both integer kinds become signed 64-bit JSON numbers.
      return value.toLongLong();
    case VariantKind::kFloat:
      return value.toDouble();
    case VariantKind::kList: {
      if (depth >= json::kMaxDepth) json::throw_value_too_deep();
      json::Value out = json::Value::array();
      for (const QVariant& item : value.toList()) out.push_back(toJsonAt(item, depth + 1));
      return out;
    }
    default:
      // kText, kBytes and kOther all become JSON strings through QVariant::toString.
      return value.toString().toStdString();
  }
}

}  // namespace

json::Value toJson(const OrderedMap& map) { return mapToJson(map, 0); }

json::Value toJson(const QVariant& value) { return toJsonAt(value, 0); }

// Objects come back as OrderedMaps inside a QVariant, not as QVariantMaps, so holdsMap and
// toOrderedMap accept them. Null and any other JSON type give an invalid QVariant.
QVariant fromJson(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::object: {
      OrderedMap out;
      for (auto it = value.begin(); it != value.end(); ++it) {
        out.insert(QString::fromStdString(it.key()), fromJson(it.value()));
      }
      return QVariant::fromValue(out);
    }
    case json::Value::value_t::array: {
      QVariantList out;
      for (const json::Value& item : value) out.append(fromJson(item));
      return out;
    }
    case json::Value::value_t::string:
      return QString::fromStdString(value.get<std::string>());
    case json::Value::value_t::boolean:
      return value.get<bool>();
    case json::Value::value_t::number_float:
      return value.get<double>();
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      // Unsigned JSON numbers are read as int64 as well.
      return QVariant::fromValue<qlonglong>(value.get<std::int64_t>());
    default:
      return QVariant();
  }
}

// Entries that are not objects become empty maps instead of being skipped, so the output has one
// map for each input value.
QList<OrderedMap> toOrderedMaps(const std::vector<json::Value>& maps) {
  QList<OrderedMap> out;
  for (const json::Value& map : maps) out.append(toOrderedMap(fromJson(map)));
  return out;
}

}  // namespace velmora::qt
