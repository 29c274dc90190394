// Python module velmora_gui.settings_store: the TOML configuration store with dotted keys.
#include "module.h"
// After Python.h (through module.h): the datetime C API.
#include <datetime.h>

#include "velmora/paths/settings_store.h"

namespace py = pybind11;
using namespace velmora;
namespace config = velmora::paths::config;

namespace {

// ---- Python values -> configuration tree -------------------------------------------------

[[noreturn]] void not_serializable(py::handle value) {
  // The message names the value's type, for example "Object of type set is not TOML serializable".
  throw py::type_error("Object of type " + pyb::type_name(value) + " is not TOML serializable");
}

// utcoffset() in whole minutes, or nothing for a naive value.
std::optional<int> offset_minutes(py::handle value) {
  // utcoffset() returns a timedelta; a negative offset has negative days, for example -05:30 gives
  // days -1 and seconds 66600, total -19800, or -330 minutes.
  py::object offset = value.attr("utcoffset")();
  if (offset.is_none()) return std::nullopt;
  const int days = PyDateTime_DELTA_GET_DAYS(offset.ptr());
  const int seconds = PyDateTime_DELTA_GET_SECONDS(offset.ptr());
  const int micro = PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr());
  const long total = days * 86400L + seconds;
  // A sub-minute offset such as 30 seconds is rejected, because the offset is stored in minutes.
  if (micro != 0 || total % 60 != 0) {
    throw py::value_error("TOML offsets are whole minutes, not " +
                          py::str(offset).cast<std::string>());
  }
  return static_cast<int>(total / 60);
}

// Forward declaration: to_table and to_value call each other for nested tables.
config::Value to_value(py::handle value);

// Entries keep the mapping's iteration order; a key that is not a str raises TypeError before its
// value is converted.
config::Table to_table(py::handle mapping) {
  config::Table table;
  for (auto [key, item] : pyb::dict_of(mapping)) {
    if (!PyUnicode_Check(key.ptr())) {
      throw py::type_error("TOML keys must be str, not " + pyb::type_name(key));
    }
    table.emplace_back(pyb::utf8_of(key), to_value(item));
  }
  return table;
}

// The order of checks matters: bool is tested before int because bool subclasses int, and datetime
// before date because datetime subclasses date.
config::Value to_value(py::handle value) {
  PyObject* p = value.ptr();
  if (value.is_none()) return {};
  if (PyBool_Check(p)) return {p == Py_True};
  if (PyLong_Check(p)) {
    int overflow = 0;
    // An int outside the 64-bit range raises ValueError instead of being truncated.
    const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow != 0) throw py::value_error("int too large for a TOML integer");
    // -1 is also a valid result, so only a pending Python error marks a failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return {static_cast<std::int64_t>(v)};
  }
  if (PyFloat_Check(p)) return {PyFloat_AS_DOUBLE(p)};
  if (PyUnicode_Check(p)) return {pyb::utf8_of(value)};
  if (PyDateTime_Check(p)) {
    config::DateTime dt;
    dt.date = {PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p)};
    dt.time = {PyDateTime_DATE_GET_HOUR(p), PyDateTime_DATE_GET_MINUTE(p),
               PyDateTime_DATE_GET_SECOND(p), PyDateTime_DATE_GET_MICROSECOND(p)};
    // An aware datetime keeps its offset in minutes; a naive one leaves offset_minutes empty.
    dt.offset_minutes = offset_minutes(value);
    return {dt};
  }
  if (PyDate_Check(p))
    return {config::Date{PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p)}};
  if (PyTime_Check(p)) {
    // A time with a tzinfo whose utcoffset is not None is rejected; a naive time is stored without
    // an offset.
    if (offset_minutes(value)) throw py::value_error("a TOML time cannot carry a time zone");
    return {config::Time{PyDateTime_TIME_GET_HOUR(p), PyDateTime_TIME_GET_MINUTE(p),
                         PyDateTime_TIME_GET_SECOND(p), PyDateTime_TIME_GET_MICROSECOND(p)}};
  }
  // Containers may hold themselves: Python's recursion limit applies.
  if (Py_EnterRecursiveCall(" while converting the configuration to TOML") != 0) {
    throw py::error_already_set();
  }
  // The destructor leaves the recursive call on every exit from here on, whether return or throw.
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  // Mappings are tried before lists and tuples; sets and other iterables fall through to
  // not_serializable.
  if (pyb::is_mapping(value)) return {to_table(value)};
  if (PyList_Check(p) || PyTuple_Check(p)) {
    config::Array array;
    for (py::handle item : value) array.push_back(to_value(item));
    return {std::move(array)};
  }
  // not_serializable never returns, so no value is needed after it.
  not_serializable(value);
}

// ---- configuration tree -> Python values -------------------------------------------------

py::object from_value(const config::Value& value);

py::dict from_table(const config::Table& table) {
  py::dict out;
  for (const auto& [key, item] : table) out[py::str(key)] = from_value(item);
  return out;
}

py::object timezone_of(int minutes) {
  // A zero offset reuses the UTC singleton; others build a fixed-offset timezone, for example -330
  // minutes gives timedelta(seconds=-19800).
  if (minutes == 0) return py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC);
  py::object delta = py::reinterpret_steal<py::object>(PyDelta_FromDSU(0, minutes * 60, 0));
  if (!delta) throw py::error_already_set();
  py::object tz = py::reinterpret_steal<py::object>(PyTimeZone_FromOffset(delta.ptr()));
  if (!tz) throw py::error_already_set();
  return tz;
}

// Takes ownership of a new reference from the C API, or raises the pending Python error when the
// call returned null.
py::object checked(PyObject* made) {
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// Each variant alternative maps to one Python type; the final else branch handles the table.
py::object from_value(const config::Value& value) {
  return std::visit(
      [](const auto& x) -> py::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, bool>) {
          return py::bool_(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return py::int_(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return py::float_(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return py::str(x);
        } else if constexpr (std::is_same_v<T, config::Date>) {
          return checked(PyDate_FromDate(x.year, x.month, x.day));
        } else if constexpr (std::is_same_v<T, config::Time>) {
          return checked(PyTime_FromTime(x.hour, x.minute, x.second, x.microsecond));
        } else if constexpr (std::is_same_v<T, config::DateTime>) {
          // A naive value has no tzinfo (None), as PyDateTime_FromDateAndTime makes it.
          py::object tz = x.offset_minutes ? timezone_of(*x.offset_minutes) : py::none();
          // The C API entry takes a tzinfo argument, which is None for a naive value.
          return checked(PyDateTimeAPI->DateTime_FromDateAndTime(
              x.date.year, x.date.month, x.date.day, x.time.hour, x.time.minute, x.time.second,
              x.time.microsecond, tz.ptr(), PyDateTimeAPI->DateTimeType));
        } else if constexpr (std::is_same_v<T, config::Array>) {
          py::list out;
          for (const config::Value& item : x) out.append(from_value(item));
          return out;
        } else {
          return from_table(x);
        }
      },
      value.data);
}

// ---- the class ---------------------------------------------------------------------------

// Runs `fn`; a failure it raises goes to `report` with its text, and false is returned.
// KeyboardInterrupt and SystemExit are not failures of the file and pass on, as they would
// through `except Exception`.
template <typename F>
bool reporting(F&& fn, void (*report)(const log::Logger&, const std::string&),
               const log::Logger& logger) {
  // The failure text is saved and reported after the handler ends, because the logger calls back
  // into Python.
  std::string failure;
  try {
    fn();
    return true;
  } catch (py::error_already_set& e) {
    // Errors outside Exception, such as KeyboardInterrupt and SystemExit, are re-raised unchanged.
    if (!e.matches(PyExc_Exception)) throw;
    failure = py::str(e.value());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  report(logger, failure);  // after the handler: the logger calls into Python
  return false;
}

// default_config when it is a non-empty mapping (a dict is kept as the same object), else {}.
py::object defaults_or_empty(const py::object& defaults) {
  // None, an empty mapping or any falsy value gives a new empty dict.
  if (defaults.is_none() || !pyb::truth(defaults)) return py::dict();
  return pyb::dict_of(defaults);
}

void load_config(const py::object& self, const py::object& default_config) {
  // default_config is checked before the file is read, so a bad default raises even when the file
  // loads fine.
  const py::object defaults = pyb::optional_str_map(default_config, "default_config");
  const std::string path = pyb::require_str_or_path(self.attr("config_path"), "config_path");
  const log::Logger logger = pyb::gui_logger();
  const config::LoadOutcome outcome =
      pyb::without_gil([&] { return config::load_config(path, logger); });
  switch (outcome.kind) {
    case config::LoadOutcome::Kind::kMissing:
      // A missing file takes the defaults and then writes them through self.save_config, an
      // attribute lookup, so an override of save_config is the one that runs.
      self.attr("config_data") = defaults_or_empty(defaults);
      self.attr("save_config")();
      return;
    case config::LoadOutcome::Kind::kLoaded:
      // A conversion failure is reported and drops to the defaults below, the same as a failed
      // read.
      if (reporting([&] { self.attr("config_data") = from_table(outcome.table); },
                    config::report_load_failure, logger)) {
        return;
      }
      break;
    case config::LoadOutcome::Kind::kFailed:
      break;
  }
  // Reached for kFailed and for a failed conversion; a failed read is not written back.
  self.attr("config_data") = defaults_or_empty(defaults);
}

void save_config(const py::object& self) {
  const log::Logger logger = pyb::gui_logger();
  std::string path;
  config::Table table;
  // The path and the table are both built under the GIL inside reporting; if either fails, the
  // failure is logged and nothing is written.
  const bool converted = reporting(
      [&] {
        path = pyb::require_str_or_path(self.attr("config_path"), "config_path");
        table = to_table(self.attr("config_data"));
      },
      config::report_save_failure, logger);
  if (!converted) return;
  // The file is written with the GIL released.
  pyb::gil_release nogil;
  config::save_config(path, table, logger);
}

// The walk stops with None at the first level that is not a dict or has no such key; for example
// "subtitle.current" over {"subtitle": 5} gives None.
py::object get_item(const py::object& self, const py::object& key) {
  const std::string dotted = pyb::require_str(key, "key");
  py::object current = self.attr("config_data");
  for (const std::string& part : config::split_dotted_key(dotted)) {
    // PyDict_Check also accepts dict subclasses, but any other mapping ends the walk.
    if (!PyDict_Check(current.ptr())) return py::none();
    // PyDict_GetItemWithError returns a borrowed reference; a null result is a missing key unless
    // an error is set, for example from hashing.
    PyObject* next = PyDict_GetItemWithError(current.ptr(), py::str(part).ptr());
    if (!next) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::none();
    }
    current = py::reinterpret_borrow<py::object>(next);
  }
  return current;
}

void set_item(const py::object& self, const py::object& key, const py::object& value) {
  const std::string dotted = pyb::require_str(key, "key");
  const std::vector<std::string> parts = config::split_dotted_key(dotted);
  py::object current = self.attr("config_data");
  // Every level but the last is walked; for "a.b.c" that means a and b.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    py::str part(parts[i]);
    // A missing level, or one that is not a table, becomes an empty table.
    if (!current.contains(part) || !PyDict_Check(py::object(current[part]).ptr())) {
      current[part] = py::dict();
    }
    current = current[part];
  }
  // The value itself is stored, with no TOML check; a value that cannot be converted fails only
  // later, in save_config.
  current[py::str(parts.back())] = value;
}

}  // namespace

PYBIND11_MODULE(settings_store, m) {
  pyb::init_module(m);
  // PyDateTime_IMPORT must run before any of the datetime macros used in the conversions above.
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();

  py::object cls = pyb::add_subclass(
      m, "TomlConfigManager", py::make_tuple(py::module_::import("builtins").attr("object")),
      py::dict(),
      R"(The application's configuration: one TOML file read whole into config_data (a nested
dict) and written back whole, addressed by dotted keys such as "subtitle.current".)");
  pyb::add_method(
      cls, "__init__",
      [](const py::object& self, const py::object& config_dir, const py::object& config_name) {
        pyb::require_path_str(config_dir, "config_dir");
        pyb::require_path_str(config_name, "config_name");
        // os.path.join only builds the path; nothing is created or read until load_config.
        self.attr("config_path") =
            py::module_::import("os.path").attr("join")(config_dir, config_name);
        self.attr("config_data") = py::dict();
      },
      py::arg("self"), py::arg("config_dir"), py::arg("config_name") = py::str("config.toml"),
      R"(Sets config_path to config_dir joined with config_name; touches no file.)");
  pyb::add_method(
      cls, "load_config", &load_config, py::arg("self"), py::arg("default_config") = py::none(),
      R"(Fills config_data from the file, or from default_config when there is no file (which is
then written) or the file cannot be read.)");
  pyb::add_method(
      cls, "save_config", &save_config, py::arg("self"),
      R"(Writes config_data to config_path, replacing the file whole. A failure is logged, never raised.)");
  pyb::add_method(cls, "__getitem__", &get_item, py::arg("self"), py::arg("key"),
                  R"(The value at a dotted key (the stored object itself), or None.)");
  pyb::add_method(
      cls, "__setitem__", &set_item, py::arg("self"), py::arg("key"), py::arg("value"),
      R"(Stores value at a dotted key, making missing or non-table levels into tables; in memory only.)");
  // A stored None and a missing key look the same here, so both give default.
  pyb::add_method(
      cls, "get",
      [](const py::object& self, const py::object& key, const py::object& default_value) {
        py::object value = get_item(self, key);
        return value.is_none() ? default_value : value;
      },
      py::arg("self"), py::arg("key"), py::arg("default") = py::none(),
      R"(The value at a dotted key, or default when that is None.)");
}
