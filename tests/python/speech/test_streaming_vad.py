"""The streaming VAD stand-in and get_speech_timestamps, on the real model."""

import dataclasses

import numpy as np
import pytest

from quarlo_whisper.vad import StreamingVadManager, StreamingVadTiming, get_speech_timestamps


def timing(model, **kw):
    return StreamingVadTiming(model_path=str(model), threshold=0.5, sample_rate=16000,
                              frame_duration_ms=30, onset_frames=2, hangover_frames=15,
                              prefill_frames=15, providers=["CPUExecutionProvider"], **kw)


def test_in_speech_follows_the_recording(vad_model, padded_jfk):
    vad = StreamingVadManager(timing(vad_model))
    assert vad.provider == "CPUExecutionProvider" and not vad.in_speech
    states = []
    for i in range(0, padded_jfk.size, 512):
        chunk = padded_jfk[i:i + 512]
        before = chunk.copy()
        pairs = list(vad.process_audio(chunk))
        np.testing.assert_array_equal(chunk, before)
        assert all(isinstance(has, bool) for has, _ in pairs)
        states.append(vad.in_speech)
    chunks_per_second = 16000 / 512
    assert not any(states[:int(2 * chunks_per_second)])
    assert any(states[int(2 * chunks_per_second):int(13 * chunks_per_second)])
    assert not states[-1]
    vad.reset()
    assert not vad.in_speech


def test_partial_frames_wait_for_the_next_block(vad_model, jfk):
    whole = StreamingVadManager(timing(vad_model))
    pieces = StreamingVadManager(timing(vad_model))
    a = [has for has, _ in whole.process_audio(jfk[:48000])]
    b = []
    for i in range(0, 48000, 1000):  # blocks that do not divide into 480-sample frames
        b += [has for has, _ in pieces.process_audio(jfk[i:i + 1000])]
    assert len(a) == len(b) == 100 and a == b


def test_speech_timestamps_of_the_real_recording(vad_model, padded_jfk):
    stamps = get_speech_timestamps(padded_jfk, model_path=str(vad_model), sample_rate=16000)
    assert len(stamps) >= 3
    assert all(list(s) == ["start", "end"] for s in stamps)
    assert all(2.0 <= s["start"] < s["end"] <= 13.0 for s in stamps)
    assert all(a["end"] <= b["start"] for a, b in zip(stamps, stamps[1:]))
    # "And so my fellow Americans" opens the recording.
    assert stamps[0]["start"] < 2.5 and stamps[0]["end"] > 3.5
    assert get_speech_timestamps(np.zeros(32000, np.float32), model_path=str(vad_model)) == []


def test_speech_timestamps_parameters(vad_model, jfk):
    base = get_speech_timestamps(jfk, model_path=str(vad_model))
    merged = get_speech_timestamps(jfk, model_path=str(vad_model), min_silence_duration_ms=2000)
    assert len(merged) < len(base)
    strict = get_speech_timestamps(jfk, model_path=str(vad_model), min_speech_duration_ms=2000)
    assert all(s["end"] - s["start"] >= 2.0 for s in strict) and len(strict) < len(base)
    with pytest.raises(ValueError, match="Unsupported sample rate: 44100"):
        get_speech_timestamps(jfk, model_path=str(vad_model), sample_rate=44100)


def test_timing_record_defaults():
    t = StreamingVadTiming(model_path="m.onnx")
    assert dataclasses.astuple(t) == ("m.onnx", 0.5, 16000, 30, 2, 15, 15, None)
