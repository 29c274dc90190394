// Python values <-> Qt values (QString, QVariant, QVariantMap, QVariantList, OrderedMap).
// Needs the GIL. Include after pybind11 (module.h); Qt is compiled with QT_NO_KEYWORDS.
#pragma once

#include <pybind11/pybind11.h>

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "velmora/qt/ordered_map.h"

namespace velmora::pyb {
namespace py = pybind11;

// Exactly a text (TypeError naming the argument otherwise).
QString to_qstring(py::handle value, const char* name);
py::str from_qstring(const QString& text);

// None -> invalid QVariant; bool, int (64 bits), float, str; a mapping -> OrderedMap (key
// order kept, keys must be texts); list or tuple -> QVariantList. Anything else is a
// TypeError naming the argument; lists and mappings nested deeper than json::kMaxDepth raise
// RecursionError, as for values converted to JSON.
QVariant to_qvariant(py::handle value, const char* name);
// A mapping with text keys, order kept.
qt::OrderedMap to_ordered_map(py::handle value, const char* name);
// The same, as the sorted QVariantMap that Qt slots and QML take (nested maps too).
QVariantMap to_qvariant_map(py::handle value, const char* name);

// Back to Python: OrderedMap -> dict in its order, QVariantMap -> dict (sorted by key, as Qt
// keeps it), lists -> list, numbers, texts, bool, invalid -> None.
py::object from_qvariant(const QVariant& value);
py::dict from_ordered_map(const qt::OrderedMap& map);
py::list from_ordered_maps(const QList<qt::OrderedMap>& maps);

}  // namespace velmora::pyb
