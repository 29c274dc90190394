"""The task index beside other processes and the process's own end: exit while a rebuild runs
on a thread."""

import json
import os
import random
import shutil
import subprocess
import sys
import time

from velmora_gui.core.history_index import HistoryIndex


def write_tasks(out, count):
    for n in range(count):
        folder = out / f"t{n:05d}"
        folder.mkdir(parents=True)
        session = {"task_id": f"t{n:05d}", "created_at": "2026-01-01T10:00:00",
                   "description": f"task {n}", "config": {"audio_source": "microphone"}}
        (folder / "session.json").write_text(json.dumps(session), "utf-8")


EXIT_DURING_REBUILD = """
import pathlib, sys, threading, time
from velmora_gui.core.history_index import HistoryIndex
folder = pathlib.Path(sys.argv[1])
index = HistoryIndex(folder / "tasks.db", folder / "output")
rebuild = threading.Thread(target=index.rebuild, daemon=True)
rebuild.start()
time.sleep(float(sys.argv[2]))
print("running" if rebuild.is_alive() else "finished", flush=True)
sys.exit(3)
"""


def test_exit_while_a_rebuild_runs_on_a_thread(tmp_path):
    # The rebuild works without the interpreter lock while the process ends and tears down
    # what it leaves behind; the process ends with the script's own status.
    write_tasks(tmp_path / "output", 3000)
    start = time.perf_counter()
    HistoryIndex(tmp_path / "measure.db", tmp_path / "output").rebuild()
    took = time.perf_counter() - start
    pause = random.Random(5)
    states = []
    for _ in range(10):
        for leftover in tmp_path.glob("tasks.db*"):
            leftover.unlink()
        done = subprocess.run(
            [sys.executable, "-c", EXIT_DURING_REBUILD, str(tmp_path),
             str(took * pause.uniform(0.1, 0.6))],
            env=os.environ, capture_output=True, text=True, timeout=120)
        assert done.returncode == 3, done.stderr
        assert "terminate" not in done.stderr
        states.append(done.stdout.strip())
    assert states.count("running") >= 8, states
