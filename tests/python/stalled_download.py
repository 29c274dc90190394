"""The demo's repository service with a reply that stops moving part-way through the model
file, as a stuck network leaves it: once the demo says "model store: downloading " its first
install is certainly still running, and stays so until the service's replies end. The demo's
interpreter loads the change at its start, as a sitecustomize module."""

import os
import pathlib

# Where the demo's repository service lies.
SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"

# Bytes of model.bin sent before its reply waits for the end of the service's replies.
STALL_AFTER = 4 << 20

SITECUSTOMIZE = """
import sys
sys.path.insert(0, {scripts!r})
import model_repo_service
made = model_repo_service.ModelRepoService.__init__
def __init__(self, *args, **kwargs):
    made(self, *args, **kwargs)
    self.stall_after["model.bin"] = {stall_after}
model_repo_service.ModelRepoService.__init__ = __init__
"""

# Added with a file to resume by: the stalled reply goes on once that file exists.
RESUMED = """
import pathlib, threading, time
_stalled = model_repo_service.ModelRepoService.__init__
def _resumable(self, *args, **kwargs):
    _stalled(self, *args, **kwargs)
    def resume():
        go = pathlib.Path({resume!r})
        while not go.exists():
            time.sleep(0.01)
        self.resumed.set()
    threading.Thread(target=resume, daemon=True).start()
model_repo_service.ModelRepoService.__init__ = _resumable
"""


def stalled_pythonpath(folder, pythonpath, resume=None):
    """Writes the sitecustomize module into `folder` (made here) and returns `pythonpath` (a
    child's PYTHONPATH) with `folder` ahead of it, for the demo to run with. With `resume` (a
    path), the stalled reply goes on once that file exists."""
    folder = pathlib.Path(folder)
    folder.mkdir()
    code = SITECUSTOMIZE.format(scripts=str(SCRIPTS), stall_after=STALL_AFTER)
    if resume is not None:
        code += RESUMED.format(resume=str(resume))
    (folder / "sitecustomize.py").write_text(code)
    return os.pathsep.join([str(folder), *([pythonpath] if pythonpath else [])])
