"""What a refused or stopped run takes back: only what it made itself, known by what it is (a
folder that this run made and that is still empty, a file still as this run wrote it), never a
folder or a file of the user's that a path of the run happens to reach. Paths are taken as the
system takes them (`new/../mine` needs `new`); names that are not UTF-8 are said with their
bytes as \\xNN."""

import os
import signal

import pytest

import children
from test_demo_ending import first_install, until_downloading
from test_live_demo import (LIMIT, SCRIPT, assert_one_line_refusal, child_env,  # noqa: F401
                            install_run, installed, run_demo, saved_sessions, write_wav)


def run_from(work, tmp_path, *args, env=None, limit=90):
    """The demo started in the folder `work`, with the environment of child_env(tmp_path)."""
    child = child_env(tmp_path)
    child.update(env or {})
    return children.run_python(SCRIPT, "--fast", *args, timeout=limit, env=child,
                               cwd=str(work))


def test_folders_reached_through_a_made_folder_are_not_taken_back(tmp_path):
    """`new/../mym` is the user's `mym`, reached through `new`, which the run makes for it:
    only `new` (and `other`) goes when the run is refused."""
    work = tmp_path / "work"
    (work / "keep").mkdir(parents=True)
    (work / "mym").mkdir()
    result = run_from(work, tmp_path, "--models-root", "new/../mym", "--output-dir",
                      "other/../keep", "--wav", "nope.wav")
    assert_one_line_refusal(result, "nope.wav", "no such file")
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert sorted(p.name for p in work.iterdir()) == ["keep", "mym"]


@pytest.mark.needs_pyqt6
def test_screenshot_path_with_a_trailing_slash_on_a_file_is_refused(tmp_path, installed):
    """`mine.png/` names a folder that cannot be, not the file mine.png: the run is refused
    before it starts, and mine.png is left as it was."""
    mine = tmp_path / "mine.png"
    mine.write_bytes(b"the user's own picture\n")
    result = run_demo(tmp_path, "--wav", write_wav(tmp_path / "quiet.wav", bytes(16000)),
                      "--screenshot", "mine.png/", models_root=installed, limit=LIMIT)
    assert_one_line_refusal(result, "--screenshot mine.png/")
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert "streaming" not in result.stdout
    assert mine.read_bytes() == b"the user's own picture\n"
    assert saved_sessions(tmp_path / "output") == []


@pytest.mark.needs_pyqt6
def test_configuration_edited_during_the_run_stays_when_it_is_stopped(tmp_path):
    """The configuration's first use writes its defaults; the user edits that file while the
    first install runs, then presses Ctrl-C: the file is the user's now, and stays with its
    folder."""
    config = tmp_path / "config" / "config.toml"
    assert not config.parent.exists()
    env = first_install(tmp_path, "")
    with children.start_python(
            SCRIPT, "--fast", "--translate", "microsoft", "--models-root",
            tmp_path / "models", "--output-dir", tmp_path / "output", env=env,
            cwd=str(tmp_path)) as process:
        try:
            until_downloading(process)
            edited = config.read_text() + "# the user's own note\n"
            config.write_text(edited)
            process.send_signal(signal.SIGINT)
            stdout, stderr = process.communicate(timeout=LIMIT)
        finally:
            if process.poll() is None:
                process.kill()
    assert process.returncode == 130, (stdout, stderr)
    assert stderr.splitlines() == ["demo: interrupted"]
    assert config.is_file(), "the edited configuration was taken back"
    assert config.read_text() == edited
    assert saved_sessions(tmp_path / "output") == []


def test_vad_model_installed_for_a_refused_run_is_taken_back(tmp_path):
    """A refusal that comes after the VAD model was prepared (the model service migrates the
    copy it is handed into its own layout) leaves nothing of the models root it made."""
    work = tmp_path / "work"
    work.mkdir()
    result = run_from(work, tmp_path, "--model", "sensevoice-small", "--models-root",
                      "a/b/models", "--output-dir", tmp_path / "output", limit=LIMIT)
    assert_one_line_refusal(result, "--model sensevoice-small",
                            "the model service cannot install it")
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert [line for line in result.stdout.splitlines() if line.startswith("VAD model: ")]
    assert list(work.iterdir()) == []
    # Nor the model service's state and catalog copy, which it wrote first for that model.
    assert not (tmp_path / "xdg-data").exists()


def test_refusal_naming_a_recording_whose_name_is_not_utf8_escapes_it(tmp_path):
    name = os.fsdecode(b"no\xff.wav")
    result = run_demo(tmp_path, "--wav", name, env={"LC_ALL": "C.UTF-8"}, limit=90)
    assert_one_line_refusal(result, "no\\xff.wav", "no such file")
    assert "\\udcff" not in result.stderr
