"""Interpreter exit while daemon threads are inside our code without the interpreter lock:
the process ends normally instead of aborting."""

import json
import os
import pathlib
import textwrap

import pytest

from children import run_python
from retranscribe_host import RETRANSCRIBE_T1

SETUP = {
    "read_chunk": """
        from velmora_engine.audio_input import AudioInput
        mic = AudioInput()
        def work():
            mic.read_chunk(timeout=0.001)
    """,
    # The first refusal of a time-out looks up numbers.Real, whose import gives the lock away
    # while the other threads come to the same look.
    "read_chunk refusing a time-out": """
        from velmora_engine.audio_input import AudioInput
        mic = AudioInput()
        def work():
            try:
                mic.read_chunk(True, "soon")
            except TypeError:
                pass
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
        done = run_python("-c", script, tmp_path, timeout=60)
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
    done = run_python("-c", script, tmp_path, timeout=60)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "config.toml").read_text() == "a = 2\n"


# Exit (sys.exit with its own status) while a worker of each kind is inside a Python call that
# gives the interpreter lock away again and again. The worker is told to go on for ever; the
# script leaves as soon as it is inside.
WORKERS = {
    "retranscription": textwrap.dedent("""
        class Engine:
            def retranscribe(self, **kwargs):
                inside.set()
                while True:
                    kwargs["progress_callback"]("transcribing", (1, 2))
                    time.sleep(0.001)
    """) + RETRANSCRIBE_T1,
    "translator test": """
        sys.path.insert(0, sys.argv[2])
        from PyQt6.QtCore import QCoreApplication
        app = QCoreApplication([])
        from translation_services import ChatService
        from velmora_gui.core.translator_settings import TranslatorSettings
        def reply(request):
            inside.set()
            while True:
                time.sleep(0.001)
        service = ChatService(reply=reply)
        service.start()
        settings = TranslatorSettings()
        settings.testTranslator("llm", "custom", "m", service.base_url + "/v1", "k")
    """,
    "transcriber engine load": """
        import types
        import quarlo_whisper
        from velmora_engine import realtime_transcriber as rtm
        rtm.resolve_asr_model = lambda **kw: types.SimpleNamespace(
            model_id="m", family="whisper", engine="pywhispercpp", distribution="d",
            provider="auto", models_root="/models")
        def load_model(**kwargs):
            inside.set()
            while True:
                time.sleep(0.001)
        quarlo_whisper.load_model = load_model
        t = rtm.Transcriber(blacklist_path=sys.argv[1] + "/none.json")
        threading.Thread(target=t.initialize_model, daemon=True).start()
    """,
}

EXIT_RUN = """
import os, pathlib, sys, threading, time
inside = threading.Event()
{setup}
assert inside.wait(30)
time.sleep(0.05)
sys.exit(3)
"""


@pytest.mark.parametrize("case", [
    pytest.param(case, marks=[pytest.mark.needs_pyqt6] if "PyQt6" in text else [])
    for case, text in WORKERS.items()])
def test_exit_while_a_worker_is_inside_a_python_call(case, tmp_path):
    script = EXIT_RUN.format(setup=textwrap.dedent(WORKERS[case]))
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", VELMORA_CONFIG_DIR=str(tmp_path),
               XDG_DATA_HOME=str(tmp_path / "xdg"))
    tests_dir = str(pathlib.Path(__file__).resolve().parents[1])
    for run in range(5):  # the thread is ended at a different point each time
        folder = tmp_path / str(run)
        folder.mkdir()
        done = run_python("-c", script, folder, tests_dir, env=env, timeout=60)
        assert done.returncode == 3, done.stderr[-2000:]


def test_exit_while_workers_log_from_their_error_handlers(tmp_path):
    # The lock is taken for each log line while the thread is handling a C++ exception; the
    # thread ended there parks instead of taking the process down.
    script = textwrap.dedent("""
        import logging, sys, threading, time
        import velmora_testing
        logger = logging.getLogger("handlers")
        logger.addHandler(logging.NullHandler())
        logger.propagate = False
        for _ in range(4):
            threading.Thread(target=velmora_testing.log_from_handlers_forever, args=(logger,),
                             daemon=True).start()
        time.sleep(0.2)
        sys.exit(3)
    """)
    for _ in range(5):
        done = run_python("-c", script, timeout=60)
        assert done.returncode == 3, done.stderr[-2000:]
        assert "terminate" not in done.stderr


# Exit while a model download runs through every layer of our own (the model page, the model
# service, the installation, the repository downloader), down to the repository client, which
# alone is replaced: by the slow stand-in of slow_repo_client/, first on the import path, which
# writes its file a chunk at a time and reports every chunk through the downloader's progress
# callback. Each script exits while the download is inside the stand-in.
DOWNLOADS = {
    "model page": """
        from PyQt6.QtCore import QCoreApplication
        app = QCoreApplication([])
        from velmora_gui.core.model_page import ModelPage
        page = ModelPage()
        page.downloadModel("silero-vad-v4", "silero-onnx", "onnxruntime")
    """,
    "download_model with a progress callback": """
        from velmora_engine.utils import model_service
        threading.Thread(target=model_service.download_model, args=("silero-vad-v4",),
                         kwargs={"distribution": "silero-onnx",
                                 "progress_callback": lambda status, payload: None},
                         daemon=True).start()
    """,
    "ensure_model_installed": """
        from velmora_engine.utils import model_service
        threading.Thread(target=model_service.ensure_model_installed, args=("silero-vad-v4",),
                         daemon=True).start()
    """,
    "ensure_model_installed with a progress callback": """
        from velmora_engine.utils import model_service
        threading.Thread(target=model_service.ensure_model_installed, args=("silero-vad-v4",),
                         kwargs={"progress_callback": lambda status, payload: None},
                         daemon=True).start()
    """,
    "speech segmenter installing the VAD model": """
        from velmora_engine.speech_segmenter import SileroSegmentedVADManager
        threading.Thread(target=SileroSegmentedVADManager, daemon=True).start()
    """,
}

DOWNLOAD_RUN = """
import os, pathlib, sys, threading, time
import modelscope
assert modelscope.__version__ == "0.0-stand-in", modelscope.__file__
inside = modelscope.downloading
{setup}
assert inside.wait(30)
time.sleep(0.05)
sys.exit(3)
"""


@pytest.fixture(scope="module")
def slow_repo_files():
    """The stand-in's repository: the built-in catalog's file of the VAD model (the one model of
    the application catalog), far larger than the stand-in writes before the script exits."""
    from quarlo_whisper.models.resolver import resolve_distribution
    source = resolve_distribution("silero-vad-v4").distribution.source
    return json.dumps({source.repo_id: {source.remote_path: 1 << 30}})


@pytest.mark.parametrize("case", [
    pytest.param(case, marks=[pytest.mark.needs_pyqt6] if "PyQt6" in text else [])
    for case, text in DOWNLOADS.items()])
def test_exit_while_a_download_is_inside_the_repository_client(case, tmp_path, slow_repo_files):
    script = DOWNLOAD_RUN.format(setup=textwrap.dedent(DOWNLOADS[case]))
    client = pathlib.Path(__file__).resolve().parents[1] / "slow_repo_client"
    path = os.pathsep.join([str(client)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    for run in range(8):  # the thread is ended at a different point each time
        folder = tmp_path / str(run)
        env = dict(os.environ, PYTHONPATH=path, SLOW_REPO_FILES=slow_repo_files,
                   QT_QPA_PLATFORM="offscreen", VELMORA_CONFIG_DIR=str(folder),
                   XDG_DATA_HOME=str(folder / "xdg"),
                   QUARLO_WHISPER_MODELS_ROOT=str(folder / "models"))
        folder.mkdir()
        done = run_python("-c", script, env=env, timeout=60)
        assert done.returncode == 3, done.stderr[-2000:]
        assert "terminate" not in done.stderr


def test_an_exit_callback_runs_the_vad_while_daemon_threads_are_held(data_dir):
    # The callback is registered before the first of our modules loads, so it runs after their
    # exit callback has closed the gate: the daemon thread that uses the runner is refused from
    # then on, while the callback, on the exiting thread, goes through.
    script = textwrap.dedent("""
        import atexit, pathlib, sys, threading, time
        import numpy as np
        model = str(pathlib.Path(sys.argv[1], "silero_vad_v4.onnx"))
        frame = np.zeros(512, np.float32)
        frames = [0]
        def at_exit():
            seen = frames[0]
            runner = SileroVadOnnx(model, providers=["CPUExecutionProvider"])
            probability = runner.get_prob(frame)
            time.sleep(0.2)
            print("exit", probability, frames[0] == seen, flush=True)
        atexit.register(at_exit)
        from quarlo_whisper.vad.silero_runner import SileroVadOnnx
        def loop(runner, ready):
            while True:
                runner.get_prob(frame)
                frames[0] += 1
                ready.set()
        ready = threading.Event()
        runner = SileroVadOnnx(model, providers=["CPUExecutionProvider"])
        threading.Thread(target=loop, args=(runner, ready), daemon=True).start()
        assert ready.wait(60)
        print("main", SileroVadOnnx(model, providers=["CPUExecutionProvider"]).get_prob(frame))
        sys.exit(3)
    """)
    done = run_python("-c", script, data_dir, timeout=60)
    assert done.returncode == 3, done.stderr[-2000:]
    main, at_exit = done.stdout.splitlines()
    # A fresh runner's first frame, before and at exit; no frame of the daemon thread meanwhile.
    assert at_exit == main.replace("main", "exit") + " True"
