"""Interpreter exit around calls into the engine libraries, which give the interpreter lock away
on their own: daemon threads looping on a decode or a VAD frame, a model freed on a daemon
thread, a first import while the exit already runs, a host's own exit work, a call that does not
end, a signal or a failed call during the exit's wait, a fork. Each case runs in child processes
with a time limit; only the engine library is ever replaced (by a stand-in whose call does not
end).

A call refused at exit ends its thread quietly: the process ends with the script's status and
nothing on stderr, where an error raised for it printed tracebacks while the interpreter
finalised (and CPython aborted when one of them was inside a write to the buffered stderr)."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from children import run_python, start_python
from stuck_engine import GATE_PROBE, STAND_IN_ENGINE, START_DECODE, STUCK_ENGINE
from retranscribe_host import RETRANSCRIBE_T1

ABORTED = ("terminate called", "Fatal Python error", "Aborted")
REFUSAL = "cannot start a model runtime call after interpreter shutdown"


def run_script(script, *args, timeout=90):
    return run_python("-c", textwrap.dedent(script), *args, timeout=timeout)


def assert_ended(done, status=3):
    """The script's own status and an empty stderr: no abort, no traceback, no log line."""
    assert done.returncode == status, done.stderr[-3000:]
    assert done.stderr == "", done.stderr[-3000:]


# Exit while four daemon threads loop on a call into an outside library, each on a model of its
# own, in the loop shapes workers have. The threads are started on the real models, the script
# waits until every thread has made a call and ends (sys.exit(3)) at a moment that moves from run
# to run. Each engine: the fixture that gives its model, the step of that moment between runs
# (about a tenth of a call), the runs, and the setup that makes a thread's call.
LIBRARY_CALLS = {
    "VAD frames": ("data_dir", 0.01, 10, """
        from quarlo_whisper.vad.silero_runner import SileroVadOnnx
        frame = speech[16000:16512]
        def make_call():
            runner = SileroVadOnnx(model + "/silero_vad_v4.onnx",
                                   providers=["CPUExecutionProvider"])
            return lambda: runner.get_prob(frame)
    """),
    "sherpa-onnx decode": ("sense_voice_files", 0.01, 10, """
        from quarlo_whisper.engines.sherpa_backend import SherpaBackend
        def make_call():
            backend = SherpaBackend(loader="sherpa_sensevoice", runtime_files=model)
            return lambda: backend.transcribe(words, "en")
    """),
    "faster-whisper decode": ("ct2_tiny_en", 0.06, 6, """
        from quarlo_whisper.engines.fasterwhisper_backend import FasterwhisperBackend
        def make_call():
            backend = FasterwhisperBackend(model_path=model, compute_type="float32",
                                           cpu_threads=1)
            backend.load()
            return lambda: backend.transcribe(words, "en")
    """),
    # pywhispercpp quiets the library by pointing the process's stderr elsewhere for the load:
    # one load at a time, or a load would end another's quiet.
    "whisper.cpp decode": ("ggml_tiny_en", 0.1, 6, """
        from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend
        one_load = threading.Lock()
        def make_call():
            backend = WhispercppBackend(model_path=model, n_threads=1, print_progress=False,
                                        redirect_whispercpp_logs_to=None)
            with one_load:
                backend.load()
            return lambda: backend.transcribe(words, "en")
    """),
}

# One pass of a thread's loop: a worker that lets errors end it, and workers that go on past any
# error, logging it (no logging set up: Python's last-resort handler prints it) or printing it.
# A refused call must end each of them, without a line on stderr.
LOOPS = {
    "bare": "call()",
    "logging errors": """
        try:
            call()
        except Exception:
            logging.exception("the call failed")
    """,
    "printing errors": """
        try:
            call()
        except Exception as error:
            print("the call failed:", repr(error), file=sys.stderr)
    """,
}

LIBRARY_RUN = """
import json, logging, sys, threading, time
from quarlo_whisper import load_audio
model = json.loads(sys.argv[1])
speech, _ = load_audio(sys.argv[2] + "/jfk.wav", None)
words = speech[:16000]
{setup}
def once(call):
{loop}
def loop(ready):
    call = make_call()
    once(call)
    ready.set()
    while True:
        once(call)
events = [threading.Event() for _ in range(4)]
for ready in events:
    threading.Thread(target=loop, args=(ready,), daemon=True).start()
assert all(ready.wait(60) for ready in events)
time.sleep(float(sys.argv[3]))
sys.exit(3)
"""


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("engine", LIBRARY_CALLS)
def test_exit_while_daemon_threads_loop_on_a_library_call(engine, loop, data_dir, request):
    fixture, step, runs, setup = LIBRARY_CALLS[engine]
    model = request.getfixturevalue(fixture)
    model = {k: str(v) for k, v in model.items()} if isinstance(model, dict) else str(model)
    body = textwrap.indent(textwrap.dedent(LOOPS[loop]).strip(), "    ")
    script = LIBRARY_RUN.format(setup=textwrap.dedent(setup), loop=body)
    statuses, printed = [], []
    for run in range(runs):
        done = run_python("-c", script, json.dumps(model), data_dir, step * run, timeout=120)
        statuses.append(done.returncode)
        printed += [done.stderr] if done.stderr else []
    aborts = sum(any(text in err for text in ABORTED) for err in printed)
    assert (statuses, printed) == ([3] * runs, []), (
        f"statuses {statuses}; {len(printed)} runs printed to stderr, {aborts} of them an "
        f"abort; the first: {printed[0][-2000:] if printed else ''}")


# A faster-whisper model whose last reference goes on a daemon thread while the script ends:
# CTranslate2 gives the lock away while it frees the model.
DROPS = {
    "a backend's last owner going": """
        def drop():
            backend = FasterwhisperBackend(model_path=path, compute_type="float32")
            backend.load()
            backend.load()  # the first model goes here
            del backend     # and the second one here
    """,
    "the transcriber releasing its model": """
        import types
        import quarlo_whisper
        from velmora_engine import realtime_transcriber as rtm
        rtm.resolve_asr_model = lambda **kw: types.SimpleNamespace(
            model_id="m", family="whisper", engine="faster-whisper", distribution="d",
            provider="auto", models_root="/models")
        def load_model(**kwargs):
            backend = FasterwhisperBackend(model_path=path, compute_type="float32")
            backend.load()
            return backend
        quarlo_whisper.load_model = load_model
        transcriber = rtm.Transcriber(blacklist_path=sys.argv[3] + "/none.json", language="en")
        def drop():
            transcriber.initialize_model()
            transcriber.release_model()
    """,
}

DROP_RUN = """
import sys, threading, time
from quarlo_whisper.engines.fasterwhisper_backend import FasterwhisperBackend
path = sys.argv[1]
{setup}
dropped = threading.Event()
def loop():
    while True:
        drop()
        dropped.set()
threading.Thread(target=loop, daemon=True).start()
assert dropped.wait(60)
time.sleep(float(sys.argv[2]))
sys.exit(3)
"""


@pytest.mark.parametrize("case", DROPS)
def test_a_model_freed_on_a_daemon_thread_at_exit(case, ct2_tiny_en, tmp_path):
    script = DROP_RUN.format(setup=textwrap.dedent(DROPS[case]))
    for run in range(4):  # the exit comes at a different moment of the loads and frees
        assert_ended(run_script(script, ct2_tiny_en, 0.1 * run, tmp_path))


def test_a_first_import_while_the_exit_runs_closes_the_gate_at_once(data_dir):
    # The daemon worker imports the VAD runner only once the host's exit callback runs: too late
    # for an exit callback of its own. Its first library call is refused, and ends the thread.
    script = """
        import atexit, sys, threading, time
        import numpy as np
        model = sys.argv[1] + "/silero_vad_v4.onnx"
        exiting, working = threading.Event(), threading.Event()
        frames, ended = [], []
        def worker():
            exiting.wait()
            from quarlo_whisper.vad.silero_runner import SileroVadOnnx
            working.set()
            try:
                runner = SileroVadOnnx(model, providers=["CPUExecutionProvider"])
                while True:
                    frames.append(runner.get_prob(np.zeros(512, np.float32)))
            except SystemExit as refusal:
                ended.append(refusal.code)
                raise
        def at_exit():
            exiting.set()
            assert working.wait(30)
            time.sleep(0.5)  # the worker's calls go on meanwhile, if they may
            print(thread.is_alive(), len(frames), ended, flush=True)
        atexit.register(at_exit)
        thread = threading.Thread(target=worker, daemon=True)
        thread.start()
        sys.exit(3)
    """
    for _ in range(3):
        done = run_script(script, data_dir)
        assert_ended(done)
        assert done.stdout == f"False 0 [{REFUSAL!r}]\n"


# The host stops its transcriber in an exit callback and joins the daemon thread that loads the
# model (initialize_model holds the transcriber's control lock across the load, which imports the
# engine backend lazily and runs a few real loads). The callback is registered after the first
# import of our modules, so it runs while the loads may still go on, or before it, so it runs
# once the loads are refused. Every log line shows, and none may be about the refusal.
HOST_STOP = """
import atexit, logging, sys, threading, time, types
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
def stop_at_exit():
    transcriber.stop()
    loader.join()
    print("stopped; model loaded:", transcriber.model is not None, flush=True)
if sys.argv[3] == "before":
    atexit.register(stop_at_exit)
import quarlo_whisper
from velmora_engine import realtime_transcriber as rtm
if sys.argv[3] == "after":
    atexit.register(stop_at_exit)
rtm.resolve_asr_model = lambda **kw: types.SimpleNamespace(
    model_id="m", family="whisper", engine="faster-whisper", distribution="d",
    provider="auto", models_root="/models")
loading = threading.Event()
def load_model(**kwargs):
    from quarlo_whisper.engines.fasterwhisper_backend import FasterwhisperBackend
    loading.set()
    backend = FasterwhisperBackend(model_path=sys.argv[1], compute_type="float32")
    for _ in range(3):
        backend.load()
    return backend
quarlo_whisper.load_model = load_model
transcriber = rtm.Transcriber(blacklist_path=sys.argv[2] + "/none.json", language="en")
loader = threading.Thread(target=transcriber.initialize_model, daemon=True)
loader.start()
assert loading.wait(60)
time.sleep(0.05)
sys.exit(3)
"""


@pytest.mark.parametrize("registered, loaded", [("after", True), ("before", False)])
def test_a_hosts_exit_callback_stops_the_transcriber_while_a_daemon_thread_loads(
        registered, loaded, ct2_tiny_en, tmp_path):
    for _ in range(5):
        done = run_script(HOST_STOP, ct2_tiny_en, tmp_path, registered)
        assert done.returncode == 3, done.stderr[-3000:]
        assert done.stdout == f"stopped; model loaded: {loaded}\n", done.stderr[-3000:]
        # Log lines only, none an error: no "模型加载失败", no traceback, no abort.
        lines = done.stderr.splitlines()
        assert [line for line in lines if not line.startswith(("DEBUG:", "INFO:"))] == []
        assert "正在加载模型" in done.stderr


# Re-transcription on its daemon worker, the host's engine running the VAD runner frame after
# frame when the script ends: the refused frame ends the worker with no "failed" line.
RETRANSCRIPTION = """
import logging, sys, threading, time
import numpy as np
logging.basicConfig(level=logging.DEBUG)
from quarlo_whisper.vad.silero_runner import SileroVadOnnx
inside = threading.Event()
class Engine:
    def retranscribe(self, **kwargs):
        runner = SileroVadOnnx(sys.argv[2] + "/silero_vad_v4.onnx",
                               providers=["CPUExecutionProvider"])
        while True:
            runner.get_prob(np.zeros(512, np.float32))
            inside.set()
""" + RETRANSCRIBE_T1 + """
assert inside.wait(30)
time.sleep(float(sys.argv[3]))
sys.exit(3)
"""


@pytest.mark.needs_pyqt6
def test_a_retranscription_refused_at_exit_ends_without_a_line(data_dir, tmp_path):
    for run in range(5):
        folder = tmp_path / str(run)
        folder.mkdir()
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", VELMORA_CONFIG_DIR=str(folder),
                   XDG_DATA_HOME=str(folder / "xdg"))
        done = run_python("-c", RETRANSCRIPTION, folder, data_dir, 0.01 * run, env=env)
        assert done.returncode == 3, done.stderr[-3000:]
        # Only the start line: no "重新转写失败", no traceback.
        assert len(done.stderr.splitlines()) == 1, done.stderr[-3000:]
        assert "开始重新转写任务: t1" in done.stderr


def test_a_call_that_does_not_end_holds_the_exit_a_bounded_time():
    script = STUCK_ENGINE + textwrap.dedent("""
        print("unflushed at exit", end="")
        sys.exit(3)
    """)
    started = time.monotonic()
    done = run_script(script, timeout=60)
    assert time.monotonic() - started < 30
    assert_ended(done)
    assert done.stdout == "unflushed at exit"


def test_a_blocking_segment_callback_holds_the_exit_a_bounded_time(ggml_tiny_en, data_dir):
    # whisper.cpp hands each segment to the callback inside the decode; the callback blocks on a
    # queue that nobody reads any more.
    script = """
        import queue, sys, threading
        from quarlo_whisper import load_audio
        from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend
        speech, _ = load_audio(sys.argv[2] + "/jfk.wav", None)
        segments, called = queue.Queue(maxsize=1), threading.Event()
        def on_segment(segment):
            called.set()
            segments.put(segment)
        backend = WhispercppBackend(model_path=sys.argv[1], print_progress=False,
                                    redirect_whispercpp_logs_to=None)
        backend.load()
        threading.Thread(target=backend.transcribe, args=(speech,),
                         kwargs={"language": "en", "new_segment_callback": on_segment},
                         daemon=True).start()
        assert called.wait(60)
        sys.exit(3)
    """
    done = run_script(script, ggml_tiny_en, data_dir, timeout=120)
    assert_ended(done)


def test_a_forked_child_does_not_wait_for_the_parents_calls():
    script = STUCK_ENGINE + textwrap.dedent("""
        child = os.fork()
        if child == 0:
            sys.exit(5)  # the child's own exit, with no call of its own inside
        _, status = os.waitpid(child, 0)
        print("child", os.waitstatus_to_exitcode(status), flush=True)
        os._exit(3)
    """)
    done = run_script(script, timeout=60)
    assert done.stdout == "child 5\n", done.stderr[-3000:]
    assert done.returncode == 3


# The script's own handler for SIGTERM, and exit work registered before our modules loaded (as
# logging's own is), which runs after their exit wait.
SIGTERM_HANDLER = """
import atexit, os, signal
signal.signal(signal.SIGTERM, lambda signum, frame: os.write(1, b"handler ran\\n"))
atexit.register(lambda: os.write(1, b"earlier exit work\\n"))
"""


@pytest.mark.parametrize("shape", ["SIGINT", "SIGTERM"])
def test_a_signal_ends_the_exit_wait_at_once(shape):
    # Registered after our modules loaded, the callback runs just before their exit wait.
    script = SIGTERM_HANDLER + STUCK_ENGINE + GATE_PROBE + textwrap.dedent("""
        atexit.register(print, "exiting", flush=True)
        sys.exit(3)
    """)
    child = start_python("-c", script)
    try:
        assert child.stdout.readline() == "exiting\n"
        assert child.stdout.readline() == "gate closed\n"  # inside the exit's wait
        child.send_signal(getattr(signal, shape))
        sent = time.monotonic()
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert time.monotonic() - sent < 2
    assert not any(text in err for text in ABORTED), err[-3000:]
    if shape == "SIGINT":
        assert child.returncode in (3, 130), err[-3000:]
    else:
        # The wait ends, and the script's handler still gets the signal, as after the wait.
        assert child.returncode == 3, err[-3000:]
        assert sorted(out.splitlines()) == ["earlier exit work", "handler ran"], err[-3000:]


def without_site():
    """Options of a child run without the site module (-S), whose .pth files may register exit
    work of their own at start-up, that still finds every package this process finds."""
    paths = os.pathsep.join(path for path in sys.path if path)
    return {"env": dict(os.environ, PYTHONPATH=paths)}

# The script's SIGTERM handler (installed once the modules loaded, as a script does) when the
# signal ends the exit's wait: what it does, what the script registered before the first import,
# and what the script then prints after the gate closed, to stdout and (its end) to stderr.
SIGTERM_CASES = {
    "no exit work before the first import": (
        "os.write(1, b'handler ran\\n')", "", ["handler ran"], ""),
    # The exit work saves the script's state; the handler's SystemExit is reported as an exit
    # callback's error is, with the status the script exits with, and the saving runs whole.
    "the handler exits, exit work before the first import": ("sys.exit(143)", """
        import atexit, os
        def save():
            os.write(1, b"saving\\n")
            os.write(1, b"saved\\n")
        atexit.register(save)
    """, ["saving", "saved"], "SystemExit: 143\n"),
}


@pytest.mark.parametrize("case", SIGTERM_CASES)
def test_a_sigterm_that_ends_the_wait_runs_the_scripts_handler_before_the_exit_goes_on(case):
    handler, before, printed, stderr_end = SIGTERM_CASES[case]
    script = textwrap.dedent(before) + STUCK_ENGINE + GATE_PROBE
    script += textwrap.dedent(f"""
        import atexit, signal
        signal.signal(signal.SIGTERM, lambda signum, frame: {handler})
        atexit.register(print, "exiting", flush=True)
        sys.exit(3)
    """)
    child = start_python("-S", "-c", script, **without_site())
    try:
        assert child.stdout.readline() == "exiting\n", child.communicate(timeout=60)[1]
        assert child.stdout.readline() == "gate closed\n"
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.communicate()
    assert child.returncode == 3, err[-3000:]
    assert out.splitlines() == printed, err[-3000:]
    assert not any(text in err for text in ABORTED), err[-3000:]
    if stderr_end:
        assert "Exception ignored in atexit callback" in err and err.endswith(stderr_end), err
    else:
        assert err == ""


# A decode that fails while the exit waits for it: the gate has closed (the probe saw it) and the
# call leaves with an error. Its thread reports the error through threading's hook, logs it in an
# `except` clause and goes on, or catches it and goes on; the report reads the error's text, which
# waits up to 2 s for the exit work that follows the exit's wait and tells whether that came first.
# That exit work, registered before the first import, tells which texts were read before it and
# what the thread that went on found: that it came without waiting for the bound (within 4 s).
FAILED_CALL = STAND_IN_ENGINE + """
import atexit, logging
after_wait, answered = threading.Event(), threading.Event()
texts, answers = [], []
def after_the_wait():
    read = list(texts)
    after_wait.set()
    answered.wait(10)
    os.write(1, f"{read} {answers}\\n".encode())
atexit.register(after_the_wait)
class Reported(Exception):
    def __str__(self):
        texts.append(after_wait.wait(2))
        return f"decode failed; the exit went on first: {texts[-1]}"
def transcribe(self, audio, **params):
    if self.path == "probe.bin":
        return []
    inside.set()
    assert gate_closed.wait(30)
    raise Reported()
Model.transcribe = transcribe
import numpy as np
from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend
backend = WhispercppBackend(model_path="stand-in.bin")
backend.load()
def decode():
    backend.transcribe(np.zeros(16000, np.float32))
def go_on():
    answers.append(after_wait.wait(4))
    answered.set()
    threading.Event().wait()
def work():
{body}
threading.Thread(target=work, daemon=True).start()
assert inside.wait(30)
""" + GATE_PROBE + "sys.exit(3)\n"

REPORT = "Reported: decode failed; the exit went on first: False\n"
# Per case: the thread's body, what the exit work after the wait prints, and the end of stderr.
FAILURES = {
    "the error ends the thread": ("""
        try:
            decode()
        finally:
            answered.set()
    """, "[False] []", REPORT),
    "the thread logs the error and goes on": ("""
        try:
            decode()
        except Reported:
            logging.exception("the decode failed")
        go_on()
    """, "[False] [True]", REPORT),
    "the thread catches the error and goes on": ("""
        try:
            decode()
        except Reported:
            pass
        go_on()
    """, "[] [True]", ""),
}


@pytest.mark.parametrize("case", FAILURES)
def test_the_exit_waits_for_a_thread_dealing_with_its_failed_call(case):
    body, printed, stderr_end = FAILURES[case]
    script = FAILED_CALL.replace("{body}", textwrap.indent(textwrap.dedent(body).strip(), "    "))
    done = run_script(script, timeout=60)
    assert done.returncode == 3, done.stderr[-3000:]
    assert done.stdout == f"gate closed\n{printed}\n", done.stderr[-3000:]
    assert not any(text in done.stderr for text in ABORTED), done.stderr[-3000:]
    assert done.stderr.endswith(stderr_end), done.stderr[-3000:]
    if not stderr_end:
        assert done.stderr == ""


# The stand-in's decode holds the lock of a C stream of its own (a library thread inside a write
# to it, blocked on a full pipe) and does not end.
HELD_STREAM = """
import ctypes
libc = ctypes.CDLL(None)
libc.fopen.restype = ctypes.c_void_p
held = ctypes.c_void_p(libc.fopen(b"/dev/null", b"w"))
def transcribe(self, audio, **params):
    libc.flockfile(held)
    inside.set()
    time.sleep(120)
    return []
Model.transcribe = transcribe
"""


def test_the_end_past_the_wait_waits_for_no_stream_lock():
    script = STAND_IN_ENGINE + HELD_STREAM + START_DECODE + textwrap.dedent("""
        print("unflushed at exit", end="")
        sys.exit(3)
    """)
    done = run_script(script, timeout=60)
    assert_ended(done)
    assert done.stdout == "unflushed at exit"


# A C library's own exit handler, registered before the exit: it prints a line when it runs.
EXIT_MARKER = r"""
#include <stdlib.h>
#include <unistd.h>
static void marker(void) { write(1, "library exit handler\n", 21); }
void register_marker(void) { atexit(marker); }
"""


@pytest.fixture(scope="module")
def exit_marker_library(tmp_path_factory):
    folder = tmp_path_factory.mktemp("exit_marker")
    (folder / "marker.c").write_text(EXIT_MARKER)
    out = folder / "libmarker.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(out), str(folder / "marker.c")],
                   check=True)
    return out


def test_a_call_that_ends_after_the_wait_leaves_the_exit_as_it_was(exit_marker_library):
    # The decode outlasts the wait and ends during the exit work registered before our modules
    # loaded, which waits for it: no call is inside any more when the process exits, so the
    # libraries' exit handlers run as they would without our modules.
    before = textwrap.dedent("""
        import atexit, ctypes, sys, threading, time
        ctypes.CDLL(sys.argv[1]).register_marker()
        ended = threading.Event()
        atexit.register(lambda: ended.wait(60) and time.sleep(0.5))
    """)
    decode = textwrap.dedent("""
        def transcribe(self, audio, **params):
            inside.set()
            time.sleep(6)
            ended.set()
            return []
        Model.transcribe = transcribe
    """)
    script = before + STAND_IN_ENGINE + decode + START_DECODE + textwrap.dedent("""
        print("printed at the end", flush=True)
        sys.exit(3)
    """)
    done = run_script(script, exit_marker_library, timeout=60)
    assert_ended(done)
    assert done.stdout == "printed at the end\nlibrary exit handler\n"
