// Python module velmora_gui.core.history_index: the SQLite task index (HistoryIndex).
#include "velmora/history/history_index.h"

#include <memory>

#include "module.h"
#include "typed_args.h"

namespace py = pybind11;
using namespace velmora;
using history::HistoryIndex;

namespace {

// Each call returns a new pathlib.Path built from the path's string form.
py::object path_of(const std::filesystem::path& path) {
  return py::module_::import("pathlib").attr("Path")(path.string());
}

py::object constants() { return py::module_::import("velmora_gui.constants"); }

// HistoryIndex calls this callback from C++, where its methods run with the GIL released, so it
// takes the GIL itself. It re-reads TASK_LIST_PAGE_SIZE_DEFAULT on every call, and a non-integer
// value raises through require_int.
std::int64_t default_page_size() {
  pyb::gil_acquire gil;
  return pyb::require_int(constants().attr("TASK_LIST_PAGE_SIZE_DEFAULT"),
                          "TASK_LIST_PAGE_SIZE_DEFAULT");
}

// The task summary of a row map, with modelDisplayName from the host's label of its config
// (the same dict the summary holds).
py::dict task_summary(const json::Value& row) {
  // Converting the row needs no Python objects, so it runs without the GIL. Only building the dict
  // and the label call hold it.
  py::dict out =
      pyb::from_json(pyb::without_gil([&] { return history::row_to_task_summary(row); }));
  out["modelDisplayName"] = constants().attr("format_model_label")(out["config"]);
  return out;
}

}  // namespace

PYBIND11_MODULE(history_index, m) {
  pyb::init_module(m);
  // The shared_ptr holder lets Python references and C++ code share ownership of the index.
  py::class_<HistoryIndex, std::shared_ptr<HistoryIndex>> cls(
      m, "HistoryIndex",
      R"(The SQLite index of the saved tasks ("tasks.db"), rebuilt from each task directory's
session.json under the output directory and kept in step by single-task writes. Every method
may be called from any thread; the object serialises its own database work.)");
  cls.def(py::init([](const py::object& db_path, const py::object& output_dir) {
            history::HistoryIndexOptions options;
            // Any falsy db_path (None, "", an empty Path string) falls back to
            // get_runtime_file("tasks.db"). A truthy value must be a str or a path. output_dir
            // follows the same rule with get_output_dir().
            options.db_path =
                pyb::truth(db_path)
                    ? pyb::require_str_or_path(db_path, "db_path")
                    : pyb::require_str_or_path(py::module_::import("velmora_gui.utils.deploy_env")
                                                   .attr("get_runtime_file")("tasks.db"),
                                               "get_runtime_file()");
            options.output_dir =
                pyb::truth(output_dir)
                    ? pyb::require_str_or_path(output_dir, "output_dir")
                    : pyb::require_str_or_path(py::module_::import("velmora_engine.utils.app_paths")
                                                   .attr("get_output_dir")(),
                                               "get_output_dir()");
            // The logger and the page-size callback are set while the GIL is held. The GIL is
            // released only for the construction itself.
            options.logger = pyb::gui_logger();
            options.default_page_size = default_page_size;
            pyb::gil_release nogil;
            return std::make_shared<HistoryIndex>(std::move(options));
          }),
          py::arg("db_path") = py::none(), py::arg("output_dir") = py::none());
  cls.def_property_readonly("_db_path",
                            [](const HistoryIndex& self) { return path_of(self.db_path()); });
  cls.def_property_readonly("_output_dir",
                            [](const HistoryIndex& self) { return path_of(self.output_dir()); });
  cls.def_property_readonly("_initialized", &HistoryIndex::initialized);
  // The call guard releases the GIL for the whole call, so cancel can run while another thread is
  // blocked inside a database call of this index.
  cls.def("cancel", &HistoryIndex::cancel, py::call_guard<pyb::gil_release>(),
          R"(Ends this index's database work, from any thread, and returns at once: a call
waiting for a lock that another connection holds, or running a statement, raises RuntimeError
("database is locked", "interrupted"), a rebuild ends before its next task folder, and every
later call raises RuntimeError before it opens the database. What was committed stays.)");
  cls.def("ensure_initialized", &HistoryIndex::ensure_initialized,
          py::call_guard<pyb::gil_release>());
  cls.def("rebuild", &HistoryIndex::rebuild, py::call_guard<pyb::gil_release>());
  // pybind11 converts arguments before the function body runs, so the task_data map is checked and
  // converted while the GIL is still held.
  cls.def(
      "upsert_task",
      [](HistoryIndex& self, pyb::JsonMap<"task_data"> data) { self.upsert_task(data); },
      py::arg("task_data"), pyb::kReleaseGil);
  using TaskId = pyb::Str<"task_id">;
  cls.def(
      "refresh_task_from_disk",
      [](HistoryIndex& self, TaskId id) { return self.refresh_task_from_disk(id); },
      py::arg("task_id"), pyb::kReleaseGil);
  cls.def(
      "update_description",
      [](HistoryIndex& self, TaskId id, pyb::Str<"description"> text) {
        self.update_description(id, text);
      },
      py::arg("task_id"), py::arg("description"), pyb::kReleaseGil);
  cls.def(
      "remove_task", [](HistoryIndex& self, TaskId id) { self.remove_task(id); },
      py::arg("task_id"), pyb::kReleaseGil);
  cls.def(
      "query_tasks",
      [](HistoryIndex& self, pyb::Str<"time_range"> time_range,
         pyb::Str<"audio_source"> audio_source, pyb::Str<"search_text"> search_text,
         pyb::WholeNumber<"page"> page, pyb::WholeNumber<"page_size"> page_size) {
        // page and page_size arrive as WholeNumber values, which are checked during argument
        // conversion before the query is built.
        const history::TaskQuery query{time_range, audio_source, search_text, page, page_size};
        // The query runs without the GIL. The page metadata and all Python conversion happen after
        // it returns.
        const history::TaskPageRows rows =
            pyb::without_gil([&] { return self.query_tasks(query); });
        py::dict out = pyb::from_json(history::task_page_json(rows));
        // The list is taken from out and appended to in place, so each row's summary, including
        // modelDisplayName, ends up in the returned dict.
        py::list items = out["items"];
        for (const json::Value& row : rows.rows) items.append(task_summary(row));
        return out;
      },
      py::arg("time_range"), py::arg("audio_source"), py::arg("search_text"), py::arg("page"),
      py::arg("page_size"));

  // These static helpers expose the history functions directly to Python. None of them touches an
  // index instance or its database.
  cls.def_static(
      "_build_time_threshold",
      [](pyb::Str<"time_range"> time_range) { return history::build_time_threshold(time_range); },
      py::arg("time_range"));
  cls.def_static(
      "_row_to_task_summary", [](pyb::JsonMap<"row"> row) { return task_summary(row); },
      py::arg("row"));
  cls.def_static(
      "_load_session_data",
      [](pyb::Path<"session_path"> path) {
        return pyb::from_json(pyb::without_gil([&] { return history::load_session_data(path); }));
      },
      py::arg("session_path"));
  cls.def(
      "_normalize_task_payload",
      [](const HistoryIndex&, pyb::JsonMap<"task_data"> data,
         pyb::Str<"fallback_task_id"> fallback) {
        const auto row = history::normalize_task_payload(data, fallback);
        // When normalisation yields no row, the result is an empty dict rather than None.
        // fallback_task_id defaults to "".
        return row ? pyb::from_json(history::row_to_json(*row)) : py::object(py::dict());
      },
      py::arg("task_data"), py::arg("fallback_task_id") = "");
  cls.def_static("_now_iso", [] { return history::now_iso(); });
  // Only the class is exported, since the module defines no other public names.
  m.attr("__all__") = pyb::names({"HistoryIndex"});
}
