"""How the demo takes the signals that stop a run (Ctrl-C, SIGTERM, the hang-up): the handler
only notes that one came, and the run goes on from there in the order the signals came. A
signal that lands while the main thread is inside the run's record, in a C call, during a
failure's clean-up or in a storm of them ends the demo as its first cause says, and one that
comes after the demo's last line changes nothing.

Each case is ordered by events: files that a seam in the demo's interpreter touches, the
demo's lines, and the kernel's word (/proc) that a signal was delivered."""

import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

import children
from stalled_download import stalled_pythonpath
from test_demo_ending import (GATED_STOP, SAVE_THEN_WAIT, assert_install_cleaned_up,
                              first_install, until_downloading)
from test_demo_index import Writer, demo_in_index_step, index_line
from test_live_demo import (LIMIT, SCRIPT, child_env, earlier_runs, file_size_limit,  # noqa: F401
                            install_run, installed, let_go, saved_sessions, wait_for_file,
                            write_wav)

SCRIPTS = SCRIPT.parent


def site_env(tmp_path, code, **env):
    """The demo's environment with `code` as the sitecustomize module its interpreter loads,
    its temporary files in tmp_path/tmp, and `env` (paths) added."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(code)
    (tmp_path / "tmp").mkdir()
    child = child_env(tmp_path)
    child.update(PYTHONPATH=os.pathsep.join([str(site), child["PYTHONPATH"]]),
                 TMPDIR=str(tmp_path / "tmp"), **{name: str(value) for name, value in env.items()})
    return child


def pending_signals(status):
    """The signals not delivered yet (a mask, bit N - 1 for signal N) that /proc/PID/status,
    open as `status`, tells of: pending for the process, or for its main thread."""
    masks = {}
    for line in os.pread(status, 1 << 16, 0).decode().splitlines():
        name, _, value = line.partition(":")
        if name in ("SigPnd", "ShdPnd"):
            masks[name] = int(value, 16)
    return masks["SigPnd"] | masks["ShdPnd"]


def send_delivered(process, signum):
    """Sends `signum` and returns once the kernel has delivered it, at once: what the test sends
    next comes as the demo takes this one."""
    status = os.open(f"/proc/{process.pid}/status", os.O_RDONLY)
    try:
        os.kill(process.pid, signum)
        began = time.monotonic()
        while pending_signals(status) & (1 << (signum - 1)):
            assert process.poll() is None, f"the demo ended before {signum!r} was delivered"
            assert time.monotonic() - began < LIMIT, f"{signum!r} was never delivered"
    finally:
        os.close(status)


def left_in_tmpdir(tmp_path):
    return [p.name for p in (tmp_path / "tmp").iterdir() if p.name.startswith("velmora-demo-")]


# --- a signal inside the record's own step ---------------------------------------------------

# The record's events replaced by ones whose first set() on the main thread holds the event's
# lock while a Ctrl-C comes (it is handled in the sleep) and says so in STUB_HELD. A handler that
# notes the signal itself waits for that lock, on the thread that holds it.
SIGNAL_INSIDE_SET = """
import os, pathlib, signal, sys, threading, time
sys.path.insert(0, {scripts!r})
import demo_ending
sys.path.remove({scripts!r})
_armed = [True]

class _SignalInsideSet(threading.Event):
    def set(self):
        if not (_armed[0] and threading.current_thread() is threading.main_thread()):
            return super().set()
        _armed[0] = False
        with self._cond:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.2)
            pathlib.Path(os.environ["STUB_HELD"]).touch()
            self._flag = True
            self._cond.notify_all()

demo_ending.record.after_road = _SignalInsideSet()
demo_ending.record.stopped = _SignalInsideSet()
"""


def test_signal_while_the_main_thread_notes_a_closed_output_does_not_hang(tmp_path, installed):
    """The save waits with the demo's stdout closed: the index line after it meets the closed
    pipe on the main thread, and a Ctrl-C comes while that note holds the record's event. A
    handler that notes it there deadlocks the demo."""
    saved, go, held = tmp_path / "saved", tmp_path / "go", tmp_path / "held"
    env = site_env(tmp_path, SAVE_THEN_WAIT + SIGNAL_INSIDE_SET.format(scripts=str(SCRIPTS)),
                   STUB_SAVED=saved, STUB_GO=go, STUB_HELD=held)
    output, errors = tmp_path / "output", tmp_path / "stderr"
    with errors.open("w") as stderr, children.start_python(
            SCRIPT, "--fast", "--wav", write_wav(tmp_path / "quiet.wav", bytes(16000)),
            "--models-root", installed, "--output-dir", output, env=env, cwd=str(tmp_path),
            stderr=stderr) as process:
        try:
            wait_for_file(saved, process)
            assert saved.exists(), errors.read_text()
            process.stdout.close()
            go.touch()
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pytest.fail(f"the demo hung (Ctrl-C came inside the record's step, held: "
                            f"{held.exists()}): {errors.read_text()!r}")
        finally:
            go.touch()
            if process.poll() is None:
                process.kill()
    assert held.exists()  # the Ctrl-C did come inside the record's step
    assert process.returncode == 141, errors.read_text()  # the closed output came first
    assert errors.read_text() == ""
    assert [s["status"] for s in saved_sessions(output)] == ["completed"]


# --- a signal in a failure's clean-up --------------------------------------------------------

def test_ctrl_c_in_the_clean_up_of_a_failed_install_keeps_the_failure(tmp_path):
    """The first install fails under `ulimit -f`; Ctrl-C comes while the repository service
    stops. Raised into that clean-up, it took the failure's place (130, `demo: interrupted`)
    and cut the clean-up short, leaving the service's folder and its TLS key."""
    (tmp_path / "tmp").mkdir()
    resume, stopping, go = tmp_path / "resume", tmp_path / "stopping", tmp_path / "go"
    resume.touch()  # the service's reply never stalls: the file-size limit cuts the install
    env = child_env(tmp_path)
    env["PYTHONPATH"] = stalled_pythonpath(tmp_path / "site", env["PYTHONPATH"], resume)
    with (tmp_path / "site" / "sitecustomize.py").open("a") as site:
        site.write(GATED_STOP)
    env.update(TMPDIR=str(tmp_path / "tmp"), STUB_STOPPING=str(stopping), STUB_GO=str(go))
    models = tmp_path / "models"
    with children.start_python(SCRIPT, "--fast", "--models-root", models, "--output-dir",
                               tmp_path / "output", env=env, cwd=str(tmp_path),
                               preexec_fn=file_size_limit(8 << 20)) as process:
        def act():
            wait_for_file(stopping, process)  # the failure's clean-up is under way
            assert stopping.exists(), process.communicate()
            send_delivered(process, signal.SIGINT)

        stdout, stderr = let_go(process, go, act)
    assert process.returncode == 1, (stdout, stderr)
    [line] = stderr.splitlines()
    assert line.startswith(f"demo: cannot install the bundled speech model into {models}: "), line
    assert "the file-size limit (ulimit -f)" in line
    assert_install_cleaned_up(tmp_path)


# --- two signals in one C call ---------------------------------------------------------------

def holds_open(pid, path):
    """Whether process `pid` has `path` open."""
    folder = f"/proc/{pid}/fd"
    for fd in os.listdir(folder):
        try:
            if os.readlink(f"{folder}/{fd}") == os.path.realpath(path):
                return True
        except FileNotFoundError:  # closed meanwhile
            pass
    return False


@pytest.mark.parametrize("first, second, status, name", [
    # SIGHUP's number is below SIGINT's, SIGINT's below SIGTERM's.
    pytest.param(signal.SIGINT, signal.SIGHUP, 130, "Ctrl-C", id="Ctrl-C then the hang-up"),
    pytest.param(signal.SIGTERM, signal.SIGINT, 143, "SIGTERM", id="SIGTERM then Ctrl-C"),
])
def test_two_signals_in_the_index_wait_are_taken_in_the_order_they_came(tmp_path, installed,
                                                                        first, second, status,
                                                                        name):
    """Another writer holds tasks.db throughout: the demo waits for it inside SQLite's busy
    wait, a C call, and both signals are delivered there. Handlers left pending until the call
    returns ran in the order of the signals' numbers, and the second signal was taken for the
    first."""
    output = tmp_path / "output"
    earlier_runs(output, 2)

    def two_signals(process):
        began = time.monotonic()
        while not holds_open(process.pid, output / "tasks.db"):  # in the index wait
            assert process.poll() is None, process.communicate()
            assert time.monotonic() - began < LIMIT, "the demo never opened tasks.db"
            threading.Event().wait(0.001)
        send_delivered(process, first)
        process.send_signal(second)

    with Writer(output / "tasks.db", hold=LIMIT):
        code, stdout, stderr, _ = demo_in_index_step(tmp_path, installed, output,
                                                     act=two_signals)
    assert code == status, (stdout, stderr)
    assert "Traceback" not in stderr
    line = index_line(stdout, stderr)
    assert f"ended by {name}" in line, line


# --- storms ----------------------------------------------------------------------------------

# Says in STUB_FED that the run's first chunk went through the segmenter (audio flowed: a stop
# from then on saves the task).
FED = """
import os, pathlib
from velmora_engine import speech_segmenter
_process_audio = speech_segmenter.SileroSegmentedVADManager.process_audio
_chunks = [0]
def _counted(self, chunk):
    _chunks[0] += 1
    if _chunks[0] == 2:
        pathlib.Path(os.environ["STUB_FED"]).touch()
    return _process_audio(self, chunk)
speech_segmenter.SileroSegmentedVADManager.process_audio = _counted
"""

# A thread of the demo's that, once STUB_BUSY exists, runs Python without a pause until the
# run's record has its first cause (as the install's download threads or the road's transcriber
# may), and says in STUB_SPINNING that it began: the main thread waits for the interpreter before
# it can take a signal, and the signals that come meanwhile wait with it.
BUSY = """
import os, pathlib, sys, threading, time
sys.path.insert(0, {scripts!r})
import demo_ending
sys.path.remove({scripts!r})
def _busy():
    start = pathlib.Path(os.environ["STUB_BUSY"])
    while not start.exists():
        time.sleep(0.01)
    pathlib.Path(os.environ["STUB_SPINNING"]).touch()
    while not demo_ending.record.stopped.is_set():
        pass
threading.Thread(target=_busy, daemon=True, name="stub-busy").start()
""".format(scripts=str(SCRIPTS))

# After the first signal: eleven more, the three kinds mixed.
STORM = ([signal.SIGHUP, signal.SIGINT, signal.SIGTERM] * 4)[:11]


@pytest.mark.parametrize("phase, first, status, said", [
    # stderr's one line
    pytest.param("install", signal.SIGHUP, 129, "demo: hung up",
                 id="first install, the hang-up first"),
    pytest.param("run", signal.SIGINT, 130, None, id="run, Ctrl-C first"),
    # the end of the line about the saved task
    pytest.param("save", signal.SIGTERM, 143, "(not begun: SIGTERM came first)",
                 id="save, SIGTERM first"),
])
def test_storm_of_signals_ends_as_its_first_signal_says(tmp_path, request, phase, first,
                                                        status, said):
    """A dozen signals, the first delivered before the eleven others come back to back, while
    another thread of the demo's keeps the interpreter busy. Handlers run from the main thread
    took the signals that were pending together in the order of their numbers."""
    output, go, busy, spinning = (tmp_path / name for name in ("output", "go", "busy",
                                                                "spinning"))
    seams = {"STUB_BUSY": busy, "STUB_SPINNING": spinning}
    args = ["--output-dir", output]
    if phase == "install":  # the stalled service's reply is waiting
        env = first_install(tmp_path, BUSY, **{name: str(path) for name, path in seams.items()})
        args += ["--fast", "--models-root", tmp_path / "models"]
        ready = until_downloading
    elif phase == "run":  # paced: the recording takes 11 s to stream
        fed = tmp_path / "fed"
        env = site_env(tmp_path, FED + BUSY, STUB_FED=fed, **seams)
        args += ["--models-root", request.getfixturevalue("installed")]

        def ready(process):
            wait_for_file(fed, process)
    else:  # the host's task store waits after the save
        saved = tmp_path / "saved"
        env = site_env(tmp_path, SAVE_THEN_WAIT + BUSY, STUB_SAVED=saved, STUB_GO=go, **seams)
        args += ["--fast", "--wav", write_wav(tmp_path / "quiet.wav", bytes(16000)),
                 "--models-root", request.getfixturevalue("installed")]

        def ready(process):
            wait_for_file(saved, process)
    with children.start_python(SCRIPT, *args, env=env, cwd=str(tmp_path)) as process:
        def act():
            ready(process)
            busy.touch()
            wait_for_file(spinning, process)
            send_delivered(process, first)
            for signum in STORM:
                os.kill(process.pid, signum)

        stdout, stderr = let_go(process, go, act)
    assert process.returncode == status, (stdout, stderr)
    assert "Traceback" not in stderr
    assert left_in_tmpdir(tmp_path) == []
    if phase == "install":
        assert stderr.splitlines() == [said]
        assert_install_cleaned_up(tmp_path)
    elif phase == "run":
        assert stderr == ""
        assert [s["status"] for s in saved_sessions(output)] == ["interrupted"]
    else:
        assert [s["status"] for s in saved_sessions(output)] == ["completed"]
        assert index_line(stdout, stderr).endswith(
            f"but not indexed in {output / 'tasks.db'} {said}")


# --- after the last line ---------------------------------------------------------------------

# Registered before the demo starts, it is the last exit function to run (they run last-in
# first-out): it writes the handlers of the three signals to STUB_HANDLERS, says so in
# STUB_EXITING and waits for STUB_GO.
AT_EXIT = """
import atexit, json, os, pathlib, signal, time
def _last():
    handlers = {name: repr(signal.getsignal(getattr(signal, name)))
                for name in ("SIGINT", "SIGTERM", "SIGHUP")}
    pathlib.Path(os.environ["STUB_HANDLERS"]).write_text(json.dumps(handlers))
    pathlib.Path(os.environ["STUB_EXITING"]).touch()
    go, waited = pathlib.Path(os.environ["STUB_GO"]), 0.0
    while not go.exists() and waited < 60:
        time.sleep(0.01)
        waited += 0.01
atexit.register(_last)
"""


def test_signals_after_the_last_line_are_ignored(tmp_path, installed):
    """Ctrl-C stops the run; SIGTERM and the hang-up come as the interpreter exits. Left with a
    Python handler, which the interpreter's finalisation turns back into the default action,
    such a signal could still end the process with its own status."""
    fed, exiting, go, handlers = (tmp_path / name for name in ("fed", "exiting", "go",
                                                               "handlers.json"))
    env = site_env(tmp_path, AT_EXIT + FED, STUB_FED=fed, STUB_EXITING=exiting, STUB_GO=go,
                   STUB_HANDLERS=handlers)
    with children.start_python(SCRIPT, "--models-root", installed, "--output-dir",
                               tmp_path / "output", env=env, cwd=str(tmp_path)) as process:
        def act():
            wait_for_file(fed, process)
            send_delivered(process, signal.SIGINT)
            wait_for_file(exiting, process)
            assert exiting.exists(), process.communicate()
            for signum in (signal.SIGTERM, signal.SIGHUP):
                send_delivered(process, signum)

        stdout, stderr = let_go(process, go, act)
    assert process.returncode == 130, (stdout, stderr)
    assert "Traceback" not in stderr
    assert [s["status"] for s in saved_sessions(tmp_path / "output")] == ["interrupted"]
    ignored = repr(signal.SIG_IGN)
    assert json.loads(handlers.read_text()) == {"SIGINT": ignored, "SIGTERM": ignored,
                                                "SIGHUP": ignored}


# The demo's summary line, once written, says so in STUB_SUMMARY and waits for STUB_GO.
AFTER_THE_SUMMARY = """
import os, pathlib, sys, time
sys.path.insert(0, {scripts!r})
import demo_output
_say = demo_output.say
def _say_then_wait(*parts):
    _say(*parts)
    if str(parts[0]).startswith("summary"):
        pathlib.Path(os.environ["STUB_SUMMARY"]).touch()
        go, waited = pathlib.Path(os.environ["STUB_GO"]), 0.0
        while not go.exists() and waited < 60:
            time.sleep(0.01)
            waited += 0.01
demo_output.say = _say_then_wait
"""


@pytest.mark.parametrize("signum", [pytest.param(signal.SIGINT, id="Ctrl-C"),
                                    pytest.param(signal.SIGTERM, id="SIGTERM")])
def test_signal_after_the_summary_changes_no_status(tmp_path, installed, signum):
    """A run that completed said so in its summary: a signal that comes after that line ends
    nothing more, and the status is the run's own."""
    summary, go = tmp_path / "summary", tmp_path / "go"
    env = site_env(tmp_path, AFTER_THE_SUMMARY.format(scripts=str(SCRIPTS)),
                   STUB_SUMMARY=summary, STUB_GO=go)
    with children.start_python(SCRIPT, "--fast", "--wav",
                               write_wav(tmp_path / "quiet.wav", bytes(16000)), "--models-root",
                               installed, "--output-dir", tmp_path / "output", env=env,
                               cwd=str(tmp_path)) as process:
        def act():
            wait_for_file(summary, process)
            assert summary.exists(), "the run never said its summary"
            send_delivered(process, signum)

        stdout, stderr = let_go(process, go, act)
    assert process.returncode == 0, (stdout, stderr)
    assert stderr == ""
    assert stdout.splitlines()[-1].startswith("summary: ")
    assert [s["status"] for s in saved_sessions(tmp_path / "output")] == ["completed"]


# --- before the record watches the signals ----------------------------------------------------

# The import of the demo's record says so in STUB_IMPORTING and waits (a minute at most).
SLOW_IMPORT = """
import importlib.abc, os, pathlib, sys, time
class _Slow(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "demo_ending":
            pathlib.Path(os.environ["STUB_IMPORTING"]).touch()
            waited = 0.0
            while waited < 60:
                time.sleep(0.01)
                waited += 0.01
        return None
sys.meta_path.insert(0, _Slow())
"""


def test_ctrl_c_during_the_demos_imports_ends_it_without_a_word(tmp_path):
    importing = tmp_path / "importing"
    env = site_env(tmp_path, SLOW_IMPORT, STUB_IMPORTING=importing)
    with children.start_python(SCRIPT, "--fast", env=env, cwd=str(tmp_path)) as process:
        try:
            wait_for_file(importing, process)
            assert importing.exists(), process.communicate()
            process.send_signal(signal.SIGINT)
            stdout, stderr = process.communicate(timeout=LIMIT)
        finally:
            if process.poll() is None:
                process.kill()
    # As a command that Ctrl-C ended: the shell's status 130.
    assert process.returncode == -signal.SIGINT, (stdout, stderr)
    assert (stdout, stderr) == ("", "")


# --- the record's own wait --------------------------------------------------------------------

def test_settle_waits_only_for_the_bytes_it_sent():
    """A byte for the watcher that could not be sent (its descriptor full) is not waited for by
    a later settle, which returns once the watcher has read the one it sent."""
    import demo_ending

    record = demo_ending.Record()
    reader, writer = socket.socketpair()
    writer.setblocking(False)
    record._writer = writer
    try:
        with pytest.raises(BlockingIOError):
            while True:
                writer.send(bytes(4096))
        assert not record.settle(timeout=0)  # not sent
        reader.setblocking(False)
        with pytest.raises(BlockingIOError):
            while reader.recv(1 << 16):
                pass
        reader.setblocking(True)
        threading.Thread(target=record._watch, args=(reader,), daemon=True).start()
        assert record.settle(timeout=LIMIT)
    finally:
        writer.close()
        reader.close()
