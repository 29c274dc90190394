// Python module quarlo_whisper.models.repo_fetcher: the adapter to the model repository's
// client (ModelScope hub): download progress aggregation and the distribution downloader.
#include "velmora/models/repo_fetcher.h"

#include <memory>

#include "module.h"
#include "unpack.h"
#include "velmora/models/messages.h"
#include "velmora/models/progress_reporter.h"

namespace py = pybind11;
using namespace velmora;
using models::DownloadProgressReporter;

namespace {

// Python objects held for the life of the process (never destroyed at exit).
struct State {
  // Exception class built in module init as a RuntimeError subclass; download converts every
  // ordinary failure into this type, chained to the original.
  py::object download_error;
  // The bound _DownloadProgressReporter class, stored by bind_download_progress_reporter so
  // download can construct a reporter per call.
  py::object reporter_type;
  // pathlib.Path, used to build the download directory and to turn every returned location into a
  // Path.
  py::object path_type;
};
// Allocated once in module init before any bind_ function runs; every function below dereferences
// it without a check, so none may run before the module is initialised.
State* state = nullptr;

using FileName = pyb::Str<"filename">;

// The Python-facing reporter: the core reporter plus the Python callback.
struct PyReporter {
  // Holds the aggregate byte counts and the lock; created in the reporter's constructor and never
  // replaced.
  std::unique_ptr<DownloadProgressReporter> core;
  // May be None; the core is told separately whether a callback exists, so it can skip emitting.
  py::object callback;

  // Called by the core with its lock held and the GIL released.
  DownloadProgressReporter::Emit emit() {
    // Built fresh at each register_file, update, finish and _emit_locked call; the lambda captures
    // the raw this pointer, so it relies on the PyReporter outliving the core call it is passed
    // to.
    return
        [this](std::int64_t done, std::int64_t total, const std::optional<std::string>& filename) {
          // The binding released the GIL before entering the core, so it must be taken back before
          // touching any Python object.
          pyb::gil_acquire gil;
          py::dict details;  // a new map for every call
          // The core may pass no name, in which case the callback sees {"filename": None}.
          details["filename"] = filename ? py::object(py::str(*filename)) : py::object(py::none());
          // Arguments are (bytes done, total, details), the shape named by the module's
          // DownloadProgressCallback alias.
          pyb::call_parking(callback, py::make_tuple(done, total, details));
        };
  }
};

// The reporter's lock as a Python object; acquired with the GIL released.
struct PyReporterLock {
  // Shared ownership keeps the PyReporter, and so the core's lock, alive for as long as a lock
  // object exists, even after the reporter itself is dropped in Python.
  std::shared_ptr<PyReporter> owner;
};

// Converts the in-flight C++ exception into a Python exception, makes it the current error so it
// becomes the cause, then raises ModelScopeDownloadError with the same text; the final throw hands
// the set error back to pybind11.
[[noreturn]] void raise_download_error_from_current() {
  py::object cause = pyb::python_exception_from(std::current_exception());
  const std::string message = pyb::str_of(cause);
  PyErr_SetObject(py::type::handle_of(cause).ptr(), cause.ptr());
  py::raise_from(state->download_error.ptr(), message.c_str());
  throw py::error_already_set();
}

// Imports the client lazily and caches both functions on the instance; __init__ sets them to None,
// so the first call imports and later calls return early. Only ImportError is rewrapped, as an
// ImportError with the client-missing message chained to the original; any other import failure
// propagates unchanged.
void ensure_imported(py::object self) {
  if (!self.attr("_model_file_download").is_none() && !self.attr("_snapshot_download").is_none()) {
    return;
  }
  py::object model_file_download, snapshot_download;
  try {
    model_file_download =
        pyb::import_parking("modelscope.hub.file_download").attr("model_file_download");
    snapshot_download =
        pyb::import_parking("modelscope.hub.snapshot_download").attr("snapshot_download");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    pyb::raise_from(PyExc_ImportError, models::messages::kClientMissing, e);
  }
  self.attr("_model_file_download") = model_file_download;
  self.attr("_snapshot_download") = snapshot_download;
}

// Creates a new subclass of the client's ProgressCallback for each call, closed over one reporter.
// The client instantiates it once per file with (filename, file_size); update forwards each byte
// delta and end marks that file finished, all keyed by the instance's filename.
py::object build_progress_callback_type(py::object /*self*/, py::object reporter) {
  py::object base = pyb::import_parking("modelscope.hub.callback").attr("ProgressCallback");
  py::dict ns;
  ns["__module__"] = "quarlo_whisper.models.repo_fetcher";
  ns["__qualname__"] = "QuarloWhisperProgressCallback";
  ns["__doc__"] = "Per-file progress of one download, reported to its reporter.";
  // Calling type(name, bases, namespace) creates the class at run time, like a class statement.
  py::object cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(
      "QuarloWhisperProgressCallback", py::make_tuple(base), ns);
  pyb::add_method(cls, "__init__",
                  [base, reporter](py::object self, pyb::Held<FileName> filename,
                                   pyb::Held<pyb::WholeNumber<"file_size">> size) {
                    // update and end read self.filename, which this class never sets itself, so it
                    // comes from the base initializer run here first.
                    base.attr("__init__")(self, filename.object, size.object);
                    // The size's plain integer, not the Python object, goes to register_file.
                    reporter.attr("register_file")(filename.object, size.value.value);
                  });
  pyb::add_method(cls, "update", [reporter](py::object self, py::object size) {
    reporter.attr("update")(self.attr("filename"), size);
  });
  pyb::add_method(cls, "end",
                  [reporter](py::object self) { reporter.attr("finish")(self.attr("filename")); });
  return cls;
}

// Fetches one file: prepares the local cache, resolves endpoint and revision, lists the repository
// recursively to find the file's metadata entry, then downloads it with optional progress
// reporting.
py::object download_single_file(py::object self, py::object distribution, py::object download_path,
                                py::object reporter) {
  py::module_ file_download = pyb::import_parking("modelscope.hub.file_download");
  py::module_ api = pyb::import_parking("modelscope.hub.api");
  py::object hub_api = api.attr("HubApi");
  py::object config = api.attr("ModelScopeConfig");
  py::object create_cache = file_download.attr("create_temporary_directory_and_cache");
  py::object download_file = file_download.attr("download_file");
  py::object get_file_download_url = file_download.attr("get_file_download_url");
  py::object repo_type_model =
      pyb::import_parking("modelscope.utils.constant").attr("REPO_TYPE_MODEL");

  py::object source = distribution.attr("source");
  py::object repo_id = source.attr("repo_id");
  py::object remote_path = source.attr("remote_path");
  // Returns a pair (temporary cache directory, cache), both passed on to download_file.
  py::object made = create_cache(repo_id, py::arg("local_dir") = py::str(download_path),
                                 py::arg("repo_type") = repo_type_model);
  auto [temporary_cache_dir, cache] = pyb::unpack<2>(made);

  py::object client = hub_api();
  py::object cookies = client.attr("get_cookies")();
  py::object endpoint = client.attr("get_endpoint_for_read")(
      py::arg("repo_id") = repo_id, py::arg("repo_type") = repo_type_model);
  py::object revision = client.attr("get_valid_revision")(
      repo_id, py::arg("revision") = source.attr("revision"), py::arg("cookies") = cookies,
      py::arg("endpoint") = endpoint);
  py::object repo_files = client.attr("get_model_files")(
      py::arg("model_id") = repo_id, py::arg("revision") = revision, py::arg("recursive") = true,
      py::arg("use_cookies") = cookies.is_none() ? py::object(py::bool_(false)) : cookies,
      py::arg("endpoint") = endpoint);

  py::object file_meta = py::none();
  // Linear scan: directory entries (Type "tree") are skipped and the first entry whose Path equals
  // remote_path wins.
  for (py::handle entry : repo_files) {
    py::object type = entry.attr("get")("Type");
    py::object path = entry.attr("get")("Path");
    if (type.equal(py::str("tree"))) continue;
    if (path.equal(remote_path)) {
      file_meta = py::reinterpret_borrow<py::object>(entry);
      break;
    }
  }
  // No matching entry means the file is absent at that revision; the message names the repo id and
  // path.
  if (file_meta.is_none()) {
    const std::string message = models::messages::remote_file_missing(
        std::string(py::str(repo_id)), std::string(py::str(remote_path)));
    pyb::raise(state->download_error, message);
  }

  py::dict headers;
  headers["user-agent"] = config.attr("get_user_agent")();
  headers["snapshot-identifier"] = models::kFileDownloadIdentifier;
  // Stays None when no reporter is given; otherwise a one-element list holding the callback class,
  // which the client instantiates itself.
  py::object progress_callbacks = py::none();
  if (!reporter.is_none()) {
    py::list one;
    one.append(self.attr("_build_progress_callback_type")(reporter));
    progress_callbacks = one;
  }
  // A falsy remote_path (None or empty) is passed to the URL builder as an empty string.
  py::object file_path = pyb::truth(remote_path) ? remote_path : py::object(py::str(""));
  py::object url = get_file_download_url(repo_id, file_path, revision, endpoint);
  py::object local = download_file(url, file_meta, temporary_cache_dir, cache, headers, cookies,
                                   py::arg("disable_tqdm") = true,
                                   py::arg("progress_callbacks") = progress_callbacks);
  return state->path_type(local);
}

// Entry point: creates the directory, builds one reporter for the whole artifact, then takes the
// snapshot or single-file path depending on the artifact's kind.
py::object download(py::object self, py::object distribution, py::object download_dir,
                    py::object progress_callback) {
  self.attr("_ensure_imported")();
  py::object download_path = state->path_type(download_dir);
  // parents and exist_ok make this succeed for nested or already existing directories.
  download_path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object artifact = distribution.attr("artifact");
  // A reporter is built even when progress_callback is None; the core is then told there is no
  // callback.
  py::object reporter = state->reporter_type(py::arg("target_size") = artifact.attr("size"),
                                             py::arg("progress_callback") = progress_callback);
  py::object source = distribution.attr("source");
  // Everything past this point that fails is reported as the downloader's own error carrying
  // the failure's text; interrupt and exit requests pass unchanged.
  try {
    py::object result;
    if (py::object(artifact.attr("kind")).equal(py::str("snapshot"))) {
      // include_patterns is copied into a list so an empty iterable can be detected; empty becomes
      // None rather than an empty allow list.
      py::list allow =
          pyb::import_parking("builtins").attr("list")(source.attr("include_patterns"));
      py::object allow_patterns = allow.size() == 0 ? py::object(py::none()) : py::object(allow);
      py::list callbacks;
      callbacks.append(self.attr("_build_progress_callback_type")(reporter));
      result = self.attr("_snapshot_download")(
          py::arg("model_id") = source.attr("repo_id"),
          py::arg("revision") = source.attr("revision"),
          py::arg("local_dir") = py::str(download_path),
          py::arg("ignore_patterns") = self.attr("SNAPSHOT_IGNORE_PATTERNS"),
          py::arg("allow_patterns") = allow_patterns, py::arg("progress_callbacks") = callbacks);
      py::object folder = state->path_type(result);
      // Listed metadata files are deleted from the snapshot folder after download; names that are
      // absent are skipped.
      for (py::handle name : self.attr("SNAPSHOT_METADATA_FILES")) {
        py::object path = folder / py::reinterpret_borrow<py::object>(name);
        if (pyb::truth(path.attr("exists")())) path.attr("unlink")();
      }
    } else {
      // Looked up through self, so a replacement _download_single_file on the class or instance is
      // the one called.
      result = self.attr("_download_single_file")(distribution, download_path, reporter);
    }
    return state->path_type(result);
  } catch (py::error_already_set& e) {
    // Only Exception subclasses are rewrapped; KeyboardInterrupt, SystemExit and other
    // BaseException types pass through as they are.
    if (!e.matches(PyExc_Exception)) throw;
    // The new error carries str() of the original and chains it as the cause.
    pyb::raise_from(state->download_error, pyb::str_of(e.value()), e);
  } catch (const std::exception&) {
    raise_download_error_from_current();
  }
}

void bind_reporter_lock(py::module_& m) {
  // Blocks in the core with the GIL released and always returns True, matching the threading lock
  // protocol for acquire and __enter__.
  const auto acquire = [](PyReporterLock& l) {
    l.owner->core->acquire();
    return true;
  };
  py::class_<PyReporterLock>(m, "_ReporterLock", R"doc(The reporter's lock (not re-entrant).)doc")
      .def("acquire", acquire, pyb::kReleaseGil)
      .def("release", [](PyReporterLock& l) { l.owner->core->release(); })
      .def("__enter__", acquire, pyb::kReleaseGil)
      .def("__exit__", [](PyReporterLock& l, py::args) {
        l.owner->core->release();
        // Returning False lets an exception raised inside a with block propagate.
        return false;
      });
}

void bind_download_progress_reporter(py::module_& m) {
  state->reporter_type =
      py::class_<PyReporter, std::shared_ptr<PyReporter>>(
          m, "_DownloadProgressReporter",
          R"doc(Folds the client's per-file progress into calls (bytes done, total, {"filename": name}).

Announcements and completions always reach the callback; increments at most once per
`emit_interval_seconds`. The callback runs on the reporting thread with the reporter's lock
held and must not report to the same reporter.)doc")
          .def(py::init([](pyb::OptWholeNumber<"target_size"> target,
                           const py::object& progress_callback,
                           pyb::Number<"emit_interval_seconds"> interval) {
                 // A shared_ptr holder lets _lock hand out lock objects that co-own this reporter.
                 auto r = std::make_shared<PyReporter>();
                 // The core receives the optional target size, whether a callback exists and the
                 // emit interval.
                 r->core = std::make_unique<DownloadProgressReporter>(
                     target, !progress_callback.is_none(), interval);
                 r->callback = progress_callback;
                 return r;
               }),
               py::kw_only(), py::arg("target_size"), py::arg("progress_callback"),
               py::arg("emit_interval_seconds") = models::kDefaultEmitInterval)
          .def(
              "register_file",
              [](PyReporter& r, FileName name, pyb::WholeNumber<"file_size"> size) {
                // The GIL is released for the core call, which takes its own lock; emit retakes
                // the GIL only to run the callback.
                r.core->register_file(name, size, r.emit());
              },
              py::arg("filename"), py::arg("file_size"), pyb::kReleaseGil)
          .def(
              "update",
              [](PyReporter& r, FileName name, pyb::WholeNumber<"delta_size"> delta) {
                r.core->update(name, delta, r.emit());
              },
              py::arg("filename"), py::arg("delta_size"), pyb::kReleaseGil)
          .def(
              "finish", [](PyReporter& r, FileName name) { r.core->finish(name, r.emit()); },
              py::arg("filename"), pyb::kReleaseGil)
          .def("_current_size_locked", [](PyReporter& r) { return r.core->current_size_locked(); })
          .def("_target_size_locked", [](PyReporter& r) { return r.core->target_size_locked(); })
          .def(
              "_emit_locked",
              [](PyReporter& r, pyb::Truth force, pyb::OptStr<"filename"> name) {
                // force and an optional filename go straight to the core together with a fresh
                // emit.
                r.core->emit_locked(force, name, r.emit());
              },
              py::kw_only(), py::arg("force"), py::arg("filename"), pyb::kReleaseGil)
          .def_property_readonly("_target_size",
                                 [](PyReporter& r) { return r.core->target_size(); })
          .def_property_readonly("_progress_callback", [](PyReporter& r) { return r.callback; })
          .def_property_readonly("_emit_interval_seconds",
                                 [](PyReporter& r) { return r.core->interval(); })
          .def_property_readonly(
              "_file_sizes", [](PyReporter& r) { return py::dict(py::cast(r.core->file_sizes())); })
          .def_property_readonly(
              "_file_progress",
              [](PyReporter& r) { return py::dict(py::cast(r.core->file_progress())); })
          .def_property_readonly("_last_emit_at",
                                 [](PyReporter& r) { return r.core->last_emit_at(); })
          .def_property_readonly(
              "_lock", [](std::shared_ptr<PyReporter> r) { return PyReporterLock{std::move(r)}; });
}

void bind_model_scope_downloader(py::module_& m) {
  // The C++ constant arrays become Python lists stored as class attributes, read by download via
  // self.
  py::list ignore, metadata;
  for (const char* p : models::kSnapshotIgnorePatterns) ignore.append(p);
  for (const char* p : models::kSnapshotMetadataFiles) metadata.append(p);
  py::dict ns;
  ns["SNAPSHOT_IGNORE_PATTERNS"] = ignore;
  ns["SNAPSHOT_METADATA_FILES"] = metadata;
  py::object downloader = pyb::add_subclass(
      m, "ModelScopeDownloader", py::make_tuple(pyb::import_parking("builtins").attr("object")), ns,
      R"doc(Downloads a distribution's artifact from the model repository (ModelScope hub).)doc");
  // Both set to None so _ensure_imported performs the import on the first download.
  pyb::add_method(downloader, "__init__", [](py::object self) {
    self.attr("_model_file_download") = py::none();
    self.attr("_snapshot_download") = py::none();
  });
  // progress_callback defaults to None, meaning no progress is reported.
  pyb::add_method(
      downloader, "download", &download, py::arg("self"), py::arg("distribution"),
      py::arg("download_dir"), py::arg("progress_callback") = py::none(),
      R"doc(Fetches the artifact into `download_dir` and returns its path (a file, or the snapshot folder).)doc");
  pyb::add_method(downloader, "_ensure_imported", &ensure_imported);
  pyb::add_method(downloader, "_build_progress_callback_type", &build_progress_callback_type,
                  py::arg("self"), py::arg("reporter"));
  pyb::add_method(downloader, "_download_single_file", &download_single_file, py::arg("self"),
                  py::arg("distribution"), py::arg("download_path"), py::arg("reporter"));
}

}  // namespace

PYBIND11_MODULE(repo_fetcher, m) {
  pyb::init_module(m);
  m.doc() = R"doc(Model repository downloader with aggregated progress.)doc";
  // state must exist before the bind_ calls, since bind_download_progress_reporter writes
  // reporter_type into it.
  state = new State{};
  state->path_type = pyb::import_parking("pathlib").attr("Path");
  state->download_error = pyb::add_exception_class(
      m, "ModelScopeDownloadError", PyExc_RuntimeError,
      R"doc(A download from the model repository failed; the message is the failure's own text.)doc");
  py::object typing = pyb::import_parking("typing");
  // Public alias describing the callback's shape: two ints and a dict keyed by str, returning
  // None, as emit calls it.
  m.attr("DownloadProgressCallback") = typing.attr("Callable")[py::make_tuple(
      py::make_tuple(pyb::import_parking("builtins").attr("int"),
                     pyb::import_parking("builtins").attr("int"),
                     typing.attr("Dict")[py::make_tuple(pyb::import_parking("builtins").attr("str"),
                                                        typing.attr("Any"))]),
      py::none())];

  bind_reporter_lock(m);
  bind_download_progress_reporter(m);
  bind_model_scope_downloader(m);

  // Only the alias, the error class and the downloader are exported; the underscore-named reporter
  // and lock classes are left out.
  m.attr("__all__") =
      pyb::names({"DownloadProgressCallback", "ModelScopeDownloadError", "ModelScopeDownloader"});
}
