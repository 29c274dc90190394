"""The run's task: saved as the host's task side saves one (a session.json in a task folder under
the output folder), then indexed in that folder's task index (demo_index.py), so the task list
backend finds it. The save runs whole whatever stops the run; the indexing step does not begin
once a signal or a stream came after the road, and its one line says what tasks.db holds."""

from __future__ import annotations

import datetime
import pathlib

from demo_ending import SAVE_FAILED, Cause, record
from demo_index import index_task
from demo_output import one_line, say, warn
from demo_recording import RATE


class TaskSink:
    """Saves the run as a task, as the host's task side does: a session.json in a task folder
    under the output folder, then the task's row in that folder's task index, so the task list
    backend finds it. The catalog slot goes in the task's config, with the language the engine
    ran in (the one every result reports, else the one it was given); the model really run,
    with the source, in its description, and the language the results were translated to,
    once one was."""

    def __init__(self, output_dir: pathlib.Path, models, source: str, name: str,
                 translate=None):
        now = datetime.datetime.now()
        self.output_dir = output_dir
        self.task_id = "demo_" + now.strftime("%Y%m%d_%H%M%S_%f")
        self.created_at = now.isoformat()
        self.description = f"scripts/demo: {name}; {models.label} [{models.engine}]"
        self.config = {"audio_source": source, "source_lang": models.language or "",
                       "target_lang": "", "model_id": models.model_id or "",
                       "distribution": models.distribution or "", "engine": models.engine or "",
                       "keep_audio": False}
        self.translate = translate
        self.results = []
        self.languages = set()  # reported by the results

    def result(self, span, result, latency):
        start, end = span
        self.results.append({"start": round(start, 3), "end": round(end, 3),
                             "text": result["text"]})
        if result.get("language"):
            self.languages.add(result["language"])

    def dropped(self, span, text):
        pass

    def engine_error(self, span, message):
        pass

    def close(self, outcome):
        from velmora_gui.core.task_manager import TaskManager

        if len(self.languages) == 1:  # an English-only model runs in English, whatever it was given
            self.config["source_lang"] = next(iter(self.languages))
        if self.translate is not None and self.translate.translated:
            self.config["target_lang"] = self.translate.target_lang
        session = {
            "task_id": self.task_id, "description": self.description,
            "created_at": self.created_at, "ended_at": datetime.datetime.now().isoformat(),
            "duration": round(outcome.audio_seconds, 3),
            "status": outcome.status, "config": self.config, "audio_file": "",
            "sample_rate": RATE, "result_count": len(self.results),
            "realtime_results": self.results,
        }
        try:
            path = TaskManager(self.output_dir).save_task(session)
        except OSError as error:  # said after the summary, by the run's ending
            record.note(Cause(SAVE_FAILED, text=(
                f"--output-dir {self.output_dir}: the task could not be saved there "
                f"({error.strerror or one_line(error)})")))
            return
        db = self.output_dir / "tasks.db"
        # Every way the index can fail to take the task (held by another process, a file that
        # is no SQLite database, a signal, its time run out) ends in one line that says what
        # tasks.db holds: the task is saved, and the run keeps its own status.
        indexing = index_task(self.output_dir, self.task_id)
        saved = f"task saved ({outcome.status}): {path}"
        if indexing.indexed:
            note = f"; {indexing.reason}" if indexing.reason else ""
            say(f"{saved} (indexed in {db}{note})")
        elif indexing.indexed is None:
            warn(f"{saved}, but whether it is indexed in {db} cannot be told ({indexing.reason})")
        else:
            warn(f"{saved}, but not indexed in {db} ({indexing.reason})")
