// Python module quarlo_whisper.models.repo_publisher: the developer's publishing tool of the
// model repository (JSON files, repository ids, catalog export). Each area binds itself in a
// bind_<area>(m) function.
#include "velmora/models/repo_publisher.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "module.h"
#include "velmora/common/error.h"
#include "velmora/common/files.h"
#include "velmora/common/text.h"
#include "velmora/models/installation.h"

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

py::object path_of(const py::handle& value) {
  return py::module_::import("pathlib").attr("Path")(value);
}

py::list as_list(const py::object& sequence) { return py::list(sequence); }

void bind_json_files(py::module_& m) {
  m.def(
      "_read_json",
      [](const py::object& path) {
        const std::string file = pyb::require_str_or_path(path, "path");
        json::Value data;
        {
          pyb::gil_release nogil;
          const std::string bytes = files::read_all(file);
          if (auto error = text::utf8_error(bytes)) throw std::invalid_argument(*error);
          data = json::parse(bytes);
        }
        if (!data.is_object()) throw KindError("JSON 文件的顶层必须是对象: " + file);
        return pyb::from_json(data);
      },
      py::arg("path"), kReadJsonDoc);
  m.def(
      "_write_json",
      [](const py::object& path, const py::object& data) {
        const std::string file = pyb::require_str_or_path(path, "path");
        if (!PyDict_Check(data.ptr())) pyb::raise_kind("data", "a dict", data);
        const json::Value value = pyb::to_json(data);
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
  metadata.add("README.md");
  metadata.add("configuration.json");
  m.attr("MODELSCOPE_MANAGED_METADATA_FILES") = metadata;
  m.def(
      "_is_placeholder_repo_id",
      [](const py::object& repo_id) {
        return publisher::is_placeholder_repo_id(pyb::optional_str(repo_id, "repo_id"));
      },
      py::arg("repo_id"), kIsPlaceholderDoc);
  m.def(
      "_default_repo_id",
      [](const py::object& name_space, const py::object& model_id,
         const py::object& distribution_id) {
        return publisher::default_repo_id(pyb::require_str(name_space, "namespace"),
                                          pyb::require_str(model_id, "model_id"),
                                          pyb::require_str(distribution_id, "distribution_id"));
      },
      py::arg("namespace"), py::arg("model_id"), py::arg("distribution_id"), kDefaultRepoIdDoc);
}

bool is_downloadable(const py::handle& distribution) {
  py::object source = distribution.attr("source");
  py::object artifact = distribution.attr("artifact");
  py::object repo_id = source.attr("repo_id");
  py::object remote_path = source.attr("remote_path");
  publisher::DistributionFacts facts;
  facts.provider = py::str(source.attr("provider")).cast<std::string>();
  if (!repo_id.is_none()) facts.repo_id = pyb::require_str(repo_id, "source.repo_id");
  facts.has_sha256 = !artifact.attr("sha256").is_none();
  facts.has_size = !artifact.attr("size").is_none();
  facts.artifact_kind = py::str(artifact.attr("kind")).cast<std::string>();
  if (!remote_path.is_none()) facts.remote_path = pyb::require_str(remote_path, "remote_path");
  return publisher::distribution_is_downloadable(facts);
}

// Builds a dict from (key, attribute of `record`) pairs, in that order.
py::dict pick(const py::handle& record, std::initializer_list<const char*> names) {
  py::dict out;
  for (const char* name : names) out[name] = record.attr(name);
  return out;
}

py::dict distribution_entry(const py::handle& dist, bool downloadable, bool debug,
                            const py::object& managed_dir) {
  py::dict entry = pick(dist, {"id", "engine", "loader", "format"});
  entry["downloadable"] = downloadable;
  entry["artifact"] = pick(dist.attr("artifact"), {"kind", "size", "sha256"});
  py::object source = dist.attr("source");
  py::dict source_map = pick(source, {"provider", "repo_id", "revision", "remote_path"});
  source_map["include_patterns"] = as_list(source.attr("include_patterns"));
  entry["source"] = source_map;
  entry["runtime"] =
      pick(dist.attr("runtime"), {"path_type", "entry_relpath", "required_files", "defaults"});
  entry["supports"] = pick(dist.attr("supports"), {"platforms", "providers"});
  py::object language = dist.attr("language_support");
  entry["language_support"] =
      language.is_none()
          ? py::object(py::none())
          : py::object(pick(language, {"source_language_codes", "supports_auto_detect"}));
  if (debug) {
    const bool available =
        !managed_dir.is_none() &&
        pyb::truth((managed_dir / py::str("quarlo_model.json")).attr("exists")());
    entry["managed_example_available"] = available;
    entry["managed_dir"] =
        managed_dir.is_none() ? py::object(py::none()) : py::object(py::str(managed_dir));
  }
  return entry;
}

// Tuples of the manifest records become lists, so the record is plain JSON data.
py::object plain(const py::handle& value) {
  return py::module_::import("json").attr("loads")(
      py::module_::import("json").attr("dumps")(value));
}

void bind_catalog_export(py::module_& m) {
  m.def(
      "_distribution_is_downloadable",
      [](const py::object& distribution) { return is_downloadable(distribution); },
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
        const bool all = pyb::truth(include_undownloadable);
        const bool debug = pyb::truth(include_debug_metadata);
        py::module_ catalog = py::module_::import("quarlo_whisper.models.builtin_catalog");
        py::dict manifests = catalog.attr("load_manifests")(catalog_dir);
        py::object root = managed_root.is_none() ? py::object(py::none()) : path_of(managed_root);
        py::list models;
        long long downloadable_count = 0;
        for (py::handle id : py::module_::import("builtins").attr("sorted")(manifests)) {
          if (!model_ids.is_none() && !model_ids.contains(id)) continue;
          py::object manifest = manifests[id];
          py::list distributions;
          for (py::handle dist : manifest.attr("distributions")) {
            const bool downloadable = is_downloadable(dist);
            if (!downloadable && !all) continue;
            py::object managed_dir = py::none();
            if (debug && !root.is_none()) {
              managed_dir = root / manifest.attr("model_id") / dist.attr("id");
            }
            distributions.append(distribution_entry(dist, downloadable, debug, managed_dir));
            if (downloadable) ++downloadable_count;
          }
          if (distributions.empty() && !all) continue;
          py::dict entry =
              pick(manifest, {"model_id", "kind", "family", "variant", "display_name",
                              "description", "languages", "tasks", "default_distribution", "tags"});
          entry["distributions"] = distributions;
          models.append(entry);
        }
        py::dict record;
        record["schema_version"] = 1;
        record["generated_at"] = publisher::local_iso_now();
        record["model_count"] = py::len(models);
        record["downloadable_distribution_count"] = downloadable_count;
        record["models"] = plain(models);
        if (debug) {
          record["catalog_dir"] = py::str(catalog.attr("get_catalog_dir")(catalog_dir));
          record["managed_root"] =
              root.is_none() ? py::object(py::none()) : py::object(py::str(root));
        }
        return record;
      },
      py::kw_only(), py::arg("catalog_dir") = py::none(), py::arg("managed_root") = py::none(),
      py::arg("include_undownloadable") = false, py::arg("include_debug_metadata") = false,
      py::arg("model_ids") = py::none(), kExportDoc);
}

constexpr const char* kDiscoverDoc = "扫描 `model/managed` 下可上传的 distribution。";
constexpr const char* kManagedDistributionDoc = "`model/managed` 下的一个已安装 distribution。";
constexpr const char* kPayloadInspectionDoc = "本地 payload 形态分析结果。";
constexpr const char* kFindDoc = R"doc(The distribution entry of a manifest document, itself.)doc";
constexpr const char* kNormalizeDoc =
    R"doc(A copy of a distribution entry pointed at an uploaded payload.)doc";
constexpr const char* kSyncDoc =
    R"doc(Rewrites one distribution entry of a manifest file, after validating the document.)doc";

std::optional<std::set<std::string>> optional_str_set(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PySet_Check(value.ptr())) pyb::raise_kind(name, "a set or None", value);
  std::set<std::string> out;
  for (py::handle item : value) out.insert(pyb::require_str(item, name));
  return out;
}

py::dict require_dict(const py::object& value, const char* name) {
  if (!PyDict_Check(value.ptr())) pyb::raise_kind(name, "a dict", value);
  return py::reinterpret_borrow<py::dict>(value);
}

template <typename F>
auto translated(F&& f) {
  try {
    return f();
  } catch (const publisher::MissingPathError& e) {
    pyb::raise(PyExc_FileNotFoundError, e.what());
  } catch (const publisher::UnknownDistributionError& e) {
    pyb::raise(PyExc_KeyError, e.what());
  }
}

void bind_discovery(py::module_& m) {
  py::object managed_cls = pyb::add_dataclass(m, "ManagedDistribution",
                                              {{"model_id", "str"},
                                               {"distribution_id", "str"},
                                               {"managed_dir", "pathlib.Path"},
                                               {"payload_dir", "pathlib.Path"},
                                               {"managed_manifest_path", "pathlib.Path"},
                                               {"catalog_manifest_path", "pathlib.Path"}},
                                              /*frozen=*/true, kManagedDistributionDoc);
  py::object payload_cls = pyb::add_dataclass(m, "PayloadInspection",
                                              {{"artifact_kind", "str"},
                                               {"artifact_path", "pathlib.Path"},
                                               {"file_paths", "tuple[str, ...]"},
                                               {"remote_path", "str | None"}},
                                              /*frozen=*/true, kPayloadInspectionDoc);
  m.def(
      "discover_managed_distributions",
      [managed_cls](const py::object& managed_root, const py::object& catalog_dir,
                    const py::object& model_ids, const py::object& distribution_ids) {
        pyb::require_str_or_path(managed_root, "managed_root");
        pyb::optional_str_or_path(catalog_dir, "catalog_dir");
        publisher::DiscoveryFilters filters{optional_str_set(model_ids, "model_ids"),
                                            optional_str_set(distribution_ids, "distribution_ids")};
        py::module_ catalog = py::module_::import("quarlo_whisper.models.builtin_catalog");
        py::object model_manifest =
            py::module_::import("quarlo_whisper.models.manifest").attr("ModelManifest");
        py::object read_json =
            py::module_::import("quarlo_whisper.models.repo_publisher").attr("_read_json");
        py::object root = path_of(managed_root);
        py::object catalog_path = catalog.attr("get_catalog_dir")(catalog_dir);
        const std::string root_text = pyb::require_str_or_path(managed_root, "managed_root");
        const std::string catalog_text = pyb::require_str_or_path(catalog_path, "catalog_dir");
        const auto p = pyb::host_platform_id();
        std::vector<publisher::ManagedCandidate> candidates;
        {
          pyb::gil_release nogil;
          candidates = publisher::scan_managed_root(root_text, filters, p);
        }
        return translated([&] {
          py::list records;
          for (const auto& c : candidates) {
            py::object dir = root / py::str(c.model_id) / py::str(c.distribution_id);
            py::object payload = dir / py::str("payload");
            py::object manifest_path = dir / py::str("quarlo_model.json");
            publisher::require_payload_dir(pyb::require_str_or_path(payload, "payload_dir"));
            py::object manifest = model_manifest.attr("from_dict")(read_json(manifest_path));
            publisher::require_same_model_id(
                c.model_id, pyb::require_str(manifest.attr("model_id"), "manifest.model_id"));
            manifest.attr("get_distribution")(c.distribution_id);
            const auto catalog_file = publisher::catalog_manifest_path(catalog_text, c.model_id);
            records.append(managed_cls(c.model_id, c.distribution_id, dir, payload, manifest_path,
                                       path_of(py::str(catalog_file.string()))));
          }
          if (records.empty()) {
            throw publisher::MissingPathError(publisher::nothing_found_message(root_text));
          }
          return records;
        });
      },
      py::arg("managed_root"), py::kw_only(), py::arg("catalog_dir") = py::none(),
      py::arg("model_ids") = py::none(), py::arg("distribution_ids") = py::none(), kDiscoverDoc);
  m.def(
      "_find_distribution",
      [](const py::object& data, const py::object& distribution_id) -> py::object {
        py::dict doc = require_dict(data, "data");
        const std::string id = pyb::require_str(distribution_id, "distribution_id");
        // The entry itself is returned, so the lookup runs on the Python list.
        json::Value probe = pyb::to_json(doc);
        return translated([&]() -> py::object {
          json::Value& found = publisher::find_distribution(probe, id);
          const auto index = &found - &probe["distributions"][0];
          return py::list(doc["distributions"])[static_cast<size_t>(index)];
        });
      },
      py::arg("data"), py::arg("distribution_id"), kFindDoc);
  m.def(
      "_normalize_distribution_data",
      [payload_cls](const py::object& distribution_data, const py::object& payload_info,
                    const py::object& repo_id, const py::object& revision) {
        const json::Value entry =
            pyb::to_json(require_dict(distribution_data, "distribution_data"));
        if (!py::isinstance(payload_info, payload_cls)) {
          pyb::raise_kind("payload_info", "a PayloadInspection", payload_info);
        }
        const std::string repo = pyb::require_str(repo_id, "repo_id");
        const std::string rev = pyb::require_str(revision, "revision");
        publisher::PayloadFacts facts{
            pyb::require_str(payload_info.attr("artifact_kind"), "artifact_kind"),
            pyb::require_str_or_path(payload_info.attr("artifact_path"), "artifact_path"),
            pyb::optional_str(payload_info.attr("remote_path"), "remote_path")};
        const auto p = pyb::host_platform_id();
        json::Value normalized;
        {
          pyb::gil_release nogil;
          normalized = publisher::normalize_distribution(entry, facts, repo, rev, p);
        }
        py::object out = pyb::from_json(normalized);
        py::module_::import("quarlo_whisper.models.manifest")
            .attr("DistributionManifest")
            .attr("from_dict")(out);
        return out;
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
            pyb::to_json(require_dict(normalized_distribution, "normalized_distribution"));
        py::object read_json =
            py::module_::import("quarlo_whisper.models.repo_publisher").attr("_read_json");
        json::Value data = pyb::to_json(read_json(manifest_path));
        translated([&] {
          publisher::replace_distribution(data, id, normalized);
          return 0;
        });
        py::module_::import("quarlo_whisper.models.manifest")
            .attr("ModelManifest")
            .attr("from_dict")(pyb::from_json(data));
        const auto p = pyb::host_platform_id();
        pyb::gil_release nogil;
        publisher::write_json_file(file, data, p);
      },
      py::arg("manifest_path"), py::arg("distribution_id"), py::arg("normalized_distribution"),
      kSyncDoc);
}

}  // namespace

PYBIND11_MODULE(repo_publisher, m) {
  pyb::init_module(m);
  m.doc() = kModuleDoc;
  bind_json_files(m);
  bind_repo_ids(m);
  bind_catalog_export(m);
  bind_discovery(m);
  m.attr("__all__") =
      pyb::names({"discover_managed_distributions", "export_model_catalog", "inspect_payload",
                  "upload_managed_distributions", "verify_download_roundtrip"});
}
