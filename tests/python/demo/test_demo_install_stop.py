"""A signal during the demo's first install (the bundled model downloaded from the repository
service the demo starts on 127.0.0.1) ends the demo at once: the repository client's download
threads, which the client waits for before the signal's exception reaches the demo, end with the
service's replies; the service stops within its deadline and its temporary folder goes."""

import signal
import subprocess

import pytest

import children
from stalled_download import stalled_pythonpath
from test_live_demo import SCRIPT, child_env


@pytest.mark.parametrize("signum, status, last", [
    pytest.param(signal.SIGTERM, 143, "demo: terminated", id="SIGTERM"),
    pytest.param(signal.SIGINT, 130, "demo: interrupted", id="Ctrl-C"),
])
def test_signal_during_a_stalled_first_install_ends_the_demo_at_once(tmp_path, signum, status,
                                                                     last):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = child_env(tmp_path)
    # Without the end of the replies at the signal, the client's download thread would wait
    # 60 s for every read of the stalled reply, five retries over.
    env["PYTHONPATH"] = stalled_pythonpath(tmp_path / "site", env["PYTHONPATH"])
    env["TMPDIR"] = str(temporary)
    models = tmp_path / "models"
    with children.start_python(SCRIPT, "--fast", "--models-root", models, "--output-dir",
                               tmp_path / "output", env=env, cwd=str(tmp_path)) as process:
        for line in process.stdout:  # the model store's first download line: files are moving
            if "model store: downloading " in line:
                break
        process.send_signal(signum)
        try:
            stdout, stderr = process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            pytest.fail(f"the demo did not end within 20 s of the signal: {stderr!r}")
    assert process.returncode == status, (stdout, stderr)
    assert stderr.strip().splitlines()[-1] == last
    assert "Traceback" not in stderr
    # The cut download is not said to be whole (the model store settles its count on the
    # announced size as a download ends, however it ends).
    assert "downloading 100%" not in stdout
    assert not [p.name for p in temporary.iterdir() if p.name.startswith("velmora-demo-repo-")]
    assert not (models / "whisper-small" / "faster-whisper-ct2").exists()
