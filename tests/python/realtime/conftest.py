"""Fixtures of the live transcription tests: the real recording as 16-bit PCM, the real Silero
model, log capture of the engine logger and a scripted streaming VAD."""

import wave

import numpy as np
import pytest

ENGINE_LOGGER = "velmora.engine"


@pytest.fixture
def vad_model(data_file):
    return data_file("silero_vad_v4.onnx")


@pytest.fixture(scope="session")
def jfk_pcm(data_dir):
    """jfk.wav as 16 kHz mono int16 samples."""
    path = data_dir / "jfk.wav"
    if not path.is_file():
        pytest.fail(f"test data file not found: {path}")
    with wave.open(str(path), "rb") as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (16000, 1, 2)
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").copy()


@pytest.fixture
def engine_log(caplog):
    """(level name, message) pairs of the engine logger, in order."""
    caplog.set_level("DEBUG", logger=ENGINE_LOGGER)

    def lines(level=None):
        return [(r.levelname, r.getMessage()) for r in caplog.records
                if r.name == ENGINE_LOGGER and (level is None or r.levelname == level)]

    lines.clear = caplog.clear
    return lines


class ScriptedVad:
    """A streaming VAD whose in_speech after the n-th chunk is script[n - 1] (false past the
    end); it records every block and the timing it was built with."""

    script = []
    built = []

    def __init__(self, timing):
        self.timing = timing
        self.blocks = []
        self.in_speech = False
        self.resets = 0
        self.provider = "CPUExecutionProvider"
        self.fail_next = False
        ScriptedVad.built.append(self)

    def process_audio(self, block):
        if self.fail_next:
            self.fail_next = False
            raise RuntimeError("vad failed")
        self.blocks.append(block)
        n = len(self.blocks)
        self.in_speech = bool(self.script[n - 1]) if n <= len(self.script) else False
        # Lazily produced pairs: in_speech above is only settled once the caller drains them.
        return iter([(self.in_speech, block)])

    def reset(self):
        self.resets += 1
        self.in_speech = False


@pytest.fixture
def scripted_vad(monkeypatch, tmp_path):
    """Puts ScriptedVad in the segmenter's place of the streaming VAD and a model file in the
    model service's answer. Set `.script` on the returned class before feeding chunks."""
    from velmora_engine import speech_segmenter

    model = tmp_path / "model.onnx"
    model.write_bytes(b"onnx")
    timings = []

    def timing(**kwargs):
        timings.append(kwargs)
        return kwargs

    asked = []

    def get_vad_model_path(models_root=None):
        asked.append(models_root)
        return str(model)

    ScriptedVad.script = []
    ScriptedVad.built = []
    monkeypatch.setattr(speech_segmenter, "StreamingVadManager", ScriptedVad)
    monkeypatch.setattr(speech_segmenter, "StreamingVadTiming", timing)
    monkeypatch.setattr(speech_segmenter, "get_vad_model_path", get_vad_model_path)
    ScriptedVad.timings = timings
    ScriptedVad.asked = asked
    ScriptedVad.model = model
    return ScriptedVad
