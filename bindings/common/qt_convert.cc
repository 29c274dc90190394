// Python values <-> Qt values.
#include "qt_convert.h"

#include <QByteArray>
#include <QStringList>

#include "checks.h"
#include "pyjson.h"

namespace velmora::pyb {

QString to_qstring(py::handle value, const char* name) {
  // require_str hands back UTF-8, which fromStdString decodes. Any value that is not a text raises
  // TypeError naming `name`.
  return QString::fromStdString(require_str(value, name));
}

py::str from_qstring(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  // The explicit length keeps embedded NUL characters that a C-string constructor would cut off.
  return py::str(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

namespace {

// depth: the number of enclosing lists and mappings. Values nest as deep as JSON may, no
// deeper (they end up as JSON, in files and the task index), so no recursion over them can
// exhaust the stack.
QVariant to_qvariant_at(py::handle value, const char* name, int depth);

void check_depth(int depth, const char* name) {
  // This uses the same bound as the JSON conversions and raises RecursionError "maximum recursion
  // depth exceeded while converting <name>".
  if (depth >= json::kMaxDepth) raise_too_deep(std::string("converting ") + name);
}

qt::OrderedMap to_ordered_map_at(py::handle value, const char* name, int depth) {
  // The mapping is validated before the depth check, so a wrong kind reports its TypeError first.
  // Entries are inserted in the order items() yields them, and each key must be a text.
  py::object mapping = require_str_map(value, name);
  check_depth(depth, name);
  qt::OrderedMap out;
  for (auto item : mapping.attr("items")()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    out.insert(to_qstring(pair[0], name), to_qvariant_at(pair[1], name, depth + 1));
  }
  return out;
}

QVariant to_qvariant_at(py::handle value, const char* name, int depth) {
  PyObject* p = value.ptr();
  if (value.is_none()) return QVariant();
  // bool is tested before int because it is a subclass of int; otherwise True would become the
  // number 1.
  if (PyBool_Check(p)) return QVariant(p == Py_True);
  if (PyLong_Check(p)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    // Unlike to_json, there is no unsigned fallback. 2**63 raises ValueError "<name>: integer out
    // of range" here, although to_json would accept it.
    if (overflow != 0) throw py::value_error(std::string(name) + ": integer out of range");
    // -1 is also a legitimate result, so only an actually pending error is propagated.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return QVariant(static_cast<qlonglong>(v));
  }
  if (PyFloat_Check(p)) return QVariant(PyFloat_AS_DOUBLE(p));
  if (PyUnicode_Check(p)) return QVariant(to_qstring(value, name));
  if (PyList_Check(p) || PyTuple_Check(p)) {
    // The depth check comes before the loop, so a list or tuple at depth kMaxDepth raises even
    // when it is empty.
    check_depth(depth, name);
    QVariantList out;
    for (auto item : value) out.append(to_qvariant_at(item, name, depth + 1));
    return out;
  }
  if (is_mapping(value)) {
    // The depth is passed on unchanged because to_ordered_map_at checks it and adds one for the
    // entries.
    return QVariant::fromValue(to_ordered_map_at(value, name, depth));
  }
  raise_kind(name, "a text, number, bool, list, mapping or None", value);
}

}  // namespace

qt::OrderedMap to_ordered_map(py::handle value, const char* name) {
  return to_ordered_map_at(value, name, 0);
}

QVariantMap to_qvariant_map(py::handle value, const char* name) {
  // The conversion goes through OrderedMap first, so keys are validated and depth-checked the same
  // way before Qt sorts them.
  return to_ordered_map(value, name).toVariantMap();
}

QVariant to_qvariant(py::handle value, const char* name) { return to_qvariant_at(value, name, 0); }

py::dict from_ordered_map(const qt::OrderedMap& map) {
  py::dict out;
  // Entries come out in the map's own order, which Python's dict then keeps.
  for (const auto& [key, value] : map.entries()) out[from_qstring(key)] = from_qvariant(value);
  return out;
}

py::list from_ordered_maps(const QList<qt::OrderedMap>& maps) {
  py::list out;
  for (const auto& m : maps) out.append(from_ordered_map(m));
  return out;
}

py::object from_qvariant(const QVariant& value) {
  switch (qt::variantKind(value)) {
    case qt::VariantKind::kNull:
      return py::none();
    case qt::VariantKind::kBool:
      return py::bool_(value.toBool());
    case qt::VariantKind::kInt:
      return py::int_(value.toLongLong());
    case qt::VariantKind::kUInt:
      return py::int_(value.toULongLong());
    case qt::VariantKind::kFloat:
      return py::float_(value.toDouble());
    case qt::VariantKind::kText:
      return from_qstring(value.toString());
    case qt::VariantKind::kBytes: {
      const QByteArray bytes = value.toByteArray();
      return py::bytes(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    case qt::VariantKind::kList: {
      py::list out;
      for (const QVariant& item : value.toList()) out.append(from_qvariant(item));
      return out;
    }
    case qt::VariantKind::kMap: {
      // A QVariant that holds an OrderedMap keeps its order. Any other map goes through toMap and
      // comes back sorted by key.
      if (value.metaType() == QMetaType::fromType<qt::OrderedMap>()) {
        return from_ordered_map(value.value<qt::OrderedMap>());
      }
      py::dict out;
      const QVariantMap map = value.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) {
        out[from_qstring(it.key())] = from_qvariant(it.value());
      }
      return out;
    }
    case qt::VariantKind::kOther:
      break;
  }
  // Other Qt types (for example a JavaScript value from QML) as whatever QVariant makes of
  // them: a map, a list or a text.
  if (value.canConvert<QVariantMap>()) return from_qvariant(value.toMap());
  if (value.canConvert<QVariantList>()) return from_qvariant(value.toList());
  return from_qstring(value.toString());
}

}  // namespace velmora::pyb
