// The model repository's Python client (ModelScope HubApi) behind the publishing tool's
// RepoClient interface, and the defensive queries that read its listings.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"
#include "errors.h"
#include "gil.h"
#include "velmora/models/messages.h"
#include "velmora/models/repo_publisher.h"

namespace velmora::pyb {
namespace py = pybind11;

// modelscope.hub.api.HubApi, bound anew at every call; a missing client package is the
// install hint's ImportError.
inline py::object hub_api_cls() {
  try {
    return import_parking("modelscope.hub.api").attr("HubApi");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    raise_from(PyExc_ImportError, models::messages::kClientMissing, e);
  }
}

// True when an error raised by the client is one a defensive query swallows.
inline bool hub_swallows(py::error_already_set& e) { return e.matches(PyExc_Exception); }

inline py::object hub_cookies(const py::object& api, const py::object& token) {
  try {
    return api.attr("get_cookies")(py::arg("access_token") = token,
                                   py::arg("cookies_required") = false);
  } catch (py::error_already_set& e) {
    if (!hub_swallows(e)) throw;
    return py::bool_(false);
  }
}

// (path, record) of every file record of a revision, directory entries left out; empty when
// the listing fails. A record without "Path" is an error that reaches the caller.
using HubRecords = std::vector<std::pair<py::object, py::object>>;

inline HubRecords hub_file_records(const py::object& api, const std::string& repo_id,
                                   const std::string& revision, const py::object& token) {
  py::object cookies = hub_cookies(api, token);
  py::object listing;
  try {
    listing =
        api.attr("get_model_files")(repo_id, py::arg("revision") = revision,
                                    py::arg("recursive") = true, py::arg("use_cookies") = cookies);
  } catch (py::error_already_set& e) {
    if (!hub_swallows(e)) throw;
    return {};
  }
  HubRecords out;
  for (py::handle record : listing) {
    py::object type = record.attr("get")("Type");
    const bool tree =
        py::isinstance<py::str>(type) && models::publisher::is_tree_entry(type.cast<std::string>());
    if (tree) continue;
    out.emplace_back(record[py::str("Path")], py::reinterpret_borrow<py::object>(record));
  }
  return out;
}

inline py::dict hub_records_by_path(const HubRecords& records) {
  py::dict out;
  for (const auto& [path, record] : records) out[path] = record;
  return out;
}

// Path -> file record of a revision, as the client gave them; empty when the listing fails.
inline py::dict hub_listing(const py::object& api, const std::string& repo_id,
                            const std::string& revision, const py::object& token) {
  return hub_records_by_path(hub_file_records(api, repo_id, revision, token));
}

// One record as the comparison reads it; a size that int() refuses is kept as its error.
inline models::publisher::RemoteFile hub_remote_file(const py::handle& record) {
  models::publisher::RemoteFile out;
  py::object get = record.attr("get");
  py::object sha = get("Sha256");
  if (!sha.is_none()) out.sha256 = py::str(sha).cast<std::string>();
  py::object size = get("Size");
  if (!size.is_none()) {
    try {
      out.size = int64_of(py::reinterpret_borrow<py::object>((PyObject*)&PyLong_Type)(size));
    } catch (py::error_already_set& e) {
      out.size_error = std::make_exception_ptr(e);
    }
  }
  return out;
}

// A path -> record map of a remote revision (exactly a dict with text keys), as the core reads
// it: whole, or only its paths. `name` is the argument's name in a TypeError.
inline models::publisher::RemoteFiles hub_remote_files(py::handle map,
                                                       const char* name = "remote_files") {
  models::publisher::RemoteFiles out;
  for (auto [path, record] : require_dict(map, name)) {
    out[require_str(path, name)] = hub_remote_file(record);
  }
  return out;
}

inline std::set<std::string> hub_remote_paths(py::handle map, const char* name) {
  std::set<std::string> out;
  for (auto [path, record] : require_dict(map, name)) out.insert(require_str(path, name));
  return out;
}

// (revision, path -> record as the client gave it) that an upload compares against: the
// core's choice among the candidate revisions, listed through the client.
inline py::tuple hub_resolve_remote_revision(const py::object& api, const std::string& repo_id,
                                             const std::string& requested, const py::object& token,
                                             const models::publisher::PayloadInspection& payload) {
  std::map<std::string, py::dict> listed;
  const models::publisher::RemoteRevision chosen = models::publisher::resolve_remote_revision(
      requested, payload, [&](const std::string& revision) {
        listed[revision] = hub_listing(api, repo_id, revision, token);
        return hub_remote_files(listed[revision]);
      });
  py::dict files = chosen.files.empty() ? py::dict() : listed[chosen.revision];
  return py::make_tuple(chosen.revision, files);
}

inline bool hub_repo_exists(const py::object& api, const std::string& repo_id,
                            const py::object& token) {
  try {
    return truth(api.attr("repo_exists")(repo_id,
                                         py::arg("repo_type") = models::publisher::kRepoTypeModel,
                                         py::arg("token") = token));
  } catch (py::error_already_set& e) {
    if (!hub_swallows(e)) throw;
    return false;
  }
}

// The repository client of one run: the Python client object and the access token, which
// stays here. Called by the core without the interpreter lock; takes it for every request.
class HubClientAdapter : public models::publisher::RepoClient {
 public:
  HubClientAdapter(py::object api, py::object token)
      : api_(std::move(api)), token_(std::move(token)) {}
  // A new client of the repository at `endpoint` (None: the client's default) with `token`.
  static HubClientAdapter connect(const py::object& endpoint, py::object token) {
    return {hub_api_cls()(py::arg("endpoint") = endpoint, py::arg("token") = token),
            std::move(token)};
  }

  bool repo_exists(const std::string& repo_id) override {
    gil_acquire gil;
    return hub_repo_exists(api_, repo_id, token_);
  }
  models::publisher::RemoteFiles list_files(const std::string& repo_id,
                                            const std::string& revision) override {
    gil_acquire gil;
    return hub_remote_files(hub_listing(api_, repo_id, revision, token_));
  }
  bool revision_exists(const std::string& repo_id, const std::string& revision) override {
    gil_acquire gil;
    try {
      py::tuple found = api_.attr("get_model_branches_and_tags")(
          repo_id, py::arg("use_cookies") = hub_cookies(api_, token_));
      for (py::handle names : found) {
        for (py::handle name : names) {
          if (py::isinstance<py::str>(name) && name.cast<std::string>() == revision) return true;
        }
      }
      return false;
    } catch (py::error_already_set& e) {
      if (!hub_swallows(e)) throw;
      return true;  // cannot tell: the upload's own error stands
    }
  }
  void create_repo(const std::string& repo_id, const std::string& visibility,
                   const std::string& license_name) override {
    gil_acquire gil;
    api_.attr("create_repo")(py::arg("repo_id") = repo_id,
                             py::arg("repo_type") = models::publisher::kRepoTypeModel,
                             py::arg("token") = token_, py::arg("visibility") = visibility,
                             py::arg("license") = license_name, py::arg("exist_ok") = true,
                             py::arg("create_default_config") = false);
  }
  void upload_file(const std::filesystem::path& file, const std::string& path_in_repo,
                   const Commit& commit) override {
    gil_acquire gil;
    api_.attr("upload_file")(
        py::arg("path_or_fileobj") = path_str(file.string()),
        py::arg("path_in_repo") = path_in_repo, py::arg("repo_id") = commit.repo_id,
        py::arg("token") = token_, py::arg("repo_type") = models::publisher::kRepoTypeModel,
        py::arg("commit_message") = commit.message,
        py::arg("commit_description") = commit.description, py::arg("revision") = commit.revision);
  }
  void upload_folder(const std::filesystem::path& folder, const Commit& commit) override {
    gil_acquire gil;
    api_.attr("upload_folder")(
        py::arg("repo_id") = commit.repo_id, py::arg("folder_path") = path_str(folder.string()),
        py::arg("path_in_repo") = "", py::arg("commit_message") = commit.message,
        py::arg("commit_description") = commit.description, py::arg("token") = token_,
        py::arg("repo_type") = models::publisher::kRepoTypeModel,
        py::arg("revision") = commit.revision);
  }
  std::vector<std::string> delete_files(const std::string& repo_id,
                                        const std::vector<std::string>& paths,
                                        const std::string& revision) override {
    gil_acquire gil;
    py::list patterns;
    for (const auto& path : paths) patterns.append(path);
    py::object reply = api_.attr("delete_files")(
        py::arg("repo_id") = repo_id, py::arg("repo_type") = models::publisher::kRepoTypeModel,
        py::arg("delete_patterns") = patterns, py::arg("revision") = revision,
        py::arg("token") = token_);
    std::vector<std::string> deleted;
    py::object listed = reply.attr("get")("deleted_files");
    if (!listed.is_none()) {
      for (py::handle path : listed) deleted.push_back(require_str(path, "deleted_files"));
    }
    return deleted;
  }

 private:
  py::object api_;
  py::object token_;
};

}  // namespace velmora::pyb
