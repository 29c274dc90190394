"""The demo's indexing step: the saved task's row in the output folder's task index (tasks.db),
written by the host's index backend (velmora_gui.core.history_index.HistoryIndex), as the host
writes it after a run.

The whole step has one deadline, INDEX_WAIT from its start, and a signal (or a stream found
failing) after the road, which the run's record notes (`after_road`), ends it within a second,
wherever it is: in the wait for another process that holds the index, or in the backend's own
work, which runs on a thread of its own so that this one keeps looking at the record, and which
`HistoryIndex.cancel` ends; one that came before the step (during the save) keeps it from
beginning. Nothing here prints: `index_task` says what happened, and the demo says it in one
line."""

from __future__ import annotations

import logging
import pathlib
import threading
import time
from dataclasses import dataclass
from typing import Optional

from demo_ending import record
from demo_output import one_line

# The whole indexing step, the wait for another writer and the backend's work together: Python's
# sqlite3 default for one connection. The backend waits that long for each lock it meets, once
# per task folder as it rebuilds, so its work is cancelled when the step's time is up.
INDEX_WAIT = 5.0  # seconds
POLL = 0.05  # seconds between two looks at the signal and the deadline
CANCEL_GRACE = 0.8  # seconds the backend's work is given to end once cancelled


@dataclass(frozen=True)
class Indexing:
    """What the indexing step did. `indexed`: True when tasks.db holds the task's row, False
    when it does not, None when that could not be told. `reason`: why it is not (or may not
    be) indexed; for an indexed task, the signal that ended the rest of the step, if one did;
    else ""."""
    indexed: Optional[bool]
    reason: str = ""


def is_lock_error(text: str) -> bool:
    return "locked" in text or "busy" in text


def ended_by() -> str:
    """What ended the step, in words: the first signal or stream the record noted after the
    road."""
    return record.after_road_cause().name


def index_task(output_dir: pathlib.Path, task_id: str) -> Indexing:
    """Indexes the task `task_id`, saved in `output_dir`, in `output_dir`/tasks.db: at most
    INDEX_WAIT seconds, not begun when a signal came after the road, and no longer once one
    comes (the run's record)."""
    db = output_dir / "tasks.db"
    deadline = time.monotonic() + INDEX_WAIT
    record.settle()
    if record.after_road.is_set():
        return what_tasks_db_holds(db, task_id, f"not begun: {ended_by()} came first")
    try:
        indexing = index_until(deadline, output_dir, task_id)
    except Exception as error:  # any other failure: the line says it, and what tasks.db holds
        return what_tasks_db_holds(db, task_id, one_line(error))
    if indexing.indexed and not indexing.reason and record.after_road.is_set():
        return Indexing(True, f"{ended_by()} came as it ended")
    return indexing


def index_until(deadline: float, output_dir: pathlib.Path, task_id: str) -> Indexing:
    """index_task's work, ended at `deadline` (time.monotonic)."""
    from velmora_gui.utils.log import logger as gui_logger

    db = output_dir / "tasks.db"
    held = wait_for_index(db, deadline)
    if held is not None:
        return what_tasks_db_holds(db, task_id, held)
    # The index's lines about each task folder it could not write would say the same again as
    # the demo's line: they go through only once the task is indexed.
    with HeldLog(gui_logger) as log:
        done, cancelled_by = run_cancellable(output_dir, task_id, deadline)
        if done.get("found"):
            return Indexing(True)
        log.drop()
    if "found" in done:  # the backend's answer: no session to index, and no row left
        return Indexing(False, f"the index found no readable session.json in "
                               f"{output_dir / task_id}")
    reason = failure_reason(done.get("error"), cancelled_by)
    return what_tasks_db_holds(db, task_id, reason, ended="error" in done)


def run_cancellable(output_dir: pathlib.Path, task_id: str, deadline: float):
    """Runs the backend's `refresh_task_from_disk(task_id)` on a thread of its own and waits for
    it, cancelling it at `deadline` or once a signal came after the road: ({"found": its answer}
    or {"error": what it raised}, or {} when it did not end within CANCEL_GRACE of the cancel;
    and what cancelled it: None, "deadline" or "signal")."""
    from velmora_gui.core.history_index import HistoryIndex

    done = {}
    try:
        index = HistoryIndex(output_dir / "tasks.db", output_dir)
    except Exception as error:
        return {"error": error}, None

    def work():
        try:
            done["found"] = index.refresh_task_from_disk(task_id)
        except Exception as error:
            done["error"] = error

    worker = threading.Thread(target=work, name="demo-index", daemon=True)
    worker.start()
    while True:
        # The record's watcher notes a signal as it comes: it is seen at the next look.
        worker.join(POLL)
        if not worker.is_alive():
            return done, None
        cancelled_by = ("signal" if record.after_road.is_set() else
                        "deadline" if time.monotonic() >= deadline else None)
        if cancelled_by is not None:
            index.cancel()
            worker.join(CANCEL_GRACE)
            return dict(done), cancelled_by


def failure_reason(error: Optional[BaseException], cancelled_by: Optional[str]) -> str:
    """Why the backend's work did not index the task, in words: its error, or (None) that it did
    not end when it was cancelled."""
    ended = (f"ended by {ended_by()}" if cancelled_by == "signal" else
             f"cut at its {INDEX_WAIT:.0f} s")
    if error is None:
        return f"the index's work did not stop when it was {ended}"
    text = one_line(error)
    if cancelled_by is None:
        return text
    if not is_lock_error(text):
        return f"the index's work was {ended}"
    if cancelled_by == "signal":
        return f"{text}; the wait for it was {ended}"
    return f"{text}: another process held it when the {INDEX_WAIT:.0f} s given to indexing ran out"


def what_tasks_db_holds(db: pathlib.Path, task_id: str, reason: str, ended=True) -> Indexing:
    """The step's outcome after it failed for `reason`: whatever failed, the task's row may be
    committed (a rebuild writes every task folder's row, the new task's too, before its last
    statements; another process may have written it), so what tasks.db holds decides. Not
    `ended`: the backend's work may still write it."""
    held = row_committed(db, task_id)
    if held:
        return Indexing(True, f"the rest of the indexing was ended by {ended_by()}"
                        if record.after_road.is_set() else "")
    if held is None:
        return Indexing(None, f"{reason}; the index could not be read to tell")
    return Indexing(False, reason) if ended else Indexing(None, reason)


def row_committed(db: pathlib.Path, task_id: str) -> Optional[bool]:
    """Whether tasks.db holds the task's row; None when it cannot be read now (a writer in the
    middle of a commit, or holding it exclusively). Waits at most a tenth of a second."""
    import sqlite3

    if not db.is_file():
        return False
    try:
        connection = sqlite3.connect(db.as_uri() + "?mode=rw", uri=True, timeout=0.1)
        try:
            row = connection.execute("SELECT 1 FROM tasks WHERE task_id = ?",
                                     (task_id,)).fetchone()
        finally:
            connection.close()
    except sqlite3.DatabaseError as error:
        text = str(error)
        if "no such table" in text or "not a database" in text:
            return False  # no index (yet), or a file that is none: the row is nowhere
        return None
    return row is not None


def wait_for_index(db: pathlib.Path, deadline: float) -> Optional[str]:
    """Waits until no other connection holds the write lock of the task index `db`: up to
    `deadline` (time.monotonic), and no longer once a signal came after the road. None when it
    can be written (or is not there yet, or fails otherwise, as a file that is no SQLite
    database does: the index backend says how); else why it was not, in words. (The demo's
    output found closed meanwhile ends the wait as Ctrl-C does.)"""
    import sqlite3

    if not db.is_file():
        return None
    while True:
        try:
            connection = sqlite3.connect(db.as_uri() + "?mode=rw", uri=True, timeout=0.1,
                                         isolation_level=None)
            try:
                connection.execute("BEGIN IMMEDIATE")  # the write lock, taken and given back
                connection.execute("ROLLBACK")
            finally:
                connection.close()
            return None
        except sqlite3.Error as error:
            if not isinstance(error, sqlite3.OperationalError) or not is_lock_error(str(error)):
                return None
            reason = one_line(error)
        if record.after_road.is_set():
            return f"{reason}; the wait for it was ended by {ended_by()}"
        if time.monotonic() >= deadline:
            return f"{reason}: another process held it for the {INDEX_WAIT:.0f} s waited"


class HeldLog(logging.Handler):
    """Holds what a logger logs meanwhile instead of letting it through; at the end of a block
    that ended without an error the held records go through, each once, as they would have
    gone (after an error, or `drop`, they are dropped)."""

    def __init__(self, logger: logging.Logger):
        super().__init__()
        self.logger = logger
        self.records = []
        self.dropped = False

    def emit(self, record):
        self.records.append(record)

    def drop(self):
        """Drops what is held, and what comes until the end of the block."""
        self.dropped = True

    def __enter__(self):
        self.propagate = self.logger.propagate
        self.logger.propagate = False
        self.logger.addHandler(self)
        return self

    def __exit__(self, exc_type, *exc):
        self.logger.removeHandler(self)
        self.logger.propagate = self.propagate
        held, self.records = self.records, []
        if exc_type is None and not self.dropped:
            for held_record in held:
                self.logger.handle(held_record)
