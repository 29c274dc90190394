"""Objects our code looks up once (a module, a type) on its first use: two threads that get
there at the same time both finish, while the import inside gives the interpreter lock away."""

import os
import textwrap

import pytest

from children import run_python

# Per case: the module whose import the first thread waits in, the set-up, and `call`, the
# first use of the looked-up object.
CASES = {
    "numbers.Real of a number argument": ("numbers", True, """
        import fractions
        from velmora_gui.core.task_browser import TaskBrowser
        def call():
            TaskBrowser.formatDuration(fractions.Fraction(3, 2))
    """),
    "pathlib.Path of a returned path": ("pathlib", False, """
        from velmora_gui.utils import deploy_env
        def call():
            deploy_env.get_runtime_root()
    """),
    "collections.abc.Mapping of a mapping argument": ("collections.abc", False, """
        import types
        from velmora_gui.settings_store import TomlConfigManager
        def call():
            folder = os.path.join(sys.argv[1], threading.current_thread().name)
            os.makedirs(folder)
            TomlConfigManager(folder).load_config(types.MappingProxyType({"a": 1}))
    """),
    "numpy of the smoothed detector": ("numpy", False, """
        import numpy
        from quarlo_whisper.vad.smoothing import SmoothedVad
        class Engine:
            def is_speech(self, frame):
                return False
        def call():
            SmoothedVad(Engine()).process_frame(numpy.zeros(4, numpy.float32))
    """),
    "lock of a time-out check": ("_thread", False, """
        from velmora_engine.utils.model_service import _StateLock
        def call():
            _StateLock().acquire(False)
    """),
}


def case_params(targets=None):
    """The cases (those whose module is in `targets`, when given), the Qt ones marked."""
    return [pytest.param(case, marks=[pytest.mark.needs_pyqt6] if qt else [])
            for case, (target, qt, _) in CASES.items() if targets is None or target in targets]


def child_env(tmp_path):
    return dict(os.environ, QT_QPA_PLATFORM="offscreen", VELMORA_CONFIG_DIR=str(tmp_path),
                XDG_DATA_HOME=str(tmp_path / "xdg"), XDG_CONFIG_HOME=str(tmp_path / "cfg"))


# The first thread waits inside the import of the case's module, without the interpreter lock.
SLOW_IMPORT = """
real_import = builtins.__import__
inside = threading.Event()
def slow_import(name, *args, **kwargs):
    if name == {target!r} and threading.current_thread().name == "first":
        inside.set()
        time.sleep(0.5)
    return real_import(name, *args, **kwargs)
builtins.__import__ = slow_import
"""

# The second thread comes to the same first use meanwhile.
RUN = """
import builtins, faulthandler, os, sys, threading, time
faulthandler.dump_traceback_later(30, exit=True)  # a deadlock holds the lock: end it loudly
{setup}""" + SLOW_IMPORT + """
finished = []
def run():
    if threading.current_thread().name == "second":
        assert inside.wait(10)
    call()
    finished.append(threading.current_thread().name)
threads = [threading.Thread(target=run, name=name) for name in ("first", "second")]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(*sorted(finished))
"""


@pytest.mark.parametrize("case", case_params())
def test_two_threads_at_a_first_use_both_finish(case, tmp_path):
    target, _, setup = CASES[case]
    script = RUN.format(setup=textwrap.dedent(setup), target=target)
    env = child_env(tmp_path)
    done = run_python("-c", script, tmp_path, env=env, timeout=60)
    assert (done.returncode, done.stdout) == (0, "first second\n"), done.stderr[-3000:]


# The main thread forks while the first thread waits inside the making: the child has no such
# thread, and makes its own object. The parent reaps it within a time limit.
FORK_RUN = """
import builtins, os, signal, sys, threading, time
{setup}""" + SLOW_IMPORT + """
first = threading.Thread(target=call, name="first")
first.start()
assert inside.wait(10)
child = os.fork()
if child == 0:
    call()
    print("child made its own")
    sys.exit(0)
deadline = time.monotonic() + 20
while os.waitpid(child, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(child, signal.SIGKILL)
        print("the child did not end")
        break
    time.sleep(0.02)
else:
    print("child reaped")
first.join()
"""


@pytest.mark.parametrize("case", case_params())
def test_a_child_forked_during_a_first_use_makes_its_own(case, tmp_path):
    target, _, setup = CASES[case]
    script = FORK_RUN.format(setup=textwrap.dedent(setup), target=target)
    done = run_python("-c", script, tmp_path, env=child_env(tmp_path), timeout=60)
    assert (done.returncode, done.stdout) == (0, "child made its own\nchild reaped\n"), \
        done.stderr[-3000:]


# The same first uses on a daemon thread that is still inside the making when the script ends,
# held in the look-up of the module's attribute: the thread is ended at its next take of the
# interpreter lock, and the process exits with the script's own status.
LOOKED_UP = {"numbers": "Real", "pathlib": "Path", "collections.abc": "Mapping",
             "_thread": "allocate_lock"}

EXIT_RUN = """
import os, sys, threading, time, types
{setup}
inside = threading.Event()
module = sys.modules.get({target!r}) or __import__({target!r}, fromlist=["_"])
class SlowModule(types.ModuleType):
    def __getattribute__(self, name):
        if name == {attribute!r} and threading.current_thread().daemon:
            inside.set()
            while True:  # gives the interpreter lock away and takes it back, again and again
                time.sleep(0.001)
        return super().__getattribute__(name)
module.__class__ = SlowModule
threading.Thread(target=call, daemon=True).start()
assert inside.wait(30)
if sys.argv[2] == "teardown":
    # An object that makes the same first use on the exiting thread when the teardown frees it,
    # while the daemon thread is held inside the making for good. It is kept by a module of its
    # own: the held thread's frames keep this script's globals alive.
    class AtTeardown:
        def __del__(self, call=call, write=os.write):  # the module's names are gone by then
            try:
                call()  # may fail this late; it must not wait for the held thread
            finally:
                write(2, b"first use at teardown done\\n")
    holder = types.ModuleType("holder")
    holder.keeper = AtTeardown()
    sys.modules["holder"] = holder
    del holder
sys.exit(3)
"""


@pytest.mark.parametrize("teardown", ["", "teardown"])
@pytest.mark.parametrize("case", case_params(LOOKED_UP))
def test_exit_during_a_first_use_ends_with_the_scripts_status(case, teardown, tmp_path):
    target, _, setup = CASES[case]
    script = EXIT_RUN.format(setup=textwrap.dedent(setup), target=target,
                             attribute=LOOKED_UP[target])
    env = child_env(tmp_path)
    for run in range(5):  # the thread is ended at a different point each time
        folder = tmp_path / str(run)
        folder.mkdir()
        done = run_python("-c", script, folder, teardown, env=env, timeout=60)
        assert done.returncode == 3, done.stderr[-3000:]
        assert "terminate" not in done.stderr and "Fatal Python error" not in done.stderr, \
            done.stderr[-3000:]
        assert ("first use at teardown done" in done.stderr) == bool(teardown), done.stderr[-3000:]
