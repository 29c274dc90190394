// Scanning of a managed tree: which manifest names count and the order, per platform.
#include "velmora/models/repo_publisher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace velmora::models::publisher {
namespace {
namespace fs = std::filesystem;
using paths::Platform;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("publisher_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  void write(const std::string& rel) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << "{}";
  }
};

std::vector<std::string> names(const std::vector<ManagedCandidate>& found) {
  std::vector<std::string> out;
  for (const auto& c : found) out.push_back(c.model_id + "/" + c.distribution_id);
  return out;
}

TEST(ScanManagedRoot, ManifestNameCaseAndOrderFollowThePlatform) {
  TempDir root;
  root.write("b/y/quarlo_model.json");
  root.write("A/x/QUARLO_MODEL.json");
  root.write(".hidden/z/quarlo_model.json");
  root.write("c/quarlo_model.json");
  EXPECT_EQ(names(scan_managed_root(root.path, {}, Platform::kOther)),
            (std::vector<std::string>{".hidden/z", "b/y"}));
  EXPECT_EQ(names(scan_managed_root(root.path, {}, Platform::kWindows)),
            (std::vector<std::string>{".hidden/z", "A/x", "b/y"}));
}

TEST(ScanManagedRoot, FiltersApplyTogetherAndMissingRootGivesNothing) {
  TempDir root;
  root.write("m1/d1/quarlo_model.json");
  root.write("m1/d2/quarlo_model.json");
  root.write("m2/d1/quarlo_model.json");
  DiscoveryFilters filters{std::set<std::string>{"m1"}, std::set<std::string>{"d1"}};
  EXPECT_EQ(names(scan_managed_root(root.path, filters, Platform::kOther)),
            (std::vector<std::string>{"m1/d1"}));
  EXPECT_TRUE(scan_managed_root(root.path / "none", {}, Platform::kOther).empty());
}

}  // namespace
}  // namespace velmora::models::publisher
