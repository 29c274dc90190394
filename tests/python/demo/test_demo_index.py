"""The demo's indexing step (scripts/demo_index.py) beside another process that takes the
output folder's task index again and again, as the host application or a second demo does:
the step ends within its one deadline, a signal ends it at once and is named, and the demo's
line about the index says what tasks.db really holds."""

import select
import signal
import sqlite3
import subprocess
import time

import pytest

import children
from test_live_demo import (LIMIT, SCRIPT, child_env, earlier_runs, install_run,  # noqa: F401
                            installed, saved_sessions, write_wav)

# Takes tasks.db's write lock (BEGIN EXCLUSIVE) again and again: held `hold` seconds, let go
# for `gap` seconds, taken back as soon as it is free. It says "holding" once it first holds it.
# Given a fourth argument, it holds the lock until a line comes on its stdin, then lets go until
# another connection has written a row of the index (a task's row is written with its time of
# writing, `updated_at`), takes it back and says "holding again".
WRITER = """
import sqlite3, sys, time
connection = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=0)
hold, gap = float(sys.argv[2]), float(sys.argv[3])

def take():  # without a pause: the gaps between two of the index's commits are short
    while True:
        try:
            connection.execute("BEGIN EXCLUSIVE")
            return
        except sqlite3.OperationalError:
            pass

def rows():  # the rows' count and latest writing: a row written changes one of them
    while True:
        try:
            return connection.execute("SELECT COUNT(*), MAX(updated_at) FROM tasks").fetchone()
        except sqlite3.OperationalError:  # a look that met the log being reset: once more
            pass

take()
print("holding", flush=True)
if len(sys.argv) > 4:
    written = rows()
    sys.stdin.readline()
    connection.execute("COMMIT")
    while rows() == written:
        time.sleep(0.001)
    take()
    print("holding again", flush=True)
while True:
    time.sleep(hold)
    connection.execute("COMMIT")
    time.sleep(gap)
    take()
"""


class Writer:
    """The other process, started on `db` and killed at the end of the block; with
    `back_after_a_row`, it holds the lock until `let_go`, and then lets go of it until another
    connection has written a row: `let_go` returns once it holds the lock again."""

    def __init__(self, db, hold=1.0, gap=0.005, back_after_a_row=False):
        self.back_after_a_row = back_after_a_row
        self.args = [db, hold, gap] + (["back after a row"] if back_after_a_row else [])

    def __enter__(self):
        self.process = children.start_python("-c", WRITER, *self.args, stdin=subprocess.PIPE)
        assert self.process.stdout.readline() == "holding\n", self.process.stderr.read()
        return self

    def let_go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()
        if self.back_after_a_row:
            # Nothing else is buffered: the writer says nothing between its two lines.
            assert select.select([self.process.stdout], [], [], LIMIT)[0], \
                "no row of the index was written"
            assert self.process.stdout.readline() == "holding again\n", \
                self.process.stderr.read()

    def __exit__(self, *exc):
        self.process.kill()
        self.process.communicate(timeout=30)


def demo_in_index_step(tmp_path, installed, output, saved=None, act=None):
    """The demo on a second of silence, until its end: `saved()` called once its task is
    saved (its index step then begins), and `act(process)` once `saved()` returned. (status,
    stdout, stderr, seconds from the task saved, or from `act`, to the end)."""
    wav = write_wav(tmp_path / "quiet.wav", bytes(32000))
    with children.start_python(SCRIPT, "--fast", "--wav", wav, "--models-root", installed,
                               "--output-dir", output, env=child_env(tmp_path),
                               cwd=str(tmp_path)) as process:
        try:
            waited = time.monotonic()
            while not any(output.glob("demo_*/session.json")):
                assert process.poll() is None, process.communicate()
                assert time.monotonic() - waited < LIMIT, "the demo never saved its task"
                time.sleep(0.005)
            start = time.monotonic()
            if saved is not None:
                saved()
            if act is not None:
                act(process)
                start = time.monotonic()
            stdout, stderr = process.communicate(timeout=LIMIT)
            took = time.monotonic() - start
        finally:
            if process.poll() is None:
                process.kill()
    return process.returncode, stdout, stderr, took


def index_line(stdout, stderr):
    """The demo's one line about the saved task."""
    [line] = [line for line in stdout.splitlines() + stderr.splitlines()
              if line.startswith(("task saved", "demo: warning: task saved"))]
    return line


def assert_line_says_what_tasks_db_holds(line, output):
    """The line calls the task indexed only when tasks.db holds its row, and not indexed only
    when it does not; when it cannot tell, it says so."""
    [session] = [s for s in saved_sessions(output) if s["task_id"].startswith("demo_")]
    connection = sqlite3.connect(output / "tasks.db")
    try:
        rows = {task_id for (task_id,) in connection.execute("SELECT task_id FROM tasks")}
    finally:
        connection.close()
    db = output / "tasks.db"
    if f"(indexed in {db}" in line:
        assert session["task_id"] in rows, line
    elif f"but not indexed in {db} (" in line:
        assert session["task_id"] not in rows, line
    else:
        assert f"but whether it is indexed in {db} cannot be told (" in line, line


# The host's index, 40 earlier tasks beside the new one; another writer's transactions, 1 s
# each with 5 ms between them. The index backend's rebuild writes each task folder's row in a
# transaction of its own, each waiting for a gap: without the step's one deadline it ran 16 to
# 62 s, and said "not indexed (database is locked)" of a row it had written.
def test_index_step_under_another_writer_keeps_its_deadline_and_tells_the_truth(tmp_path,
                                                                                installed):
    output = tmp_path / "output"
    earlier_runs(output, 40)
    with Writer(output / "tasks.db"):
        status, stdout, stderr, took = demo_in_index_step(tmp_path, installed, output)
    assert status == 0, (stdout, stderr)
    assert "Traceback" not in stderr
    assert took < 15, (took, stdout, stderr)  # a fault check: the step's deadline is 5 s
    line = index_line(stdout, stderr)
    assert_line_says_what_tasks_db_holds(line, output)
    if not line.startswith("task saved"):
        assert stderr.strip().splitlines() == [line]
        assert "cannot be told" not in line  # the host's index (WAL) can always be read


# The same writer, which lets go as the step begins: the demo's own wait ends there, and the
# index backend begins its work. Once the backend's rebuild has written a row the writer takes
# the lock back, and the signal comes then, while the rebuild waits for the writer's gaps (120
# earlier tasks: it is far from done). It ended the demo 10 to 54 s later.
@pytest.mark.parametrize("signum, status, word", [
    pytest.param(signal.SIGINT, 130, "Ctrl-C", id="Ctrl-C"),
    pytest.param(signal.SIGTERM, 143, "SIGTERM", id="SIGTERM"),
    pytest.param(signal.SIGHUP, 129, "the hang-up", id="SIGHUP"),
])
def test_signal_in_the_index_step_ends_it_at_once_and_is_named(tmp_path, installed, signum,
                                                               status, word):
    output = tmp_path / "output"
    earlier_runs(output, 120)
    with Writer(output / "tasks.db", back_after_a_row=True) as writer:
        code, stdout, stderr, took = demo_in_index_step(
            tmp_path, installed, output, writer.let_go,
            lambda process: process.send_signal(signum))
    assert code == status, (stdout, stderr)
    assert "Traceback" not in stderr
    assert took < 5, (took, stdout, stderr)  # a fault check: a signal ends the step within 1 s
    line = index_line(stdout, stderr)
    assert f"ended by {word}" in line
    assert_line_says_what_tasks_db_holds(line, output)


def test_index_that_cannot_be_read_is_said_to_be_unknown(tmp_path, installed):
    """A task index in a rollback journal, held the whole time by a writer that keeps readers
    out too: the demo cannot see whether it holds the task, and says so."""
    output = tmp_path / "output"
    output.mkdir()
    connection = sqlite3.connect(output / "tasks.db", isolation_level=None)
    try:
        connection.execute("CREATE TABLE tasks (task_id TEXT PRIMARY KEY)")
        connection.execute("BEGIN EXCLUSIVE")
        status, stdout, stderr, took = demo_in_index_step(tmp_path, installed, output)
    finally:
        connection.close()
    assert status == 0, (stdout, stderr)
    assert took < 15, (took, stdout, stderr)
    [line] = stderr.strip().splitlines()
    assert line.startswith("demo: warning: task saved (completed): ")
    assert_line_says_what_tasks_db_holds(line, output)
    assert "cannot be told (database is locked" in line
