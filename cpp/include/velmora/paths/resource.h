// Front-end resource paths: Qt resource paths in packaged mode, project files in development.
#pragma once

#include <optional>
#include <string>

namespace velmora::paths {

// The resource's path or URL: "qrc:/" + relative (for QML) or ":/" + relative when `packaged`;
// otherwise the file under `project_root` as a file URL (for QML) or native path, or nothing
// when no file exists there. Throws std::invalid_argument when a file URL is asked for under a
// relative project root.
std::optional<std::string> resource_path(const std::string& project_root,
                                         const std::string& relative_path, bool for_qml,
                                         bool packaged);

// A QML file's path for the QML loader, without an existence check, and the line that
// announces the choice on standard output.
struct QmlPath {
  std::string announcement;  // without the line end
  std::string path;
};
QmlPath qml_path(const std::string& project_root, const std::string& relative_path, bool packaged);

// The relative path of a front-end translation file: "i18n/<lang_code>.qm".
std::string i18n_relative_path(const std::string& lang_code);

}  // namespace velmora::paths
