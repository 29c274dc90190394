// Publishing tool core: scanning of a managed tree per platform, and the upload's order of
// requests and its fallback to "master" against a scripted repository client.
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
  void write(const std::string& rel, const std::string& text = "{}") const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text;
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

// A repository client that records requests and fails uploads at chosen revisions.
class ScriptedClient : public RepoClient {
 public:
  std::vector<std::string> log;
  std::set<std::string> failing_revisions;
  std::set<std::string> revisions{"master"};
  RemoteFiles listed;

  bool repo_exists(const std::string&) override { return true; }
  RemoteFiles list_files(const std::string&, const std::string& revision) override {
    log.push_back("list " + revision);
    return listed;
  }
  bool revision_exists(const std::string&, const std::string& revision) override {
    return revisions.count(revision) != 0;
  }
  void create_repo(const std::string&, const std::string&, const std::string&) override {
    log.push_back("create");
  }
  void upload_file(const fs::path&, const std::string& path_in_repo,
                   const Commit& commit) override {
    log.push_back("file " + path_in_repo + " @" + commit.revision);
    if (failing_revisions.count(commit.revision)) throw std::runtime_error("refused");
  }
  void upload_folder(const fs::path&, const Commit& commit) override {
    log.push_back("folder @" + commit.revision);
    if (failing_revisions.count(commit.revision)) throw std::runtime_error("refused");
  }
  std::vector<std::string> delete_files(const std::string&, const std::vector<std::string>& paths,
                                        const std::string& revision) override {
    std::string line = "delete @" + revision;
    for (const auto& p : paths) line += " " + p;
    log.push_back(line);
    return {paths.rbegin(), paths.rend()};
  }
};

TEST(UploadPayload, StaleFilesGoOnlyAfterTheNewTreeIsIn) {
  TempDir root;
  root.write("payload/a.bin", "a");
  root.write("payload/b/c.bin", "c");
  ScriptedClient client;
  for (const char* path : {"a.bin", "old.bin", "README.md", "configuration.json", "z.bin"}) {
    client.listed[path] = RemoteFile{};
  }
  const PayloadInspection payload = inspect_payload(root.path / "payload");
  const auto deleted =
      upload_payload(client, payload, root.path / "payload", {"ns/r", "main", "msg", "desc"});
  EXPECT_EQ(client.log,
            (std::vector<std::string>{"list main", "folder @main", "delete @main old.bin z.bin"}));
  EXPECT_EQ(deleted, (std::vector<std::string>{"old.bin", "z.bin"}));
}

TEST(UploadRun, FallsBackToMasterOnlyWhenMainIsMissing) {
  const std::string manifest =
      R"({"model_id": "m", "distributions": [{"id": "d", "source": {"repo_id": "ns/r"}}]})";
  struct Case {
    bool main_exists;
    bool raises;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.main_exists);
    TempDir root;
    root.write("managed/m/d/quarlo_model.json", manifest);
    root.write("catalog/m.json", manifest);
    root.write("managed/m/d/payload/model.bin", "weights");
    ManagedTarget target{"m",
                         "d",
                         root.path / "managed/m/d",
                         root.path / "managed/m/d/payload",
                         root.path / "managed/m/d/quarlo_model.json",
                         root.path / "catalog/m.json"};
    ScriptedClient client;
    client.failing_revisions = {"main"};
    if (c.main_exists) client.revisions.insert("main");
    const ManifestChecks checks{[](const json::Value&) {}, [](const json::Value&) {}};
    if (c.raises) {
      EXPECT_THROW(upload_managed_distributions({target}, {}, client, checks, Platform::kOther),
                   std::runtime_error);
      EXPECT_EQ(read_json_file(target.catalog_manifest_path), json::parse(manifest));
      continue;
    }
    auto rows = upload_managed_distributions({target}, {}, client, checks, Platform::kOther);
    EXPECT_EQ(client.log,
              (std::vector<std::string>{"list main", "list master", "create",
                                        "file model.bin @main", "file model.bin @master"}));
    EXPECT_EQ(rows.at(0)["revision"], "master");
    EXPECT_EQ(
        read_json_file(target.catalog_manifest_path)["distributions"][0]["source"]["revision"],
        "master");
  }
}

}  // namespace
}  // namespace velmora::models::publisher
