"""FasterwhisperBackend: option mapping and result conversion against a recording fake
faster_whisper, then the real faster-whisper on the real tiny.en model."""

import re

import pytest
from engine_fakes import (JFK_WORDS, FakeFwSegment, FakeInfo, check_load_error,
                          module_failing_lookups, normalise)

from quarlo_whisper.base import ASREngine, Segment
from quarlo_whisper.engines import fasterwhisper_backend as fw
from quarlo_whisper.engines.fasterwhisper_backend import FasterwhisperBackend

MISSING = "未安装 faster-whisper，请执行 `pip install faster-whisper`。"
NO_DIR = "faster-whisper 需要 model_dir。"


def test_class_shape():
    assert issubclass(FasterwhisperBackend, ASREngine)
    names = [n for n in vars(FasterwhisperBackend) if not n.startswith("__") or n == "__init__"]
    assert names == ["__init__", "engine_name", "load", "_decode_once", "transcribe"]


def test_constructor(recorder):
    b = FasterwhisperBackend(model_path="/m", cpu_threads=2)
    assert (b.device, b.compute_type, b.model_path, b.runtime_files) == ("auto", "default", "/m", {})
    assert b._engine_kwargs == {"cpu_threads": 2} and b._model is None
    assert b.engine_name == "faster-whisper"
    for kwargs, name in [({"device": None}, "device"), ({"compute_type": 1}, "compute_type"),
                         ({"runtime_files": [1]}, "runtime_files"), ({"model_path": 3}, "model_path")]:
        with pytest.raises(TypeError, match=name):
            FasterwhisperBackend(**kwargs)
    with pytest.raises(TypeError):
        FasterwhisperBackend("/m")


def test_load_arguments_and_dir_choice(fake_faster_whisper, recorder):
    b = FasterwhisperBackend(model_path="/fallback", runtime_files={"model_dir": ""}, device="cpu",
                             compute_type="int8", cpu_threads=2)
    b.load()
    assert recorder.named("WhisperModel")[-1][1:] == (
        ("/fallback",), {"device": "cpu", "compute_type": "int8", "local_files_only": True,
                         "cpu_threads": 2})
    b.runtime_files["model_dir"] = "/entry"
    b.load()
    assert recorder.named("WhisperModel")[-1][1] == ("/entry",)


def test_missing_library_comes_before_missing_dir(install_module):
    install_module("faster_whisper", None)
    with pytest.raises(ImportError) as info:
        FasterwhisperBackend().transcribe("a.wav")
    assert str(info.value) == MISSING and isinstance(info.value.__cause__, ImportError)


@pytest.mark.parametrize("error", [OSError("libctranslate2.so: cannot open shared object file"),
                                   AttributeError("no WhisperModel here")])
def test_an_error_taking_whisper_model_from_the_library(install_module, error):
    # faster_whisper loads what it exports lazily: taking the class can fail for other reasons.
    install_module("faster_whisper", module_failing_lookups("faster_whisper", error))
    check_load_error(FasterwhisperBackend(model_path="/m"), error, MISSING)


def test_failed_load_leaves_no_model_and_retries(fake_faster_whisper, recorder):
    b = FasterwhisperBackend()
    with pytest.raises(ValueError, match=re.escape(NO_DIR)):
        b.transcribe("a.wav")
    assert b._model is None
    b.model_path = "/m"
    fake_faster_whisper.fail_init = RuntimeError("no model.bin")
    with pytest.raises(RuntimeError):
        b.transcribe("a.wav")
    assert b._model is None
    fake_faster_whisper.fail_init = None
    assert b.transcribe("a.wav").segments
    b._engine_kwargs = {"device": "cuda"}
    with pytest.raises(TypeError, match="multiple values"):
        b.load()


def test_decode_arguments_and_results(fake_faster_whisper, recorder):
    fake_faster_whisper.segments = [FakeFwSegment(0.5, 1.25, " hi there ", 0.25),
                                    FakeFwSegment(1.25, 2.0, "x")]
    b = FasterwhisperBackend(model_path="/m")
    result = b.transcribe("a.wav", "de", "translate", 1, 2, "prompt", "yes", hotwords="h",
                          sample_rate=8000)
    (_, args, kwargs), = recorder.named("transcribe")
    assert args == ("a.wav",)
    assert kwargs == {"language": "de", "task": "translate", "temperature": 1.0, "beam_size": 2,
                      "initial_prompt": "prompt", "word_timestamps": True, "hotwords": "h"}
    assert type(kwargs["temperature"]) is float
    assert result.segments == [Segment(0.5, 1.25, " hi there ", 0.75), Segment(1.25, 2.0, "x", 0.0)]
    assert result.language == "en"  # the model's own, not the requested one


@pytest.mark.parametrize("info, requested, expected", [
    (FakeInfo(""), "de", ""), (FakeInfo(), "de", "de"), (FakeInfo(), None, ""),
    (FakeInfo(), "", ""),
])
def test_language_rules(fake_faster_whisper, info, requested, expected):
    fake_faster_whisper.info = info
    assert FasterwhisperBackend(model_path="/m").transcribe("a.wav", requested).language == expected


def test_result_that_is_no_pair_is_an_error(fake_faster_whisper, monkeypatch):
    b = FasterwhisperBackend(model_path="/m")
    b.load()
    monkeypatch.setattr(type(b._model), "transcribe", lambda self, a, **k: ([], None, None))
    with pytest.raises(ValueError, match="too many values"):
        b.transcribe("a.wav")


def test_plain_path_progress_even_without_segments(fake_faster_whisper):
    fake_faster_whisper.segments = []
    calls = []
    result = FasterwhisperBackend(model_path="/m").transcribe(
        "a.wav", progress_callback=lambda *a: calls.append(a))
    assert calls == [(0.0, 1.0), (1.0, 1.0)] and result.segments == []


def test_vad_path(fake_faster_whisper, recorder, vad_recorder):
    vad_recorder(fw)
    b = FasterwhisperBackend(model_path="/m", models_root="/root")
    b.transcribe("a.wav", "en", vad_filter=1, best_of=3)
    (_, args, kwargs), = recorder.named("transcribe_with_vad")
    kwargs.pop("decode_chunk")
    assert kwargs == {"sample_rate": None, "language": "en", "vad_model": None,
                      "vad_parameters": None, "models_root": "/root", "progress_callback": None}
    decodes = recorder.named("transcribe")
    assert len(decodes) == 2
    assert all(d[2]["best_of"] == 3 and d[2]["language"] == "en" for d in decodes)
    assert "vad_filter" not in decodes[0][2]


# --- the real faster-whisper ----------------------------------------------------------------

@pytest.fixture(scope="module")
def real_backend(ct2_tiny_en):
    b = FasterwhisperBackend(runtime_files={"model_dir": str(ct2_tiny_en)}, device="cpu")
    b.load()
    return b


def test_real_tiny_en_transcribes_jfk(real_backend, jfk):
    result = real_backend.transcribe(jfk)
    assert JFK_WORDS in normalise(" ".join(s.text for s in result.segments))
    assert result.language == "en"
    assert result.segments[0].start == 0.0 and 10.0 <= result.segments[-1].end <= 11.5
    assert all(0.0 < s.probability <= 1.0 for s in result.segments)


def test_real_tiny_en_vad_path(real_backend, jfk, data_dir):
    progress = []
    result = real_backend.transcribe(jfk, vad_filter=True,
                                     vad_model=str(data_dir / "silero_vad_v4.onnx"),
                                     progress_callback=lambda *a: progress.append(a))
    assert JFK_WORDS in normalise(" ".join(s.text for s in result.segments))
    assert result.language == "en"
    assert progress[0][0] == 0.0 and progress[-1][0] == progress[-1][1]
    processed = [p[0] for p in progress]
    assert processed == sorted(processed)
