// OrderedMap: a string-keyed map that keeps insertion order, for configuration tables and
// records whose key order matters (QVariantMap is always sorted by key).
#pragma once

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <initializer_list>
#include <vector>

#include "velmora/common/json.h"

namespace velmora::qt {

class OrderedMap {
 public:
  using Entry = QPair<QString, QVariant>;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries);

  bool isEmpty() const { return entries_.isEmpty(); }
  qsizetype size() const { return entries_.size(); }
  bool contains(const QString& key) const { return indexOf(key) >= 0; }
  // The value under `key`, or `fallback` when absent.
  QVariant value(const QString& key, const QVariant& fallback = QVariant()) const;
  // Replaces the value in place when the key exists, else appends it.
  void insert(const QString& key, const QVariant& value);
  // Puts `key` first (replacing an existing entry of that key).
  void prepend(const QString& key, const QVariant& value);
  bool remove(const QString& key);
  QStringList keys() const;
  const QList<Entry>& entries() const { return entries_; }

  // The nested form QML and QVariantMap users see (sorted maps, recursively).
  QVariantMap toVariantMap() const;

  bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

 private:
  qsizetype indexOf(const QString& key) const;
  QList<Entry> entries_;
};

// The table held by `value`, or nothing (an empty map) when it holds no map. A QVariantMap
// (from QML) converts in key order.
OrderedMap toOrderedMap(const QVariant& value);
// Whether `value` holds a map (ordered or not).
bool holdsMap(const QVariant& value);
// `value` with every OrderedMap inside turned into a QVariantMap, for QML.
QVariant toQml(const QVariant& value);
QVariantList toQml(const QList<OrderedMap>& maps);
// Python's truth of a plain value: null, false, 0, "" and empty containers are false.
bool truthy(const QVariant& value);

// The kind of a plain value, the one place that reads Qt's type ids: null (invalid or null),
// flags, signed and unsigned integers of every width, floating point, texts, bytes, lists
// (QStringList included), maps (ordered or not), and kOther for any other Qt type.
enum class VariantKind { kNull, kBool, kInt, kUInt, kFloat, kText, kBytes, kList, kMap, kOther };
VariantKind variantKind(const QVariant& value);

// Plain values as JSON and back: maps keep their order, integers are 64 bits, a value of
// another Qt type becomes its text; JSON null is an invalid QVariant, a JSON map an OrderedMap.
// toJson throws std::invalid_argument for a value nested deeper than json::kMaxDepth.
json::Value toJson(const QVariant& value);
json::Value toJson(const OrderedMap& map);
QVariant fromJson(const json::Value& value);
QList<OrderedMap> toOrderedMaps(const std::vector<json::Value>& maps);

}  // namespace velmora::qt

Q_DECLARE_METATYPE(velmora::qt::OrderedMap)
