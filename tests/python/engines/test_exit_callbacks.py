"""A host's Python callable that whisper.cpp calls from inside its decode: it still gets what the
library gives, and what it returns or raises reaches the library and the caller unchanged; and
when CPython ends its thread inside it while the interpreter finalises (its code gave the lock
away past the exit's wait and came back too late), or when it fails during that wait, the process
ends with the script's status instead of aborting."""

import sys
import textwrap

import pytest

from children import run_python

# A real whisper.cpp decode of about seven minutes of speech on a daemon thread, one callback of
# the host's inside it when the script ends. From its first call on, the callback runs until well
# past the exit's 5-s wait, giving the lock away again and again; a module global that the
# interpreter frees while it finalises gives the lock away for a while, so the callback comes
# back then. What it writes and logs goes to a file without a buffer: CPython aborts when, while it
# finalises, it closes a buffered file whose lock a thread it ended still holds.
CALLBACK_AT_EXIT = """
import logging, os, sys, threading, time
import numpy as np
from quarlo_whisper import load_audio
from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend

class SlowTeardown:
    def __del__(self, sleep=time.sleep):
        sleep(4)

slow_teardown = SlowTeardown()
sink = os.open(os.devnull, os.O_WRONLY)

class Sink(logging.Handler):
    def emit(self, record):
        os.write(sink, self.format(record).encode())

log = logging.getLogger("segments")
log.addHandler(Sink())
log.setLevel(logging.INFO)
log.propagate = False
called, until = threading.Event(), []

def callback(*args):
    if not until:
        until.append(time.monotonic() + 8)
    called.set()
    while time.monotonic() < until[0]:
{step}

keyword, given_at = sys.argv[3], sys.argv[4]
at_load = {{keyword: callback}} if given_at == "load" else {{"print_progress": False}}
at_decode = {{keyword: callback}} if given_at == "decode" else {{}}
speech, _ = load_audio(sys.argv[2] + "/jfk.wav", 16000)
backend = WhispercppBackend(model_path=sys.argv[1], n_threads=1,
                            redirect_whispercpp_logs_to=None, **at_load)
backend.load()
threading.Thread(target=backend.transcribe, args=(np.tile(speech, 38),),
                 kwargs={{"language": "en", **at_decode}}, daemon=True).start()
assert called.wait(60)
sys.exit(3)
"""

# What the callback does over and over, and which of the library's callbacks it is: the keyword,
# and whether it is given to the decode or to the model's load (the progress callback is one of
# the model's decoding parameters, and whisper.cpp calls it only while it prints its progress).
STEPS = {"sleeps": "time.sleep(0.1)",
         "writes": "os.write(sink, str(args).encode())",
         "logs": "log.info('segment %s', args)"}
CASES = {
    "segment callback that sleeps": ("new_segment_callback", "decode", "sleeps"),
    "segment callback that writes": ("new_segment_callback", "decode", "writes"),
    "segment callback that logs": ("new_segment_callback", "decode", "logs"),
    "abort callback that sleeps": ("abort_callback", "decode", "sleeps"),
    "progress callback given at load that logs": ("progress_callback", "load", "logs"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_callback_that_comes_back_while_the_interpreter_finalises(case, ggml_tiny_en,
                                                                    data_dir):
    keyword, given_at, step = CASES[case]
    script = CALLBACK_AT_EXIT.format(step=textwrap.indent(STEPS[step], " " * 8))
    for run in range(2):
        done = run_python("-c", script, ggml_tiny_en, data_dir, keyword, given_at, timeout=120)
        assert done.returncode == 3, f"run {run}: {done.stderr[-3000:]}"
        assert done.stderr == "", f"run {run}: {done.stderr[-3000:]}"


# A real whisper.cpp decode on a daemon thread whose segment callback fails during the exit's
# wait: it waits until the wait has closed the gate (a daemon thread running the VAD frame after
# frame sees its refusal), then writes to a file that the script's exit work has closed by then, or
# starts a thread (which CPython 3.12 refuses once the exit has begun, and 3.11 starts). The decode
# leaves with the callback's error, and threading's hook reports it on the buffered stderr: the
# exit waits for that report instead of finalising under it (CPython aborts when it closes a
# buffered stream a daemon thread is writing to). A callback that does not fail keeps the decode
# going past the wait, as any long decode.
CALLBACK_FAILS_IN_THE_WAIT = """
import atexit, os, sys, threading
import numpy as np
from quarlo_whisper import load_audio
from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend
from quarlo_whisper.vad.silero_runner import SileroVadOnnx
speech, _ = load_audio(sys.argv[2] + "/jfk.wav", 16000)
sink, called, gate_closed = open(os.devnull, "w"), threading.Event(), threading.Event()
def probe_gate():
    try:
        runner = SileroVadOnnx(sys.argv[2] + "/silero_vad_v4.onnx",
                               providers=["CPUExecutionProvider"])
        while True:
            runner.get_prob(speech[:512])
    except SystemExit:
        gate_closed.set()
        raise
def on_segment(*segments):
    called.set()
    gate_closed.wait(30)
{step}
backend = WhispercppBackend(model_path=sys.argv[1], n_threads=2, print_progress=False,
                            redirect_whispercpp_logs_to=None)
backend.load()
threading.Thread(target=backend.transcribe, args=(np.tile(speech, 38),),
                 kwargs={{"language": "en", "new_segment_callback": on_segment}},
                 daemon=True).start()
assert called.wait(60)
threading.Thread(target=probe_gate, daemon=True).start()
atexit.register(sink.close)
sys.exit(3)
"""
FAILING_STEPS = {
    "writes to a closed file": (
        "print(segments, file=sink)", "ValueError: I/O operation on closed file.\n"),
    "starts a thread": (
        "threading.Thread(target=int).start()",
        "RuntimeError: can't create new thread at interpreter shutdown\n"
        if sys.version_info >= (3, 12) else ""),
}


@pytest.mark.parametrize("case", FAILING_STEPS)
def test_a_callback_that_fails_during_the_wait(case, ggml_tiny_en, data_dir):
    step, report = FAILING_STEPS[case]
    script = CALLBACK_FAILS_IN_THE_WAIT.format(step=textwrap.indent(step, " " * 4))
    done = run_python("-c", script, ggml_tiny_en, data_dir, timeout=120)
    assert done.returncode == 3, done.stderr[-3000:]
    assert done.stderr.endswith(report), done.stderr[-3000:]
    if not report:
        assert done.stderr == ""


# --- the callbacks in a decode that ends ----------------------------------------------------

@pytest.fixture(scope="module")
def speech(data_dir):
    from quarlo_whisper import load_audio
    return load_audio(str(data_dir / "jfk.wav"), 16000)[0]


@pytest.fixture(scope="module")
def backend(ggml_tiny_en):
    from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend
    return WhispercppBackend(model_path=str(ggml_tiny_en), n_threads=2, print_progress=False,
                             redirect_whispercpp_logs_to=None)


def test_the_segment_callback_gets_the_segments_the_decode_returns(backend, speech):
    from pywhispercpp.model import Segment
    got = []
    result = backend.transcribe(speech, "en", beam_size=1, new_segment_callback=got.append)
    assert got and all(type(s) is Segment for s in got)
    assert [(s.t0 / 100, s.t1 / 100, s.text) for s in got] == [
        (pytest.approx(r.start), pytest.approx(r.end), r.text) for r in result.segments]


@pytest.mark.parametrize("answer, decoded", [(True, False), (False, True)])
def test_the_abort_callbacks_answer_reaches_whisper_cpp(answer, decoded, backend, speech):
    calls = []

    def abort(*args):
        calls.append(args)
        return answer

    result = backend.transcribe(speech, "en", beam_size=1, abort_callback=abort)
    assert bool(result.segments) == decoded
    assert calls and set(calls) == {()}


def test_the_progress_callback_given_at_load_gets_the_percentages(ggml_tiny_en, speech):
    from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend
    calls = []
    b = WhispercppBackend(model_path=str(ggml_tiny_en), n_threads=2,
                          redirect_whispercpp_logs_to=None,
                          progress_callback=lambda *a: calls.append(a))
    b.transcribe(speech, "en", beam_size=1)
    assert calls[0] == (0,) and calls[-1] == (100,)


@pytest.mark.parametrize("keyword, given_at", [("new_segment_callback", "decode"),
                                               ("abort_callback", "decode"),
                                               ("progress_callback", "load")])
def test_an_error_the_callback_raises_is_the_one_the_caller_gets(keyword, given_at,
                                                                 ggml_tiny_en, speech):
    from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend
    error = KeyError("stop")

    def fail(*args):
        raise error

    at_load = {keyword: fail} if given_at == "load" else {"print_progress": False}
    at_decode = {keyword: fail} if given_at == "decode" else {}
    b = WhispercppBackend(model_path=str(ggml_tiny_en), n_threads=2,
                          redirect_whispercpp_logs_to=None, **at_load)
    with pytest.raises(KeyError) as raised:
        b.transcribe(speech, "en", beam_size=1, **at_decode)
    assert raised.value is error
