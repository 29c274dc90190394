"""The subtitle window on a real X server (Xvfb): shown, fed from a worker thread, in each
display mode and frame mode, checked on screenshots of the screen."""

import json
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.needs_pyqt6

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def xvfb_display():
    """A private Xvfb server; it picks a free display number itself (-displayfd)."""
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        server.kill()
        pytest.fail("Xvfb did not start (is the xvfb package installed?)")
    yield ":" + number
    server.terminate()
    server.wait(timeout=10)


def test_window_under_xvfb(xvfb_display, artifacts_dir):
    env = dict(os.environ, DISPLAY=xvfb_display, QT_QPA_PLATFORM="xcb")
    run = subprocess.run([sys.executable, os.path.join(HERE, "xvfb_window_run.py"),
                          str(artifacts_dir)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.strip().splitlines()[-1])
    assert report["platform"] == "xcb"
    assert report["label"] == "Ask not what your country\n不要问国家"
    for mode in ("source", "target", "bilingual"):
        assert report[mode]["corner"] == [0x10, 0x20, 0x30], mode  # opaque theme background
        assert report[mode]["white"] > 0.01, mode  # text drawn
    assert report["bilingual"]["height"] > report["source"]["height"]
    assert report["framed"]["visible"] and report["framed"]["position"] == [100, 100]
    assert report["frameless_again"] == {"visible": True, "position": [100, 100]}
