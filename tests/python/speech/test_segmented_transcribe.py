"""quarlo_whisper.engines.segmented_transcribe: chunked transcription over VAD spans."""

import os
import pathlib
import re
import sys
import types
import wave

import numpy as np
import pytest

from quarlo_whisper import Segment, TranscriptionResult
from quarlo_whisper.engines import segmented_transcribe as st

RATE = 16000


class StubDecoder:
    """Returns one segment per chunk, from 0.1 s to the chunk's end, with scripted languages."""

    def __init__(self, languages=None, fail_at=None):
        self.calls = []
        self.languages = list(languages or [])
        self.fail_at = fail_at

    def __call__(self, chunk, rate):
        self.calls.append((chunk, rate))
        if self.fail_at == len(self.calls):
            raise RuntimeError("decoder failed")
        language = self.languages.pop(0) if self.languages else ""
        segments = [] if language == "zh" else [
            Segment(start=0.1, end=len(chunk) / rate, text=f" chunk{len(self.calls)}",
                    probability=0.5)]
        return TranscriptionResult(segments=segments, language=language)


def call(audio, **overrides):
    kwargs = dict(sample_rate=None, language=None, vad_model="/unused/vad.onnx",
                  vad_parameters=None, models_root=None, decode_chunk=StubDecoder(),
                  progress_callback=None)
    kwargs.update(overrides)
    return st.transcribe_with_vad(audio, **kwargs)


@pytest.fixture
def three_spans(tmp_path, jfk):
    """A WAV recording of three phrases of the real recording with 2 s of silence between."""
    gap = np.zeros(2 * RATE, np.float32)
    pieces = [jfk[int(0.2 * RATE):int(2.3 * RATE)], jfk[int(5.3 * RATE):int(7.7 * RATE)],
              jfk[int(8.1 * RATE):int(10.6 * RATE)]]
    waveform = np.concatenate([gap, pieces[0], gap, pieces[1], gap, pieces[2], gap])
    path = tmp_path / "three.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((waveform * 32768).astype("<i2").tobytes())
    bounds, t = [], 2.0
    for piece in pieces:
        bounds.append((t, t + piece.size / RATE))
        t += piece.size / RATE + 2.0
    return path, bounds


def test_three_speech_spans_with_the_real_vad(monkeypatch, three_spans, vad_model):
    path, bounds = three_spans
    seen = []
    real = st.get_speech_timestamps

    def recording(waveform, **kwargs):
        seen.append(kwargs)
        stamps = list(real(waveform, **kwargs))
        seen.append((waveform, stamps))
        return stamps

    monkeypatch.setattr(st, "get_speech_timestamps", recording)
    decoder = StubDecoder(languages=["en", "fr", "de"])
    progress = []
    result = call(str(path), vad_model=str(vad_model), decode_chunk=decoder,
                  progress_callback=lambda done, total: progress.append((done, total)))

    kwargs, (waveform, stamps) = seen
    assert kwargs == {"model_path": str(vad_model), "sample_rate": RATE, "threshold": 0.5,
                      "min_speech_duration_ms": 250, "min_silence_duration_ms": 100,
                      "speech_pad_ms": 30, "use_directml": False}
    assert len(stamps) == 3 and len(decoder.calls) == 3
    for (chunk, rate), stamp, (start, end) in zip(decoder.calls, stamps, bounds):
        assert rate == RATE
        np.testing.assert_array_equal(
            chunk, waveform[round(stamp["start"] * RATE):round(stamp["end"] * RATE)])
        assert np.shares_memory(chunk, waveform)
        assert start - 0.3 < stamp["start"] and stamp["end"] < end + 0.3

    total = waveform.size / RATE
    assert progress == [(0.0, total)] + [(s["end"], total) for s in stamps] + [(total, total)]
    assert [s.text for s in result.segments] == [" chunk1", " chunk2", " chunk3"]
    for segment, stamp, (chunk, _) in zip(result.segments, stamps, decoder.calls):
        assert segment.start == 0.1 + stamp["start"]
        assert segment.end == len(chunk) / RATE + stamp["start"]
        assert segment.probability == 0.5
    assert result.language == "en"


@pytest.fixture
def fake_vad(monkeypatch):
    """Replaces the VAD pass by given timestamps; the waveform is 10 s of zeros."""
    state = {"stamps": [], "calls": 0}

    def stamps(waveform, **kwargs):
        state["calls"] += 1
        return state["stamps"]

    monkeypatch.setattr(st, "get_speech_timestamps", stamps)
    return state


WAVE = np.zeros(10 * RATE, np.float32)


@pytest.mark.parametrize("stamps, ranges", [
    ([], []),
    ([{"start": 12.0, "end": 13.0}], []),                        # wholly after the end
    ([{"start": 3.0, "end": 2.0}], []),                          # end before start
    ([{"start": 9.5, "end": 12.0}], [(152000, 160000)]),         # clamped at the end
    ([{"start": -1, "end": "0.5"}], [(0, 8000)]),                # numbers of any kind
    ([{"start": 0.5 / RATE, "end": 2.5 / RATE}], [(0, 2)]),      # halves round to even
])
def test_chunk_ranges(fake_vad, stamps, ranges):
    fake_vad["stamps"] = stamps
    decoder = StubDecoder()
    call(np.arange(10 * RATE, dtype=np.float32), decode_chunk=decoder)
    assert [(int(c[0]), int(c[-1]) + 1) for c, _ in decoder.calls] == ranges


def test_chunk_offsets_are_sub_ranges(fake_vad):
    waveform = np.arange(10 * RATE, dtype=np.float32)
    fake_vad["stamps"] = [{"start": 12.34 - 10, "end": 3.0}, {"start": 5.0, "end": 5.5}]
    decoder = StubDecoder()
    call(waveform, decode_chunk=decoder)
    assert [(c[0], c[-1] + 1) for c, _ in decoder.calls] == [(37440, 48000), (80000, 88000)]


def test_segment_times_move_by_the_span_start(fake_vad):
    fake_vad["stamps"] = [{"start": 12.34, "end": 14.0}]
    decoder = lambda chunk, rate: TranscriptionResult(
        segments=[Segment(start=0.0, end=1.2, text="x")], language="en")
    result = call(np.zeros(15 * RATE, np.float32), decode_chunk=decoder)
    [segment] = result.segments
    assert (segment.start, segment.end) == (12.34, 12.34 + 1.2)


@pytest.mark.parametrize("languages, requested, expected", [
    (["zh", "en", "ja"], None, "en"),
    (["", ""], "zh", "zh"),
    (["", ""], None, ""),
    (["zh"], "fr", "fr"),  # a language without segments does not count
])
def test_language_choice(fake_vad, languages, requested, expected):
    fake_vad["stamps"] = [{"start": i, "end": i + 0.5} for i in range(len(languages))]
    result = call(WAVE, language=requested, decode_chunk=StubDecoder(languages))
    assert result.language == expected


def test_no_speech_reports_only_start_and_end(fake_vad):
    progress = []
    decoder = StubDecoder()
    result = call(WAVE, language="de", decode_chunk=decoder,
                  progress_callback=lambda *a: progress.append(a))
    assert decoder.calls == [] and result.segments == [] and result.language == "de"
    assert progress == [(0.0, 10.0), (10.0, 10.0)]


def test_rate_zero_decodes_nothing(fake_vad, monkeypatch):
    fake_vad["stamps"] = [{"start": 1.0, "end": 2.0}]
    monkeypatch.setattr(st, "load_audio", lambda audio, rate: (WAVE, 0))
    progress, decoder = [], StubDecoder()
    call("x.wav", decode_chunk=decoder, progress_callback=lambda *a: progress.append(a))
    assert decoder.calls == [] and progress == [(0.0, 0.0), (0.0, 0.0)]


def test_progress_never_decreases_and_ends_at_the_total(fake_vad):
    fake_vad["stamps"] = [{"start": 1.0, "end": 4.0}, {"start": 2.0, "end": 3.0},
                          {"start": 9.0, "end": 11.0}]
    progress = []
    call(WAVE, progress_callback=lambda *a: progress.append(a))
    assert progress == [(0.0, 10.0), (4.0, 10.0), (4.0, 10.0), (11.0, 10.0), (10.0, 10.0)]


def test_a_failing_decoder_stops_after_the_first_chunks_progress(fake_vad):
    fake_vad["stamps"] = [{"start": 1.0, "end": 2.0}, {"start": 3.0, "end": 4.0}]
    progress = []
    with pytest.raises(RuntimeError, match="decoder failed"):
        call(WAVE, decode_chunk=StubDecoder(fail_at=2),
             progress_callback=lambda *a: progress.append(a))
    assert progress == [(0.0, 10.0), (2.0, 10.0)]


def test_bad_results_and_timestamps(fake_vad, monkeypatch):
    fake_vad["stamps"] = [{"start": 1.0}]
    with pytest.raises(KeyError):
        call(WAVE)
    fake_vad["stamps"] = [{"start": 1.0, "end": 2.0}]
    with pytest.raises(AttributeError):
        call(WAVE, decode_chunk=lambda c, r: object())
    monkeypatch.setattr(st, "load_audio", lambda audio, rate: WAVE)
    with pytest.raises(ValueError, match="pair"):
        call(WAVE)


@pytest.mark.parametrize("given, expected", [
    (None, {"threshold": 0.5, "min_speech_duration_ms": 250, "min_silence_duration_ms": 100,
            "speech_pad_ms": 30}),
    ({}, {"threshold": 0.5, "min_speech_duration_ms": 250, "min_silence_duration_ms": 100,
          "speech_pad_ms": 30}),
    ({"threshold": "0.6", "speech_pad_ms": 45.9, "other": 1},
     {"threshold": 0.6, "min_speech_duration_ms": 250, "min_silence_duration_ms": 100,
      "speech_pad_ms": 45}),
    ({"min_silence_duration_ms": "300", "threshold": 1},
     {"threshold": 1.0, "min_speech_duration_ms": 250, "min_silence_duration_ms": 300,
      "speech_pad_ms": 30}),
])
def test_normalize_vad_parameters(given, expected):
    before = dict(given) if given else given
    got = st._normalize_vad_parameters(given)
    assert got == expected and list(got) == list(expected)
    assert type(got["threshold"]) is float and type(got["speech_pad_ms"]) is int
    assert given == before
    assert list(st._VAD_PARAMETER_DEFAULTS) == list(expected)


@pytest.mark.parametrize("given, error", [
    ({"speech_pad_ms": "45.9"}, ValueError),
    ({"speech_pad_ms": None}, TypeError),
    ([("threshold", 0.5)], TypeError),
])
def test_normalize_vad_parameters_refuses(given, error):
    with pytest.raises(error):
        st._normalize_vad_parameters(given)


@pytest.fixture
def store(monkeypatch, tmp_path):
    """The model store's ensure_model, recorded."""
    calls = []
    entry = tmp_path / "silero-vad-v4" / "silero-onnx" / "silero_vad.onnx"

    def ensure_model(model_id, **kwargs):
        calls.append((model_id, kwargs))
        return entry

    installation = sys.modules.get("quarlo_whisper.models.installation")
    if installation is None:
        installation = types.ModuleType("quarlo_whisper.models.installation")
        monkeypatch.setitem(sys.modules, "quarlo_whisper.models.installation", installation)
    monkeypatch.setattr(installation, "ensure_model", ensure_model, raising=False)
    return calls, entry


def test_resolve_vad_model_path(store, monkeypatch, tmp_path):
    calls, entry = store
    monkeypatch.setenv("HOME", str(tmp_path))
    assert st._resolve_vad_model_path("~/models/vad.onnx", None) == str(
        tmp_path / "models" / "vad.onnx")
    assert st._resolve_vad_model_path(pathlib.Path("rel.onnx"), "/r") == os.path.join(
        os.getcwd(), "rel.onnx")
    assert st._resolve_vad_model_path("", None) == os.getcwd()
    assert calls == []
    assert st._resolve_vad_model_path(None, None) == str(entry)
    assert st._resolve_vad_model_path(None, "/models") == str(entry)
    assert calls == [("silero-vad-v4", {"models_root": None}),
                     ("silero-vad-v4", {"models_root": "/models"})]
    with pytest.raises(TypeError, match="models_root"):
        st._resolve_vad_model_path(None, pathlib.Path("/models"))


def test_default_vad_model_comes_from_the_store(store, fake_vad, monkeypatch):
    calls, entry = store
    seen = []
    monkeypatch.setattr(st, "get_speech_timestamps",
                        lambda waveform, **kw: seen.append(kw["model_path"]) or [])
    call(WAVE, vad_model=None, models_root="/models")
    assert seen == [str(entry)] and calls == [("silero-vad-v4", {"models_root": "/models"})]


@pytest.mark.parametrize("overrides, name", [
    ({"language": b"en"}, "language"),
    ({"vad_parameters": ["x"]}, "vad_parameters"),
    ({"models_root": pathlib.Path("/m")}, "models_root"),
    ({"sample_rate": "16000"}, "sample_rate"),
    ({"decode_chunk": None}, "decode_chunk"),
])
def test_argument_kinds_are_checked_before_any_work(fake_vad, overrides, name):
    with pytest.raises(TypeError, match=name):
        call(WAVE, **overrides)
    assert fake_vad["calls"] == 0


def test_signature_errors():
    with pytest.raises(TypeError, match=re.escape(
            "transcribe_with_vad() missing 1 required keyword-only argument: 'decode_chunk'")):
        st.transcribe_with_vad(WAVE, sample_rate=None, language=None, vad_model=None,
                               vad_parameters=None, models_root=None)
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        st.transcribe_with_vad(WAVE, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'rate'"):
        call(WAVE, rate=1)


def test_float_sample_rate_is_made_an_integer(fake_vad, monkeypatch):
    seen = []
    monkeypatch.setattr(st, "load_audio", lambda audio, rate: seen.append(rate) or (WAVE, RATE))
    call(WAVE, sample_rate=16000.7)
    assert seen == [16000] and type(seen[0]) is int
