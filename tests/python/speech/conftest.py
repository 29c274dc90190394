"""Fixtures of the speech runtime tests: small generated Silero-shaped ONNX models and the real
recording with silence and noise around it."""

import numpy as np
import pytest


def _silero_shaped_model(path, outputs=3, state_step=0.25):
    """A model with Silero's inputs ("input" (1, N), "sr" scalar int64, "h", "c") whose output is
    mean(input) + mean(h); it returns h + state_step and c + float(sr) as the new states, so a
    test can see the state carried from frame to frame and the rate that reached the model."""
    from onnx import TensorProto, helper

    inputs = [
        helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", "samples"]),
        helper.make_tensor_value_info("sr", TensorProto.INT64, []),
        helper.make_tensor_value_info("h", TensorProto.FLOAT, [2, "batch", "hidden"]),
        helper.make_tensor_value_info("c", TensorProto.FLOAT, [2, "batch", "hidden"]),
    ]
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["frame_mean"], axes=[1], keepdims=1),
        helper.make_node("ReduceMean", ["h"], ["state_mean"], keepdims=0),
        helper.make_node("Add", ["frame_mean", "state_mean"], ["output"]),
        helper.make_node("Constant", [], ["step"],
                         value=helper.make_tensor("step", TensorProto.FLOAT, [], [state_step])),
        helper.make_node("Add", ["h", "step"], ["hn"]),
        helper.make_node("Cast", ["sr"], ["sr_float"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["c", "sr_float"], ["cn"]),
    ]
    names = ["output", "hn", "cn", "frame_mean"][:outputs]
    shapes = {"output": ["batch", 1], "hn": [2, "batch", "hidden"], "cn": [2, "batch", "hidden"],
              "frame_mean": ["batch", 1]}
    graph = helper.make_graph(nodes, "silero_shaped", inputs, [
        helper.make_tensor_value_info(n, TensorProto.FLOAT, shapes[n]) for n in names])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    path.write_bytes(model.SerializeToString())
    return path


@pytest.fixture
def shaped_model(tmp_path):
    return _silero_shaped_model(tmp_path / "model.onnx")


@pytest.fixture
def two_output_model(tmp_path):
    return _silero_shaped_model(tmp_path / "two.onnx", outputs=2)


@pytest.fixture
def four_output_model(tmp_path):
    return _silero_shaped_model(tmp_path / "four.onnx", outputs=4)


@pytest.fixture
def vad_model(data_file):
    return data_file("silero_vad_v4.onnx")


@pytest.fixture
def jfk(data_file):
    from quarlo_whisper import load_audio
    waveform, rate = load_audio(str(data_file("jfk.wav")), None)
    assert rate == 16000
    return waveform


@pytest.fixture
def padded_jfk(jfk):
    """2 s of low noise (about -60 dBFS), the recording, then 2 s of digital silence. (The
    recording stops in the middle of a loud sound; noise right after that cut reads as speech
    for a few frames, so the silence goes at that end.)"""
    noise = np.random.default_rng(7).normal(0.0, 0.001, 32000).astype(np.float32)
    return np.concatenate([noise, jfk, np.zeros(32000, np.float32)])
