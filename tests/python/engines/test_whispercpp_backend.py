"""WhispercppBackend: option mapping and result conversion against a recording fake
pywhispercpp, then the real whisper.cpp on generated and converted ggml models."""

import math
import os
import re
import sys
import types

import numpy as np
import pytest
from children import run_python
from engine_fakes import (JFK_WORDS, FakeWhisperSegment, check_load_error,
                          module_failing_lookups, normalise)

from quarlo_whisper.base import ASREngine, Segment, TranscriptionResult
from quarlo_whisper.engines import whispercpp_backend as wb
from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend

MISSING = "未安装 pywhispercpp，请执行 `pip install pywhispercpp`。"
NO_MODEL = "pywhispercpp 需要模型文件路径。"


def test_class_shape():
    assert issubclass(WhispercppBackend, ASREngine)
    assert WhispercppBackend.__module__ == "quarlo_whisper.engines.whispercpp_backend"
    assert WhispercppBackend.__doc__ == "基于 pywhispercpp 的引擎。"
    names = [n for n in vars(WhispercppBackend) if not n.startswith("__") or n == "__init__"]
    assert names == ["__init__", "engine_name", "load", "_decode_once", "transcribe"]


def test_constructor_fills_base_and_loads_nothing(fake_pywhispercpp, recorder):
    b = WhispercppBackend(model_path="m.bin", n_threads=2.9, models_root="/r", flash=True)
    assert (b.model_path, b.runtime_files, b.n_threads, b.models_root) == ("m.bin", {}, 2, "/r")
    assert b._engine_kwargs == {"flash": True}
    assert b._model is None and recorder.calls == []
    assert b.engine_name == "pywhispercpp"
    with pytest.raises(AttributeError):
        b.engine_name = "x"


@pytest.mark.parametrize("kwargs, name", [
    ({"model_path": b"m.bin"}, "model_path"),
    ({"runtime_files": ["model"]}, "runtime_files"),
    ({"n_threads": "4"}, "n_threads"),
    ({"n_threads": None}, "n_threads"),
])
def test_constructor_refuses_wrong_kinds(kwargs, name):
    with pytest.raises(TypeError, match=name):
        WhispercppBackend(**kwargs)


def test_constructor_is_keyword_only():
    with pytest.raises(TypeError):
        WhispercppBackend("m.bin")


def test_load_builds_model_from_model_entry_first(fake_pywhispercpp, recorder):
    b = WhispercppBackend(model_path="fallback.bin", runtime_files={"model": ""}, n_threads=3,
                          redirect_whispercpp_logs_to=None)
    b.load()
    assert recorder.named("Model")[-1][2] == {"model": "fallback.bin", "n_threads": 3,
                                               "redirect_whispercpp_logs_to": None}
    first = b._model
    b.runtime_files["model"] = "entry.bin"
    b.load()
    assert recorder.named("Model")[-1][2]["model"] == "entry.bin"
    assert b._model is not first  # every load builds a new model


def test_missing_binding_is_reported_before_missing_model(install_module):
    install_module("pywhispercpp", None)
    install_module("pywhispercpp.model", None)
    b = WhispercppBackend()
    with pytest.raises(ImportError) as info:
        b.transcribe(np.zeros(16000, np.float32))
    assert str(info.value) == MISSING
    assert isinstance(info.value.__cause__, ImportError)
    assert b._model is None


@pytest.mark.parametrize("error", [OSError("libwhisper.so: cannot open shared object file"),
                                   AttributeError("no Model here")])
def test_an_error_taking_model_from_the_binding(install_module, error):
    install_module("pywhispercpp", types.ModuleType("pywhispercpp"))
    install_module("pywhispercpp.model", module_failing_lookups("pywhispercpp.model", error))
    check_load_error(WhispercppBackend(model_path="m.bin"), error, MISSING)


def test_failed_load_leaves_no_model_and_next_call_retries(fake_pywhispercpp, recorder):
    b = WhispercppBackend()
    with pytest.raises(ValueError, match=re.escape(NO_MODEL)):
        b.transcribe("a.wav")
    assert b._model is None and recorder.named("Model") == []
    b.model_path = "m.bin"
    fake_pywhispercpp.fail_init = RuntimeError("not a ggml file")
    with pytest.raises(RuntimeError, match="not a ggml file"):
        b.transcribe("a.wav")
    assert b._model is None
    fake_pywhispercpp.fail_init = None
    assert b.transcribe("a.wav").segments[0].text == " hello"
    assert len(recorder.named("Model")) == 2


@pytest.mark.parametrize("engine_kwargs", [{"model": "x"}, {"n_threads": 1}])
def test_engine_kwargs_may_not_repeat_constructor_keywords(fake_pywhispercpp, engine_kwargs):
    b = WhispercppBackend(model_path="m.bin")
    b._engine_kwargs = engine_kwargs
    with pytest.raises(TypeError, match="multiple values"):
        b.load()
    b._engine_kwargs = None
    with pytest.raises(TypeError):
        b.load()


@pytest.mark.parametrize("args, expected", [
    ({}, {"temperature": 0.0, "beam_search": {"beam_size": 5, "patience": 1.0}}),
    ({"beam_size": 1, "temperature": 1}, {"temperature": 1.0}),
    ({"beam_size": 0}, {"temperature": 0.0}),
    ({"beam_size": -3, "language": "", "initial_prompt": ""}, {"temperature": 0.0}),
    ({"beam_size": 1, "task": "translate", "language": "de", "initial_prompt": "Hi",
      "word_timestamps": "yes"},
     {"temperature": 0.0, "language": "de", "translate": True, "initial_prompt": "Hi",
      "token_timestamps": True}),
    ({"beam_size": 1, "task": "Translate"}, {"temperature": 0.0}),
    ({"beam_size": 1, "translate": False, "n_max_text_ctx": 64, "task": "translate"},
     {"temperature": 0.0, "translate": False, "n_max_text_ctx": 64}),
])
def test_decoding_parameters(fake_pywhispercpp, recorder, args, expected):
    b = WhispercppBackend(model_path="m.bin")
    b.transcribe("a.wav", **args)
    (_, media, params), = recorder.named("transcribe")
    assert media == ("a.wav",)
    assert params == expected
    assert list(params) == list(expected)
    assert type(params["temperature"]) is float


def test_segments_and_language(fake_pywhispercpp):
    fake_pywhispercpp.segments = [FakeWhisperSegment(150, 320, " leading", 0.25),
                                  FakeWhisperSegment(320, 400, "no probability")]
    b = WhispercppBackend(model_path="m.bin")
    result = b.transcribe("a.wav", "fr")
    assert isinstance(result, TranscriptionResult)
    assert result.segments == [Segment(1.5, 3.2, " leading", 0.25),
                               Segment(3.2, 4.0, "no probability", 0.0)]
    assert result.language == "fr"
    assert b.transcribe("a.wav").language == ""


def test_plain_path_progress_and_discarded_vad_options(fake_pywhispercpp, recorder):
    calls = []
    b = WhispercppBackend(model_path="m.bin")
    b.transcribe("a.wav", progress_callback=lambda *a: calls.append(a), sample_rate=8000,
                 vad_parameters={"threshold": 0.9}, vad_model="v.onnx", vad_filter=0)
    assert calls == [(0.0, 1.0), (1.0, 1.0)]
    assert all(type(v) is float for pair in calls for v in pair)
    assert recorder.named("transcribe")[0][2] == {
        "temperature": 0.0, "beam_search": {"beam_size": 5, "patience": 1.0}}


def test_progress_error_in_first_call_prevents_decode(fake_pywhispercpp, recorder):
    def fail(*_):
        raise KeyError("stop")
    with pytest.raises(KeyError):
        WhispercppBackend(model_path="m.bin").transcribe("a.wav", progress_callback=fail)
    assert recorder.named("transcribe") == []


def test_vad_path(fake_pywhispercpp, recorder, vad_recorder):
    vad_recorder(wb)
    cb = lambda *a: None  # noqa: E731
    b = WhispercppBackend(model_path="m.bin", models_root="/models")
    results = b.transcribe("a.wav", "en", "translate", 0.4, 1, "prompt", True, vad_filter="on",
                           vad_parameters={"threshold": 0.3}, vad_model="v.onnx",
                           sample_rate=16000, progress_callback=cb, max_len=7)
    (_, args, kwargs), = recorder.named("transcribe_with_vad")
    assert args == ("a.wav",)
    decode = kwargs.pop("decode_chunk")
    assert callable(decode)
    assert kwargs == {"sample_rate": 16000, "language": "en", "vad_model": "v.onnx",
                      "vad_parameters": {"threshold": 0.3}, "models_root": "/models",
                      "progress_callback": cb}
    # The model is loaded before the VAD path; each chunk gets the call's options.
    assert recorder.calls[0][0] == "Model"
    decodes = recorder.named("transcribe")
    assert [len(c[1][0]) for c in decodes] == [1600, 3200]
    for _, _, params in decodes:
        assert params == {"temperature": 0.4, "language": "en", "translate": True,
                          "initial_prompt": "prompt", "token_timestamps": True, "max_len": 7}
    assert all(r.language == "en" for r in results)


def test_later_decodes_give_back_what_earlier_ones_set(fake_pywhispercpp, recorder):
    # The binding keeps each call's parameters: what an earlier decode set and a later one
    # leaves out is sent again at its value from when the model was built (here "fr", given to
    # the model's constructor), under the name the binding stores it by.
    b = WhispercppBackend(model_path="m.bin", language="fr")
    b.transcribe("a.wav", "de", "translate", beam_size=1, initial_prompt="hello",
                 suppress_non_speech_tokens=True, max_len=7, n_processors=2)
    b.transcribe("a.wav", beam_size=1)
    b.transcribe("a.wav", beam_size=1)
    first, second, third = (c[2] for c in recorder.named("transcribe"))
    assert first == {"temperature": 0.0, "language": "de", "translate": True,
                     "initial_prompt": "hello", "suppress_non_speech_tokens": True,
                     "max_len": 7, "n_processors": 2}
    # The call's own map comes first; a name the model does not report is not sent back.
    assert list(second.items()) == [("temperature", 0.0), ("language", "fr"),
                                    ("translate", False), ("initial_prompt", ""),
                                    ("suppress_nst", False), ("max_len", 0)]
    assert third == {"temperature": 0.0}

    # Only what the call leaves out is given back; beam_search goes back to the model's own.
    recorder.calls.clear()
    b.transcribe("a.wav", "de", initial_prompt="again")
    b.transcribe("a.wav", "it", beam_size=1)
    first, second = (c[2] for c in recorder.named("transcribe"))
    assert first == {"temperature": 0.0, "language": "de",
                     "beam_search": {"beam_size": 5, "patience": 1.0}, "initial_prompt": "again"}
    assert second == {"temperature": 0.0, "language": "it",
                      "beam_search": {"beam_size": -1, "patience": -1.0}, "initial_prompt": ""}


def test_failed_decode_and_new_model_keep_decodes_independent(fake_pywhispercpp, recorder):
    b = WhispercppBackend(model_path="m.bin")
    fake_pywhispercpp.fail_transcribe = RuntimeError("decode failed")
    for kwargs in ({"task": "translate"}, {"initial_prompt": "p"}):
        with pytest.raises(RuntimeError, match="decode failed"):
            b.transcribe("a.wav", beam_size=1, **kwargs)
    fake_pywhispercpp.fail_transcribe = None
    # The model may have taken both failed calls' parameters.
    b.transcribe("a.wav", beam_size=1)
    assert recorder.named("transcribe")[-1][2] == {"temperature": 0.0, "translate": False,
                                                   "initial_prompt": ""}
    # A new model starts from its own parameters: its first decode sends the call's map alone.
    b.transcribe("a.wav", "de", beam_size=1)
    b.load()
    b.transcribe("a.wav", beam_size=1)
    assert recorder.named("transcribe")[-1][2] == {"temperature": 0.0}


@pytest.mark.parametrize("kwargs", [
    {"language": 1}, {"task": None}, {"temperature": "0"}, {"beam_size": 5.0},
    {"initial_prompt": b"x"},
])
def test_transcribe_refuses_wrong_kinds_before_loading(fake_pywhispercpp, recorder, kwargs):
    with pytest.raises(TypeError, match=next(iter(kwargs))):
        WhispercppBackend(model_path="m.bin").transcribe("a.wav", **kwargs)
    assert recorder.calls == []


def test_decode_once_needs_every_keyword(fake_pywhispercpp):
    b = WhispercppBackend(model_path="m.bin")
    b.load()
    with pytest.raises(TypeError):
        b._decode_once("a.wav", language=None, task="transcribe", temperature=0.0,
                       beam_size=5, initial_prompt=None)
    assert b._decode_once("a.wav", language=None, task="transcribe", temperature=0.0,
                          beam_size=5, initial_prompt=None, word_timestamps=False).segments


def test_cuda_folders_are_left_alone_off_windows(monkeypatch):
    added = []
    monkeypatch.setattr(sys, "platform", "linux")
    monkeypatch.setattr(os, "add_dll_directory", added.append, raising=False)
    monkeypatch.setenv("CUDA_PATH", "/tmp")
    wb._add_cuda_dll_directory()
    assert added == []


def test_cuda_folders_on_windows(monkeypatch, tmp_path, fake_pywhispercpp):
    toolkit = tmp_path / "toolkit"
    (toolkit / "bin").mkdir(parents=True)
    upper = tmp_path / "other" / "BIN"
    upper.mkdir(parents=True)
    added = []

    def add(path):
        added.append(path)
        if "other" in path:
            raise OSError("refused")

    binding_dir = tmp_path / "site" / "pywhispercpp"
    binding_dir.mkdir(parents=True)
    (binding_dir / "__init__.py").write_text("")
    sys.modules["pywhispercpp"].__file__ = str(binding_dir / "__init__.py")
    monkeypatch.setattr(sys, "platform", "win32")
    monkeypatch.setattr(os, "add_dll_directory", add, raising=False)

    # A toolkit root contributes its bin folder, then the binding's own folder follows.
    monkeypatch.setenv("CUDA_PATH", str(toolkit))
    wb._add_cuda_dll_directory()
    assert added == [str(toolkit / "bin"), str(binding_dir)]

    # A folder already ending in BIN is used as it is; a refused addition is ignored.
    added.clear()
    monkeypatch.setenv("CUDA_PATH", str(upper))
    wb._add_cuda_dll_directory()
    assert added == [str(upper), str(binding_dir)]

    # No binding and no toolkit: nothing, and no error.
    added.clear()
    monkeypatch.delenv("CUDA_PATH")
    monkeypatch.setitem(sys.modules, "pywhispercpp", None)
    wb._add_cuda_dll_directory()
    assert added == []


# --- the real whisper.cpp -------------------------------------------------------------------

def test_real_random_model_gives_timed_segments(ggml_random, jfk):
    b = WhispercppBackend(model_path=str(ggml_random), n_threads=2,
                          redirect_whispercpp_logs_to=None)
    calls = []
    result = b.transcribe(jfk, "en", beam_size=1, progress_callback=lambda *a: calls.append(a))
    assert calls == [(0.0, 1.0), (1.0, 1.0)]
    assert result.language == "en"
    assert result.segments, "whisper.cpp returned no segment"
    for seg in result.segments:
        assert 0.0 <= seg.start <= seg.end <= 11.5
        assert isinstance(seg.text, str)
    assert b._model is not None


def test_real_tiny_en_transcribes_jfk(ggml_tiny_en, jfk):
    b = WhispercppBackend(runtime_files={"model": str(ggml_tiny_en)}, n_threads=4,
                          redirect_whispercpp_logs_to=None)
    result = b.transcribe(jfk, "en", beam_size=1)
    assert JFK_WORDS in normalise(" ".join(s.text for s in result.segments))
    assert result.segments[0].start == 0.0
    assert 10.0 <= result.segments[-1].end <= 11.5
    # The same model serves a float array too.
    from quarlo_whisper.audio import load_audio
    waveform, _ = load_audio(jfk, 16000)
    again = b.transcribe(waveform, "en", beam_size=1)
    assert JFK_WORDS in normalise(" ".join(s.text for s in again.segments))


def test_real_tiny_en_later_call_is_not_steered_by_an_earlier_one(ggml_tiny_en, jfk):
    b = WhispercppBackend(model_path=str(ggml_tiny_en), redirect_whispercpp_logs_to=None)
    b.load()
    at_load = b._model.get_params()
    plain = [(s.start, s.end, s.text) for s in b.transcribe(jfk).segments]
    b.transcribe(jfk, "de", "translate", initial_prompt="Hello hello. Um, uh, like, you know.")
    again = [(s.start, s.end, s.text) for s in b.transcribe(jfk).segments]
    assert again == plain
    now = b._model.get_params()
    for name in ("language", "translate", "initial_prompt", "prompt_n_tokens"):
        assert now[name] == at_load[name], name


def test_real_later_call_gets_every_option_back_at_its_load_time_value(ggml_random):
    b = WhispercppBackend(model_path=str(ggml_random), n_threads=2,
                          redirect_whispercpp_logs_to=None)
    b.load()
    at_load = b._model.get_params()
    # The binding reports its VAD settings as a live view of the model's own: keep the number.
    vad_threshold_at_load = at_load["vad_params"].threshold
    vad = type(at_load["vad_params"])()
    vad.threshold = 0.9
    audio = np.zeros(16000, np.float32)
    b.transcribe(audio, beam_size=1, no_speech_thold=0.1, entropy_thold=1.0,
                 greedy={"best_of": 2}, vad_params=vad)
    assert b._model.get_params()["vad_params"].threshold == pytest.approx(0.9)
    b.transcribe(audio, beam_size=1)
    now = b._model.get_params()
    for name in ("no_speech_thold", "entropy_thold", "greedy"):
        assert now[name] == at_load[name], name
    assert now["vad_params"].threshold == vad_threshold_at_load


def test_real_tiny_en_vad_path(ggml_tiny_en, jfk, data_dir):
    b = WhispercppBackend(model_path=str(ggml_tiny_en), redirect_whispercpp_logs_to=None)
    progress = []
    result = b.transcribe(jfk, "en", beam_size=1, vad_filter=True,
                          vad_model=str(data_dir / "silero_vad_v4.onnx"),
                          progress_callback=lambda *a: progress.append(a))
    assert JFK_WORDS in normalise(" ".join(s.text for s in result.segments))
    assert progress[0] == (0.0, pytest.approx(11.0, abs=0.01))
    assert progress[-1] == (pytest.approx(11.0, abs=0.01),) * 2
    starts = [s.start for s in result.segments]
    assert starts == sorted(starts) and not any(math.isnan(s) for s in starts)


# Two threads load a model, each with pywhispercpp pointing the process's stderr at /dev/null for
# the length of its load. The library's model construction, replaced by one that calls it, orders
# them: the second load begins once the first is inside, and the first waits (up to 3 s) for the
# second to reach the construction, which then waits for the first load to end. Held one at a
# time, the second reaches it only after the first ended, and stderr is back.
TWO_REDIRECTING_LOADS = """
import os, sys, threading
import pywhispercpp.model as library
from quarlo_whisper.engines.whispercpp_backend import WhispercppBackend
first_inside, second_inside, first_ended = (threading.Event() for _ in range(3))
construct = library.pw.whisper_init_from_file_with_params
def ordered(*args):
    if threading.current_thread().name == "first":
        first_inside.set()
        print("the second came inside the first:", second_inside.wait(3), flush=True)
    else:
        second_inside.set()
        first_ended.wait(10)
    return construct(*args)
library.pw.whisper_init_from_file_with_params = ordered
def load(after):
    after.wait(10)
    WhispercppBackend(model_path=sys.argv[1], redirect_whispercpp_logs_to=None).load()
started = threading.Event()
started.set()
first = threading.Thread(target=load, args=(started,), name="first")
second = threading.Thread(target=load, args=(first_inside,), name="second")
first.start()
second.start()
first.join()
first_ended.set()
second.join()
os.write(2, b"stderr is back\\n")
"""


def test_loads_that_redirect_stderr_run_one_at_a_time(ggml_random):
    done = run_python("-c", TWO_REDIRECTING_LOADS, ggml_random, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "the second came inside the first: False\n"
    assert done.stderr.endswith("stderr is back\n"), done.stderr[-3000:]
