/*
 * Chooses and creates the folders the model service uses. resolve_models_root prefers an explicit
 * root, then a non-empty value of the override variable, then a "model" folder under the per-user
 * data directory. A given root has ~ expanded, and every chosen root is resolved and created
 * before it is returned. data_file likewise creates the data directory before naming a file inside
 * it.
 */
#include "velmora/model_service/paths.h"

#include "velmora/common/files.h"
#include "velmora/models/installation.h"

namespace velmora::model_service {

namespace fs = std::filesystem;

fs::path user_data_base(const DataDir& dir, const Getenv& getenv) {
  return models::resolve_path(
      paths::user_data_dir(dir.app_name, dir.app_author, dir.platform, getenv));
}

fs::path default_models_root(const DataDir& dir, const Getenv& getenv) {
  const fs::path root = user_data_base(dir, getenv) / "model";
  files::make_dirs(root);
  return root;
}

fs::path data_file(const DataDir& dir, const char* name, const Getenv& getenv) {
  const fs::path base = user_data_base(dir, getenv);
  files::make_dirs(base);
  return base / name;
}

fs::path normalize_models_root(const std::string& root, const Getenv& getenv) {
  files::require_no_nul(root);
  const fs::path path = models::resolve_path(models::expand_user(root, getenv));
  files::make_dirs(path);
  return path;
}

fs::path resolve_models_root(const RootChoice& choice, const Getenv& getenv) {
  if (choice.root) return normalize_models_root(*choice.root, getenv);
  if (choice.override_variable) {
    const std::string value = getenv(choice.override_variable->c_str());
    if (!value.empty()) return normalize_models_root(value, getenv);
  }
  return default_models_root(choice.data, getenv);
}

}  // namespace velmora::model_service
