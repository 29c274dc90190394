"""The task index beside other processes and the process's own end: writes while another
process holds the database's lock, a cancel that ends such a wait, queries of an index in a
folder that cannot be written, and exit while a rebuild runs on a thread."""

import json
import os
import pathlib
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import children
from velmora_gui.core.history_index import HistoryIndex


def write_tasks(out, count):
    for n in range(count):
        folder = out / f"t{n:05d}"
        folder.mkdir(parents=True)
        session = {"task_id": f"t{n:05d}", "created_at": "2026-01-01T10:00:00",
                   "description": f"task {n}", "config": {"audio_source": "microphone"}}
        (folder / "session.json").write_text(json.dumps(session), "utf-8")


EXIT_DURING_REBUILD = """
import pathlib, sys, threading, time
from velmora_gui.core.history_index import HistoryIndex
folder = pathlib.Path(sys.argv[1])
index = HistoryIndex(folder / "tasks.db", folder / "output")
rebuild = threading.Thread(target=index.rebuild, daemon=True)
rebuild.start()
time.sleep(float(sys.argv[2]))
print("running" if rebuild.is_alive() else "finished", flush=True)
sys.exit(3)
"""


def test_exit_while_a_rebuild_runs_on_a_thread(tmp_path):
    # The rebuild works without the interpreter lock while the process ends and tears down
    # what it leaves behind; the process ends with the script's own status.
    write_tasks(tmp_path / "output", 3000)
    start = time.perf_counter()
    HistoryIndex(tmp_path / "measure.db", tmp_path / "output").rebuild()
    took = time.perf_counter() - start
    pause = random.Random(5)
    states = []
    for _ in range(10):
        for leftover in tmp_path.glob("tasks.db*"):
            leftover.unlink()
        done = subprocess.run(
            [sys.executable, "-c", EXIT_DURING_REBUILD, str(tmp_path),
             str(took * pause.uniform(0.1, 0.6))],
            env=os.environ, capture_output=True, text=True, timeout=120)
        assert done.returncode == 3, done.stderr
        assert "terminate" not in done.stderr
        states.append(done.stdout.strip())
    assert states.count("running") >= 8, states


HOLD_LOCK = """
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(1.0)
con.execute("COMMIT")
"""


def test_writes_wait_for_a_lock_another_process_holds(tmp_path):
    write_tasks(tmp_path / "output", 2)
    db = tmp_path / "tasks.db"
    index = HistoryIndex(db, tmp_path / "output")
    index.ensure_initialized()
    with subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(db)],
                          stdout=subprocess.PIPE) as holder:
        assert holder.stdout.readline() == b"locked\n"
        index.update_description("t00000", "written while locked")
        index.upsert_task({"task_id": "live", "created_at": "2026-01-02T00:00:00"})
    assert holder.returncode == 0
    con = sqlite3.connect(db)
    try:
        got = dict(con.execute("SELECT task_id, description FROM tasks"))
    finally:
        con.close()
    assert got == {"t00000": "written while locked", "t00001": "task 1", "live": ""}


HOLD_UNTIL_STDIN_ENDS = """
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
sys.stdin.read()
"""


def files_open(path):
    """How many of this process's file descriptors are open on `path`."""
    target, count = os.path.realpath(path), 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == target
        except OSError:  # closed meanwhile
            pass
    return count


def asleep(thread):
    """Whether the kernel has `thread` (of this process) asleep: state S in its stat line."""
    try:
        with open(f"/proc/self/task/{thread.native_id}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] == "S"
    except OSError:  # the thread has ended
        return False


def test_cancel_from_another_thread_ends_a_wait_for_another_process(tmp_path):
    # The first build of a fresh object waits for the lock at each of its 30 task folders
    # (5 s each); the cancel ends it, and every later call, at once. It comes once the call
    # waits: the call has opened tasks.db, and from there on it sleeps only in its wait for the
    # lock (it runs without the interpreter lock and logs nothing before the wait ends).
    write_tasks(tmp_path / "output", 30)
    db = tmp_path / "tasks.db"
    HistoryIndex(db, tmp_path / "output").ensure_initialized()
    index = HistoryIndex(db, tmp_path / "output")
    errors = []

    def refresh():
        try:
            index.refresh_task_from_disk("t00003")
        except RuntimeError as error:
            errors.append(str(error))

    with children.start_python("-c", HOLD_UNTIL_STDIN_ENDS, db,
                               stdin=subprocess.PIPE) as holder:
        assert holder.stdout.readline() == "locked\n"
        opened = files_open(db)
        caller = threading.Thread(target=refresh)
        caller.start()
        started = time.monotonic()
        while not (files_open(db) > opened and asleep(caller)):
            assert caller.is_alive(), errors
            assert time.monotonic() - started < 10, "the call never waited for the lock"
            time.sleep(0.001)
        cancelled = time.monotonic()
        index.cancel()
        caller.join(10)
        took = time.monotonic() - cancelled
        holder.stdin.close()
    assert not caller.is_alive()
    assert took < 2  # a fault check: uncancelled, it would wait 5 s per task folder
    assert errors == ["database is locked"]
    with pytest.raises(RuntimeError, match="^the task index's work was cancelled$"):
        index.query_tasks("", "all", "", 1, 20)


QUERY = """
import json, sys
from velmora_gui.core.history_index import HistoryIndex
page = HistoryIndex(sys.argv[1], sys.argv[2]).query_tasks("", "all", "", 1, 20)
print(json.dumps(sorted(item["taskId"] for item in page["items"])))
"""

HOLD_OPEN = """
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute("INSERT INTO tasks (task_id, created_at) VALUES ('t00002', '2026-01-02T00:00:00')")
con.commit()
print("written", flush=True)
sys.stdin.read()
"""


def other_user():
    """The command prefix that runs a child as a user who cannot write our files: root ignores
    permission bits, so as root an unprivileged user; otherwise ourselves."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if not setpriv:
        pytest.skip("as root, the folder can be made unwritable only for another user: "
                    "setpriv (util-linux) is missing")
    return [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.fixture
def shared_folder():
    """A folder that another user can read; removed afterwards, whatever its modes."""
    folder = tempfile.mkdtemp(prefix="index-readonly-")
    os.chmod(folder, 0o755)
    yield pathlib.Path(folder)
    for path, dirs, _ in os.walk(folder):
        for d in dirs:
            os.chmod(os.path.join(path, d), 0o755)
    shutil.rmtree(folder)


@pytest.mark.parametrize("case", ["log removed", "rollback journal", "writable file",
                                  "writer holds the log"])
def test_queries_work_in_a_folder_that_cannot_be_written(shared_folder, case):
    # The index was written in write-ahead-log mode, whose -wal and -shm files cannot be made
    # in a read-only folder. The query's first build tries to write every task and skips it.
    out = shared_folder / "output"
    write_tasks(out, 3 if case == "writer holds the log" else 2)
    os.chmod(shared_folder / "output", 0o755)
    db = shared_folder / "db" / "tasks.db"
    HistoryIndex(db, out).rebuild()
    expected = ["t00000", "t00001"]
    if case == "rollback journal":
        con = sqlite3.connect(db)
        assert con.execute("PRAGMA journal_mode = DELETE").fetchone() == ("delete",)
        con.close()
    if case == "writer holds the log":
        (out / "t00002" / "session.json").unlink()
        HistoryIndex(db, out).rebuild()
        (out / "t00002" / "session.json").write_text(json.dumps({"task_id": "t00002"}))
        expected.append("t00002")
    env = {**os.environ, "HOME": str(shared_folder),
           "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    user = other_user()
    probe = subprocess.run([*user, sys.executable, "-c", "import velmora_gui.core.history_index"],
                           env=env, capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip(f"the build cannot be imported by an unprivileged user: {probe.stderr[-200:]}")
    writer = None
    if case == "writer holds the log":
        # Another process keeps the database open with a commit that is still only in its log.
        writer = subprocess.Popen([sys.executable, "-c", HOLD_OPEN, str(db)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert writer.stdout.readline() == b"written\n"
        assert (db.parent / "tasks.db-wal").exists()
    try:
        os.chmod(db, 0o666 if case == "writable file" else 0o444)
        os.chmod(db.parent, 0o555)
        done = subprocess.run([*user, sys.executable, "-c", QUERY, str(db), str(out)], env=env,
                              capture_output=True, text=True, timeout=60)
    finally:
        if writer:
            writer.communicate(timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == expected
