"""quarlo_whisper.vad.silero_runner: the Silero runner on ONNX Runtime."""

import dataclasses
import pathlib
import re
import sys

import numpy as np
import onnxruntime
import pytest

from quarlo_whisper.vad import silero_runner
from quarlo_whisper.vad.silero_runner import (VAD_VERSION_CONFIGS, SileroVadOnnx,
                                              VadModelConfig, get_default_providers)

CPU = "CPUExecutionProvider"


def frames_of(waveform, size=512):
    return [waveform[i:i + size] for i in range(0, waveform.size - size + 1, size)]


def test_module_and_records():
    assert pathlib.Path(silero_runner.__file__).suffix == ".so"
    assert list(VAD_VERSION_CONFIGS) == ["v4", "v5", "v6"]
    assert VAD_VERSION_CONFIGS["v4"] == VadModelConfig(state_shape=(2, 1, 64),
                                                       supported_sample_rates=(8000, 16000))
    assert VAD_VERSION_CONFIGS["v6"].state_shape == (2, 1, 128)
    assert dataclasses.is_dataclass(VadModelConfig)
    assert VadModelConfig.__doc__ == "Configuration for different Silero VAD model versions."
    config = VAD_VERSION_CONFIGS["v5"]
    assert not VadModelConfig.__dataclass_params__.frozen
    assert [f.name for f in dataclasses.fields(config)] == ["state_shape", "supported_sample_rates"]


@pytest.mark.parametrize("system, first", [("Darwin", "CoreMLExecutionProvider"),
                                           ("Windows", "DmlExecutionProvider"),
                                           ("Linux", "CUDAExecutionProvider"),
                                           ("windows", "CUDAExecutionProvider")])
def test_default_providers_follow_the_operating_system(monkeypatch, system, first):
    monkeypatch.setattr("platform.system", lambda: system)
    assert get_default_providers() == [first, CPU]


def test_real_model_finds_speech_only_where_the_recording_speaks(vad_model, padded_jfk):
    runner = SileroVadOnnx(vad_model)
    assert runner.provider == CPU
    probs = np.array([runner.get_prob(f) for f in frames_of(padded_jfk)])
    per_second = 16000 / 512
    lead = probs[:int(2 * per_second)]
    tail = probs[int(13 * per_second):]
    speech = probs[int(2.5 * per_second):int(4 * per_second)]  # "and so my fellow Americans"
    assert lead.max() < 0.5, "speech found in leading low noise"
    assert tail.max() < 0.5, "speech found in trailing digital silence"
    assert np.mean(speech > 0.5) > 0.8
    assert np.mean(probs > 0.5) > 0.3


def test_the_same_frames_give_the_same_probabilities_after_reset(vad_model, jfk):
    runner = SileroVadOnnx(vad_model)
    frames = frames_of(jfk)[:40]
    first = [runner.get_prob(f) for f in frames]
    runner.reset()
    assert [runner.get_prob(f) for f in frames] == first
    frame = frames[20]
    assert runner.get_prob(frame) != runner.get_prob(frame)


def test_state_is_carried_and_reset(shaped_model):
    runner = SileroVadOnnx(shaped_model)
    zeros = np.zeros(512, np.float32)
    assert runner._h.shape == (2, 1, 64) and runner._h.dtype == np.float32
    assert [runner.get_prob(zeros) for _ in range(3)] == [0.0, 0.25, 0.5]
    assert runner._c.flat[0] == 3 * 16000.0  # the rate reached the model as a scalar
    runner.reset()
    assert not runner._h.any() and not runner._c.any()
    assert runner.get_prob(zeros) == 0.0
    runner.sample_rate = 8000
    runner.get_prob(zeros)
    assert runner._c.flat[0] == 16000.0 + 8000.0


@pytest.mark.parametrize("version, hidden", [("v4", 64), ("v5", 128), ("v6", 128)])
def test_state_shape_follows_the_version(shaped_model, version, hidden):
    runner = SileroVadOnnx(shaped_model, version=version)
    assert runner.config is VAD_VERSION_CONFIGS[version]
    assert runner._h.shape == runner._c.shape == (2, 1, hidden)
    runner.get_prob(np.zeros(256, np.float32))
    assert runner._h.shape == (2, 1, hidden)


def test_threshold_is_strict_and_read_at_each_decision(shaped_model):
    runner = SileroVadOnnx(shaped_model, threshold=0.5)
    half = np.full(512, 0.5, np.float32)
    assert runner.is_speech(half) is False  # probability exactly 0.5
    runner.reset()
    runner.threshold = 0.49
    assert runner.is_speech(half) is True
    h = runner._h
    runner.threshold = 0.9
    assert runner._h is h


@pytest.mark.parametrize("frame, expected_mean", [
    (np.full(8, 1.0, np.float32), 1.0),
    (np.array([1.0001, 0, 0, 0], np.float32), np.float32(1.0001) / 32768 / 4),
    (np.array([3, -2, 0, 1], np.int16), 2 / 32768 / 4),
    (np.array([1, -1, 0, 1], np.int16), 0.25),
    (np.array([0.5, 0.25], np.float64), 0.375),
    ([0.5, 0.25], 0.375),
])
def test_frames_are_converted_and_scaled_by_content(shaped_model, frame, expected_mean):
    runner = SileroVadOnnx(shaped_model)
    before = np.array(frame, copy=True)
    prepared = runner._prepare_input(frame)
    assert prepared.dtype == np.float32 and prepared.shape == (1, len(frame))
    assert runner.get_prob(frame) == pytest.approx(expected_mean, rel=1e-6)
    np.testing.assert_array_equal(np.asarray(frame), before)


def test_one_axis_frames_get_a_leading_axis_as_a_view(shaped_model):
    runner = SileroVadOnnx(shaped_model)
    frame = np.linspace(-0.5, 0.5, 512, dtype=np.float32)
    prepared = runner._prepare_input(frame)
    assert prepared.shape == (1, 512) and np.shares_memory(prepared, frame)
    two_axes = frame.reshape(1, 512)
    assert runner._prepare_input(two_axes) is two_axes
    strided = np.linspace(-0.5, 0.5, 1024, dtype=np.float32)[::2]
    np.testing.assert_array_equal(runner._prepare_input(strided)[0], strided)
    loud = np.array([2.0, 4.0], np.float32)[::-1]
    np.testing.assert_array_equal(runner._prepare_input(loud), [[4 / 32768, 2 / 32768]])


def test_failed_frames_leave_the_state(shaped_model, two_output_model, four_output_model):
    runner = SileroVadOnnx(shaped_model)
    runner.get_prob(np.zeros(16, np.float32))
    h, c = runner._h, runner._c
    with pytest.raises(ValueError, match="zero-size array"):
        runner.get_prob(np.zeros(0, np.float32))
    with pytest.raises(onnxruntime.capi.onnxruntime_pybind11_state.InvalidArgument):
        runner.get_prob(np.zeros((1, 1, 4), np.float32))
    assert runner._h is h and runner._c is c

    short = SileroVadOnnx(two_output_model)
    with pytest.raises(ValueError, match=re.escape("not enough values to unpack (expected 3, got 2)")):
        short.get_prob(np.zeros(16, np.float32))
    assert not short._h.any()
    long = SileroVadOnnx(four_output_model)
    with pytest.raises(ValueError, match=re.escape("too many values to unpack (expected 3)")):
        long.get_prob(np.zeros(16, np.float32))


@pytest.mark.parametrize("kwargs, message", [
    ({"version": "v7"}, "Unsupported version: v7. Supported: ['v4', 'v5', 'v6']"),
    ({"sample_rate": 32000}, "Unsupported sample rate: 32000. Supported: (8000, 16000)"),
])
def test_unsupported_version_or_rate(shaped_model, kwargs, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        SileroVadOnnx(shaped_model, **kwargs)


def test_missing_runtime_is_reported_before_other_errors(monkeypatch, shaped_model):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    message = "使用 Silero VAD 需要安装 onnxruntime/onnxruntime-gpu/onnxruntime-directml。"
    with pytest.raises(ImportError, match="^" + re.escape(message) + "$") as info:
        SileroVadOnnx(shaped_model, version="v7")
    assert isinstance(info.value.__cause__, ImportError)
    assert get_default_providers()  # needs no runtime


def test_model_errors_come_from_the_runtime(tmp_path):
    with pytest.raises(Exception, match="NO_SUCHFILE|doesn't exist|No such file"):
        SileroVadOnnx(tmp_path / "missing.onnx")


@pytest.mark.parametrize("value, name", [(None, "model_path"), (b"m.onnx", "model_path")])
def test_argument_kinds(shaped_model, value, name):
    with pytest.raises(TypeError, match=name):
        SileroVadOnnx(value)


def test_other_argument_kinds(shaped_model):
    with pytest.raises(TypeError, match="providers"):
        SileroVadOnnx(shaped_model, providers=(CPU,))
    with pytest.raises(TypeError, match="threshold"):
        SileroVadOnnx(shaped_model, threshold="0.5")
    with pytest.raises(TypeError, match="sample_rate"):
        SileroVadOnnx(shaped_model, sample_rate=16000.0)


class _RecordingSession:
    made = []

    def __init__(self, path, sess_options=None, providers=None):
        _RecordingSession.made.append((path, sess_options, list(providers)))

    def run(self, output_names, feed):
        raise AssertionError("not run in these tests")


@pytest.mark.parametrize("system, requested, available, expected", [
    ("Windows", None, [CPU], [CPU]),
    ("Linux", None, ["CUDAExecutionProvider", CPU], ["CUDAExecutionProvider", CPU]),
    ("Linux", [], [CPU], [CPU]),
    ("Linux", ["DmlExecutionProvider"], [CPU], [CPU]),
    ("Linux", [CPU, "CUDAExecutionProvider"], ["CUDAExecutionProvider", CPU],
     [CPU, "CUDAExecutionProvider"]),
])
def test_providers_are_filtered_by_what_the_runtime_offers(monkeypatch, tmp_path, system,
                                                           requested, available, expected):
    monkeypatch.setattr("platform.system", lambda: system)
    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: list(available))
    monkeypatch.setattr(onnxruntime, "InferenceSession", _RecordingSession)
    _RecordingSession.made.clear()
    runner = SileroVadOnnx(tmp_path / "m.onnx", requested)
    assert runner._providers == expected
    assert runner.provider == runner._actual_provider == expected[0]
    [(path, options, providers)] = _RecordingSession.made
    assert path == str(tmp_path / "m.onnx") and providers == expected
    assert options.graph_optimization_level == onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL
    assert runner._ort is onnxruntime


def test_session_runs_one_thread_per_pool(monkeypatch, tmp_path):
    # The runtime's default pools spin a thread on every core for a model this small.
    monkeypatch.setattr(onnxruntime, "InferenceSession", _RecordingSession)
    _RecordingSession.made.clear()
    SileroVadOnnx(tmp_path / "m.onnx", [CPU])
    [(_, options, _)] = _RecordingSession.made
    assert (options.intra_op_num_threads, options.inter_op_num_threads) == (1, 1)


def test_text_form_and_members(shaped_model):
    runner = SileroVadOnnx(str(shaped_model), [CPU], 1, 8000, "v4")
    assert repr(runner) == ("SileroVadOnnx(model=model.onnx, provider=CPUExecutionProvider, "
                            "threshold=1.0)")
    assert runner.model_path == shaped_model and runner.sample_rate == 8000
    assert isinstance(runner.session, onnxruntime.InferenceSession)
    runner.threshold = 0.35
    assert repr(runner).endswith("threshold=0.35)")
