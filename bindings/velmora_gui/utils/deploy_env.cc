// Python module velmora_gui.utils.deploy_env: the front end's runtime root, app-package
// detection and release channel.
#include "velmora/paths/deploy_env.h"

#include "host_imports.h"
#include "module.h"
#include "velmora/common/files.h"

namespace py = pybind11;
using namespace velmora;

namespace {

// Builds the deploy_env Python module. It copies the engine's app name, author, output folder and
// get_basedir into its own globals, and exposes the release-channel and Windows error constants.
// Most functions reach their sibling functions and these names through the module dictionary at
// call time, so a global reassigned later is followed. get_runtime_root chooses between
// _get_app_owned_root and get_basedir, and get_runtime_file and get_runtime_output_dir build on
// it; is_msix_runtime and get_release_channel build on the package-name query. Filesystem work in
// paths:: runs with the interpreter lock released.
py::object path_object(const std::filesystem::path& path) {
  return pyb::path_object(path.native());
}

// Asked afresh on every call, so the frozen flag and platform id reflect the host at that moment.
paths::HostRun host_run() { return {pyb::host_is_frozen(), pyb::host_platform_id()}; }

// Only the branch the run needs calls Python. A frozen run asks _get_app_owned_root and leaves
// basedir empty; a source run asks get_basedir and leaves owned_root empty.
std::filesystem::path runtime_root(const py::dict& g) {
  const paths::HostRun run = host_run();
  std::string basedir;
  std::filesystem::path owned_root;
  // Module globals are looked up at call time, so replacing them is followed.
  if (run.frozen) {
    owned_root = pyb::require_str_or_path(g["_get_app_owned_root"](), "_get_app_owned_root()");
  } else {
    basedir = pyb::require_str_or_path(g["get_basedir"](), "get_basedir()");
  }
  // Both Python calls finish before the lock is dropped, so paths::runtime_root sees only plain
  // C++ values; the lambda returns the owned root captured by reference.
  pyb::gil_release nogil;
  return paths::runtime_root(run, basedir, [&] { return owned_root; });
}

}  // namespace

PYBIND11_MODULE(deploy_env, m) {
  pyb::init_module(m);
  // These names land in the module globals, where the functions below read them by name on each
  // call.
  pyb::import_names(m, "velmora_engine.utils.common", {"APP_NAME", "APP_AUTHOR", "OUTPUT_DIR"});
  pyb::import_names(m, "velmora_engine.utils.app_paths", {"get_basedir"});
  m.attr("RELEASE_CHANNEL_DEV") = paths::kReleaseChannelDev;
  m.attr("RELEASE_CHANNEL_WINDOWS_EXE") = paths::kReleaseChannelWindowsExe;
  m.attr("RELEASE_CHANNEL_WINDOWS_MSIX") = paths::kReleaseChannelWindowsMsix;
  m.attr("RELEASE_CHANNEL_MACOS_DMG") = paths::kReleaseChannelMacosDmg;
  m.attr("_APPMODEL_ERROR_NO_PACKAGE") = paths::kAppModelErrorNoPackage;
  m.attr("_ERROR_INSUFFICIENT_BUFFER") = paths::kErrorInsufficientBuffer;
  // The dict refers to the module's own namespace, so lambdas that capture it see later
  // assignments to module attributes.
  py::dict g = m.attr("__dict__");

  m.def(
      "_get_app_owned_root",
      [g]() {
        const std::string folder =
            paths::user_data_dir(pyb::global_path(g, "APP_NAME"), pyb::global_path(g, "APP_AUTHOR"),
                                 pyb::host_platform_id());
        // Only the resolution runs without the lock; the folder text was built while the lock was
        // held.
        const std::filesystem::path resolved =
            pyb::without_gil([&] { return paths::resolve(folder); });
        return path_object(resolved);
      },
      R"(The per-user application data folder for (APP_NAME, APP_AUTHOR), absolute and resolved; not created.)");
  m.def(
      "get_runtime_root", [g]() { return path_object(runtime_root(g)); },
      R"(The writable runtime root (per-user in a packaged run, else the base or working folder), created if missing.)");
  m.def(
      "get_runtime_file",
      [g](pyb::Str<"filename"> name) { return g["get_runtime_root"]() / py::str(name); },
      py::arg("filename"), R"(get_runtime_root() joined with filename.)");
  m.def(
      "get_runtime_output_dir",
      [g]() {
        const std::string output_dir = pyb::global_str(g, "OUTPUT_DIR");
        py::object folder = g["get_runtime_root"]() / py::str(output_dir);
        // The joined folder is turned into text before the lock is released; the caller gets the
        // Python object from the / join, not this text.
        const std::string text = pyb::require_str_or_path(folder, "get_runtime_root()");
        {
          pyb::gil_release nogil;
          // Creates the folder and its missing parents while the interpreter lock is released.
          files::make_dirs(text);
        }
        return folder;
      },
      R"(get_runtime_root() joined with OUTPUT_DIR, created with its parents.)");
  m.def(
      "_get_current_package_full_name",
      []() { return paths::current_package_full_name(pyb::host_platform_id()); },
      R"(The full name of the Windows app package the process runs in, or "".)");
  m.def(
      "is_msix_runtime", [g]() { return pyb::truth(g["_get_current_package_full_name"]()); },
      R"(True when the process runs inside a Windows app package.)");
  m.def(
      "get_release_channel",
      [g]() {
        // The package check is passed as a callback, so release_channel decides whether the
        // Python-level is_msix_runtime is called at all.
        return paths::release_channel(host_run(),
                                      [&] { return pyb::truth(g["is_msix_runtime"]()); });
      },
      R"(The release channel: "dev", "windows_exe", "windows_msix" or "macos_dmg".)");
  m.def(
      "get_release_channel_text",
      [](pyb::Str<"channel"> key) {
        // Qt is reached through the host's Qt binding at call time; this module links no Qt.
        py::object translate =
            py::module_::import("PyQt6.QtCore").attr("QCoreApplication").attr("translate");
        return paths::release_channel_text(
            key, [&](const std::string& context, const std::string& text) {
              // Each translation must come back as a str; require_str reports anything else under
              // the label translate().
              return pyb::require_str(translate(context, text), "translate()");
            });
      },
      py::arg("channel"), R"(The translated display text of a channel.)");
}
