"""How the demo's run ends when more than one thing happens: the first cause (a signal, a stream
closed or failing, a failed save, a refusal) decides the last line and the status, what comes
after it changes neither, and the clean-up runs whole; lines say only what happened, and a run
that is refused takes back what it made.

Each case is ordered by events: the repository service that the demo starts for its first
install stalls its reply part-way (stalled_download) and, where a case needs it, waits in its
stop for the test's go; the host's task store (a stand-in) waits after the save."""

import os
import signal
import subprocess

import pytest

import children
from stalled_download import stalled_pythonpath
from test_live_demo import (LIMIT, SCRIPT, child_env, file_size_limit,  # noqa: F401
                            install_run, installed, let_go, run_demo, saved_sessions,
                            wait_for_file, write_wav)
from test_demo_index import index_line

# Appended to the stalled service's sitecustomize: the service's stop says it has begun (the
# demo's clean-up is under way) and waits for the test's go.
GATED_STOP = """
import os, pathlib, time
_stop = model_repo_service.ModelRepoService.stop
def _gated_stop(self, *args, **kwargs):
    pathlib.Path(os.environ["STUB_STOPPING"]).touch()
    go, waited = pathlib.Path(os.environ["STUB_GO"]), 0.0
    while not go.exists() and waited < 60:
        time.sleep(0.01)
        waited += 0.01
    return _stop(self, *args, **kwargs)
model_repo_service.ModelRepoService.stop = _gated_stop
"""

def first_install(tmp_path, extra, **env):
    """The environment of a first install from the stalled service with `extra` sitecustomize
    code, its temporary files in tmp_path/tmp."""
    (tmp_path / "tmp").mkdir()
    child = child_env(tmp_path)
    child["PYTHONPATH"] = stalled_pythonpath(tmp_path / "site", child["PYTHONPATH"])
    with (tmp_path / "site" / "sitecustomize.py").open("a") as site:
        site.write(extra)
    child.update(TMPDIR=str(tmp_path / "tmp"), **env)
    return child


def assert_install_cleaned_up(tmp_path):
    """Nothing of the stopped install is left: the service's temporary folder (its TLS key with
    it) is gone and the model is not said installed."""
    assert [p.name for p in (tmp_path / "tmp").iterdir()
            if p.name.startswith("velmora-demo-")] == []
    assert list(tmp_path.rglob("*.pem")) == []
    assert not (tmp_path / "models" / "demo-bundled-model.json").exists()
    assert saved_sessions(tmp_path / "output") == []


def until_downloading(process):
    """The demo's stdout lines up to its first download line (the stalled reply is then
    waiting)."""
    seen = []
    for line in process.stdout:
        seen.append(line)
        if "model store: downloading " in line:
            return seen
    pytest.fail(f"the demo never downloaded: {seen}")


@pytest.mark.parametrize("first, second, status, word", [
    # `scripts/demo | head` and Ctrl-C, which ends head too: the pipe is closed as the signal
    # comes, and a line the install's end would print meets it.
    pytest.param(signal.SIGINT, "close", 130, "interrupted", id="Ctrl-C with the pipe closed"),
    pytest.param(signal.SIGINT, signal.SIGINT, 130, "interrupted", id="Ctrl-C twice"),
    pytest.param(signal.SIGTERM, signal.SIGINT, 143, "terminated", id="SIGTERM then Ctrl-C"),
])
def test_what_comes_after_the_first_cause_of_an_install_stop_changes_nothing(
        tmp_path, first, second, status, word):
    stopping, go = tmp_path / "stopping", tmp_path / "go"
    env = first_install(tmp_path, GATED_STOP, STUB_STOPPING=str(stopping), STUB_GO=str(go))
    errors = tmp_path / "stderr"
    with errors.open("w") as stderr, children.start_python(
            SCRIPT, "--fast", "--models-root", tmp_path / "models", "--output-dir",
            tmp_path / "output", env=env, cwd=str(tmp_path), stderr=stderr) as process:
        try:
            seen = until_downloading(process)
            if second == "close":
                process.stdout.close()
            process.send_signal(first)
            wait_for_file(stopping, process)  # the clean-up is under way
            if second != "close":
                process.send_signal(second)
            go.touch()
            if second != "close":
                seen += process.stdout.readlines()
            process.wait(timeout=LIMIT)
        finally:
            go.touch()
            if process.poll() is None:
                process.kill()
    assert process.returncode == status, (seen, errors.read_text())
    assert errors.read_text().splitlines() == [f"demo: {word}"]
    assert not [line for line in seen if "downloading 100%" in line]  # nothing was whole
    assert_install_cleaned_up(tmp_path)


# The host's task store (a stand-in of the host application) says when it has saved the task and
# waits for the test's go before the demo goes on to index it.
SAVE_THEN_WAIT = """
import os, pathlib, time
from velmora_gui.core import task_manager
_save = task_manager.TaskManager.save_task
def _save_then_wait(self, session):
    path = _save(self, session)
    pathlib.Path(os.environ["STUB_SAVED"]).touch()
    go, waited = pathlib.Path(os.environ["STUB_GO"]), 0.0
    while not go.exists() and waited < 60:
        time.sleep(0.01)
        waited += 0.01
    return path
task_manager.TaskManager.save_task = _save_then_wait
"""


@pytest.mark.parametrize("signum, status, name", [
    pytest.param(signal.SIGTERM, 143, "SIGTERM", id="SIGTERM"),
    pytest.param(signal.SIGINT, 130, "Ctrl-C", id="Ctrl-C"),
])
def test_signal_during_the_save_is_named_in_the_index_line(tmp_path, installed, signum, status,
                                                           name):
    site, saved, go = tmp_path / "site", tmp_path / "saved", tmp_path / "go"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SAVE_THEN_WAIT)
    env = child_env(tmp_path)
    env.update(PYTHONPATH=os.pathsep.join([str(site), env["PYTHONPATH"]]),
               STUB_SAVED=str(saved), STUB_GO=str(go))
    output = tmp_path / "output"
    with children.start_python(SCRIPT, "--fast", "--wav",
                               write_wav(tmp_path / "quiet.wav", bytes(16000)), "--models-root",
                               installed, "--output-dir", output, env=env,
                               cwd=str(tmp_path)) as process:
        def act():
            wait_for_file(saved, process)
            process.send_signal(signum)

        stdout, stderr = let_go(process, go, act)
    assert process.returncode == status, (stdout, stderr)
    [session] = saved_sessions(output)
    assert session["status"] == "completed"  # the road had completed
    # The indexing step asks the record before it begins: it does not begin, and tasks.db is
    # not made.
    assert index_line(stdout, stderr).endswith(
        f"but not indexed in {output / 'tasks.db'} (not begun: {name} came first)")
    assert not (output / "tasks.db").exists()


def test_recording_whose_name_is_not_utf8_is_saved_with_the_name_escaped(tmp_path, installed):
    """In a UTF-8 locale (strict about what it cannot encode) a file name with a byte that is
    not UTF-8 is printed and saved with that byte as \\xNN."""
    name = os.fsdecode(b"rec\xff.wav")
    write_wav(tmp_path / name, bytes(16000))
    result = run_demo(tmp_path, "--wav", name, models_root=installed, limit=90,
                      env={"LC_ALL": "C.UTF-8"})
    assert result.returncode == 0, (result.stdout, result.stderr)
    assert "Traceback" not in result.stderr
    assert f"streaming {tmp_path}/rec\\xff.wav in 512-sample chunks" in result.stdout
    [session] = saved_sessions(tmp_path / "output")
    assert session["description"].startswith(f"scripts/demo: {tmp_path}/rec\\xff.wav; ")
    assert [line for line in result.stdout.splitlines() if line.startswith("summary: ")]


@pytest.mark.parametrize("limit, words", [
    # Above the VAD model the demo copies, below the speech model's file.
    pytest.param(8 << 20, "cannot install the bundled speech model into {models}: ",
                 id="speech model"),
    pytest.param(1 << 20, "cannot prepare the Silero VAD model in {models}: File too large",
                 id="VAD model"),
])
def test_first_install_under_a_file_size_limit_is_one_line(tmp_path, limit, words):
    (tmp_path / "tmp").mkdir()
    models = tmp_path / "models"
    result = run_demo(tmp_path, env={"TMPDIR": str(tmp_path / "tmp")},
                      preexec_fn=file_size_limit(limit))
    assert result.returncode == 1, (result.stdout, result.stderr)
    [line] = result.stderr.splitlines()  # nothing of the repository client's after it
    assert line.startswith("demo: " + words.format(models=models)), line
    if limit > 2 << 20:
        assert f"the file-size limit (ulimit -f) is {limit} bytes" in line
    else:  # the cut copy is taken back with the models root made for it
        assert not models.exists()
    assert "streaming" not in result.stdout
    assert [p.name for p in (tmp_path / "tmp").iterdir()
            if p.name.startswith("velmora-demo-")] == []


def everything_in(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


@pytest.mark.parametrize("case", ["missing recording", "unknown translator",
                                  "translator without its key", "VAD model not installed"])
def test_refused_run_takes_back_what_it_made(tmp_path, case):
    """Nothing the run made before it was refused stays: the chains of folders made for the
    models root and the output folder, the configuration's defaults written on its first use,
    the VAD model's copy in the models root."""
    work = tmp_path / "work"
    work.mkdir()
    args = ["--wav", write_wav(tmp_path / "quiet.wav", bytes(16000))]
    if case == "missing recording":
        args = ["--wav", tmp_path / "missing.wav"]
    elif case == "unknown translator":
        args += ["--translate", "bogus"]
    elif case == "translator without its key":
        args += ["--translate", "deepl"]
    models = work / "new" / "a" / "b"
    if case == "VAD model not installed":  # the models root holds a file where it goes
        models = work / "models"
        models.mkdir()
        (models / "silero-vad-v4").write_text("not a folder\n")
    before = everything_in(tmp_path)
    result = run_demo(tmp_path, *args, models_root=models, output_dir=work / "out" / "c" / "d",
                      limit=90)
    assert result.returncode == 1, (result.stdout, result.stderr)
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert everything_in(tmp_path) == before


@pytest.mark.parametrize("args, stream, status, stderr", [
    pytest.param(["--help"], "stdout full", 1,
                 ["demo: standard output: cannot be written (No space left on device)"],
                 id="--help >/dev/full"),
    pytest.param(["--bogus"], "stderr full", 2, None, id="--bogus 2>/dev/full"),
    pytest.param(["--bogus"], "stderr closed", 2, None, id="--bogus 2>&-"),
])
def test_help_and_option_errors_keep_the_stream_rules(tmp_path, args, stream, status, stderr):
    options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
    with open("/dev/full", "w") as full:
        if stream == "stdout full":
            options["stdout"] = full
        elif stream == "stderr full":
            options["stderr"] = full
        else:
            options.update(stderr=subprocess.DEVNULL, preexec_fn=lambda: os.close(2))
        result = run_demo(tmp_path, *args, limit=90, capture_output=False, **options)
    assert result.returncode == status, (result.stdout, result.stderr)
    if stderr is not None:
        assert result.stderr.splitlines() == stderr
    else:
        assert result.stdout == ""
