"""Interpreter exit around calls into the engine libraries, which give the interpreter lock away
on their own: a model freed on a daemon thread, a first import while the exit already runs, a
host's own exit work, a call that does not end, a fork. Each case runs in child processes with
a time limit; only the engine library is ever replaced (by a stand-in whose call does not end)."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

ABORTED = ("terminate called", "Fatal Python error", "Aborted")
REFUSED = "RuntimeError: cannot start a model runtime call after interpreter shutdown"


def run_script(script, *args, timeout=90, env=None):
    """The script's run in a child process; a run that does not end in time fails the test."""
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                              env=env or os.environ, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"the process did not end within {timeout} s: {hung.stderr!r}")


def assert_ended(done, status=3):
    assert done.returncode == status, done.stderr[-3000:]
    assert not any(text in done.stderr for text in ABORTED), done.stderr[-3000:]


# A faster-whisper model whose last reference goes on a daemon thread while the script ends:
# CTranslate2 gives the lock away while it frees the model.
DROPS = {
    "a backend's last owner going": """
        def drop():
            backend = FasterwhisperBackend(model_path=path)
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
            backend = FasterwhisperBackend(model_path=path)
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
    # for an exit callback of its own. Its library calls are refused from then on.
    script = """
        import atexit, sys, threading, time
        import numpy as np
        model = sys.argv[1] + "/silero_vad_v4.onnx"
        exiting, working = threading.Event(), threading.Event()
        def worker():
            exiting.wait()
            from quarlo_whisper.vad.silero_runner import SileroVadOnnx
            working.set()
            runner = SileroVadOnnx(model, providers=["CPUExecutionProvider"])
            while True:
                runner.get_prob(np.zeros(512, np.float32))
        def at_exit():
            exiting.set()
            assert working.wait(30)
            time.sleep(0.5)  # the worker's calls go on meanwhile, if they may
            print("exit callback done", flush=True)
        atexit.register(at_exit)
        threading.Thread(target=worker, daemon=True).start()
        sys.exit(3)
    """
    for _ in range(3):
        done = run_script(script, data_dir)
        assert_ended(done)
        assert done.stdout == "exit callback done\n"
        assert REFUSED in done.stderr


# The host stops its transcriber in an exit callback while a daemon thread loads the model
# (initialize_model holds the transcriber's control lock across the load, which imports the
# engine backend lazily and runs a few real loads). The callback is registered after the first
# import of our modules, or before it.
HOST_STOP = """
import atexit, sys, threading, time, types
def stop_at_exit():
    transcriber.stop()
    print("stopped", flush=True)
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
    backend = FasterwhisperBackend(model_path=sys.argv[1])
    for _ in range(3):
        backend.load()
    return backend
quarlo_whisper.load_model = load_model
transcriber = rtm.Transcriber(blacklist_path=sys.argv[2] + "/none.json", language="en")
threading.Thread(target=transcriber.initialize_model, daemon=True).start()
assert loading.wait(60)
time.sleep(0.05)
sys.exit(3)
"""


@pytest.mark.parametrize("registered", ["after", "before"])
def test_a_hosts_exit_callback_stops_the_transcriber_while_a_daemon_thread_loads(
        registered, ct2_tiny_en, tmp_path):
    for _ in range(3):
        done = run_script(HOST_STOP, ct2_tiny_en, tmp_path, registered)
        assert_ended(done)
        assert done.stdout == "stopped\n"


# A stand-in whisper.cpp whose decode does not end (it sleeps without the interpreter lock, as
# the library decodes), put in place of pywhispercpp; the rest is the real backend.
STUCK_ENGINE = """
import os, sys, threading, time, types
inside = threading.Event()
class Model:
    def __init__(self, **kwargs):
        pass
    def get_params(self):
        return {}
    def transcribe(self, audio, **params):
        inside.set()
        time.sleep(120)
        return []
package = types.ModuleType("pywhispercpp")
package.__path__ = []
module = types.ModuleType("pywhispercpp.model")
module.Model = Model
package.model = module
sys.modules.update({"pywhispercpp": package, "pywhispercpp.model": module})
import numpy as np
from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend
backend = WhispercppBackend(model_path="stand-in.bin")
backend.load()
threading.Thread(target=backend.transcribe, args=(np.zeros(16000, np.float32),),
                 daemon=True).start()
assert inside.wait(30)
"""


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


def test_ctrl_c_ends_the_exit_wait_at_once():
    # Registered after our modules loaded, the callback runs just before their exit wait.
    script = STUCK_ENGINE + textwrap.dedent("""
        import atexit
        atexit.register(print, "exiting", flush=True)
        sys.exit(3)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "exiting\n"
        time.sleep(0.5)  # inside the exit's wait
        child.send_signal(signal.SIGINT)
        pressed = time.monotonic()
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert time.monotonic() - pressed < 2
    assert child.returncode in (3, 130), err[-3000:]
    assert not any(text in err for text in ABORTED), err[-3000:]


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
        backend = WhispercppBackend(model_path=sys.argv[1])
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
