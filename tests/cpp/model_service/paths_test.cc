// Tests of the models-root rules: the caller's root, the override variable and the default root
// in the per-user data folder, each expanded, resolved and created.
#include "velmora/model_service/paths.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace velmora::model_service {
namespace {

namespace fs = std::filesystem;

TEST(ModelsRoot, CallerRootThenOverrideThenDefault) {
  const test_support::TempDir tmp;
  const fs::path home = tmp.path / "home";
  struct Case {
    const char* name;
    std::optional<std::string> root;
    bool allow_override;
    const char* override_value;
    fs::path expected;
  };
  // With HOME set, no XDG variable and `Platform::kOther`, the default root is
  // home/.local/share/app/model.
  const fs::path fallback = home / ".local/share/app/model";
  // A caller root beats the variable. The variable counts only when allowed and not empty. "~"
  // expands through HOME, and "abs/../abs2" collapses to "abs2".
  const std::vector<Case> cases = {
      {"caller root wins over the variable", "~/mine", true, "~/env", home / "mine"},
      {"variable used when allowed", std::nullopt, true, "~/env", home / "env"},
      {"variable ignored unless allowed", std::nullopt, false, "~/env", fallback},
      {"empty variable gives the default", std::nullopt, true, "", fallback},
      {"absolute caller root kept", (tmp.path / "abs/../abs2").string(), false, "",
       tmp.path / "abs2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ROOT_VAR is present in every case, even with an empty value.
    const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                    {"ROOT_VAR", c.override_value}};
    const Getenv getenv = [&env](const char* name) {
      const auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    RootChoice choice;
    choice.root = c.root;
    // When not allowed, the choice names no variable, so ROOT_VAR is never consulted.
    if (c.allow_override) choice.override_variable = "ROOT_VAR";
    choice.data = {"app", "author", paths::Platform::kOther};
    const fs::path root = resolve_models_root(choice, getenv);
    // The result is compared in resolved form, and each case must also create the folder.
    EXPECT_EQ(root, fs::weakly_canonical(c.expected));
    EXPECT_TRUE(fs::is_directory(root));
  }
}

TEST(ModelsRoot, DataFilesAndRefusedRoots) {
  const test_support::TempDir tmp;
  // Only XDG_DATA_HOME answers, so the data base is built under the temp folder.
  const Getenv getenv = [&tmp](const char* name) {
    return std::string(name) == "XDG_DATA_HOME" ? tmp.path.string() : std::string();
  };
  const DataDir dir{"app", "author", paths::Platform::kOther};
  // `user_data_base` only computes the path; the folder must not exist afterwards.
  EXPECT_EQ(user_data_base(dir, getenv), fs::weakly_canonical(tmp.path / "app"));
  EXPECT_FALSE(fs::exists(tmp.path / "app"));
  // `data_file` creates the file's folder but not the file itself.
  const fs::path file = data_file(dir, "state.json", getenv);
  EXPECT_EQ(file, fs::weakly_canonical(tmp.path / "app") / "state.json");
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  EXPECT_FALSE(fs::exists(file));
  // A root containing an embedded NUL character, three bytes long, must be refused.
  EXPECT_ANY_THROW(normalize_models_root(std::string("a\0b", 3), getenv));
}

}  // namespace
}  // namespace velmora::model_service
