"""SherpaBackend: recognizer construction per loader, decoding cases and the two transcription
paths against a recording fake sherpa_onnx, then the real sherpa-onnx on a generated SenseVoice
model."""

import re

import numpy as np
import pytest
from engine_fakes import JFK_WORDS, FakeSherpaResult, normalise

from quarlo_whisper.base import ASREngine, Segment, TranscriptionResult
from quarlo_whisper.engines import sherpa_backend as sb
from quarlo_whisper.engines.sherpa_backend import SherpaBackend

MISSING = "未安装 sherpa-onnx，请执行 `pip install sherpa-onnx`。"
UNKNOWN = "不支持的 sherpa-onnx loader: "

TRANSDUCER = {"encoder": "e.onnx", "decoder": "d.onnx", "joiner": "j.onnx", "tokens": "t.txt"}
SENSE_VOICE = {"model": "m.onnx", "tokens": "t.txt"}
QWEN = {"conv_frontend": "c.onnx", "encoder": "e.onnx", "decoder": "d.onnx", "tokenizer": "tok"}
WHISPER = {"encoder": "e.onnx", "decoder": "d.onnx", "tokens": "t.txt"}


def backend(loader, files, **kwargs):
    return SherpaBackend(loader=loader, runtime_files=files, **kwargs)


def last_build(recorder):
    return [c for c in recorder.calls if c[0].startswith("from_")][-1]


def test_class_shape():
    assert issubclass(SherpaBackend, ASREngine)
    assert SherpaBackend.__doc__ == "基于 sherpa-onnx 的统一 ONNX 引擎。"
    names = [n for n in vars(SherpaBackend) if not n.startswith("__") or n == "__init__"]
    assert names == ["__init__", "engine_name", "_build_recognizer", "load", "_decode_once",
                     "_transcribe_chunk", "transcribe"]


@pytest.mark.parametrize("ctor, defaults, expected", [
    (None, {}, "cpu"), ("", {"provider": "CUDA"}, "cuda"), ("DirectML", {"provider": "cuda"},
                                                           "directml"),
    (None, {"provider": ""}, "cpu"), ("auto", {}, "auto"), (" CPU ", {}, " cpu "),
])
def test_provider_rule(ctor, defaults, expected):
    assert SherpaBackend(provider=ctor, defaults=defaults).provider == expected


def test_constructor_copies_options_and_checks_kinds(recorder):
    b = SherpaBackend(num_threads=2, debug=True)
    assert b._recognizer_options == {"num_threads": 2, "debug": True}
    b._engine_kwargs["num_threads"] = 8
    assert b._recognizer_options["num_threads"] == 2
    assert b._model is None and b.engine_name == "sherpa-onnx"
    for kwargs, name in [({"provider": 1}, "provider"), ({"model_path": b"x"}, "model_path"),
                         ({"runtime_files": "x"}, "runtime_files")]:
        with pytest.raises(TypeError, match=name):
            SherpaBackend(**kwargs)
    with pytest.raises(TypeError):
        SherpaBackend("cpu")


def test_missing_library_comes_first(install_module):
    install_module("sherpa_onnx", None)
    with pytest.raises(ImportError) as info:
        SherpaBackend(loader="nope").load()
    assert str(info.value) == MISSING and isinstance(info.value.__cause__, ImportError)


@pytest.mark.parametrize("loader, text", [(None, ""), ("", ""), ("Sherpa_Whisper", "Sherpa_Whisper")])
def test_unknown_loader(fake_sherpa, loader, text):
    with pytest.raises(ValueError) as info:
        SherpaBackend(loader=loader).load()
    assert str(info.value) == UNKNOWN + text


def test_num_threads_is_converted_before_the_loader_is_looked_at(fake_sherpa):
    with pytest.raises(ValueError, match="invalid literal"):
        SherpaBackend(loader="nope", num_threads="four").load()


def test_first_missing_role_is_named(fake_sherpa, recorder):
    with pytest.raises(KeyError) as info:
        backend("sherpa_transducer", {"encoder": "e", "decoder": "d"}).load()
    assert info.value.args == ("joiner",)
    assert recorder.calls == []


@pytest.mark.parametrize("options, threads, debug", [
    ({"num_threads": "4"}, 4, False), ({"num_threads": 2.9}, 2, False), ({}, 1, False),
    ({"debug": "false"}, 1, True), ({"debug": 0}, 1, False),
])
def test_common_options(fake_sherpa, recorder, options, threads, debug):
    backend("sherpa_sensevoice", SENSE_VOICE, **options).load()
    kw = last_build(recorder)[2]
    assert (kw["num_threads"], kw["debug"]) == (threads, debug)
    assert type(kw["num_threads"]) is int


def test_transducer_keywords(fake_sherpa, recorder):
    b = backend("sherpa_transducer", dict(TRANSDUCER, extra="x"), provider="CUDA")
    b.load()
    name, _, kw = last_build(recorder)
    assert name == "from_transducer"
    assert list(kw.items()) == [("encoder", "e.onnx"), ("decoder", "d.onnx"),
                                ("joiner", "j.onnx"), ("tokens", "t.txt"), ("num_threads", 1),
                                ("provider", "cuda"), ("debug", False),
                                ("decoding_method", "greedy_search"),
                                ("model_type", "nemo_transducer")]
    b.defaults["model_type"] = "transducer"
    b.load()
    assert last_build(recorder)[2]["model_type"] == "transducer"


@pytest.mark.parametrize("call_lang, defaults, expected", [
    (None, {"language": "zh"}, "zh"), (None, {}, ""), ("ja", {"language": "zh"}, "ja"),
    ("", {"language": "ko"}, "ko"),
])
def test_sense_voice_language(fake_sherpa, recorder, call_lang, defaults, expected):
    b = backend("sherpa_sensevoice", SENSE_VOICE, defaults=dict(defaults, use_itn=1))
    b._build_recognizer(language=call_lang)
    name, _, kw = last_build(recorder)
    assert name == "from_sense_voice"
    assert list(kw) == ["model", "tokens", "num_threads", "provider", "debug", "language",
                        "use_itn"]
    assert kw["language"] == expected and kw["use_itn"] is True


def test_qwen3_defaults(fake_sherpa, recorder):
    backend("sherpa_qwen3_asr", QWEN).load()
    name, _, kw = last_build(recorder)
    assert name == "from_qwen3_asr"
    assert list(kw.items())[7:] == [("feature_dim", 128), ("decoding_method", "greedy_search"),
                                    ("max_total_len", 512), ("max_new_tokens", 256),
                                    ("temperature", 1e-6), ("top_p", 0.8), ("seed", 42),
                                    ("hotwords", "")]
    backend("sherpa_qwen3_asr", QWEN, defaults={"feature_dim": "80", "top_p": "0.5",
                                                "hotwords": 7, "seed": 3.9}).load()
    kw = last_build(recorder)[2]
    assert (kw["feature_dim"], kw["top_p"], kw["hotwords"], kw["seed"]) == (80, 0.5, "7", 3)
    with pytest.raises(ValueError):
        backend("sherpa_qwen3_asr", QWEN, defaults={"max_total_len": "1.5"}).load()


def test_whisper_keywords(fake_sherpa, recorder):
    b = backend("sherpa_whisper", WHISPER)
    b._build_recognizer(task="translate", enable_token_timestamps="yes")
    name, _, kw = last_build(recorder)
    assert name == "from_whisper"
    assert list(kw.items()) == [("encoder", "e.onnx"), ("decoder", "d.onnx"), ("tokens", "t.txt"),
                                ("language", "en"), ("task", "translate"), ("num_threads", 1),
                                ("provider", "cpu"), ("debug", False), ("tail_paddings", -1),
                                ("enable_token_timestamps", True),
                                ("enable_segment_timestamps", False)]
    with pytest.raises(TypeError, match="task"):
        b._build_recognizer(task=None)


def test_load_uses_the_defaults(fake_sherpa, recorder):
    b = backend("sherpa_whisper", WHISPER, defaults={
        "enable_token_timestamps": 1, "language": "de", "task": "translate"})
    b.load()
    kw = last_build(recorder)[2]
    assert (kw["language"], kw["task"], kw["enable_token_timestamps"],
            kw["enable_segment_timestamps"]) == ("de", "translate", True, False)
    first = b._model
    b.load()
    assert b._model is not first


def test_failed_load_leaves_no_model(fake_sherpa):
    b = backend("sherpa_sensevoice", {"tokens": "t"})
    with pytest.raises(KeyError):
        b.transcribe(np.zeros(100, np.float32))
    assert b._model is None
    b.runtime_files["model"] = "m"
    assert b.transcribe(np.zeros(100, np.float32)).segments


@pytest.mark.parametrize("attrs, segments", [
    ({"text": " all ", "segment_timestamps": [0.0, 1.5, 3.0], "segment_durations": [1.2, 0.8],
      "segment_texts": [" a ", "  "]},
     [Segment(0.0, 1.2, "a"), Segment(1.5, 2.3, "")]),
    ({"text": " whole ", "timestamps": [0.32, 0.5, 1.1], "durations": [0.1, 0.2, 0.3]},
     [Segment(0.32, 1.4, "whole")]),
    ({"text": "", "timestamps": [0.3], "durations": []}, [Segment(0.0, 2.0, "")]),
    ({"text": " x ", "segment_timestamps": []}, [Segment(0.0, 2.0, "x")]),
])
def test_decode_cases(fake_sherpa, recorder, attrs, segments):
    fake_sherpa.result = FakeSherpaResult(**attrs)
    b = backend("sherpa_sensevoice", SENSE_VOICE)
    result = b.transcribe(np.zeros(32000, np.float32))
    assert [(round(s.start, 9), round(s.end, 9), s.text) for s in result.segments] == \
        [(s.start, s.end, s.text) for s in segments]
    assert all(s.probability == Segment(0, 0, "").probability for s in result.segments)
    rate, waveform = recorder.named("accept_waveform")[0][1]
    assert rate == 16000 and len(waveform) == 32000


def test_segment_timestamps_without_durations_fail(fake_sherpa):
    fake_sherpa.result = FakeSherpaResult(text="x", segment_timestamps=[0.0])
    with pytest.raises(AttributeError):
        backend("sherpa_sensevoice", SENSE_VOICE).transcribe(np.zeros(10, np.float32))


@pytest.mark.parametrize("attrs, requested, expected", [
    ({"lang": "<|ja|>"}, "en", "<|ja|>"), ({"lang": ""}, "en", ""), ({}, "en", "en"),
    ({}, None, ""),
])
def test_reported_language(fake_sherpa, attrs, requested, expected):
    fake_sherpa.result = FakeSherpaResult(text="t", **attrs)
    b = backend("sherpa_sensevoice", SENSE_VOICE)
    assert b.transcribe(np.zeros(10, np.float32), requested).language == expected


def test_whole_recording_path(fake_sherpa, recorder, monkeypatch):
    loads = []

    def load_audio(audio, sample_rate):
        loads.append((audio, sample_rate))
        return np.zeros(8000, np.float32), 8000
    monkeypatch.setattr(sb, "load_audio", load_audio)
    calls = []
    b = backend("sherpa_sensevoice", SENSE_VOICE, defaults={"language": "zh"})
    result = b.transcribe("a.wav", "ja", "translate", 0.3, 2, "p", True, sample_rate=8000,
                          progress_callback=lambda *a: calls.append(a), unknown_option=1)
    assert loads == [("a.wav", 8000)]
    assert calls == [(0.0, 1.0), (1.0, 1.0)]
    # The loaded recognizer keeps the defaults' language; the call's is only the fallback.
    assert last_build(recorder)[2]["language"] == "zh"
    assert result.segments == [Segment(0.0, 1.0, "hello world")]
    assert recorder.named("accept_waveform")[0][1][0] == 8000
    assert len([c for c in recorder.calls if c[0].startswith("from_")]) == 1


def test_whisper_word_timestamps_build_a_fresh_recognizer(fake_sherpa, recorder):
    b = backend("sherpa_whisper", WHISPER)
    b.transcribe(np.zeros(16, np.float32), "de", "translate", word_timestamps=1)
    builds = [c for c in recorder.calls if c[0] == "from_whisper"]
    assert len(builds) == 2  # load, then one for this call
    assert (builds[1][2]["language"], builds[1][2]["task"], builds[1][2]["enable_token_timestamps"],
            builds[1][2]["enable_segment_timestamps"]) == ("de", "translate", True, True)
    model = b._model
    assert recorder.named("decode_stream")[0][1][0] is not model


def test_chunked_path(fake_sherpa, recorder, vad_recorder):
    vad_recorder(sb)
    b = backend("sherpa_whisper", WHISPER, models_root="/root")
    results = b.transcribe("a.wav", "de", "translate", vad_filter="yes", word_timestamps=True,
                           vad_model="v.onnx")
    assert b._model is None  # neither loaded nor replaced
    (_, args, kwargs), = recorder.named("transcribe_with_vad")
    kwargs.pop("decode_chunk")
    assert kwargs == {"sample_rate": None, "language": "de", "vad_model": "v.onnx",
                      "vad_parameters": None, "models_root": "/root", "progress_callback": None}
    build, = [c for c in recorder.calls if c[0] == "from_whisper"]
    assert (build[2]["language"], build[2]["task"], build[2]["enable_segment_timestamps"]) == (
        "de", "translate", True)
    assert [r.segments[0].end for r in results] == [0.1, 0.2]  # chunk length / chunk rate
    assert all(isinstance(r, TranscriptionResult) and r.language == "de" for r in results)


@pytest.mark.parametrize("kwargs", [{"language": 3}, {"task": None}, {"temperature": "hot"},
                                    {"beam_size": "5"}, {"initial_prompt": 1}])
def test_transcribe_argument_kinds(fake_sherpa, recorder, kwargs):
    with pytest.raises(TypeError, match=next(iter(kwargs))):
        backend("sherpa_sensevoice", SENSE_VOICE).transcribe(np.zeros(4, np.float32), **kwargs)
    assert recorder.calls == []


def test_decode_once_argument_kinds(fake_sherpa):
    b = backend("sherpa_sensevoice", SENSE_VOICE)
    b.load()
    with pytest.raises(TypeError, match="sample_rate"):
        b._decode_once(b._model, np.zeros(4), "16000", language=None, duration_seconds=1.0)
    with pytest.raises(TypeError, match="duration_seconds"):
        b._decode_once(b._model, np.zeros(4), 16000, language=None, duration_seconds="1")
    segments, lang = b._decode_once(b._model, np.zeros(4), 16000.7, language="en",
                                    duration_seconds=0.5)
    assert segments == [Segment(0.0, 0.5, "hello world")] and lang == "en"


# --- the real sherpa-onnx -------------------------------------------------------------------

def test_real_sense_voice_whole_recording(sense_voice_files, jfk):
    b = backend("sherpa_sensevoice", sense_voice_files, defaults={"language": "en"})
    calls = []
    result = b.transcribe(jfk, progress_callback=lambda *a: calls.append(a))
    assert calls == [(0.0, 1.0), (1.0, 1.0)]
    assert result.language == "<|en|>"
    (seg,) = result.segments
    assert seg.start == 0.0 and seg.end == pytest.approx(11.0, abs=0.01)
    words = seg.text.split()
    assert len(words) > 20 and set(words) <= {
        "and", "so", "my", "fellow", "americans", "ask", "not", "what", "your", "country",
        "can", "do", "for", "you"}
    # Silence decodes to one empty segment.
    silent = b.transcribe(np.zeros(16000, np.float32))
    assert [(s.start, s.end, s.text) for s in silent.segments] == [(0.0, 1.0, "")]


def test_real_sense_voice_language_and_chunks(sense_voice_files, jfk, data_dir):
    b = backend("sherpa_sensevoice", sense_voice_files)
    result = b.transcribe(jfk, "ja", vad_filter=True,
                          vad_model=str(data_dir / "silero_vad_v4.onnx"))
    assert b._model is None
    assert result.language == "<|ja|>"
    assert len(result.segments) >= 2
    starts = [s.start for s in result.segments]
    assert starts == sorted(starts) and starts[0] > 0.0
    assert result.segments[-1].end <= 11.5


def test_real_transducer(transducer_files, jfk, data_dir):
    # An icefall-style transducer: the defaults name its model type.
    b = backend("sherpa_transducer", transducer_files, defaults={"model_type": "transducer"},
                num_threads=2)
    result = b.transcribe(jfk, "en")
    assert result.language == ""  # sherpa-onnx reports an empty language for transducers
    (seg,) = result.segments
    assert seg.start == 0.0 and seg.end == pytest.approx(11.0, abs=0.01)
    assert len(seg.text.split()) > 20
    chunked = b.transcribe(jfk, "en", vad_filter=True,
                           vad_model=str(data_dir / "silero_vad_v4.onnx"))
    assert len(chunked.segments) >= 2 and chunked.segments[0].start > 0.0
    assert all(s.text for s in chunked.segments)


def test_real_whisper_tiny_en(sherpa_whisper_files, jfk, data_dir):
    b = backend("sherpa_whisper", sherpa_whisper_files, defaults={"language": "en"})
    result = b.transcribe(jfk)
    (seg,) = result.segments
    assert JFK_WORDS in normalise(seg.text)
    assert seg.text == seg.text.strip()
    assert (seg.start, result.language) == (0.0, "")
    assert seg.end == pytest.approx(11.0, abs=0.01)
    loaded = b._model

    # Word timestamps: a recognizer of this call only, with the call's language and task.
    words = b.transcribe(jfk, "en", word_timestamps=True)
    assert b._model is loaded
    assert JFK_WORDS in normalise(" ".join(s.text for s in words.segments))

    chunked = b.transcribe(jfk, "en", vad_filter=True,
                           vad_model=str(data_dir / "silero_vad_v4.onnx"))
    # The VAD cuts inside "Americans ask", so only the later words are sure.
    text = normalise(" ".join(s.text for s in chunked.segments))
    assert "your country can do for you" in text
    assert "ask what you can do for your country" in text
    assert len(chunked.segments) >= 2
    starts = [s.start for s in chunked.segments]
    assert starts == sorted(starts) and chunked.segments[-1].end <= 11.5
