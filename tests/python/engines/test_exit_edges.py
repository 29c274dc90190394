"""The edges of the interpreter's exit that our exit handling must leave alone or end cleanly: a
native library thread that calls std::terminate while the process exits (it still aborts, with
libstdc++'s message), and a real whisper.cpp decode still running when the exit's wait begins
(ended by the bound, Ctrl-C or SIGTERM, with the script's own status and its output kept) or
returning while the interpreter finalises."""

import signal
import subprocess
import textwrap
import time

import pytest

from children import run_python, start_python
from stuck_engine import STUCK_ENGINE

# A library with a thread of its own, which the interpreter never saw (no thread state). It
# waits, holding a mutex, until the process exits: the destructor of the library's static lets
# it go, then waits a while for it, or takes that mutex (an exit handler that needs what the
# thread held); release() lets it go earlier. Let go, the thread ends the process through
# std::terminate. The library may install a terminate handler of its own, which prints a line
# and passes the terminate on to the handler it found.
NATIVE_THREAD = r"""
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

std::atomic<bool> started{false}, holding{false}, go{false}, lock_at_exit{false};
std::mutex& held() {
  static std::mutex& mutex = *new std::mutex();
  return mutex;
}

[[gnu::noinline]] void fail() { throw std::runtime_error("native failure"); }
void may_not_throw() noexcept { fail(); }

void body(int how) {
  std::lock_guard<std::mutex> lock(held());
  holding.store(true);
  while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (how == 0) std::terminate();
  if (how == 1) may_not_throw();
  if (how == 2) {
    std::thread joinable([] {});  // destroyed while still joinable
  }
}

struct AtExit {
  ~AtExit() {
    if (!started.load()) return;
    go.store(true);
    if (lock_at_exit.load()) {
      std::lock_guard<std::mutex> lock(held());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
} at_exit;

std::terminate_handler found = nullptr;
[[noreturn]] void library_handler() {
  static const char line[] = "library terminate handler\n";
  if (write(2, line, sizeof line - 1) < 0) {}
  if (found) found();
  std::abort();
}

}  // namespace

extern "C" void install_handler() { found = std::set_terminate(library_handler); }

extern "C" void release() {
  go.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

extern "C" void start(int how, int take_lock_at_exit) {
  lock_at_exit.store(take_lock_at_exit != 0);
  started.store(true);
  std::thread(body, how).detach();
  while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
"""

NATIVE_RUN = """
import ctypes, importlib, sys
library = ctypes.CDLL(sys.argv[1])
library.start(int(sys.argv[2]), int(sys.argv[3]))
if sys.argv[4]:
    importlib.import_module(sys.argv[4])
sys.exit(3)
"""

WITHOUT_EXCEPTION = "terminate called without an active exception"
# Per case: how the thread terminates, whether the exit handler takes the mutex it holds, and
# the message libstdc++ prints.
TERMINATES = {
    "std::terminate()": (0, 0, WITHOUT_EXCEPTION),
    "a throw through a noexcept function": (
        1, 0, "terminate called after throwing an instance of 'std::runtime_error'"),
    "a joinable std::thread destroyed": (2, 0, WITHOUT_EXCEPTION),
    "holding a mutex that a later exit handler takes": (0, 1, WITHOUT_EXCEPTION),
}


@pytest.fixture(scope="module")
def native_thread_library(tmp_path_factory):
    folder = tmp_path_factory.mktemp("native_thread")
    source = folder / "native_thread.cc"
    source.write_text(NATIVE_THREAD)
    out = folder / "libnative_thread.so"
    subprocess.run(["g++", "-std=c++17", "-shared", "-fPIC", "-pthread",
                    "-o", str(out), str(source)], check=True)
    return out


@pytest.mark.parametrize("module", ["", "quarlo_whisper.vad.silero_runner"])
@pytest.mark.parametrize("case", TERMINATES)
def test_a_native_threads_terminate_at_exit_still_aborts(case, module, native_thread_library):
    how, lock_at_exit, message = TERMINATES[case]
    done = run_python("-c", NATIVE_RUN, native_thread_library, how, lock_at_exit, module,
                      timeout=20)
    assert done.returncode == -signal.SIGABRT, done.stderr[-3000:]
    assert message in done.stderr, done.stderr[-3000:]


def test_a_terminate_after_the_wait_goes_through_every_handler_once(native_thread_library):
    # A call still inside when the exit's wait ends, so that our handler runs first from then on,
    # in front of the library's handler installed after our modules loaded, which passes the
    # terminate back to ours; the native thread terminates in exit work that the script
    # registered before our modules loaded, which runs after the wait.
    script = "import atexit\natexit.register(lambda: library.release())\n" + STUCK_ENGINE
    script += textwrap.dedent("""
        import ctypes
        library = ctypes.CDLL(sys.argv[1])
        library.install_handler()
        library.start(0, 0)
        sys.exit(3)
    """)
    done = run_python("-c", script, native_thread_library, timeout=60)
    assert done.returncode == -signal.SIGABRT, done.stderr[-3000:]
    assert done.stderr.count("library terminate handler") == 1, done.stderr[-3000:]
    assert WITHOUT_EXCEPTION in done.stderr, done.stderr[-3000:]


# A real whisper.cpp decode of about seven minutes of speech on a daemon thread, still inside
# the library when the script ends. A callback registered after our modules loaded tells (by a
# direct write, which flushes nothing) that the exit's wait is about to begin.
LONG_DECODE = """
import atexit, os, signal, sys, threading, time
import numpy as np
from quarlo_whisper import load_audio
from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend
speech, _ = load_audio(sys.argv[2] + "/jfk.wav", 16000)
backend = WhispercppBackend(model_path=sys.argv[1], redirect_whispercpp_logs_to=None)
backend.load()
worker = threading.Thread(target=backend.transcribe, args=(np.tile(speech, 38),),
                          kwargs={"language": "en"}, daemon=True)
worker.start()
time.sleep(1)
assert worker.is_alive()
# A thread that calls the VAD model until the exit's wait closes the gate to it, and says so: the
# wait is under way from then on.
from quarlo_whisper.vad.silero_runner import SileroVadOnnx
probe = SileroVadOnnx(sys.argv[2] + "/silero_vad_v4.onnx", providers=["CPUExecutionProvider"])
def probe_gate():
    try:
        while True:
            probe.get_prob(speech[16000:16512])
            time.sleep(0.005)
    except SystemExit:
        os.write(2, b"gate closed\\n")
        raise
threading.Thread(target=probe_gate, daemon=True).start()
if sys.argv[3] == "SIGTERM":
    signal.signal(signal.SIGTERM, lambda signum, frame: None)
atexit.register(os.write, 1, b"exiting\\n")
print("printed at the end", end="")
sys.exit(3)
"""


@pytest.mark.parametrize("shape", ["plain exit", "SIGINT", "SIGTERM"])
def test_exit_during_a_long_real_decode(shape, ggml_tiny_en, data_dir):
    for run in range(5):  # the decode is at a different point each time
        child = start_python("-c", LONG_DECODE, ggml_tiny_en, data_dir, shape)
        try:
            assert child.stdout.readline() == "exiting\n", child.communicate(timeout=60)[1]
            if shape != "plain exit":
                for line in child.stderr:  # whisper.cpp's own lines may come first
                    if line == "gate closed\n":  # inside the exit's wait
                        break
                else:
                    pytest.fail(f"run {run}: the exit's wait never closed the gate")
                child.send_signal(getattr(signal, shape))
            sent = time.monotonic()
            out, err = child.communicate(timeout=60)
            waited = time.monotonic() - sent
        finally:
            child.kill()
            child.wait()
        assert child.returncode == 3, f"run {run}: {err[-3000:]}"
        assert out == "printed at the end", f"run {run}: {err[-3000:]}"
        if shape != "plain exit":
            assert waited < 2, f"run {run}: the exit waited {waited:.1f} s after {shape}"


# A real whisper.cpp decode on one thread, still inside when the exit's wait ends, that returns
# while the interpreter finalises: the clean-up of a module global lasts until the decode's thread
# stops computing. CPython then ends that thread inside the library; whisper.cpp installs a
# terminate handler of its own when it loads (after our modules), which prints a backtrace, and
# with gdb on the PATH starts it.
DECODE_ENDING_IN_FINALISATION = """
import sys, threading, time
import numpy as np
from quarlo_whisper import load_audio
from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend
speech, _ = load_audio(sys.argv[2] + "/jfk.wav", 16000)
backend = WhispercppBackend(model_path=sys.argv[1], n_threads=1, print_progress=False,
                            redirect_whispercpp_logs_to=None)
backend.load()
worker = threading.Thread(target=backend.transcribe, args=(np.tile(speech, 8),),
                          kwargs={"language": "en"}, daemon=True)
worker.start()

class UntilTheDecodeStops:
    def __init__(self, clock):
        self.clock = clock

    def __del__(self, cpu=time.clock_gettime, sleep=time.sleep, now=time.monotonic,
                deadline=time.monotonic() + 90):
        used = -1.0
        while now() < deadline:
            try:
                was, used = used, cpu(self.clock)
            except OSError:  # the thread is gone
                return
            if used == was:
                return
            sleep(0.5)

slow_teardown = UntilTheDecodeStops(time.pthread_getcpuclockid(worker.ident))
time.sleep(0.5)
print("printed at the end", end="")
sys.exit(3)
"""


def test_a_decode_that_returns_while_the_interpreter_finalises(ggml_tiny_en, data_dir):
    for run in range(2):
        done = run_python("-c", DECODE_ENDING_IN_FINALISATION, ggml_tiny_en, data_dir,
                          timeout=150)
        assert done.returncode == 3, f"run {run}: {done.stderr[-3000:]}"
        assert done.stderr == "", f"run {run}: {done.stderr[-3000:]}"
        assert done.stdout == "printed at the end", f"run {run}: {done.stdout[-3000:]}"
