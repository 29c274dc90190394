"""Interpreter exit while daemon threads are inside our code without the interpreter lock:
the process ends normally instead of aborting."""

import os
import subprocess
import sys
import textwrap

import pytest

SETUP = {
    "read_chunk": """
        from velmora_engine.audio_input import AudioInput
        mic = AudioInput()
        def work():
            mic.read_chunk(timeout=0.001)
    """,
    "save_config": """
        from velmora_gui.settings_store import TomlConfigManager
        cfg = TomlConfigManager(sys.argv[1])
        cfg.load_config({"a": {"b": list(range(2000))}})
        def work():
            cfg.save_config()
    """,
    "path_sha256": """
        from quarlo_whisper.models import installation
        folder = pathlib.Path(sys.argv[1], "tree")
        folder.mkdir(exist_ok=True)
        for i in range(20):
            (folder / f"f{i}").write_bytes(os.urandom(100_000))
        def work():
            installation._path_sha256(folder)
    """,
    "extract_zip": """
        import zipfile
        from quarlo_whisper.models import installation
        archive = pathlib.Path(sys.argv[1], "a.zip")
        with zipfile.ZipFile(archive, "w") as z:
            for i in range(20):
                z.writestr(f"top/f{i}", os.urandom(50_000))
        import tempfile
        def work():
            installation._extract_zip(archive, tempfile.mkdtemp(dir=sys.argv[1]), True)
    """,
}

RUN = """
import os, pathlib, sys, threading, time
{setup}
def loop():
    while True:
        work()
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("case", sorted(SETUP))
def test_daemon_threads_inside_our_calls_let_the_process_exit(case, tmp_path):
    script = RUN.format(setup=textwrap.dedent(SETUP[case]))
    for _ in range(3):  # the lock is taken back at a different point each time
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], env=os.environ,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert "terminate" not in done.stderr


def test_main_thread_may_still_release_the_lock_while_finalising(tmp_path):
    # Module teardown runs object clean-up on the main thread after finalisation has begun.
    script = textwrap.dedent("""
        import sys
        from velmora_gui.settings_store import TomlConfigManager
        cfg = TomlConfigManager(sys.argv[1])
        cfg.load_config({"a": 1})
        class SaveOnExit:
            def __del__(self):
                cfg["a"] = 2
                cfg.save_config()
        keeper = SaveOnExit()
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], env=os.environ,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "config.toml").read_text() == "a = 2\n"
