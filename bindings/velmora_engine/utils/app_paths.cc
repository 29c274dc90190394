// Python module velmora_engine.utils.app_paths: the engine's base, data and output folders.
#include "velmora/paths/app_paths.h"

#include "host_imports.h"
#include "module.h"

namespace py = pybind11;
using namespace velmora;

namespace {

// The data or output folder: `relative_name` is the module global holding its relative path.
py::str app_folder(const py::dict& g, const char* relative_name) {
  // Whether the run is packaged (frozen), and the platform id, read once per call.
  const paths::HostRun run{pyb::host_is_frozen(), pyb::host_platform_id()};
  // relative_name is the global's name, such as "DATA_DIR". Its value is read at this call, so a
  // reassigned global is followed.
  const std::string relative = pyb::global_path(g, relative_name);
  const std::string basedir = pyb::global_path(g, "_basedir");
  std::string user_base;
  // The per-user base is asked for only in a packaged run, where the folder is placed under it.
  if (run.frozen) {
    // Looked up at call time, so a replaced _user_data_base is followed.
    user_base = pyb::require_str_or_path(g["_user_data_base"](), "_user_data_base()");
  }
  std::string folder;
  {
    // The core's work, which creates the folder when missing, runs without the interpreter lock.
    // The callback only returns the text computed above, so it needs no lock.
    pyb::gil_release nogil;
    folder = paths::app_folder(basedir, relative, run, [&] { return user_base; });
  }
  return pyb::path_str(folder);
}

}  // namespace

PYBIND11_MODULE(app_paths, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_engine.utils.common",
                    {"APP_NAME", "APP_AUTHOR", "DATA_DIR", "OUTPUT_DIR"});
  // get_basedir returns this value unchanged until set_basedir replaces it.
  m.attr("_basedir") = py::str("");
  // Every function captures the module dict and reads globals through it at call time.
  // set_basedir's update, and any reassigned APP_NAME, APP_AUTHOR, DATA_DIR or OUTPUT_DIR, are
  // therefore seen.
  py::dict g = m.attr("__dict__");

  m.def(
      "set_basedir",
      [g](pyb::PathText<"base_file"> file) {
        // base_file's parent folder, taken lexically for the host platform, replaces _basedir.
        g["_basedir"] = pyb::path_str(paths::basedir_of(file, pyb::host_platform_id()));
      },
      py::arg("base_file"),
      R"(Sets the base folder to the parent folder of base_file (taken lexically).)");
  m.def(
      "get_basedir", [g]() -> py::object { return g["_basedir"]; },
      R"(The base folder as set, or "" before set_basedir.)");
  m.def(
      "get_file",
      [g](pyb::PathText<"path"> relative) {
        // Reads _basedir at each call, so it follows the latest set_basedir.
        return pyb::path_str(
            paths::get_file(pyb::global_path(g, "_basedir"), relative, pyb::host_platform_id()));
      },
      py::arg("path"), R"(The base folder joined with path, as a text.)");
  m.def(
      "_user_data_base",
      [g]() {
        // Application name and author are read at each call.
        return pyb::path_str(paths::user_data_dir(pyb::global_path(g, "APP_NAME"),
                                                  pyb::global_path(g, "APP_AUTHOR"),
                                                  pyb::host_platform_id()));
      },
      R"(The per-user, non-roaming application data folder for (APP_NAME, APP_AUTHOR); not created.)");
  m.def(
      "get_data_dir", [g]() { return app_folder(g, "DATA_DIR"); },
      R"(The data folder (per-user in a packaged run, under the base folder otherwise), created when missing.)");
  m.def(
      "get_output_dir", [g]() { return app_folder(g, "OUTPUT_DIR"); },
      R"(The task output folder (per-user in a packaged run, under the base folder otherwise), created when missing.)");
}
