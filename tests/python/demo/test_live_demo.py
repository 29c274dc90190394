"""scripts/demo (scripts/live_demo.py) as a user meets it: bad input ends at once with one line
and a non-zero status and saves nothing; Ctrl-C stops the road and saves the task as
interrupted, with or without the subtitle window; recordings of other formats are converted.

The demo runs in a child process with a time limit, its models root and output folder in a
temporary folder; the models it installs come from a repository service on 127.0.0.1."""

import json
import math
import os
import pathlib
import queue
import signal
import struct
import subprocess
import sys
import threading
import wave

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
SCRIPT = ROOT / "scripts" / "live_demo.py"
LIMIT = 300  # seconds; a hang fails the test instead of blocking the suite


def child_env(tmp_path):
    env = dict(os.environ)
    # The child runs in the test's folder: the import tree is named by absolute paths.
    env["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(entry) for entry in env.get("PYTHONPATH", "").split(os.pathsep) if entry)
    env["QT_QPA_PLATFORM"] = "offscreen"
    env["PYTHONUNBUFFERED"] = "1"
    # The per-user folders of the model service and the configuration stay in the test's folder.
    env["XDG_DATA_HOME"] = str(tmp_path / "xdg-data")
    env["XDG_CONFIG_HOME"] = str(tmp_path / "xdg-config")
    env["VELMORA_CONFIG_DIR"] = str(tmp_path / "config")
    env["HOME"] = str(tmp_path / "home")
    for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                 "all_proxy"):
        env.pop(name, None)
    # Nothing reaches the real model repository: its client is pointed at a closed local port.
    env["MODELSCOPE_DOMAIN"] = "127.0.0.1:9"
    return env


def run_demo(tmp_path, *args, models_root=None, output_dir=None):
    models_root = models_root or tmp_path / "models"
    output_dir = output_dir or tmp_path / "output"
    command = [sys.executable, str(SCRIPT), "--fast", "--models-root", str(models_root),
               "--output-dir", str(output_dir), *map(str, args)]
    return subprocess.run(command, capture_output=True, text=True, timeout=LIMIT,
                          env=child_env(tmp_path), cwd=str(tmp_path))


def saved_sessions(folder):
    return [json.loads(p.read_text(encoding="utf-8"))
            for p in pathlib.Path(folder).rglob("session.json")]


def write_wav(path, samples, rate=16000, channels=1, width=2):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(samples)
    return path


def tone(rate, seconds, frequency, channels=1, amplitude=8000, opposite=False):
    """A sine, the same on every channel (or, with `opposite`, negated on the second)."""
    frames = []
    for i in range(int(rate * seconds)):
        value = int(amplitude * math.sin(2 * math.pi * frequency * i / rate))
        frame = [value] * channels
        if opposite:
            frame[1] = -value
        frames.extend(frame)
    return struct.pack(f"<{len(frames)}h", *frames)


def assert_one_line_refusal(result, *words):
    assert result.returncode == 1, (result.stdout, result.stderr)
    assert "Traceback" not in result.stderr + result.stdout
    lines = result.stderr.strip().splitlines()
    assert lines and lines[-1].startswith("demo: "), result.stderr
    for word in words:
        assert word in lines[-1]


# --- bad input -------------------------------------------------------------------------------

def bad_wavs(tmp_path):
    good = tone(16000, 1.0, 440)
    truncated = tmp_path / "truncated.wav"
    write_wav(truncated, good)
    truncated.write_bytes(truncated.read_bytes()[:-5001])  # cut mid-frame, as a crash leaves it
    text = tmp_path / "notes.wav"
    text.write_text("not audio at all\n")
    empty = tmp_path / "empty.wav"
    empty.write_bytes(b"")
    eight_bit = write_wav(tmp_path / "8bit.wav", bytes(16000), width=1)
    return {"missing": (tmp_path / "nowhere.wav", "no such file"),
            "not WAV": (text, "not a WAV file"),
            "empty": (empty, "not a WAV file"),
            "truncated": (truncated, "truncated"),
            "8-bit": (eight_bit, "only 16-bit")}


@pytest.mark.parametrize("case", ["missing", "not WAV", "empty", "truncated", "8-bit"])
def test_unreadable_recording_is_refused_in_one_line(tmp_path, case):
    path, words = bad_wavs(tmp_path)[case]
    result = run_demo(tmp_path, "--wav", path)
    assert_one_line_refusal(result, str(path), words)
    assert saved_sessions(tmp_path / "output") == []
    # Refused before any model was installed.
    assert not (tmp_path / "models" / "whisper-small").exists()


@pytest.mark.parametrize("option", ["--models-root", "--output-dir"])
@pytest.mark.parametrize("shape", ["regular file", "below a regular file"])
def test_folder_that_cannot_be_written_is_refused_before_the_run(tmp_path, option, shape):
    blocker = tmp_path / "blocker"
    blocker.write_text("a file where a folder should be\n")
    folder = blocker if shape == "regular file" else blocker / "sub"
    kwargs = {"models_root" if option == "--models-root" else "output_dir": folder}
    result = run_demo(tmp_path, **kwargs)
    assert_one_line_refusal(result, option, "cannot write there")
    assert blocker.read_text() == "a file where a folder should be\n"
    assert not (tmp_path / "models" / "whisper-small").exists()
    assert saved_sessions(tmp_path) == []


@pytest.mark.parametrize("translator, words", [
    ("google", ["unknown translator type"]),
    ("deepl", ["no API key configured in", "translator.deepl.api_key"]),
    ("llm:absent", ["no LLM template 'absent' configured in"]),
])
def test_translator_that_is_not_configured_is_named(tmp_path, translator, words):
    result = run_demo(tmp_path, "--translate", translator)
    assert_one_line_refusal(result, f"--translate {translator}", *words)
    assert saved_sessions(tmp_path / "output") == []


@pytest.mark.parametrize("model, words", [
    (["--model", "no-such-model"], ["--model no-such-model"]),
    # A catalog slot that is not installed: the model service's catalog offers no speech model.
    (["--model", "whisper-small"], ["not installed in", "the model service cannot install it"]),
])
def test_model_that_cannot_be_had_is_refused_in_one_line(tmp_path, model, words):
    result = run_demo(tmp_path, *model)
    assert_one_line_refusal(result, *words)
    assert saved_sessions(tmp_path / "output") == []


# --- recordings of other formats -------------------------------------------------------------

@pytest.fixture
def demo_module(monkeypatch):
    monkeypatch.syspath_prepend(str(SCRIPT.parent))
    import live_demo
    return live_demo


def crossings(pcm):
    samples = struct.unpack(f"<{len(pcm) // 2}h", pcm)
    return sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))


@pytest.mark.parametrize("rate, channels", [(44100, 2), (48000, 1), (8000, 2), (16000, 2)])
def test_recording_is_converted_to_16_khz_mono(tmp_path, demo_module, rate, channels):
    path = write_wav(tmp_path / "tone.wav", tone(rate, 2.0, 440, channels), rate, channels)
    recording = demo_module.read_wav(path)
    assert abs(len(recording.pcm) // 2 - 32000) <= 1
    # The tone keeps its pitch (two sign changes per period: 1760 in 2 s) and its level.
    assert abs(crossings(recording.pcm) - 1760) <= 4
    middle = struct.unpack(f"<{len(recording.pcm) // 2}h", recording.pcm)[4000:28000]
    assert 7000 < max(middle) <= 8100


def test_stereo_is_down_mixed_as_the_mean_of_its_channels(tmp_path, demo_module):
    path = write_wav(tmp_path / "opposite.wav", tone(44100, 1.0, 440, 2, opposite=True), 44100, 2)
    samples = struct.unpack("<16000h", demo_module.read_wav(path).pcm)
    assert max(abs(s) for s in samples) <= 1


# --- whole runs, with the bundled model installed once ---------------------------------------

@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A models root with the bundled model, installed by a whole run over the bundled
    recording."""
    tmp_path = tmp_path_factory.mktemp("installed")
    result = run_demo(tmp_path)
    assert result.returncode == 0, (result.stdout, result.stderr)
    assert "Traceback" not in result.stderr + result.stdout
    [session] = saved_sessions(tmp_path / "output")
    assert session["status"] == "completed" and session["result_count"] >= 1
    assert "tiny.en" in session["description"]
    return tmp_path / "models"


def test_installed_slot_runs_through_model_option_and_no_speech_is_no_failure(tmp_path,
                                                                              installed):
    silence = write_wav(tmp_path / "silence.wav", bytes(2 * 16000 * 2))
    result = run_demo(tmp_path, "--model", "whisper-small", "--distribution",
                      "faster-whisper-ct2", "--language", "en", "--wav", silence,
                      models_root=installed)
    assert result.returncode == 0, (result.stdout, result.stderr)
    assert "no results" in result.stdout and "nan" not in result.stdout
    assert "tiny.en" in result.stdout  # the model really there, not only its slot
    [session] = saved_sessions(tmp_path / "output")
    assert session["status"] == "completed"
    assert session["config"]["model_id"] == "whisper-small"
    assert "tiny.en" in session["description"]
    assert session["duration"] == pytest.approx(2.0, abs=0.05)


def lines_of(process):
    """The child's stdout lines as they come (None at its end), and the reading thread."""
    lines = queue.Queue()

    def read():
        for line in process.stdout:
            lines.put(line)
        lines.put(None)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return lines, reader


@pytest.mark.parametrize("window", [
    pytest.param(False, id="console"),
    pytest.param(True, id="screenshot", marks=pytest.mark.needs_pyqt6),
])
def test_ctrl_c_stops_the_road_and_saves_an_interrupted_task(tmp_path, installed, window):
    screenshot = tmp_path / "window.png"
    command = [sys.executable, str(SCRIPT), "--models-root", str(installed),
               "--output-dir", str(tmp_path / "output")]
    if window:
        command += ["--screenshot", str(screenshot)]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=child_env(tmp_path), cwd=str(tmp_path)) as process:
        try:
            lines, reader = lines_of(process)
            while True:  # paced: the recording takes 11 s to stream
                line = lines.get(timeout=LIMIT)
                assert line is not None, "the demo ended before streaming"
                if line.startswith("streaming "):
                    break
            threading.Event().wait(2.0)
            process.send_signal(signal.SIGINT)
            process.wait(timeout=LIMIT)
            reader.join(timeout=10)
            stderr = process.stderr.read()
        finally:
            if process.poll() is None:
                process.kill()
    assert process.returncode == 130, stderr
    assert "Traceback" not in stderr
    [session] = saved_sessions(tmp_path / "output")
    assert session["status"] == "interrupted"
    assert 1.0 < session["duration"] < 8.0  # the audio streamed, not the whole recording
    if window:
        assert screenshot.stat().st_size > 0
