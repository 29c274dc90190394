// Python module quarlo_whisper.models.repo_publisher: the developer's publishing tool of the
// model repository (JSON files, repository ids, catalog export, discovery, payload inspection,
// remote queries, upload and round-trip verification). Each area binds itself in a
// bind_<area>(m) function; the loops run in the core, the Python-only parts reach it through the
// adapters of the hub client and the manifest records.
#include "velmora/models/repo_publisher.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/hub_client.h"
#include "adapters/manifest_records.h"
#include "module.h"
#include "velmora/common/error.h"

namespace py = pybind11;
using namespace velmora;
namespace publisher = velmora::models::publisher;

namespace {

constexpr const char* kModuleDoc = "ModelScope 模型仓库上传与下载联调辅助工具。";
constexpr const char* kReadJsonDoc =
    R"doc(Reads a UTF-8 JSON file whose top level is an object.)doc";
constexpr const char* kWriteJsonDoc =
    R"doc(Writes a map as JSON with indent 2, non-ASCII kept and one final line break.)doc";
constexpr const char* kIsPlaceholderDoc =
    R"doc(True for None or an id holding the placeholder marker.)doc";
constexpr const char* kDefaultRepoIdDoc = R"doc("<namespace>/<model_id>-<distribution_id>".)doc";
constexpr const char* kDownloadableDoc =
    R"doc(Whether the model repository client can fetch the distribution.)doc";
constexpr const char* kExportDoc = "导出前端可消费的模型目录。";
constexpr const char* kDiscoverDoc = "扫描 `model/managed` 下可上传的 distribution。";
constexpr const char* kManagedDistributionDoc = "`model/managed` 下的一个已安装 distribution。";
constexpr const char* kPayloadInspectionDoc = "本地 payload 形态分析结果。";
constexpr const char* kFindDoc = R"doc(The distribution entry of a manifest document, itself.)doc";
constexpr const char* kNormalizeDoc =
    R"doc(A copy of a distribution entry pointed at an uploaded payload.)doc";
constexpr const char* kSyncDoc =
    R"doc(Rewrites one distribution entry of a manifest file, after validating the document.)doc";
constexpr const char* kInspectDoc = "判断 payload 应走 file 还是 snapshot。";
constexpr const char* kIterPayloadDoc =
    R"doc(Every file of a payload folder, relative with "/" separators, ascending.)doc";
constexpr const char* kHubApiDoc =
    R"doc(The repository client type (modelscope.hub.api.HubApi), looked up at every call.)doc";
constexpr const char* kListPathsDoc =
    R"doc(Paths of a remote revision's files; empty when the listing fails.)doc";
constexpr const char* kListMetaDoc =
    R"doc(Path -> file record of a remote revision; empty when the listing fails.)doc";
constexpr const char* kRepoExistsDoc =
    R"doc(Whether the repository exists; False when the query fails.)doc";
constexpr const char* kExistsRemotelyDoc =
    R"doc(Whether the payload's artifact is present in a remote listing.)doc";
constexpr const char* kUnchangedDoc =
    R"doc(Whether the remote copy equals the local payload, by size and SHA-256.)doc";
constexpr const char* kResolveDoc =
    R"doc((revision, files) that an upload compares against and replaces.)doc";
constexpr const char* kTimestampDoc = R"doc(The local time as "%Y%m%d_%H%M%S".)doc";
constexpr const char* kUploadDoc = "把 `model/managed` 中的已安装 distribution 上传到 ModelScope。";
constexpr const char* kPlannedDeletionsDoc =
    R"doc(Remote paths that a folder payload makes stale, sorted.)doc";
constexpr const char* kUploadPayloadDoc =
    R"doc(Uploads one payload; for a folder, then deletes the remote files it made stale.)doc";
constexpr const char* kVerifyDoc =
    "使用当前 catalog 从远端重新下载，并与本地 `model/managed` 对比。";
constexpr const char* kCompareDoc =
    R"doc(Existence, size and SHA-256 of a managed path against its installed copy.)doc";
constexpr const char* kArtifactSourceDoc =
    R"doc(Where a distribution's artifact lies in the managed tree.)doc";
constexpr const char* kVerifyRootPrefix = "quarlo-whisper-modelscope-verify-";

// ---- conversions -------------------------------------------------------------------------

// Python objects held for the life of the process (never destroyed at exit).
struct State {
  py::object managed_cls;
  py::object payload_cls;
};
State* state = nullptr;

std::optional<std::set<std::string>> optional_str_set(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PySet_Check(value.ptr())) pyb::raise_kind(name, "a set or None", value);
  std::set<std::string> out;
  for (py::handle item : value) out.insert(pyb::require_str(item, name));
  return out;
}

py::tuple text_tuple(const std::vector<std::string>& items) {
  py::tuple out(items.size());
  for (size_t i = 0; i < items.size(); ++i) out[i] = py::str(items[i]);
  return out;
}

// A PayloadInspection record as the core reads it.
publisher::PayloadInspection payload_of(const py::object& info) {
  if (!py::isinstance(info, state->payload_cls)) {
    pyb::raise_kind("payload_info", "a PayloadInspection", info);
  }
  publisher::PayloadInspection out;
  out.artifact_kind = pyb::require_str(info.attr("artifact_kind"), "artifact_kind");
  out.artifact_path = pyb::require_str_or_path(info.attr("artifact_path"), "artifact_path");
  for (py::handle item : info.attr("file_paths")) {
    out.file_paths.push_back(pyb::require_str(item, "file_paths"));
  }
  out.remote_path = pyb::optional_str(info.attr("remote_path"), "remote_path");
  return out;
}

py::object payload_record(const py::object& payload_dir, const publisher::PayloadInspection& p) {
  py::object artifact = p.remote_path ? payload_dir / py::str(*p.remote_path) : payload_dir;
  py::object remote = p.remote_path ? py::object(py::str(*p.remote_path)) : py::none();
  return state->payload_cls(py::str(p.artifact_kind), artifact, text_tuple(p.file_paths), remote);
}

// A ManagedDistribution record as the core reads it.
publisher::ManagedTarget target_of(const py::handle& record) {
  if (!py::isinstance(record, state->managed_cls)) {
    pyb::raise_kind("target", "a ManagedDistribution", record);
  }
  auto path = [&](const char* name) { return pyb::require_str_or_path(record.attr(name), name); };
  return {pyb::require_str(record.attr("model_id"), "model_id"),
          pyb::require_str(record.attr("distribution_id"), "distribution_id"),
          path("managed_dir"),
          path("payload_dir"),
          path("managed_manifest_path"),
          path("catalog_manifest_path")};
}

py::object own_module() { return py::module_::import("quarlo_whisper.models.repo_publisher"); }

py::module_ builtin_catalog() {
  return py::module_::import("quarlo_whisper.models.builtin_catalog");
}

// The upload and the verification find their targets through the module's own discovery, so
// callers may replace it.
std::vector<publisher::ManagedTarget> discover(const py::object& managed_root,
                                               const py::object& catalog_dir,
                                               const py::object& model_ids,
                                               const py::object& distribution_ids) {
  std::vector<publisher::ManagedTarget> targets;
  for (py::handle record : own_module().attr("discover_managed_distributions")(
           managed_root, py::arg("catalog_dir") = catalog_dir, py::arg("model_ids") = model_ids,
                         py::arg("distribution_ids") = distribution_ids)) {
    targets.push_back(target_of(record));
  }
  return targets;
}

void clear_manifest_cache() { builtin_catalog().attr("clear_builtin_manifest_cache")(); }

// ---- bindings ----------------------------------------------------------------------------

void bind_json_files(py::module_& m) {
  m.def(
      "_read_json",
      [](pyb::Path<"path"> file) {
        return pyb::from_json(pyb::without_gil([&] { return publisher::read_json_file(file); }));
      },
      py::arg("path"), kReadJsonDoc);
  m.def(
      "_write_json",
      [](pyb::Path<"path"> file, const py::object& data) {
        const json::Value value = pyb::to_json(pyb::require_dict(data, "data"));
        const auto p = pyb::host_platform_id();
        pyb::gil_release nogil;
        publisher::write_json_file(file, value, p);
      },
      py::arg("path"), py::arg("data"), kWriteJsonDoc);
}

void bind_repo_ids(py::module_& m) {
  m.attr("MODELSCOPE_REPO_TYPE_MODEL") = publisher::kRepoTypeModel;
  m.attr("PLACEHOLDER_REPO_ID") = publisher::kPlaceholderRepoId;
  py::set metadata;
  for (const std::string& name : publisher::managed_metadata_files()) metadata.add(name);
  m.attr("MODELSCOPE_MANAGED_METADATA_FILES") = metadata;
  m.def(
      "_is_placeholder_repo_id",
      [](pyb::OptStr<"repo_id"> repo_id) { return publisher::is_placeholder_repo_id(repo_id); },
      py::arg("repo_id"), kIsPlaceholderDoc);
  m.def(
      "_default_repo_id",
      [](pyb::Str<"namespace"> name_space, pyb::Str<"model_id"> model_id,
         pyb::Str<"distribution_id"> distribution_id) {
        return publisher::default_repo_id(name_space, model_id, distribution_id);
      },
      py::arg("namespace"), py::arg("model_id"), py::arg("distribution_id"), kDefaultRepoIdDoc);
}

void bind_catalog_export(py::module_& m) {
  m.def(
      "_distribution_is_downloadable",
      [](const py::object& distribution) {
        return publisher::distribution_is_downloadable(publisher::distribution_facts(
            pyb::manifest_record_json(distribution, publisher::catalog_distribution_fields())));
      },
      py::arg("distribution"), kDownloadableDoc);
  m.def(
      "export_model_catalog",
      [](const py::object& catalog_dir, const py::object& managed_root,
         const py::object& include_undownloadable, const py::object& include_debug_metadata,
         const py::object& model_ids) {
        pyb::optional_str_or_path(catalog_dir, "catalog_dir");
        pyb::optional_str_or_path(managed_root, "managed_root");
        if (!model_ids.is_none() && !PySet_Check(model_ids.ptr())) {
          pyb::raise_kind("model_ids", "a set or None", model_ids);
        }
        publisher::CatalogExportOptions options;
        options.include_undownloadable = pyb::truth(include_undownloadable);
        options.include_debug_metadata = pyb::truth(include_debug_metadata);
        if (!model_ids.is_none()) {
          options.model_ids.emplace();  // members that are no text match no model id
          for (py::handle id : model_ids) {
            if (PyUnicode_Check(id.ptr())) options.model_ids->insert(pyb::utf8_of(id));
          }
        }
        py::dict manifests = builtin_catalog().attr("load_manifests")(catalog_dir);
        if (!managed_root.is_none()) {
          options.managed_root = pyb::utf8_of(py::str(pyb::path_object(managed_root)));
        }
        if (options.include_debug_metadata) {
          options.catalog_dir =
              pyb::utf8_of(py::str(builtin_catalog().attr("get_catalog_dir")(catalog_dir)));
        }
        std::vector<std::string> ids;
        for (auto [id, manifest] : manifests) ids.push_back(pyb::require_str(id, "model_id"));
        auto read = [&](const std::string& id) {
          pyb::gil_acquire gil;
          return pyb::manifest_record_json(manifests[py::str(id)],
                                           publisher::catalog_manifest_fields());
        };
        return pyb::from_json(
            pyb::without_gil([&] { return publisher::export_model_catalog(ids, read, options); }));
      },
      py::kw_only(), py::arg("catalog_dir") = py::none(), py::arg("managed_root") = py::none(),
      py::arg("include_undownloadable") = false, py::arg("include_debug_metadata") = false,
      py::arg("model_ids") = py::none(), kExportDoc);
}

void bind_discovery(py::module_& m) {
  state->managed_cls = pyb::add_dataclass(m, "ManagedDistribution",
                                          {{"model_id", "str"},
                                           {"distribution_id", "str"},
                                           {"managed_dir", "pathlib.Path"},
                                           {"payload_dir", "pathlib.Path"},
                                           {"managed_manifest_path", "pathlib.Path"},
                                           {"catalog_manifest_path", "pathlib.Path"}},
                                          /*frozen=*/true, kManagedDistributionDoc);
  state->payload_cls = pyb::add_dataclass(m, "PayloadInspection",
                                          {{"artifact_kind", "str"},
                                           {"artifact_path", "pathlib.Path"},
                                           {"file_paths", "tuple[str, ...]"},
                                           {"remote_path", "str | None"}},
                                          /*frozen=*/true, kPayloadInspectionDoc);
  m.def(
      "discover_managed_distributions",
      [](const py::object& managed_root, const py::object& catalog_dir, const py::object& model_ids,
         const py::object& distribution_ids) {
        const std::string root = pyb::require_str_or_path(managed_root, "managed_root");
        pyb::optional_str_or_path(catalog_dir, "catalog_dir");
        const publisher::DiscoveryFilters filters{
            optional_str_set(model_ids, "model_ids"),
            optional_str_set(distribution_ids, "distribution_ids")};
        const std::string catalog = pyb::require_str_or_path(
            builtin_catalog().attr("get_catalog_dir")(catalog_dir), "catalog_dir");
        pyb::ManagedManifestAdapter reader(own_module().attr("_read_json"));
        const auto p = pyb::host_platform_id();
        const auto targets = pyb::without_gil([&] {
          return publisher::discover_managed_distributions(root, catalog, filters, reader, p);
        });
        py::list records;
        for (const auto& t : targets) {
          records.append(state->managed_cls(
              t.model_id, t.distribution_id, pyb::path_object(t.managed_dir),
              pyb::path_object(t.payload_dir), pyb::path_object(t.managed_manifest_path),
              pyb::path_object(t.catalog_manifest_path)));
        }
        return records;
      },
      py::arg("managed_root"), py::kw_only(), py::arg("catalog_dir") = py::none(),
      py::arg("model_ids") = py::none(), py::arg("distribution_ids") = py::none(), kDiscoverDoc);
  m.def(
      "_find_distribution",
      [](const py::object& data, const py::object& distribution_id) -> py::object {
        py::dict doc = pyb::require_dict(data, "data");
        const std::string id = pyb::require_str(distribution_id, "distribution_id");
        // The entry itself is returned, so the lookup runs on the Python list.
        json::Value probe = pyb::to_json(doc);
        const auto index = &publisher::find_distribution(probe, id) - &probe["distributions"][0];
        return py::list(doc["distributions"])[static_cast<size_t>(index)];
      },
      py::arg("data"), py::arg("distribution_id"), kFindDoc);
  m.def(
      "_normalize_distribution_data",
      [](const py::object& distribution_data, const py::object& payload_info,
         const py::object& repo_id, const py::object& revision) {
        const json::Value entry =
            pyb::to_json(pyb::require_dict(distribution_data, "distribution_data"));
        const std::string repo = pyb::require_str(repo_id, "repo_id");
        const std::string rev = pyb::require_str(revision, "revision");
        const publisher::PayloadInspection facts = payload_of(payload_info);
        const publisher::ManifestChecks checks = pyb::manifest_checks();
        const auto p = pyb::host_platform_id();
        return pyb::from_json(pyb::without_gil(
            [&] { return publisher::normalized_entry(entry, facts, repo, rev, checks, p); }));
      },
      py::arg("distribution_data"), py::arg("payload_info"), py::kw_only(), py::arg("repo_id"),
      py::arg("revision"), kNormalizeDoc);
  m.def(
      "_sync_distribution_in_manifest",
      [](const py::object& manifest_path, const py::object& distribution_id,
         const py::object& normalized_distribution) {
        const std::string file = pyb::require_str_or_path(manifest_path, "manifest_path");
        const std::string id = pyb::require_str(distribution_id, "distribution_id");
        const json::Value normalized =
            pyb::to_json(pyb::require_dict(normalized_distribution, "normalized_distribution"));
        json::Value data = pyb::to_json(own_module().attr("_read_json")(manifest_path));
        publisher::replace_distribution(data, id, normalized);
        pyb::manifest_checks().model(data);
        const auto p = pyb::host_platform_id();
        pyb::gil_release nogil;
        publisher::write_json_file(file, data, p);
      },
      py::arg("manifest_path"), py::arg("distribution_id"), py::arg("normalized_distribution"),
      kSyncDoc);
}

void bind_payload(py::module_& m) {
  m.def(
      "_iter_payload_files",
      [](pyb::Path<"payload_dir"> dir) {
        return text_tuple(pyb::without_gil([&] { return publisher::iter_payload_files(dir); }));
      },
      py::arg("payload_dir"), kIterPayloadDoc);
  m.def(
      "inspect_payload",
      [](const py::object& payload_dir) {
        pyb::require_str_or_path(payload_dir, "payload_dir");
        py::object dir = pyb::path_object(payload_dir);
        const std::string text = pyb::require_str_or_path(dir, "payload_dir");
        return payload_record(dir,
                              pyb::without_gil([&] { return publisher::inspect_payload(text); }));
      },
      py::arg("payload_dir"), kInspectDoc);
  m.def("_get_hub_api_cls", &pyb::hub_api_cls, kHubApiDoc);
}

void bind_remote_queries(py::module_& m) {
  m.def(
      "_list_remote_file_paths",
      [](const py::object& api, pyb::Str<"repo_id"> repo_id, pyb::Str<"revision"> revision,
         const py::object& token) {
        pyb::optional_str(token, "token");
        py::set out;
        for (const auto& record : pyb::hub_file_records(api, repo_id, revision, token)) {
          out.add(record.first);
        }
        return out;
      },
      py::arg("api"), py::arg("repo_id"), py::arg("revision"), py::arg("token"), kListPathsDoc);
  m.def(
      "_list_remote_file_meta",
      [](const py::object& api, pyb::Str<"repo_id"> repo_id, pyb::Str<"revision"> revision,
         const py::object& token) {
        pyb::optional_str(token, "token");
        return pyb::hub_records_by_path(pyb::hub_file_records(api, repo_id, revision, token));
      },
      py::arg("api"), py::arg("repo_id"), py::arg("revision"), py::arg("token"), kListMetaDoc);
  m.def(
      "_repo_exists",
      [](const py::object& api, pyb::Str<"repo_id"> repo_id, const py::object& token) {
        pyb::optional_str(token, "token");
        return pyb::hub_repo_exists(api, repo_id, token);
      },
      py::arg("api"), py::arg("repo_id"), py::arg("token"), kRepoExistsDoc);
  m.def(
      "_artifact_exists_remotely",
      [](const py::object& payload_info, const py::object& remote_files) {
        return publisher::artifact_exists_remotely(payload_of(payload_info),
                                                   pyb::hub_remote_paths(remote_files));
      },
      py::arg("payload_info"), py::arg("remote_files"), kExistsRemotelyDoc);
  m.def(
      "_artifact_is_unchanged",
      [](const py::object& payload_info, const py::object& payload_dir,
         const py::object& remote_files) {
        const publisher::PayloadInspection payload = payload_of(payload_info);
        const std::string dir = pyb::require_str_or_path(payload_dir, "payload_dir");
        const publisher::RemoteFiles files = pyb::hub_remote_files(remote_files);
        const auto p = pyb::host_platform_id();
        pyb::gil_release nogil;
        return publisher::artifact_is_unchanged(payload, dir, files, p);
      },
      py::arg("payload_info"), py::arg("payload_dir"), py::arg("remote_files"), kUnchangedDoc);
  m.def(
      "_resolve_remote_revision_and_files",
      [](const py::object& api, pyb::Str<"repo_id"> repo_id,
         pyb::Str<"requested_revision"> requested, const py::object& token,
         const py::object& payload_info) {
        pyb::optional_str(token, "token");
        return pyb::hub_resolve_remote_revision(api, repo_id, requested, token,
                                                payload_of(payload_info));
      },
      py::arg("api"), py::arg("repo_id"), py::arg("requested_revision"), py::arg("token"),
      py::arg("payload_info"), kResolveDoc);
  m.def("_timestamp_slug", &publisher::timestamp_slug, kTimestampDoc);
}

void bind_upload(py::module_& m) {
  m.def(
      "_planned_snapshot_deletions",
      [](const py::object& payload_info, const py::object& remote_files) {
        return publisher::planned_snapshot_deletions(payload_of(payload_info),
                                                     pyb::hub_remote_paths(remote_files));
      },
      py::arg("payload_info"), py::arg("remote_files"), kPlannedDeletionsDoc);
  m.def(
      "_upload_payload_to_repo",
      [](const py::object& api, const py::object& target, const py::object& payload_info,
         const py::object& repo_id, const py::object& revision, const py::object& message,
         const py::object& description, const py::object& token) {
        const publisher::ManagedTarget t = target_of(target);
        const publisher::PayloadInspection payload = payload_of(payload_info);
        const publisher::RepoClient::Commit commit{
            pyb::require_str(repo_id, "repo_id"), pyb::require_str(revision, "revision"),
            pyb::require_str(message, "commit_message"),
            pyb::require_str(description, "commit_description")};
        pyb::optional_str(token, "token");
        pyb::HubClientAdapter client(api, token);
        return pyb::without_gil(
            [&] { return publisher::upload_payload(client, payload, t.payload_dir, commit); });
      },
      py::arg("api"), py::arg("target"), py::arg("payload_info"), py::kw_only(), py::arg("repo_id"),
      py::arg("revision"), py::arg("commit_message"), py::arg("commit_description"),
      py::arg("token"), kUploadPayloadDoc);
  m.def(
      "upload_managed_distributions",
      [](const py::object& managed_root, const py::object& catalog_dir,
         const py::object& name_space, const py::object& token, const py::object& visibility,
         const py::object& endpoint, const py::object& model_ids,
         const py::object& distribution_ids, const py::object& license_name,
         const py::object& skip_existing, const py::object& skip_unchanged, const py::object& force,
         const py::object& dry_run) {
        pyb::require_str_or_path(managed_root, "managed_root");
        pyb::optional_str_or_path(catalog_dir, "catalog_dir");
        publisher::UploadOptions options;
        options.name_space = pyb::optional_str(name_space, "namespace");
        pyb::optional_str(token, "token");
        options.visibility = pyb::require_str(visibility, "visibility");
        pyb::optional_str(endpoint, "endpoint");
        optional_str_set(model_ids, "model_ids");
        optional_str_set(distribution_ids, "distribution_ids");
        options.license_name = pyb::require_str(license_name, "license_name");
        options.skip_existing = pyb::truth(skip_existing);
        options.skip_unchanged = pyb::truth(skip_unchanged);
        options.force = pyb::truth(force);
        options.dry_run = pyb::truth(dry_run);
        publisher::check_upload_flags(options);
        const auto targets = discover(managed_root, catalog_dir, model_ids, distribution_ids);
        py::object api =
            pyb::hub_api_cls()(py::arg("endpoint") = endpoint, py::arg("token") = token);
        pyb::HubClientAdapter client(api, token);
        const publisher::ManifestChecks checks = pyb::manifest_checks();
        const auto p = pyb::host_platform_id();
        const auto rows = pyb::without_gil([&] {
          return publisher::upload_managed_distributions(targets, options, client, checks, p);
        });
        clear_manifest_cache();
        py::list out;
        for (const auto& row : rows) out.append(pyb::from_json(row));
        return out;
      },
      py::arg("managed_root"), py::kw_only(), py::arg("catalog_dir") = py::none(),
      py::arg("namespace") = py::none(), py::arg("token") = py::none(),
      py::arg("visibility") = publisher::UploadOptions{}.visibility,
      py::arg("endpoint") = py::none(), py::arg("model_ids") = py::none(),
      py::arg("distribution_ids") = py::none(),
      py::arg("license_name") = publisher::UploadOptions{}.license_name,
      py::arg("skip_existing") = false, py::arg("skip_unchanged") = false, py::arg("force") = false,
      py::arg("dry_run") = false, kUploadDoc);
}

void bind_verification(py::module_& m) {
  m.def(
      "_compare_path_pair",
      [](const py::object& source_path, const py::object& installed_path) {
        pyb::require_str_or_path(source_path, "source_path");
        pyb::require_str_or_path(installed_path, "installed_path");
        // The texts are the paths' own str(), as given.
        const std::string source =
            pyb::require_str_or_path(pyb::path_object(source_path), "source_path");
        const std::string installed =
            pyb::require_str_or_path(pyb::path_object(installed_path), "installed_path");
        const auto p = pyb::host_platform_id();
        return pyb::from_json(
            pyb::without_gil([&] { return publisher::compare_path_pair(source, installed, p); }));
      },
      py::arg("source_path"), py::arg("installed_path"), kCompareDoc);
  m.def(
      "_distribution_artifact_source_path",
      [](const py::object& target, const py::object& distribution_data) {
        const publisher::ManagedTarget t = target_of(target);
        const json::Value entry =
            pyb::to_json(pyb::require_dict(distribution_data, "distribution_data"));
        return pyb::path_object(publisher::distribution_artifact_source_path(t.payload_dir, entry));
      },
      py::arg("target"), py::arg("distribution_data"), kArtifactSourceDoc);
  m.def(
      "verify_download_roundtrip",
      [](const py::object& managed_root, const py::object& catalog_dir,
         const py::object& models_root, const py::object& model_ids,
         const py::object& distribution_ids) {
        pyb::require_str_or_path(managed_root, "managed_root");
        pyb::optional_str_or_path(catalog_dir, "catalog_dir");
        pyb::optional_str_or_path(models_root, "models_root");
        optional_str_set(model_ids, "model_ids");
        optional_str_set(distribution_ids, "distribution_ids");
        const auto targets = discover(managed_root, catalog_dir, model_ids, distribution_ids);
        const bool temporary = models_root.is_none();
        py::object root =
            pyb::path_object(temporary ? py::module_::import("tempfile")
                                             .attr("mkdtemp")(py::arg("prefix") = kVerifyRootPrefix)
                                       : models_root);
        const std::string root_text = pyb::utf8_of(py::str(root));
        const publisher::RoundtripInstaller install = pyb::roundtrip_installer(root, catalog_dir);
        const auto p = pyb::host_platform_id();
        json::Value report;
        try {
          report = pyb::without_gil([&] {
            return publisher::verify_download_roundtrip(targets, root_text, temporary, install, p);
          });
        } catch (...) {
          clear_manifest_cache();
          throw;
        }
        clear_manifest_cache();
        return pyb::from_json(report);
      },
      py::arg("managed_root"), py::kw_only(), py::arg("catalog_dir") = py::none(),
      py::arg("models_root") = py::none(), py::arg("model_ids") = py::none(),
      py::arg("distribution_ids") = py::none(), kVerifyDoc);
}

}  // namespace

PYBIND11_MODULE(repo_publisher, m) {
  pyb::init_module(m);
  m.doc() = kModuleDoc;
  state = new State();
  bind_json_files(m);
  bind_repo_ids(m);
  bind_catalog_export(m);
  bind_discovery(m);
  bind_payload(m);
  bind_remote_queries(m);
  bind_upload(m);
  bind_verification(m);
  m.attr("__all__") =
      pyb::names({"discover_managed_distributions", "export_model_catalog", "inspect_payload",
                  "upload_managed_distributions", "verify_download_roundtrip"});
}
