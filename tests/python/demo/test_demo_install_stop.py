"""A signal during the demo's first install (the bundled model downloaded from the repository
service the demo starts on 127.0.0.1) ends the demo at once: the repository client's download
threads, which the client waits for before the signal's exception reaches the demo, end with the
service's replies; the service stops within its deadline and its temporary folder goes."""

import os
import signal
import subprocess

import pytest

import children
from test_live_demo import SCRIPT, child_env

# The demo's repository service with a reply that stops moving part-way through the model file,
# as a stuck network leaves it: without the end of the replies at the signal, the client's
# download thread would wait 60 s for every read, five retries over.
STALLED_SERVICE = """
import sys
sys.path.insert(0, {tests!r})
import model_repo_service
made = model_repo_service.ModelRepoService.__init__
def __init__(self, *args, **kwargs):
    made(self, *args, **kwargs)
    self.stall_after["model.bin"] = 4 << 20
model_repo_service.ModelRepoService.__init__ = __init__
"""


@pytest.mark.parametrize("signum, status, last", [
    pytest.param(signal.SIGTERM, 143, "demo: terminated", id="SIGTERM"),
    pytest.param(signal.SIGINT, 130, "demo: interrupted", id="Ctrl-C"),
])
def test_signal_during_a_stalled_first_install_ends_the_demo_at_once(tmp_path, signum, status,
                                                                     last):
    site, temporary = tmp_path / "site", tmp_path / "tmp"
    site.mkdir()
    temporary.mkdir()
    (site / "sitecustomize.py").write_text(
        STALLED_SERVICE.format(tests=str(SCRIPT.parents[1] / "tests" / "python")))
    env = child_env(tmp_path)
    env["PYTHONPATH"] = os.pathsep.join([str(site), env["PYTHONPATH"]])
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
    assert not [p.name for p in temporary.iterdir() if p.name.startswith("velmora-demo-repo-")]
    assert not (models / "whisper-small" / "faster-whisper-ct2").exists()
