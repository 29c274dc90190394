// The host's Python services as velmora_qt ports.
#include "qt_host.h"

#include "gil.h"
#include "logging.h"
#include "qt_convert.h"

namespace velmora::pyb {
namespace {

// A ConfigStore port over a Python global of the module. Each call takes the GIL and looks the
// global up again, so a replaced `cfg` is seen by the next call.
class PyConfigStore final : public qt::ConfigStore {
 public:
  PyConfigStore(ModuleGlobals globals, const char* name)
      : globals_(std::move(globals)), name_(name) {}

  QVariant get(const QString& key, const QVariant& fallback) override {
    gil_acquire gil;
    py::object value = globals_.get(name_).attr("get")(from_qstring(key), from_qvariant(fallback));
    // The Python result is converted back to a QVariant. A value that cannot be converted raises
    // TypeError naming "configuration value".
    return to_qvariant(value, "configuration value");
  }

  void set(const QString& key, const QVariant& value) override {
    gil_acquire gil;
    globals_.get(name_).attr("__setitem__")(from_qstring(key), from_qvariant(value));
  }

  void save() override {
    gil_acquire gil;
    globals_.get(name_).attr("save_config")();
  }

 private:
  ModuleGlobals globals_;
  // Only the pointer is kept, not a copy of the text, so the name must outlive the store.
  const char* name_;
};

}  // namespace

// Copies of ModuleGlobals share this one pointer to the module, so the ports built from the same
// globals all read the same module.
ModuleGlobals::ModuleGlobals(py::module_ module) : module_(share_object(std::move(module))) {}

py::object ModuleGlobals::get(const char* name) const { return module_->attr(name); }

std::shared_ptr<qt::ConfigStore> config_store(ModuleGlobals globals, const char* name) {
  return std::make_shared<PyConfigStore>(std::move(globals), name);
}

std::function<QString(const QString&)> text_function(ModuleGlobals globals, const char* name) {
  return [globals = std::move(globals), name](const QString& text) {
    gil_acquire gil;
    py::object result = globals.get(name)(from_qstring(text));
    // The result goes through str(), so a callable that does not return a str still gives a text.
    return QString::fromStdString(py::str(result).cast<std::string>());
  };
}

log::Logger global_logger(ModuleGlobals globals, const char* name) {
  // The logger global is found through this lookup, which reads the module global rather than a
  // logger object captured here.
  return logger_found_by([globals = std::move(globals), name] { return globals.get(name); });
}

std::function<QList<qt::OrderedMap>()> map_list(ModuleGlobals globals, const char* name) {
  return [globals = std::move(globals), name] {
    gil_acquire gil;
    QList<qt::OrderedMap> out;
    // The global is read and iterated at every call. Each item must be a text-keyed mapping, and
    // errors name the global.
    for (auto item : globals.get(name)) out.append(to_ordered_map(item, name));
    return out;
  };
}

qt::BackendHost backend_host(ModuleGlobals globals) {
  // The three ports share one module through copies of `globals`. They read the globals named cfg,
  // generate_id and logger.
  return qt::BackendHost{config_store(globals), text_function(globals, "generate_id"),
                         global_logger(globals)};
}

}  // namespace velmora::pyb
