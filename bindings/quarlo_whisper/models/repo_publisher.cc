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

// ---- conversions -------------------------------------------------------------------------

// Python objects held for the life of the process (never destroyed at exit).
struct State {
  // The ManagedDistribution dataclass made by bind_discovery; target_of checks arguments against
  // it with isinstance, so subclasses pass and look-alike objects are refused, and managed_record
  // builds new instances from it.
  py::object managed_cls;
  // The PayloadInspection dataclass, used the same way by payload_of and payload_record.
  py::object payload_cls;
};
// Allocated in the module's init before any bind_ function runs, and filled by bind_discovery;
// every conversion below dereferences it, so it must not be read before the module has finished
// importing.
State* state = nullptr;

// A text or a path object, as the file-system text of its own str(pathlib.Path(value)).
std::string path_text(py::handle value, const char* name) {
  // The raw value is checked first so a wrong type is reported under the caller's argument name;
  // the second check reads back the text of the pathlib object, so pathlib's spelling is what the
  // core gets, for example "a//b/" arrives as "a/b".
  pyb::require_str_or_path(value, name);
  return pyb::require_str_or_path(pyb::path_object(value), name);
}
// An argument type that runs path_text on conversion, so functions taking it see the
// pathlib-normalised text rather than the caller's string.
template <pyb::ArgName Name>
using PathAsGiven = pyb::Checked<std::string, path_text, Name>;

// A PayloadInspection record as the core reads it.
publisher::PayloadInspection payload_of(py::handle info, const char* name) {
  // Only instances of the module's own dataclass are read; each field is then checked on its own,
  // so a bad field raises under that field's name rather than under payload_info.
  if (!py::isinstance(info, state->payload_cls)) pyb::raise_kind(name, "a PayloadInspection", info);
  publisher::PayloadInspection out;
  out.artifact_kind = pyb::require_str(info.attr("artifact_kind"), "artifact_kind");
  out.artifact_path = pyb::require_str_or_path(info.attr("artifact_path"), "artifact_path");
  // Any iterable is accepted for file_paths and its order is kept; each item must be a str, not a
  // path object.
  for (py::handle item : info.attr("file_paths")) {
    out.file_paths.push_back(pyb::require_str(item, "file_paths"));
  }
  // None becomes an empty optional; anything else must be text.
  out.remote_path = pyb::optional_str(info.attr("remote_path"), "remote_path");
  return out;
}
using PayloadArg = pyb::Checked<publisher::PayloadInspection, payload_of, "payload_info">;

// The inverse of payload_of: the fields go in the dataclass's declared order, artifact_path
// becomes a pathlib object and file_paths a tuple, matching the types declared in bind_discovery.
py::object payload_record(const publisher::PayloadInspection& p) {
  return state->payload_cls(p.artifact_kind, pyb::path_object(p.artifact_path.string()),
                            py::tuple(py::cast(p.file_paths)), p.remote_path);
}

// A ManagedDistribution record as the core reads it.
publisher::ManagedTarget target_of(py::handle record, const char* name) {
  if (!py::isinstance(record, state->managed_cls)) {
    pyb::raise_kind(name, "a ManagedDistribution", record);
  }
  // Fields are read by attribute name so a wrong-typed field is reported under its own name; the
  // two helpers differ only in whether path objects are accepted.
  auto text = [&](const char* field) { return pyb::require_str(record.attr(field), field); };
  auto path = [&](const char* field) {
    return pyb::require_str_or_path(record.attr(field), field);
  };
  // Brace initialisation is positional, so this order has to match the member order of
  // ManagedTarget.
  return {text("model_id"),    text("distribution_id"),       path("managed_dir"),
          path("payload_dir"), path("managed_manifest_path"), path("catalog_manifest_path")};
}
using TargetArg = pyb::Checked<publisher::ManagedTarget, target_of, "target">;

// The inverse of target_of, passing the six fields positionally in the order the dataclass
// declares them.
py::object managed_record(const publisher::ManagedTarget& t) {
  return state->managed_cls(t.model_id, t.distribution_id, pyb::path_object(t.managed_dir),
                            pyb::path_object(t.payload_dir),
                            pyb::path_object(t.managed_manifest_path),
                            pyb::path_object(t.catalog_manifest_path));
}

// Imported by name at each call, so attributes that Python code has replaced on the module, such
// as _read_json or discover_managed_distributions, are the ones used.
py::object own_module() { return py::module_::import("quarlo_whisper.models.repo_publisher"); }

py::module_ builtin_catalog() {
  return py::module_::import("quarlo_whisper.models.builtin_catalog");
}

// Empties the built-in catalog's cache; takes the interpreter lock, so the core may call it.
void clear_manifest_cache() {
  // The lock must be held before touching any Python object; the guard releases it again on
  // return, also when the call raises.
  pyb::gil_acquire gil;
  builtin_catalog().attr("clear_builtin_manifest_cache")();
}

// The arguments that pick the managed distributions of an upload or a verification, kept as
// the caller's objects: the targets come from the module's own discovery, which callers may
// replace.
using ManagedRoot = pyb::Held<pyb::Path<"managed_root">>;
using CatalogDir = pyb::Held<pyb::OptPath<"catalog_dir">>;
using IdSet = pyb::Held<pyb::OptStrSet<"model_ids">>;
using DistributionIdSet = pyb::Held<pyb::OptStrSet<"distribution_ids">>;

// Goes through the module's Python-visible discover_managed_distributions rather than the core,
// passing the caller's original objects, so a replaced discovery function is honoured; each record
// it yields must be a ManagedDistribution instance, otherwise the error names target.
std::vector<publisher::ManagedTarget> discover(const ManagedRoot& managed_root,
                                               const CatalogDir& catalog_dir,
                                               const IdSet& model_ids,
                                               const DistributionIdSet& distribution_ids) {
  std::vector<publisher::ManagedTarget> targets;
  for (py::handle record : own_module().attr("discover_managed_distributions")(
           managed_root.object, py::arg("catalog_dir") = catalog_dir.object,
                                py::arg("model_ids") = model_ids.object,
                                py::arg("distribution_ids") = distribution_ids.object)) {
    targets.push_back(target_of(record, "target"));
  }
  return targets;
}

using Token = pyb::Held<pyb::OptStr<"token">>;
using RemoteFiles = pyb::Checked<publisher::RemoteFiles, pyb::hub_remote_files, "remote_files">;
using RemotePaths = pyb::Checked<std::set<std::string>, pyb::hub_remote_paths, "remote_files">;

// ---- bindings ----------------------------------------------------------------------------

void bind_json_files(py::module_& m) {
  m.def(
      "_read_json",
      [](pyb::Path<"path"> file) {
        // The file is read and parsed with the interpreter lock released; the conversion back to
        // Python objects happens after the lock is retaken.
        return pyb::from_json(pyb::without_gil([&] { return publisher::read_json_file(file); }));
      },
      py::arg("path"), R"doc(Reads a UTF-8 JSON file whose top level is an object.)doc");
  m.def(
      "_write_json",
      [](pyb::Path<"path"> file, pyb::JsonDict<"data"> data) {
        pyb::without_gil_on_host([&](auto p) { publisher::write_json_file(file, data, p); });
      },
      py::arg("path"), py::arg("data"),
      R"doc(Writes a map as JSON with indent 2, non-ASCII kept and one final line break.)doc");
}

void bind_repo_ids(py::module_& m) {
  // Module constants taken from the core, so Python callers and the core compare against the same
  // values.
  m.attr("MODELSCOPE_REPO_TYPE_MODEL") = publisher::kRepoTypeModel;
  m.attr("PLACEHOLDER_REPO_ID") = publisher::kPlaceholderRepoId;
  // Copied into a Python container once, at import.
  m.attr("MODELSCOPE_MANAGED_METADATA_FILES") = py::cast(publisher::managed_metadata_files());
  m.def(
      "_is_placeholder_repo_id",
      [](pyb::OptStr<"repo_id"> repo_id) { return publisher::is_placeholder_repo_id(repo_id); },
      py::arg("repo_id"), R"doc(True for None or an id holding the placeholder marker.)doc");
  m.def(
      "_default_repo_id",
      [](pyb::Str<"namespace"> name_space, pyb::Str<"model_id"> model_id,
         pyb::Str<"distribution_id"> distribution_id) {
        return publisher::default_repo_id(name_space, model_id, distribution_id);
      },
      py::arg("namespace"), py::arg("model_id"), py::arg("distribution_id"),
      R"doc("<namespace>/<model_id>-<distribution_id>".)doc");
}

void bind_catalog_export(py::module_& m) {
  m.def(
      "_distribution_is_downloadable",
      [](const py::object& distribution) {
        // The manifest record is first reduced to JSON over the catalog distribution fields, so
        // only those fields take part in the decision.
        return publisher::distribution_is_downloadable(
            pyb::manifest_record_json(distribution, publisher::catalog_distribution_fields()));
      },
      py::arg("distribution"),
      R"doc(Whether the model repository client can fetch the distribution.)doc");
  m.def(
      "export_model_catalog",
      [](CatalogDir catalog_dir, pyb::Held<pyb::OptPath<"managed_root">> managed_root,
         const py::object& include_undownloadable, const py::object& include_debug_metadata,
         pyb::OptTextMembers<"model_ids"> model_ids) {
        // Aggregate order: model ids, then the two flags, then two fields that start empty and are
        // filled only when needed below; pyb::truth applies Python truthiness, so 0, "" or an
        // empty list count as False.
        publisher::CatalogExportOptions options{model_ids, pyb::truth(include_undownloadable),
                                                pyb::truth(include_debug_metadata), "",
                                                std::nullopt};
        // Manifests are loaded through the Python built-in catalog while the lock is held, from
        // the caller's catalog_dir object as given.
        py::dict manifests = builtin_catalog().attr("load_manifests")(catalog_dir.object);
        if (managed_root.value) {
          // The text of str(pathlib.Path(managed_root)), set only when managed_root is not None.
          options.managed_root = pyb::utf8_of(py::str(pyb::path_object(managed_root.object)));
        }
        if (options.include_debug_metadata) {
          // The catalog folder is resolved only when debug metadata is asked for, through
          // builtin_catalog.get_catalog_dir with the caller's value.
          options.catalog_dir =
              pyb::utf8_of(py::str(builtin_catalog().attr("get_catalog_dir")(catalog_dir.object)));
        }
        // The id list and the reader are built under the lock; only the export itself runs with it
        // released.
        const std::vector<std::string> ids = pyb::manifest_ids(manifests);
        const auto read = pyb::catalog_manifest_reader(manifests);
        return pyb::from_json(
            pyb::without_gil([&] { return publisher::export_model_catalog(ids, read, options); }));
      },
      py::kw_only(), py::arg("catalog_dir") = py::none(), py::arg("managed_root") = py::none(),
      py::arg("include_undownloadable") = false, py::arg("include_debug_metadata") = false,
      py::arg("model_ids") = py::none(), "导出前端可消费的模型目录。");
}

void bind_discovery(py::module_& m) {
  // Stored in state here, and bind_discovery runs at import before any Python call can reach the
  // conversions; the field order is the positional order managed_record passes, and frozen records
  // cannot be changed after creation.
  state->managed_cls =
      pyb::add_dataclass(m, "ManagedDistribution",
                         {{"model_id", "str"},
                          {"distribution_id", "str"},
                          {"managed_dir", "pathlib.Path"},
                          {"payload_dir", "pathlib.Path"},
                          {"managed_manifest_path", "pathlib.Path"},
                          {"catalog_manifest_path", "pathlib.Path"}},
                         /*frozen=*/true, "`model/managed` 下的一个已安装 distribution。");
  // Frozen like ManagedDistribution; its field order is the positional order payload_record
  // passes.
  state->payload_cls = pyb::add_dataclass(m, "PayloadInspection",
                                          {{"artifact_kind", "str"},
                                           {"artifact_path", "pathlib.Path"},
                                           {"file_paths", "tuple[str, ...]"},
                                           {"remote_path", "str | None"}},
                                          /*frozen=*/true, "本地 payload 形态分析结果。");
  m.def(
      "discover_managed_distributions",
      [](pyb::Path<"managed_root"> root, CatalogDir catalog_dir,
         pyb::OptStrSet<"model_ids"> model_ids,
         pyb::OptStrSet<"distribution_ids"> distribution_ids) {
        // The catalog folder comes from builtin_catalog.get_catalog_dir, as in
        // export_model_catalog, and the result must be text or a path.
        const std::string catalog = pyb::require_str_or_path(
            builtin_catalog().attr("get_catalog_dir")(catalog_dir.object), "catalog_dir");
        // Manifests are read through the module's current _read_json attribute, so a replacement
        // set from Python also applies during discovery.
        pyb::ManagedManifestAdapter reader(own_module().attr("_read_json"));
        // The scan runs with the lock released; the targets become ManagedDistribution records, in
        // the core's order, only after it returns.
        const auto targets = pyb::without_gil_on_host([&](auto p) {
          return publisher::discover_managed_distributions(
              root, catalog, {model_ids, distribution_ids}, reader, p);
        });
        py::list records;
        for (const auto& t : targets) records.append(managed_record(t));
        return records;
      },
      py::arg("managed_root"), py::kw_only(), py::arg("catalog_dir") = py::none(),
      py::arg("model_ids") = py::none(), py::arg("distribution_ids") = py::none(),
      "扫描 `model/managed` 下可上传的 distribution。");
  m.def(
      "_find_distribution",
      [](const py::object& data, const py::object& distribution_id) -> py::object {
        py::dict doc = pyb::require_dict(data, "data");
        const std::string id = pyb::require_str(distribution_id, "distribution_id");
        // The entry itself is returned, so the core's index picks it from the Python list.
        const std::size_t index = publisher::distribution_index(pyb::to_json(doc), id);
        // Indexing doc["distributions"] returns the very dict held in the caller's data, so edits
        // to the result change that document; the whole document is converted to JSON only to find
        // the index.
        return py::list(doc["distributions"])[index];
      },
      py::arg("data"), py::arg("distribution_id"),
      R"doc(The distribution entry of a manifest document, itself.)doc");
  m.def(
      "_normalize_distribution_data",
      [](pyb::JsonDict<"distribution_data"> entry, const py::object& payload_info,
         pyb::Str<"repo_id"> repo_id, pyb::Str<"revision"> revision) {
        // Converted explicitly, with the same argument name payload_info that PayloadArg would use
        // in its errors.
        const publisher::PayloadInspection facts = payload_of(payload_info, "payload_info");
        // The manifest checks are gathered while the lock is held, before the core runs without
        // it.
        const publisher::ManifestChecks checks = pyb::manifest_checks();
        return pyb::from_json(pyb::without_gil_on_host([&](auto p) {
          return publisher::normalized_entry(entry, facts, repo_id, revision, checks, p);
        }));
      },
      py::arg("distribution_data"), py::arg("payload_info"), py::kw_only(), py::arg("repo_id"),
      py::arg("revision"),
      R"doc(A copy of a distribution entry pointed at an uploaded payload.)doc");
  m.def(
      "_sync_distribution_in_manifest",
      [](pyb::Held<pyb::Path<"manifest_path">> file, pyb::Str<"distribution_id"> id,
         pyb::JsonDict<"normalized_distribution"> normalized) {
        // The current document is read through the module's _read_json attribute from the caller's
        // object, while the core writes to file.value; both name the same manifest.
        json::Value data = pyb::to_json(own_module().attr("_read_json")(file.object));
        const publisher::ManifestChecks checks = pyb::manifest_checks();
        pyb::without_gil_on_host([&](auto p) {
          // Validation and the rewrite of the one entry happen in the core with the lock released.
          publisher::sync_distribution_in_manifest(file.value, data, id, normalized, checks, p);
        });
      },
      py::arg("manifest_path"), py::arg("distribution_id"), py::arg("normalized_distribution"),
      R"doc(Rewrites one distribution entry of a manifest file, after validating the document.)doc");
}

void bind_payload(py::module_& m) {
  m.def(
      "_iter_payload_files",
      [](pyb::Path<"payload_dir"> dir) {
        // Returned as a tuple, keeping the order of the core's list.
        return py::tuple(
            py::cast(pyb::without_gil([&] { return publisher::iter_payload_files(dir); })));
      },
      py::arg("payload_dir"),
      R"doc(Every file of a payload folder, relative with "/" separators, ascending.)doc");
  m.def(
      "inspect_payload",
      [](PathAsGiven<"payload_dir"> dir) {
        // The folder arrives as the text of str(pathlib.Path(payload_dir)); the result is wrapped
        // as a frozen PayloadInspection.
        return payload_record(pyb::without_gil([&] { return publisher::inspect_payload(dir); }));
      },
      py::arg("payload_dir"), "判断 payload 应走 file 还是 snapshot。");
  m.def(
      "_get_hub_api_cls", &pyb::hub_api_cls,
      R"doc(The repository client type (modelscope.hub.api.HubApi), looked up at every call.)doc");
}

void bind_remote_queries(py::module_& m) {
  m.def(
      "_list_remote_file_paths",
      [](const py::object& api, pyb::Str<"repo_id"> repo_id, pyb::Str<"revision"> revision,
         Token token) {
        // A set built from the mapping takes its keys, so this and _list_remote_file_meta share
        // one listing call and one failure rule.
        return py::set(pyb::hub_listing(api, repo_id, revision, token.object));  // the paths
      },
      py::arg("api"), py::arg("repo_id"), py::arg("revision"), py::arg("token"),
      R"doc(Paths of a remote revision's files; empty when the listing fails.)doc");
  m.def(
      "_list_remote_file_meta",
      [](const py::object& api, pyb::Str<"repo_id"> repo_id, pyb::Str<"revision"> revision,
         Token token) { return pyb::hub_listing(api, repo_id, revision, token.object); },
      py::arg("api"), py::arg("repo_id"), py::arg("revision"), py::arg("token"),
      R"doc(Path -> file record of a remote revision; empty when the listing fails.)doc");
  m.def(
      "_repo_exists",
      [](const py::object& api, pyb::Str<"repo_id"> repo_id, Token token) {
        // The token is passed on as the caller's object, None included.
        return pyb::hub_repo_exists(api, repo_id, token.object);
      },
      py::arg("api"), py::arg("repo_id"), py::arg("token"),
      R"doc(Whether the repository exists; False when the query fails.)doc");
  m.def(
      "_artifact_exists_remotely",
      [](PayloadArg payload, RemotePaths paths) {
        // Decided from the set of remote paths only; sizes and hashes are not consulted here.
        return publisher::artifact_exists_remotely(payload, paths);
      },
      py::arg("payload_info"), py::arg("remote_files"),
      R"doc(Whether the payload's artifact is present in a remote listing.)doc");
  m.def(
      "_artifact_is_unchanged",
      [](PayloadArg payload, pyb::Path<"payload_dir"> dir, RemoteFiles files) {
        // Comparing hashes reads the local payload, so it runs with the lock released.
        return pyb::without_gil_on_host(
            [&](auto p) { return publisher::artifact_is_unchanged(payload, dir, files, p); });
      },
      py::arg("payload_info"), py::arg("payload_dir"), py::arg("remote_files"),
      R"doc(Whether the remote copy equals the local payload, by size and SHA-256.)doc");
  m.def(
      "_resolve_remote_revision_and_files",
      [](const py::object& api, pyb::Str<"repo_id"> repo_id,
         pyb::Str<"requested_revision"> requested, Token token, PayloadArg payload) {
        // The caller's objects are handed to the hub adapter as they are; the result pairs the
        // revision with its file listing.
        return pyb::hub_resolve_remote_revision(api, repo_id, requested, token.object, payload);
      },
      py::arg("api"), py::arg("repo_id"), py::arg("requested_revision"), py::arg("token"),
      py::arg("payload_info"),
      R"doc((revision, files) that an upload compares against and replaces.)doc");
  m.def("_timestamp_slug", &publisher::timestamp_slug,
        R"doc(The local time as "%Y%m%d_%H%M%S".)doc");
}

void bind_upload(py::module_& m) {
  m.def(
      "_planned_snapshot_deletions",
      [](PayloadArg payload, RemotePaths paths) {
        return publisher::planned_snapshot_deletions(payload, paths);
      },
      py::arg("payload_info"), py::arg("remote_files"),
      R"doc(Remote paths that a folder payload makes stale, sorted.)doc");
  m.def(
      "_upload_payload_to_repo",
      [](const py::object& api, TargetArg target, PayloadArg payload, pyb::Str<"repo_id"> repo_id,
         pyb::Str<"revision"> revision, pyb::Str<"commit_message"> message,
         pyb::Str<"commit_description"> description, Token token) {
        // Positional: repo id, revision, commit message, commit description.
        const publisher::RepoClient::Commit commit{repo_id, revision, message, description};
        // Wraps the caller's api object and token for the core's RepoClient interface.
        pyb::HubClientAdapter client(api, token.object);
        // The upload runs with the lock released; of the target, only payload_dir is read.
        return pyb::without_gil(
            [&] { return publisher::upload_payload(client, payload, target.payload_dir, commit); });
      },
      py::arg("api"), py::arg("target"), py::arg("payload_info"), py::kw_only(), py::arg("repo_id"),
      py::arg("revision"), py::arg("commit_message"), py::arg("commit_description"),
      py::arg("token"),
      R"doc(Uploads one payload; for a folder, then deletes the remote files it made stale.)doc");
  m.def(
      "upload_managed_distributions",
      [](ManagedRoot managed_root, CatalogDir catalog_dir, pyb::OptStr<"namespace"> name_space,
         Token token, pyb::Str<"visibility"> visibility,
         pyb::Held<pyb::OptStr<"endpoint">> endpoint, IdSet model_ids,
         DistributionIdSet distribution_ids, pyb::Str<"license_name"> license_name,
         pyb::Truth skip_existing, pyb::Truth skip_unchanged, pyb::Truth force,
         pyb::Truth dry_run) {
        // Positional aggregate; the order must follow the members of UploadOptions.
        const publisher::UploadOptions options{
            name_space, visibility, license_name, skip_existing, skip_unchanged, force, dry_run};
        // The flags are checked before discovery and before connecting, so a bad combination fails
        // without scanning the disk or contacting the hub.
        publisher::check_upload_flags(options);
        // Discovery runs through the module's Python function while the lock is still held.
        const auto targets = discover(managed_root, catalog_dir, model_ids, distribution_ids);
        // One client is connected for all targets, from the caller's endpoint and token objects.
        pyb::HubClientAdapter client =
            pyb::HubClientAdapter::connect(endpoint.object, token.object);
        const publisher::ManifestChecks checks = pyb::manifest_checks();
        const auto rows = pyb::without_gil_on_host([&](auto p) {
          return publisher::upload_managed_distributions(targets, options, client, checks, p);
        });
        // Emptied after the upload, so later loads of the built-in catalog read the manifests from
        // disk again.
        clear_manifest_cache();
        // The rows reach Python through a JSON value.
        return pyb::from_json(json::Value(rows));
      },
      py::arg("managed_root"), py::kw_only(), py::arg("catalog_dir") = py::none(),
      py::arg("namespace") = py::none(), py::arg("token") = py::none(),
      py::arg("visibility") = publisher::UploadOptions{}.visibility,
      py::arg("endpoint") = py::none(), py::arg("model_ids") = py::none(),
      py::arg("distribution_ids") = py::none(),
      py::arg("license_name") = publisher::UploadOptions{}.license_name,
      py::arg("skip_existing") = false, py::arg("skip_unchanged") = false, py::arg("force") = false,
      py::arg("dry_run") = false, "把 `model/managed` 中的已安装 distribution 上传到 ModelScope。");
}

void bind_verification(py::module_& m) {
  m.def(
      "_compare_path_pair",
      [](PathAsGiven<"source_path"> source, PathAsGiven<"installed_path"> installed) {
        // Hashing both sides reads whole files, so it runs with the lock released; both paths
        // arrive in str(pathlib.Path) form.
        return pyb::from_json(pyb::without_gil_on_host(
            [&](auto p) { return publisher::compare_path_pair(source, installed, p); }));
      },
      py::arg("source_path"), py::arg("installed_path"),
      R"doc(Existence, size and SHA-256 of a managed path against its installed copy.)doc");
  m.def(
      "_distribution_artifact_source_path",
      [](TargetArg target, pyb::JsonDict<"distribution_data"> entry) {
        // Resolved from the target's payload_dir and the entry alone, and returned as a pathlib
        // object.
        return pyb::path_object(
            publisher::distribution_artifact_source_path(target.payload_dir, entry));
      },
      py::arg("target"), py::arg("distribution_data"),
      R"doc(Where a distribution's artifact lies in the managed tree.)doc");
  m.def(
      "verify_download_roundtrip",
      [](ManagedRoot managed_root, CatalogDir catalog_dir,
         pyb::Held<pyb::OptPath<"models_root">> models_root, IdSet model_ids,
         DistributionIdSet distribution_ids) {
        // Targets are picked as for an upload, through the module's discovery function.
        const auto targets = discover(managed_root, catalog_dir, model_ids, distribution_ids);
        // With models_root None a fresh folder is made by tempfile.mkdtemp under the verify
        // prefix, and the core is told it is temporary.
        const bool temporary = !models_root.value;
        py::object root = pyb::path_object(
            temporary ? py::module_::import("tempfile")
                            .attr("mkdtemp")(py::arg("prefix") = publisher::kVerifyRootPrefix)
                      : models_root.object);
        // The root is kept both as a pathlib object for the Python installer and as UTF-8 text for
        // the core.
        const std::string root_text = pyb::utf8_of(py::str(root));
        const publisher::RoundtripInstaller install =
            pyb::roundtrip_installer(root, catalog_dir.object);
        return pyb::from_json(pyb::without_gil_on_host([&](auto p) {
          // clear_manifest_cache is handed over as a callback; it takes the lock itself, which is
          // why the core can call it while the lock is released.
          return publisher::verify_download_roundtrip(targets, root_text, temporary, install, p,
                                                      clear_manifest_cache);
        }));
      },
      py::arg("managed_root"), py::kw_only(), py::arg("catalog_dir") = py::none(),
      py::arg("models_root") = py::none(), py::arg("model_ids") = py::none(),
      py::arg("distribution_ids") = py::none(),
      "使用当前 catalog 从远端重新下载，并与本地 `model/managed` 对比。");
}

}  // namespace

PYBIND11_MODULE(repo_publisher, m) {
  pyb::init_module(m);
  m.doc() = "ModelScope 模型仓库上传与下载联调辅助工具。";
  // Allocated before the bind_ functions, since bind_discovery stores the two dataclasses in it
  // and every conversion reads them.
  state = new State();
  bind_json_files(m);
  bind_repo_ids(m);
  bind_catalog_export(m);
  bind_discovery(m);
  bind_payload(m);
  bind_remote_queries(m);
  bind_upload(m);
  bind_verification(m);
  // Only the five public entry points are listed; underscore helpers stay importable by name but
  // are left out of star imports.
  m.attr("__all__") =
      pyb::names({"discover_managed_distributions", "export_model_catalog", "inspect_payload",
                  "upload_managed_distributions", "verify_download_roundtrip"});
}
