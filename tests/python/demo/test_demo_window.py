"""scripts/demo's subtitle window as a user meets it on a display: closing the window ends the
demo (during the run it stops the road as Ctrl-C does), Ctrl-C after a completed run ends it
quietly, the display going away mid-run still saves the task, and the screenshot's line says
what the picture shows.

Each run is a child process with a time limit; the display is a virtual X server that the test
starts on a local socket only, and the window manager's close button is played by sending the
window WM_DELETE_WINDOW, as a window manager does."""

import os
import select
import shutil
import signal
import subprocess
import threading

import pytest

from test_live_demo import (LIMIT, QUICK_ENGINE, SLOW_SETUP_LIBRARY, acted_run,  # noqa: F401
                            demo_task_saved, front_of_path, hidden_module, hold_index,
                            install_run, installed, run_demo, saved_sessions, write_wav)

pytestmark = pytest.mark.needs_pyqt6


@pytest.fixture
def display():
    """A virtual X display for one test: (its name, the server's process)."""
    xvfb = shutil.which("Xvfb")
    if xvfb is None:
        pytest.skip("no Xvfb to start a virtual display (scripts/bootstrap installs xvfb)")
    read, write = os.pipe()
    # The server picks a free display number and writes it to the pipe once it listens.
    server = subprocess.Popen([xvfb, "-displayfd", str(write), "-nolisten", "tcp",
                               "-screen", "0", "1280x800x24"], pass_fds=(write,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    try:
        number = b""
        while not number.endswith(b"\n") and select.select([read], [], [], 30)[0]:
            part = os.read(read, 16)
            if not part:
                break
            number += part
        if not number.strip():
            pytest.skip("Xvfb did not start a virtual display")
        yield f":{number.decode().strip()}", server
    finally:
        os.close(read)
        server.terminate()
        server.wait(timeout=30)


def on_display(name):
    """The child's environment for Qt's X11 platform on the display `name`."""
    return {"DISPLAY": name, "QT_QPA_PLATFORM": "xcb", "WAYLAND_DISPLAY": ""}


def close_window(display_name, pid):
    """Sends WM_DELETE_WINDOW to the shown top-level windows of process `pid`, as a window
    manager's close button does; waits for the window to be shown first."""
    pytest.importorskip("Xlib", reason="needs python3-xlib (scripts/bootstrap installs it) to "
                                       "play the window manager")
    from Xlib import X, protocol
    from Xlib.display import Display

    connection = Display(display_name)
    try:
        pid_atom = connection.intern_atom("_NET_WM_PID")

        def owner(window):
            prop = window.get_full_property(pid_atom, X.AnyPropertyType)
            return prop.value[0] if prop else None

        for _ in range(int(LIMIT / 0.1)):
            shown = [w for w in connection.screen().root.query_tree().children
                     if w.get_attributes().map_state == X.IsViewable and owner(w) == pid]
            if shown:
                break
            threading.Event().wait(0.1)
        else:
            pytest.fail("the subtitle window was never shown")
        protocols = connection.intern_atom("WM_PROTOCOLS")
        delete = connection.intern_atom("WM_DELETE_WINDOW")
        for window in shown:
            window.send_event(protocol.event.ClientMessage(
                window=window, client_type=protocols,
                data=(32, [delete, X.CurrentTime, 0, 0, 0])))
        # A round trip, not a flush: the connection closes next, and on a loaded machine the
        # event sent just before the close was at times never delivered to the window.
        connection.sync()
    finally:
        connection.close()


def streaming(lines):
    return any(line.startswith("streaming ") for line in lines)


def waiting_for_the_close(lines):
    return any(line.startswith("close the subtitle window") for line in lines)


def test_closing_the_window_during_the_run_stops_it_as_ctrl_c_does(tmp_path, installed,
                                                                   display):
    name, _ = display
    status, stdout, stderr = acted_run(
        tmp_path, ["--window", "--models-root", installed, "--output-dir", tmp_path / "output"],
        streaming, lambda process: close_window(name, process.pid), 2.0, on_display(name))
    assert status == 130, (stdout, stderr)
    assert "Traceback" not in stderr
    assert "subtitle window closed: stopping" in stdout
    assert "close the subtitle window" not in stdout
    [session] = saved_sessions(tmp_path / "output")
    assert session["status"] == "interrupted"
    # Closed 2 s in, inside the first utterance: the audio transcribed ends where that
    # utterance, which never reached the engine, begins.
    assert 0.0 < session["duration"] < 1.0


@pytest.mark.parametrize("ending", ["window closed", "Ctrl-C"])
def test_after_a_completed_run_the_demo_ends_at_once_with_its_status(tmp_path, installed,
                                                                     display, ending):
    name, _ = display
    act = ((lambda process: close_window(name, process.pid)) if ending == "window closed"
           else (lambda process: process.send_signal(signal.SIGINT)))
    status, stdout, stderr = acted_run(
        tmp_path, ["--window", "--fast", "--wav", write_wav(tmp_path / "quiet.wav", bytes(16000)),
                   "--models-root", installed, "--output-dir", tmp_path / "output"],
        waiting_for_the_close, act, env=on_display(name))
    assert status == 0, (stdout, stderr)
    assert stderr == ""
    assert "stopping" not in stdout and "interrupted" not in stdout
    [session] = saved_sessions(tmp_path / "output")
    assert session["status"] == "completed"


@pytest.mark.parametrize("moment", ["run", "wait for the close"])
def test_display_that_goes_away_leaves_the_task_saved(tmp_path, request, display, moment):
    """Qt ends the process when its X connection breaks; the road is stopped first. During a
    first run, the model repository service's temporary files go too."""
    name, server = display
    (tmp_path / "tmp").mkdir()
    output = tmp_path / "output"
    if moment == "run":  # paced, with the model installed by this run
        args = ["--models-root", tmp_path / "models", "--output-dir", output]
        when, delay = streaming, 2.0
    else:
        args = ["--fast", "--wav", write_wav(tmp_path / "quiet.wav", bytes(16000)),
                "--models-root", request.getfixturevalue("installed"), "--output-dir", output]
        when, delay = waiting_for_the_close, 0.0
    status, stdout, stderr = acted_run(tmp_path, ["--window", *args], when,
                                       lambda process: server.terminate(), delay,
                                       {**on_display(name), "TMPDIR": str(tmp_path / "tmp")})
    assert "Traceback" not in stderr
    [session] = saved_sessions(output)
    assert list((tmp_path / "tmp").glob("velmora-demo-*")) == []
    if moment == "run":
        assert status == 1, (stdout, stderr)
        assert stderr.strip().splitlines()[-1].startswith(
            "demo: the display went away during the run")
        assert session["status"] == "interrupted"
        assert 0.0 < session["duration"] < 1.0  # up to the utterance it was collecting
        assert "task saved (interrupted): " in stdout
    else:
        assert status == 0, (stdout, stderr)
        assert session["status"] == "completed"


@pytest.mark.parametrize("moment", ["first install", "model load"])
def test_display_that_goes_away_before_any_audio_cleans_up_in_one_line(tmp_path, request,
                                                                      display, moment):
    """During the first install Qt meets the broken connection as the window is made, before
    the window is up; while the model loads, the window is up and the road not yet running."""
    name, server = display
    (tmp_path / "tmp").mkdir()
    output = tmp_path / "output"
    env = {**on_display(name), "TMPDIR": str(tmp_path / "tmp")}
    if moment == "first install":
        args = ["--models-root", tmp_path / "models"]

        def ready(lines):
            return any((tmp_path / "tmp").glob("velmora-demo-repo-*"))
    else:  # the engine library's set-up at the start of the road takes 2 s
        loading = tmp_path / "loading"
        args = ["--models-root", request.getfixturevalue("installed")]
        env.update(front_of_path(tmp_path, hidden_module(tmp_path, "faster_whisper", QUICK_ENGINE),
                                 hidden_module(tmp_path, "ctranslate2", SLOW_SETUP_LIBRARY)),
                   STUB_LOADING=str(loading))

        def ready(lines):
            return loading.exists()
    status, stdout, stderr = acted_run(tmp_path, ["--window", *args, "--output-dir", output],
                                       ready, lambda process: server.terminate(), env=env)
    assert status == 1, (stdout, stderr)
    assert len(stderr.strip().splitlines()) == 1, stderr
    line = stderr.strip()
    assert line.startswith("demo: the display went away before ") and "no task" in line
    assert "(Qt: The X11 connection broke" in line
    assert "streaming" not in stdout
    assert saved_sessions(output) == []
    assert list((tmp_path / "tmp").glob("velmora-demo-*")) == []
    assert list(tmp_path.rglob("*.pem")) == []


def test_display_that_goes_away_before_the_picture_is_taken_is_one_line_and_status_1(
        tmp_path, installed, display):
    """The display goes away after the road, while the demo waits for the task index (held
    by another process, to make that moment last): the picture cannot be taken, and an older
    one at the path stays."""
    name, server = display
    shot = tmp_path / "shot.png"
    shot.write_bytes(b"an older picture")
    output = tmp_path / "output"
    output.mkdir()
    holder = hold_index(output)
    try:
        status, stdout, stderr = acted_run(
            tmp_path, ["--window", "--screenshot", shot, "--fast", "--wav",
                       write_wav(tmp_path / "quiet.wav", bytes(16000)), "--models-root",
                       installed, "--output-dir", output],
            lambda lines: demo_task_saved(output), lambda process: server.terminate(),
            env=on_display(name))
    finally:
        holder.close()
    assert status == 1, (stdout, stderr)
    assert stderr.strip().splitlines()[-1].startswith(
        f"demo: --screenshot {shot}: the picture was not saved (the display went away")
    assert "stopping" not in stdout
    assert shot.read_bytes() == b"an older picture"
    [session] = saved_sessions(output)
    assert session["status"] == "completed"


@pytest.mark.parametrize("signum, status, word", [
    (signal.SIGINT, 130, "Ctrl-C"),
    (signal.SIGTERM, 143, "SIGTERM"),
])
def test_signal_in_the_wait_for_a_held_index_ends_the_demo_with_its_window(tmp_path, installed,
                                                                           display, signum,
                                                                           status, word):
    """The signal ends the wait for the task index (held by another process) and the demo with
    it, after its summary: no wait for the window to be closed."""
    name, _ = display
    output = tmp_path / "output"
    output.mkdir()
    holder = hold_index(output)
    try:
        code, stdout, stderr = acted_run(
            tmp_path, ["--window", "--fast", "--wav",
                       write_wav(tmp_path / "quiet.wav", bytes(16000)), "--models-root",
                       installed, "--output-dir", output],
            lambda lines: demo_task_saved(output), lambda process: process.send_signal(signum),
            0.5, on_display(name), limit=30)
    finally:
        holder.close()
    assert code == status, (stdout, stderr)
    [warning] = stderr.strip().splitlines()
    assert f"the wait for it was ended by {word}" in warning
    assert [line for line in stdout.splitlines() if line.startswith("summary: ")]
    assert "close the subtitle window" not in stdout
    [session] = saved_sessions(output)
    assert session["status"] == "completed"


@pytest.mark.parametrize("recording, words", [
    ("quiet", "(no subtitle arrived: it shows the window's waiting text)"),
    ("speech", "(it shows the last of the run's {count} subtitles)"),
])
def test_screenshot_line_says_what_the_picture_shows(tmp_path, installed, data_file, recording,
                                                     words):
    wav = (write_wav(tmp_path / "quiet.wav", bytes(16000)) if recording == "quiet"
           else data_file("jfk.wav"))
    result = run_demo(tmp_path, "--screenshot", "shot.png", "--wav", wav, models_root=installed)
    assert result.returncode == 0, (result.stdout, result.stderr)
    [session] = saved_sessions(tmp_path / "output")
    assert recording == "quiet" or session["result_count"] > 1
    line = "screenshot of the subtitle window: shot.png " + words.format(
        count=session["result_count"])
    assert line in result.stdout.splitlines()
