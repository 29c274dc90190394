// Front-end resource paths.
#include "velmora/paths/resource.h"

#include <filesystem>

#include "velmora/common/files.h"
#include "velmora/paths/pure_path.h"

namespace velmora::paths {

// Maps a project-relative path to where the front end loads it. Packaged builds get a Qt resource
// path (qrc:/ for QML, :/ otherwise) without any check. Otherwise it is the native path under the
// project root, nullopt if nothing exists there, and a file URI for QML.
std::optional<std::string> resource_path(const std::string& project_root,
                                         const std::string& relative_path, bool for_qml,
                                         bool packaged) {
  if (packaged) return (for_qml ? "qrc:/" : ":/") + relative_path;
  const PurePath path = PurePath(project_root, native_flavour()) / relative_path;
  const std::string text = path.str();
  files::require_no_nul(text);
  std::error_code ec;
  if (!std::filesystem::exists(text, ec)) return std::nullopt;
  return for_qml ? path.as_uri() : text;
}

// Pairs a description of the chosen mode with the path; unlike resource_path, the path is never
// checked for existence.
QmlPath qml_path(const std::string& project_root, const std::string& relative_path, bool packaged) {
  if (packaged)
    return {"use_compiled_resources get_qml_path: " + relative_path, ":/" + relative_path};
  return {"not use_compiled_resources get_qml_path: " + relative_path,
          (PurePath(project_root, native_flavour()) / relative_path).str()};
}

std::string i18n_relative_path(const std::string& lang_code) { return "i18n/" + lang_code + ".qm"; }

}  // namespace velmora::paths
