// The outside manifest records (quarlo_whisper.models.manifest) as the publishing tool's core
// reads and validates them, and the installation module's fresh install of the round trip.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "checks.h"
#include "gil.h"
#include "pyjson.h"
#include "velmora/models/repo_publisher.h"

namespace velmora::pyb {
namespace py = pybind11;

// A manifest record as the core reads it: the attributes `fields` names (see
// models::publisher::catalog_manifest_fields), values as json.dumps sees them.
inline json::Value manifest_record_json(const py::handle& record, const json::Value& fields) {
  if (record.is_none()) return nullptr;
  json::Value out = json::Value::object();
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    py::object value = record.attr(py::str(it.key()));
    if (it->is_object()) {
      out[it.key()] = manifest_record_json(value, *it);
    } else if (it->is_array()) {
      json::Value& list = out[it.key()] = json::Value::array();
      for (py::handle item : value) list.push_back(manifest_record_json(item, it->front()));
    } else {
      out[it.key()] = to_json(value);
    }
  }
  return out;
}

// The catalog export's reading of a model id -> manifest map (load_manifests): its ids, and each
// model's record read as catalog_manifest_fields() says through a function that takes the
// interpreter lock (the core calls it without). The map must outlive the function.
inline std::vector<std::string> manifest_ids(const py::dict& manifests) {
  std::vector<std::string> ids;
  for (auto [id, manifest] : manifests) ids.push_back(require_str(id, "model_id"));
  return ids;
}
inline std::function<json::Value(const std::string&)> catalog_manifest_reader(
    const py::dict& manifests) {
  return [&manifests](const std::string& id) {
    gil_acquire gil;
    return manifest_record_json(manifests[py::str(id)],
                                models::publisher::catalog_manifest_fields());
  };
}

// Validation by ModelManifest.from_dict and DistributionManifest.from_dict; the checks take the
// interpreter lock, so the core may call them without it.
inline models::publisher::ManifestChecks manifest_checks() {
  py::module_ manifest = import_parking("quarlo_whisper.models.manifest");
  auto check = [](py::object cls) {
    return [cls](const json::Value& doc) {
      gil_acquire gil;
      cls.attr("from_dict")(from_json(doc));
    };
  };
  return {check(manifest.attr("ModelManifest")), check(manifest.attr("DistributionManifest"))};
}

// The discovery's managed manifests: read through `read_json` (the module's own _read_json, so
// callers may replace it) and validated as ModelManifest records. Called by the core without
// the interpreter lock; destroyed with it held.
class ManagedManifestAdapter : public models::publisher::ManagedManifestReader {
 public:
  explicit ManagedManifestAdapter(py::object read_json)
      : model_manifest_(import_parking("quarlo_whisper.models.manifest").attr("ModelManifest")),
        read_json_(std::move(read_json)) {}

  std::string read_model_id(const std::filesystem::path& path) override {
    gil_acquire gil;
    py::object file = import_parking("pathlib").attr("Path")(path_str(path));
    manifest_ = model_manifest_.attr("from_dict")(read_json_(file));
    return require_str(manifest_.attr("model_id"), "manifest.model_id");
  }
  void require_distribution(const std::string& distribution_id) override {
    gil_acquire gil;
    manifest_.attr("get_distribution")(distribution_id);
  }

 private:
  py::object model_manifest_;
  py::object read_json_;
  py::object manifest_;
};

// A fresh install of one distribution under `root` through the installation module
// (install_model with force, then load_installed_model). Takes the interpreter lock; the
// returned function must be dropped with it held.
inline models::publisher::RoundtripInstaller roundtrip_installer(const py::object& root,
                                                                 const py::object& catalog_dir) {
  py::module_ installation = import_parking("quarlo_whisper.models.installation");
  return [installation, root, catalog_dir](const models::publisher::ManagedTarget& t) {
    gil_acquire gil;
    installation.attr("install_model")(
        t.model_id, py::arg("distribution") = t.distribution_id, py::arg("models_root") = root,
        py::arg("catalog_dir") = catalog_dir, py::arg("force") = true);
    py::object install_dir = root / py::str(t.model_id) / py::str(t.distribution_id);
    py::object model = installation.attr("load_installed_model")(install_dir);
    models::publisher::InstalledCopy copy;
    copy.install_dir = require_str_or_path(install_dir, "install_dir");
    copy.entry_path = require_str_or_path(model.attr("entry_path"), "entry_path");
    for (auto [role, path] : dict_of(model.attr("runtime_files"))) {
      copy.runtime_files[require_str(role, "runtime_files")] =
          require_str_or_path(path, "runtime_files");
    }
    return copy;
  };
}

}  // namespace velmora::pyb
