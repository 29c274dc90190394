"""The speech-engine library's package entry, base records and audio loader (stand-ins)."""

import dataclasses
import json
import os
import subprocess
import sys
import types
import wave

import numpy as np
import pytest

import quarlo_whisper
from quarlo_whisper import ASREngine, Segment, TranscriptionResult, load_audio


def test_records_behave_as_the_backends_expect():
    seg = Segment(start=1.0, end=2.5, text=" hello")
    assert (seg.start, seg.end, seg.text, seg.probability) == (1.0, 2.5, " hello", 0.0)
    result = TranscriptionResult(segments=[seg, Segment(start=2.5, end=3.0, text=" world",
                                                        probability=0.9)], language="en")
    assert result.text == "hello world"
    assert result.language == "en"
    assert TranscriptionResult(segments=[], language="").text == ""


@pytest.mark.parametrize("texts, joined", [
    ([" And so my fellow Americans,", " ask not"], "And so my fellow Americans, ask not"),
    (["for you", "ask what"], "for you ask what"),          # engines that strip their segments
    (["你好，", "世界"], "你好，世界"),
    (["hello", "世界", " ok "], "hello世界ok"),
    (["", "  ", "x"], "x"),
])
def test_text_joins_segments_with_word_spaces(texts, joined):
    segments = [Segment(start=float(i), end=i + 1.0, text=t) for i, t in enumerate(texts)]
    assert TranscriptionResult(segments=segments, language="").text == joined
    assert dataclasses.is_dataclass(Segment) and dataclasses.is_dataclass(TranscriptionResult)


def test_engine_base_keeps_further_options_apart():
    engine = ASREngine(model_path="/m/model.bin", runtime_files=None, provider="cpu",
                       defaults={"language": "zh"}, loader="sherpa_sensevoice",
                       models_root="/m", n_threads=4, debug=True)
    assert engine.model_path == "/m/model.bin"
    assert engine.runtime_files == {}
    assert engine.defaults == {"language": "zh"}
    assert engine.loader == "sherpa_sensevoice"
    assert engine.models_root == "/m"
    assert engine._engine_kwargs == {"n_threads": 4, "debug": True}
    assert engine._model is None
    with pytest.raises(TypeError):
        ASREngine("/m/model.bin")


def _write_wav(path, samples, rate, channels=1):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.asarray(samples, "<i2").tobytes())


def test_load_audio_reads_the_real_recording(data_file):
    waveform, rate = load_audio(str(data_file("jfk.wav")), None)
    assert rate == 16000
    assert waveform.dtype == np.float32 and waveform.ndim == 1
    assert waveform.size == 176000
    assert 0.1 < np.abs(waveform).max() <= 1.0


def test_load_audio_resamples_and_downmixes(tmp_path):
    t = np.arange(44100) / 44100.0
    tone = (np.sin(2 * np.pi * 440 * t) * 16000).astype(np.int16)
    stereo = np.stack([tone, tone], axis=1).reshape(-1)
    path = tmp_path / "tone.wav"
    _write_wav(path, stereo, 44100, channels=2)
    waveform, rate = load_audio(str(path), None)
    assert rate == 16000
    assert abs(waveform.size - 16000) <= 1
    # The tone survives resampling: its peak stays near 16000 / 32768.
    assert abs(np.abs(waveform[1000:-1000]).max() - 16000 / 32768) < 0.01
    spectrum = np.abs(np.fft.rfft(waveform))
    assert abs(np.argmax(spectrum) * 16000 / waveform.size - 440) < 2


def test_load_audio_arrays():
    samples = np.linspace(-0.5, 0.5, 100, dtype=np.float64)
    waveform, rate = load_audio(samples, 8000)
    assert rate == 8000 and waveform.dtype == np.float32
    np.testing.assert_allclose(waveform, samples, rtol=1e-6)
    waveform, rate = load_audio(np.array([16384, -32768], np.int16), None)
    assert rate == 16000
    assert waveform.tolist() == [0.5, -1.0]
    with pytest.raises(ValueError):
        load_audio(np.zeros((2, 10), np.float32), None)


def test_load_audio_refuses_what_is_not_wav(tmp_path):
    path = tmp_path / "x.wav"
    path.write_bytes(b"not a wave file at all")
    with pytest.raises(ValueError, match="not a WAV file"):
        load_audio(str(path), None)
    with pytest.raises(FileNotFoundError):
        load_audio(str(tmp_path / "missing.wav"), None)


# Runs in a child process with its address space capped: the faults it guards against block
# for ever (a FIFO) or take gigabytes (a rate that multiplies the samples).
LOADER_CASES = r"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
from quarlo_whisper import load_audio
from quarlo_whisper.engines import segmented_transcribe as st
calls = {
    "load_audio": lambda path, rate: load_audio(path, rate),
    "transcribe_with_vad": lambda path, rate: st.transcribe_with_vad(
        path, sample_rate=rate, language=None, vad_model="/unused/vad.onnx",
        vad_parameters=None, models_root=None, decode_chunk=lambda chunk, rate: None,
        progress_callback=None),
}
for call, path, rate in json.loads(sys.argv[1]):
    try:
        waveform, got = calls[call](path, rate)
        print(json.dumps(["ok", got, len(waveform)]), flush=True)
    except Exception as error:
        print(json.dumps([type(error).__name__, str(error), getattr(error, "errno", None)]),
              flush=True)
"""


def test_the_loader_refuses_what_no_recording_is(tmp_path):
    fifo = tmp_path / "pipe.wav"
    os.mkfifo(fifo)
    one_hz = tmp_path / "one-hz.wav"  # 100 KB that would resample into 3.2 GB
    _write_wav(one_hz, np.zeros(50_000, np.int16), 1)
    fast = tmp_path / "fast.wav"
    _write_wav(fast, np.zeros(1_000, np.int16), 10**9)
    speech = tmp_path / "speech.wav"
    _write_wav(speech, np.zeros(1_600, np.int16), 16000)
    cases = [
        ("load_audio", str(fifo), None),
        ("transcribe_with_vad", str(fifo), None),
        ("load_audio", str(one_hz), None),
        ("load_audio", str(one_hz), 1),
        ("load_audio", str(fast), None),
        ("load_audio", str(speech), 1),
        ("load_audio", str(speech), 8000),
    ]
    out = subprocess.run([sys.executable, "-c", LOADER_CASES, json.dumps(cases)],
                         capture_output=True, text=True, timeout=60, env=dict(os.environ))
    assert out.returncode == 0, out.stderr[-2000:]
    got = [json.loads(line) for line in out.stdout.splitlines()]
    not_regular = ["OSError", f"[Errno 22] Not a regular file: '{fifo}'", 22]
    refused = "WAV file with a sample rate no recording has ({} Hz; recordings have 1000 to " \
              "768000 Hz): {}"
    assert got == [
        not_regular,
        not_regular,
        ["ValueError", refused.format(1, one_hz), None],
        ["ValueError", refused.format(1, one_hz), None],
        ["ValueError", refused.format(10**9, fast), None],
        ["ValueError", "sample rate 1 Hz is outside the rates of recordings (1000 to 768000 Hz)",
         None],
        ["ok", 8000, 800],
    ]


class _Backend(ASREngine):
    built = []

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        _Backend.built.append(kwargs)


@pytest.fixture
def fake_store(monkeypatch):
    """A model store and backend modules, so load_model is tested on its own."""
    calls = []

    def get_installed_model(model_id, **kwargs):
        calls.append((model_id, kwargs))
        if model_id == "missing":
            raise FileNotFoundError("模型未安装: missing")
        runtime = types.SimpleNamespace(defaults={"language": "zh"})
        dist = types.SimpleNamespace(id="sherpa-int8", engine="sherpa-onnx",
                                     loader="sherpa_sensevoice", runtime=runtime)
        return types.SimpleNamespace(distribution=dist, entry_path="/root/m/d/model.onnx",
                                     runtime_files={"model": "/root/m/d/model.onnx"})

    installation = types.ModuleType("quarlo_whisper.models.installation")
    installation.get_installed_model = get_installed_model
    installation.ensure_model = lambda *a, **k: ("ensure", a, k)
    monkeypatch.setitem(sys.modules, "quarlo_whisper.models.installation", installation)
    backend_module = types.ModuleType("quarlo_whisper.engines.sherpa_backend")
    backend_module.SherpaBackend = _Backend
    monkeypatch.setitem(sys.modules, "quarlo_whisper.engines.sherpa_backend", backend_module)
    _Backend.built.clear()
    return calls


def test_load_model_builds_the_backend_by_engine_name(fake_store):
    engine = quarlo_whisper.load_model(model_id="sense", distribution=None, engine=None,
                                       provider="cpu", models_root="/root", num_threads=2)
    assert isinstance(engine, _Backend)
    assert fake_store == [("sense", {"distribution": None, "engine": None, "provider": "cpu",
                                     "models_root": "/root"})]
    assert _Backend.built == [{
        "model_path": "/root/m/d/model.onnx", "runtime_files": {"model": "/root/m/d/model.onnx"},
        "provider": "cpu", "defaults": {"language": "zh"}, "loader": "sherpa_sensevoice",
        "models_root": "/root", "num_threads": 2}]
    assert engine._engine_kwargs == {"num_threads": 2}
    with pytest.raises(FileNotFoundError):
        quarlo_whisper.load_model(model_id="missing")
    with pytest.raises(TypeError):
        quarlo_whisper.load_model("sense")


def test_package_entry_forwards_to_the_model_store(fake_store):
    assert quarlo_whisper.ensure_model("silero-vad-v4", models_root="/r") == (
        "ensure", ("silero-vad-v4",), {"models_root": "/r"})
    engines = quarlo_whisper.list_engines()
    assert list(engines) == ["pywhispercpp", "sherpa-onnx", "faster-whisper"]
    assert all(isinstance(capabilities, dict) for capabilities in engines.values())


def test_load_model_of_a_model_that_is_not_installed(tmp_path):
    with pytest.raises(FileNotFoundError):
        quarlo_whisper.load_model(model_id="whisper-small", distribution="pywhispercpp-ggml",
                                  engine="pywhispercpp", provider=None, models_root=str(tmp_path),
                                  n_threads=4)


def test_load_model_builds_the_backend_of_an_installed_distribution(tmp_path):
    """A real catalog model laid out as installed: the whisper.cpp backend is built, not loaded."""
    from quarlo_whisper.models import installation
    from quarlo_whisper.models.resolver import resolve_distribution

    resolved = resolve_distribution("whisper-small", distribution="pywhispercpp-ggml",
                                    engine=None, provider=None, catalog_dir=None)
    dist = resolved.distribution
    folder = tmp_path / "whisper-small" / dist.id
    for rel in {dist.runtime.entry_relpath, *dist.runtime.required_files,
                *dist.runtime.files.values()}:
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        (folder / rel).write_bytes(b"weights")
    (folder / "quarlo_model.json").write_text(resolved.manifest.to_json(), encoding="utf-8")
    installation._write_install_state(folder, resolved)

    engine = quarlo_whisper.load_model(model_id="whisper-small", distribution=None,
                                       engine="pywhispercpp", provider=None,
                                       models_root=str(tmp_path), n_threads=2)
    assert type(engine).__name__ == "WhispercppBackend" and isinstance(engine, ASREngine)
    assert engine.model_path == str(folder / dist.runtime.entry_relpath)
    assert engine.runtime_files == {role: str(folder / rel)
                                    for role, rel in dist.runtime.files.items()}
    assert engine.loader == dist.loader and engine.defaults == dict(dist.runtime.defaults)
    assert engine.models_root == str(tmp_path) and engine._model is None
