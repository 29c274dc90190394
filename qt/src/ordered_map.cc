// OrderedMap: insertion-ordered string-keyed map and its QML form.
#include "velmora/qt/ordered_map.h"

namespace velmora::qt {

OrderedMap::OrderedMap(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) insert(e.first, e.second);
}

qsizetype OrderedMap::indexOf(const QString& key) const {
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return i;
  }
  return -1;
}

QVariant OrderedMap::value(const QString& key, const QVariant& fallback) const {
  const qsizetype i = indexOf(key);
  return i < 0 ? fallback : entries_[i].second;
}

void OrderedMap::insert(const QString& key, const QVariant& value) {
  const qsizetype i = indexOf(key);
  if (i < 0) {
    entries_.append({key, value});
  } else {
    entries_[i].second = value;
  }
}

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

QVariantMap OrderedMap::toVariantMap() const {
  QVariantMap out;
  for (const auto& e : entries_) out.insert(e.first, toQml(e.second));
  return out;
}

bool holdsMap(const QVariant& value) {
  return value.metaType() == QMetaType::fromType<OrderedMap>() ||
         value.metaType() == QMetaType::fromType<QVariantMap>();
}

OrderedMap toOrderedMap(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<OrderedMap>()) return value.value<OrderedMap>();
  OrderedMap out;
  if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
    const QVariantMap map = value.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) out.insert(it.key(), it.value());
  }
  return out;
}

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

bool truthy(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return false;
  switch (value.metaType().id()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return value.toLongLong() != 0;
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble() != 0.0;
    case QMetaType::QString:
      return !value.toString().isEmpty();
    case QMetaType::QVariantList:
      return !value.toList().isEmpty();
    case QMetaType::QVariantMap:
      return !value.toMap().isEmpty();
    default:
      break;
  }
  if (value.metaType() == QMetaType::fromType<OrderedMap>()) {
    return !value.value<OrderedMap>().isEmpty();
  }
  return true;
}

}  // namespace velmora::qt
