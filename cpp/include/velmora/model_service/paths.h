// The model service's folders: the per-user data folder, its files and the models root.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "velmora/common/platform_paths.h"

namespace velmora::model_service {

using Getenv = std::function<std::string(const char*)>;

// The application whose per-user data folder holds the service's files.
struct DataDir {
  std::string app_name;
  std::string app_author;
  paths::Platform platform = paths::Platform::kOther;
};

// The per-user data folder of the application, resolved; not created.
std::filesystem::path user_data_base(const DataDir& dir, const Getenv& getenv);

// The default models root (the data folder's "model"), created when missing.
std::filesystem::path default_models_root(const DataDir& dir, const Getenv& getenv);

// The file `name` of the data folder; the folder is created, the file is not.
std::filesystem::path data_file(const DataDir& dir, const char* name, const Getenv& getenv);

// A models root text "~"-expanded, resolved and created. Throws on a NUL in the text.
std::filesystem::path normalize_models_root(const std::string& root, const Getenv& getenv);

// What the models root is chosen from.
struct RootChoice {
  std::optional<std::string> root;               // the caller's root, when given
  std::optional<std::string> override_variable;  // the override variable, when allowed
  DataDir data;                                  // the default root's data folder
};

// The models root: the caller's root, else the override variable's value when it is allowed and
// not empty, else the default root; normalized as normalize_models_root.
std::filesystem::path resolve_models_root(const RootChoice& choice, const Getenv& getenv);

}  // namespace velmora::model_service
