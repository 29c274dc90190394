#!/usr/bin/env python3
"""VAD benchmarks (not run by the tests).

1. Per-frame cost of SileroVadOnnx.is_speech on the 512-sample frames of jfk.wav against the
   floor: a bare Python loop calling onnxruntime.InferenceSession.run on the same model and
   frames. Both run in one process, in alternating rounds; the ratio of the medians is reported.
2. get_speech_timestamps over a 10-minute recording (jfk.wav repeated with silences between):
   wall time and real-time factor, pinned to one CPU core.

Run from the repository root after a build:
    PYTHONPATH=build/python VELMORA_TEST_DATA=../shared/data .venv/bin/python bench/vad_bench.py
"""

import os
import pathlib
import statistics
import sys
import time

# One core for the whole run (also for ONNX Runtime's thread pool, created later).
if hasattr(os, "sched_setaffinity") and "--all-cores" not in sys.argv:
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})

import numpy as np  # noqa: E402
import onnxruntime  # noqa: E402

from quarlo_whisper import load_audio  # noqa: E402
from quarlo_whisper.vad import SileroVadOnnx, get_speech_timestamps  # noqa: E402

DATA = pathlib.Path(os.environ.get("VELMORA_TEST_DATA",
                                   pathlib.Path(__file__).resolve().parents[2] / "shared" / "data"))
MODEL = DATA / "silero_vad_v4.onnx"
ROUNDS = 21


def frames_of(waveform, size=512):
    return [waveform[i:i + size] for i in range(0, waveform.size - size + 1, size)]


def bare_loop(session, frames):
    h = np.zeros((2, 1, 64), np.float32)
    c = np.zeros((2, 1, 64), np.float32)
    sr = np.array(16000, np.int64)
    start = time.perf_counter()
    for frame in frames:
        out, h, c = session.run(None, {"input": frame[None], "h": h, "c": c, "sr": sr})
        _ = out[0][0] > 0.5
    return (time.perf_counter() - start) / len(frames)


def runner_loop(runner, frames):
    runner.reset()
    start = time.perf_counter()
    for frame in frames:
        runner.is_speech(frame)
    return (time.perf_counter() - start) / len(frames)


def per_frame_cost(waveform):
    frames = frames_of(waveform)
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL
    session = onnxruntime.InferenceSession(str(MODEL), sess_options=options,
                                           providers=["CPUExecutionProvider"])
    runner = SileroVadOnnx(MODEL, providers=["CPUExecutionProvider"])
    bare_loop(session, frames)  # warm up both
    runner_loop(runner, frames)
    bare, ours = [], []
    for _ in range(ROUNDS):
        bare.append(bare_loop(session, frames))
        ours.append(runner_loop(runner, frames))
    b, o = statistics.median(bare), statistics.median(ours)
    paired = statistics.median(x / y for x, y in zip(ours, bare))
    print(f"is_speech per frame: {o * 1e6:.1f} us; bare InferenceSession.run loop: "
          f"{b * 1e6:.1f} us; ratio of medians {o / b:.3f}, median of round ratios {paired:.3f} "
          f"({ROUNDS} alternating rounds of {len(frames)} frames)")


def ten_minutes(waveform):
    rng = np.random.default_rng(1)
    pieces, total = [], 0
    while total < 600 * 16000:
        silence = np.zeros(int(rng.uniform(0.5, 3.0) * 16000), np.float32)
        pieces += [waveform, silence]
        total += waveform.size + silence.size
    return np.concatenate(pieces)[:600 * 16000]


def timestamps_rtf(waveform):
    recording = ten_minutes(waveform)
    duration = recording.size / 16000
    start = time.perf_counter()
    stamps = get_speech_timestamps(recording, model_path=str(MODEL), sample_rate=16000)
    elapsed = time.perf_counter() - start
    print(f"get_speech_timestamps over {duration:.0f} s: {elapsed:.2f} s, RTF {elapsed / duration:.4f}"
          f" ({len(stamps)} spans)")


def main():
    if not MODEL.is_file():
        sys.exit(f"model not found: {MODEL} (set VELMORA_TEST_DATA)")
    waveform, _ = load_audio(str(DATA / "jfk.wav"), None)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"onnxruntime {onnxruntime.__version__}, CPU cores in use: {cores}")
    per_frame_cost(waveform)
    timestamps_rtf(waveform)


if __name__ == "__main__":
    main()
