// Publishing tool core: scanning of a managed tree per platform, the upload's order of
// requests and its fallback to "master" against a scripted repository client, the catalog
// export, the discovery checks and the round-trip loop over fake manifests and installers.
#include "velmora/models/repo_publisher.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace velmora::models::publisher {
namespace {
namespace fs = std::filesystem;
using paths::Platform;
using test_support::TempDir;

// Model/distribution pairs in the order the scan returned them.
std::vector<std::string> names(const std::vector<ManagedCandidate>& found) {
  std::vector<std::string> out;
  for (const auto& c : found) out.push_back(c.model_id + "/" + c.distribution_id);
  return out;
}

// Candidates are manifest files two folders below the root; "c" holds one only one level down and
// is skipped. On other platforms the manifest name must match its case exactly, while Windows also
// accepts the uppercase one. Order follows path_less per platform, and a hidden folder is not
// skipped.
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

// The model and distribution filters must both match, so only m1/d1 passes. A missing root gives
// an empty list rather than an error.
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
  // Every request as one line of text, in call order, for comparing whole sequences.
  std::vector<std::string> log;
  // Uploads to these revisions throw after being logged.
  std::set<std::string> failing_revisions;
  // Revisions that exist; only master exists unless a test adds more.
  std::set<std::string> revisions{"master"};
  // The remote file listing returned by every list_files call.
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
    // Returns the paths in reverse, which lets the test tell the caller's own list apart from the
    // client's answer.
    return {paths.rbegin(), paths.rend()};
  }
};

// Remote a.bin is part of the new tree. README.md and configuration.json stay although they are
// absent locally. Only old.bin and z.bin are stale. The folder upload comes before the delete, so
// files are removed only once the new tree is in.
TEST(UploadPayload, StaleFilesGoOnlyAfterTheNewTreeIsIn) {
  TempDir root;
  root.write("payload/a.bin", "a");
  root.write("payload/b/c.bin", "c");
  ScriptedClient client;
  for (const char* path : {"a.bin", "old.bin", "README.md", "configuration.json", "z.bin"}) {
    client.listed[path] = RemoteFile{};
  }
  // The local file list (a.bin and b/c.bin) that the upload compares with the remote listing.
  const PayloadInspection payload = inspect_payload(root.path / "payload");
  const auto deleted =
      upload_payload(client, payload, root.path / "payload", {"ns/r", "main", "msg", "desc"});
  EXPECT_EQ(client.log,
            (std::vector<std::string>{"list main", "folder @main", "delete @main old.bin z.bin"}));
  EXPECT_EQ(deleted, (std::vector<std::string>{"old.bin", "z.bin"}));
}

// main is listed first, then master. When main does not exist, the repo is created, the failed
// upload to main falls back to master, and master becomes the recorded revision. When main exists,
// the same failure is raised as is and the catalog manifest is left unchanged.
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
    // Checks that accept any document, so only the client decides the outcome.
    const ManifestChecks checks{[](const json::Value&) {}, [](const json::Value&) {}};
    if (c.raises) {
      EXPECT_THROW(upload_managed_distributions({target}, {}, client, checks, Platform::kOther),
                   std::runtime_error);
      // A failed run leaves the catalog manifest as it was written.
      EXPECT_EQ(read_json_file(target.catalog_manifest_path), json::parse(manifest));
      continue;
    }
    auto rows = upload_managed_distributions({target}, {}, client, checks, Platform::kOther);
    // A single-file payload goes up with upload_file, to main first and then to master after main
    // refuses it.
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

namespace velmora::models::publisher {
namespace {

// A distribution record as the export reads it, downloadable unless changed.
json::Value distribution_record(const std::string& id) {
  // Every field of catalog_distribution_fields is set to null, and object-valued fields get each
  // of their sub-keys as null. The fields a downloadable record needs are then filled in.
  json::Value dist = json::Value::object();
  for (auto it = catalog_distribution_fields().begin(); it != catalog_distribution_fields().end();
       ++it) {
    dist[it.key()] = nullptr;
    if (it->is_object()) {
      dist[it.key()] = json::Value::object();
      for (auto sub = it->begin(); sub != it->end(); ++sub) dist[it.key()][sub.key()] = nullptr;
    }
  }
  dist["id"] = id;
  dist["artifact"]["kind"] = "file";
  dist["artifact"]["size"] = 10;
  dist["artifact"]["sha256"] = "ab";
  dist["source"]["provider"] = "modelscope";
  dist["source"]["repo_id"] = "team/m";
  dist["source"]["remote_path"] = "model.bin";
  dist["source"]["include_patterns"] = json::Value::array();
  dist["language_support"] = nullptr;
  return dist;
}

// Every manifest field starts as null; only model_id and the distribution list are set.
json::Value manifest_record(const std::string& model_id, std::vector<json::Value> dists) {
  json::Value out = json::Value::object();
  for (auto it = catalog_manifest_fields().begin(); it != catalog_manifest_fields().end(); ++it) {
    out[it.key()] = nullptr;
  }
  out["model_id"] = model_id;
  out["distributions"] = json::Value(std::move(dists));
  return out;
}

TEST(ExportModelCatalog, SelectsOrdersAndCountsModels) {
  json::Value off = distribution_record("off");
  off["artifact"]["sha256"] = nullptr;
  const std::map<std::string, json::Value> catalog{
      {"b-model", manifest_record("b-model", {distribution_record("one"), off})},
      {"B-model", manifest_record("B-model", {distribution_record("x")})},
      {"b_model", manifest_record("b_model", {distribution_record("y")})},
      {"a-off", manifest_record("a-off", {off})},
      {"empty", manifest_record("empty", {})},
  };
  std::vector<std::string> ids;
  // ids come from a std::map, so they are in byte order: "B-model" before "a-off", and "b-model"
  // ('-') before "b_model" ('_').
  for (const auto& [id, record] : catalog) ids.push_back(id);
  struct Case {
    const char* name;
    std::optional<std::set<std::string>> model_ids;
    bool include_undownloadable;
    std::vector<std::string> read;  // ids read, in order; also the exported models
    std::vector<std::string> exported;
    int downloadable;
  };
  // Without include_undownloadable, models with no downloadable distribution (a-off, empty) are
  // read but not exported. The count is 3, because b-model counts only "one", not "off". A filter
  // reads only the listed ids that exist in order, so "zz" is ignored, and an empty filter reads
  // nothing.
  const Case cases[] = {
      {"downloadable only",
       std::nullopt,
       false,
       {"B-model", "a-off", "b-model", "b_model", "empty"},
       {"B-model", "b-model", "b_model"},
       3},
      {"everything",
       std::nullopt,
       true,
       {"B-model", "a-off", "b-model", "b_model", "empty"},
       {"B-model", "a-off", "b-model", "b_model", "empty"},
       3},
      {"filtered",
       std::set<std::string>{"a-off", "b-model", "zz"},
       false,
       {"a-off", "b-model"},
       {"b-model"},
       1},
      {"empty filter", std::set<std::string>{}, true, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> read;
    CatalogExportOptions options;
    options.model_ids = c.model_ids;
    options.include_undownloadable = c.include_undownloadable;
    const json::Value record = export_model_catalog(
        ids,
        [&](const std::string& id) {
          read.push_back(id);
          return catalog.at(id);
        },
        options);
    EXPECT_EQ(read, c.read);
    std::vector<std::string> exported;
    for (const auto& model : record["models"])
      exported.push_back(model["model_id"].get<std::string>());
    EXPECT_EQ(exported, c.exported);
    EXPECT_EQ(record["model_count"], c.exported.size());
    EXPECT_EQ(record["downloadable_distribution_count"], c.downloadable);
    // catalog_dir appears only when the option sets it.
    EXPECT_FALSE(record.contains("catalog_dir"));
  }
}

// An exported distribution keeps a fixed key list, and its artifact keeps three keys, so
// archive_format is dropped. With debug metadata, managed_example_available tells whether
// managed_root/model/distribution holds a manifest: true for d1 and false for d2.
TEST(ExportModelCatalog, DistributionEntriesKeepOnlyTheirKeysAndDebugFacts) {
  TempDir managed;
  managed.write("m/d1/quarlo_model.json");
  json::Value dist = distribution_record("d1");
  dist["artifact"]["archive_format"] = "zip";  // never exported
  CatalogExportOptions options;
  options.include_debug_metadata = true;
  options.catalog_dir = "/catalog";
  options.managed_root = managed.path.string();
  const json::Value record = export_model_catalog(
      {"m"},
      [&](const std::string&) {
        return manifest_record("m", {dist, distribution_record("d2")});
      },
      options);
  const json::Value& entries = record["models"][0]["distributions"];
  std::vector<std::string> keys;
  for (auto it = entries[0].begin(); it != entries[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id", "engine", "loader", "format", "downloadable", "artifact", "source", "runtime",
                "supports", "language_support", "managed_example_available", "managed_dir"}));
  EXPECT_EQ(entries[0]["artifact"].size(), 3u);
  EXPECT_EQ(entries[0]["managed_example_available"], true);
  EXPECT_EQ(entries[0]["managed_dir"], (managed.path / "m" / "d1").string());
  EXPECT_EQ(entries[1]["managed_example_available"], false);
  EXPECT_EQ(record["catalog_dir"], "/catalog");
  EXPECT_EQ(record["managed_root"], managed.path.string());

  // Without a managed root, managed_root and managed_dir are written as null rather than left out.
  options.managed_root.reset();
  const json::Value bare = export_model_catalog(
      {"m"}, [&](const std::string&) { return manifest_record("m", {dist}); }, options);
  EXPECT_TRUE(bare["managed_root"].is_null());
  EXPECT_TRUE(bare["models"][0]["distributions"][0]["managed_dir"].is_null());
}

TEST(DistributionFacts, ReadTheRecordForTheDownloadabilityRule) {
  struct Case {
    const char* name;
    const char* member;
    const char* key;
    json::Value value;
    bool downloadable;
  };
  // The provider must match in lowercase, and a repo id holding the placeholder marker is refused.
  // A null repo id, an empty remote path or a null digest also make the distribution not
  // downloadable. A zero size and an archive kind still pass.
  const Case cases[] = {
      {"as built", "source", "provider", "modelscope", true},
      {"provider case", "source", "provider", "ModelScope", false},
      {"placeholder id", "source", "repo_id", "a/__replace_me__-b", false},
      {"no repo id", "source", "repo_id", nullptr, false},
      {"empty remote path", "source", "remote_path", "", false},
      {"zero size", "artifact", "size", 0, true},
      {"no digest", "artifact", "sha256", nullptr, false},
      {"archive", "artifact", "kind", "archive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value dist = distribution_record("d");
    dist[c.member][c.key] = c.value;
    EXPECT_EQ(distribution_is_downloadable(distribution_facts(dist)), c.downloadable);
  }
  json::Value bad = distribution_record("d");
  bad["source"]["repo_id"] = 3;
  // A repo id that is not text is a kind error, not just a not-downloadable case.
  EXPECT_THROW(distribution_facts(bad), KindError);
}

// Manifests by path: the model id each names and the distributions it holds.
class FakeManifests : public ManagedManifestReader {
 public:
  // Maps a manifest path to the model id it names and the distribution ids it holds.
  std::map<std::string, std::pair<std::string, std::set<std::string>>> docs;
  std::vector<std::string> log;
  // The path of the last manifest read, which require_distribution checks against; each require
  // call must follow a read.
  std::string current;

  std::string read_model_id(const fs::path& path) override {
    log.push_back("read " + path.parent_path().filename().string());
    current = path.string();
    return docs.at(current).first;
  }
  void require_distribution(const std::string& id) override {
    log.push_back("dist " + id);
    if (docs.at(current).second.count(id) == 0) throw UnknownDistributionError(id);
  }
};

// Each model folder is checked in turn. A missing payload folder fails before its manifest is
// read, which is why its log is empty. A model id that differs from the folder name stops the
// check after the read. A filter that matches no folder gives an error naming the root.
TEST(DiscoverManagedDistributions, ChecksEachFolderInOrder) {
  TempDir tree;
  auto add = [&](const std::string& model, const std::string& dist, bool payload = true) {
    tree.write("managed/" + model + "/" + dist + "/quarlo_model.json");
    if (payload) fs::create_directories(tree.path / "managed" / model / dist / "payload");
  };
  add("a", "d1");
  add("b", "d1");
  add("c", "d1", /*payload=*/false);
  tree.write("catalog/a.json");
  tree.write("catalog/b.json");
  const fs::path root = tree.path / "managed";
  FakeManifests reader;
  auto doc = [&](const std::string& model, const std::string& dist) {
    return (root / model / dist / "quarlo_model.json").string();
  };
  reader.docs[doc("a", "d1")] = {"a", {"d1"}};
  reader.docs[doc("b", "d1")] = {"B", {"d1"}};
  struct Case {
    const char* name;
    std::set<std::string> models;
    std::vector<std::string> log;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"found", {"a"}, {"read d1", "dist d1"}, ""},
      {"model id mismatch",
       {"b"},
       {"read d1"},
       "受管目录与 manifest.model_id 不一致: 目录=b, manifest=B"},
      {"payload missing",
       {"c"},
       {},
       "缺少 payload 目录: " + (root / "c" / "d1" / "payload").string()},
      {"nothing", {"zz"}, {}, "在 " + root.string() + " 下未找到可处理的受管模型目录。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reader.log.clear();
    DiscoveryFilters filters{c.models, std::nullopt};
    try {
      const auto targets = discover_managed_distributions(root, tree.path / "catalog", filters,
                                                          reader, Platform::kOther);
      EXPECT_TRUE(c.error.empty());
      ASSERT_EQ(targets.size(), 1u);
      EXPECT_EQ(targets[0].payload_dir, root / "a" / "d1" / "payload");
      EXPECT_EQ(targets[0].catalog_manifest_path, tree.path / "catalog" / "a.json");
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(reader.log, c.log);
  }
}

TEST(VerifyDownloadRoundtrip, ReportsEveryTargetAndStopsAtAnInstallFailure) {
  TempDir tree;
  // Each target's manifest names payload/model.bin as its entry. The managed copy holds "weights"
  // and the installed copy the given bytes: "weightz" has the same length but different content.
  auto add = [&](const std::string& model, const std::string& bytes) {
    const fs::path dir = tree.path / "managed" / model / "d";
    json::Value dist = distribution_record("d");
    dist["runtime"]["entry_relpath"] = "payload/model.bin";
    dist["runtime"]["files"] = json::Value::object();
    dist["runtime"]["required_files"] = json::Value::array();
    dist["install"] = {{"target_relpath", "payload/model.bin"}};
    tree.write("managed/" + model + "/d/quarlo_model.json",
               json::Value({{"distributions", json::Value::array({dist})}}).dump());
    tree.write("managed/" + model + "/d/payload/model.bin", "weights");
    tree.write("installed/" + model + "/d/payload/model.bin", bytes);
    return ManagedTarget{model, "d", dir, dir / "payload", dir / "quarlo_model.json", {}};
  };
  const std::vector<ManagedTarget> targets{add("same", "weights"), add("changed", "weightz"),
                                           add("broken", "weights")};
  std::vector<std::string> installed;
  // Stands in for a download: it returns the copy written in advance, and throws for the broken
  // model.
  const RoundtripInstaller install = [&](const ManagedTarget& t) {
    if (t.model_id == "broken") throw std::runtime_error("download failed");
    installed.push_back(t.model_id);
    const fs::path dir = tree.path / "installed" / t.model_id / t.distribution_id;
    return InstalledCopy{dir, dir / "payload" / "model.bin", {}};
  };
  const json::Value report = verify_download_roundtrip({targets[0], targets[1]}, "/models", true,
                                                       install, Platform::kOther);
  // One mismatching target makes the whole report fail, while each target still gets its own
  // result; the changed copy matches in size but not in content.
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["models_root"], "/models");
  EXPECT_EQ(report["temporary_models_root"], true);
  ASSERT_EQ(report["results"].size(), 2u);
  EXPECT_EQ(report["results"][0]["success"], true);
  EXPECT_EQ(report["results"][1]["success"], false);
  EXPECT_EQ(report["results"][1]["artifact_check"]["size_match"], true);

  installed.clear();
  // An install that throws stops the run with that error, after the two targets before it were
  // installed.
  EXPECT_THROW(verify_download_roundtrip(targets, "/models", false, install, Platform::kOther),
               std::runtime_error);
  EXPECT_EQ(installed, (std::vector<std::string>{"same", "changed"}));
}

// finish runs once per call, both after an empty run that succeeds and after a run whose install
// throws.
TEST(VerifyDownloadRoundtrip, FinishRunsAfterTheRunWhetherItFailsOrNot) {
  int finished = 0;
  const std::function<void()> finish = [&] { ++finished; };
  const RoundtripInstaller install = [](const ManagedTarget&) -> InstalledCopy {
    throw std::runtime_error("download failed");
  };
  const json::Value report =
      verify_download_roundtrip({}, "/models", true, install, Platform::kOther, finish);
  EXPECT_EQ(report["results"], json::Value::array());
  EXPECT_EQ(finished, 1);

  TempDir tree;
  tree.write("m/d/quarlo_model.json", R"({"distributions": [{"id": "d"}]})");
  const fs::path dir = tree.path / "m" / "d";
  const ManagedTarget target{"m", "d", dir, dir / "payload", dir / "quarlo_model.json", {}};
  EXPECT_THROW(
      verify_download_roundtrip({target}, "/models", false, install, Platform::kOther, finish),
      std::runtime_error);
  EXPECT_EQ(finished, 2);
}

TEST(DistributionIndex, FirstMatchingEntryInListOrder) {
  struct Case {
    const char* name;
    const char* doc;
    const char* id;
    int index;  // -1: UnknownDistributionError, -2: KindError
  };
  // The first entry whose id is text equal to the one asked for wins, and entries without an id
  // are skipped. A numeric id never matches. A non-object entry before the match is a kind error,
  // as is a distributions value that is not a list. A missing list or no match gives
  // UnknownDistributionError.
  const Case cases[] = {
      {"first of two matches", R"({"distributions": [{"x": 1}, {"id": "a"}, {"id": "a"}]})", "a",
       1},
      {"id must be a text", R"({"distributions": [{"id": 1}, {"id": "1"}]})", "1", 1},
      {"no list", R"({})", "a", -1},
      {"no match", R"({"distributions": [{"id": "b"}]})", "a", -1},
      {"non-object before the match", R"({"distributions": ["a", {"id": "a"}]})", "a", -2},
      {"list of another kind", R"({"distributions": {"id": "a"}})", "a", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value doc = json::parse(c.doc);
    if (c.index == -1) {
      EXPECT_THROW(distribution_index(doc, c.id), UnknownDistributionError);
    } else if (c.index == -2) {
      EXPECT_THROW(distribution_index(doc, c.id), KindError);
    } else {
      EXPECT_EQ(distribution_index(doc, c.id), static_cast<std::size_t>(c.index));
      // find_distribution returns a reference into the same document, to the entry that
      // distribution_index points at.
      EXPECT_EQ(&find_distribution(doc, c.id), &doc["distributions"][c.index]);
    }
  }
}

TEST(SyncDistributionInManifest, WritesOnlyAValidatedDocument) {
  TempDir tree;
  const std::string original = R"({"distributions": [{"id": "a"}, {"id": "b", "v": 1}]})";
  tree.write("m.json", original);
  const fs::path file = tree.path / "m.json";
  const json::Value normalized = {{"id", "b"}, {"v", 2}};
  // The first check refuses any document, so the sync must throw before writing, and the file on
  // disk stays as it was.
  const ManifestChecks refusing{[](const json::Value&) { throw std::invalid_argument("bad"); }, {}};
  EXPECT_THROW(sync_distribution_in_manifest(file, json::parse(original), "b", normalized, refusing,
                                             Platform::kOther),
               std::invalid_argument);
  EXPECT_EQ(read_json_file(file), json::parse(original));

  json::Value checked;
  const ManifestChecks accepting{[&](const json::Value& doc) { checked = doc; }, {}};
  // The replacement goes into the matching entry's place. The check sees the whole updated
  // document, and exactly that document is written.
  sync_distribution_in_manifest(file, json::parse(original), "b", normalized, accepting,
                                Platform::kOther);
  const json::Value expected =
      json::parse(R"({"distributions": [{"id": "a"}, {"id": "b", "v": 2}]})");
  EXPECT_EQ(checked, expected);
  EXPECT_EQ(read_json_file(file), expected);
}

}  // namespace
}  // namespace velmora::models::publisher
