#!/usr/bin/env python3
"""VAD benchmarks (not run by the tests).

1. Per-frame cost of SileroVadOnnx.is_speech on the 512-sample frames of jfk.wav against the
   floor: a bare Python loop calling onnxruntime.InferenceSession.run on the same model and
   frames. Both run in one process, in alternating rounds; the ratio of the medians is reported.
2. get_speech_timestamps over a 10-minute recording (jfk.wav repeated with silences between):
   wall time, CPU time and real-time factors.

The process is pinned to one CPU core (the idlest). ONNX Runtime's default intra-op thread pool
pins its own threads to the other cores whatever the process mask says, so each measurement runs
twice: with the runner's session options as they are (default pool), and with ONNX Runtime's
SessionOptions limited to one intra-op and one inter-op thread for the benchmark only (nothing
leaves the pinned core: the "one core" figures).

Run from the repository root after a build:
    PYTHONPATH=build/python .venv/bin/python bench/vad_bench.py
"""

import os
import pathlib
import statistics
import sys
import time



def _idlest_core():
    """The allowed core with the most idle time over half a second (Linux /proc/stat)."""
    def idle_times():
        with open("/proc/stat") as f:
            rows = [line.split() for line in f if line.startswith("cpu") and line[3].isdigit()]
        return {int(r[0][3:]): int(r[4]) + int(r[5]) for r in rows}

    allowed = os.sched_getaffinity(0)
    try:
        before = idle_times()
        time.sleep(0.5)
        after = idle_times()
    except OSError:
        return min(allowed)
    return max(allowed, key=lambda c: after.get(c, 0) - before.get(c, 0))


# One core for the whole run (also for ONNX Runtime's thread pool, created later).
if hasattr(os, "sched_setaffinity") and "--all-cores" not in sys.argv:
    os.sched_setaffinity(0, {_idlest_core()})

import numpy as np  # noqa: E402
import onnxruntime  # noqa: E402

from quarlo_whisper import load_audio  # noqa: E402
from quarlo_whisper.vad import SileroVadOnnx, get_speech_timestamps  # noqa: E402

DATA = pathlib.Path(os.environ.get("VELMORA_TEST_DATA",
                                   pathlib.Path(__file__).resolve().parents[1] / "tests" / "data"))
MODEL = DATA / "silero_vad_v4.onnx"
ROUNDS = 21


def frames_of(waveform, size=512):
    return [waveform[i:i + size] for i in range(0, waveform.size - size + 1, size)]


def bare_loop(session, frames):
    h = np.zeros((2, 1, 64), np.float32)
    c = np.zeros((2, 1, 64), np.float32)
    sr = np.array(16000, np.int64)
    start, cpu = time.perf_counter(), time.process_time()
    for frame in frames:
        out, h, c = session.run(None, {"input": frame[None], "h": h, "c": c, "sr": sr})
        _ = out[0][0] > 0.5
    return ((time.perf_counter() - start) / len(frames),
            (time.process_time() - cpu) / len(frames))


def runner_loop(runner, frames):
    runner.reset()
    start, cpu = time.perf_counter(), time.process_time()
    for frame in frames:
        runner.is_speech(frame)
    return ((time.perf_counter() - start) / len(frames),
            (time.process_time() - cpu) / len(frames))


class _OneThreadOptions(onnxruntime.SessionOptions):
    def __init__(self):
        super().__init__()
        self.intra_op_num_threads = 1
        self.inter_op_num_threads = 1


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
    for label, index in (("wall", 0), ("CPU", 1)):
        b = statistics.median(x[index] for x in bare)
        o = statistics.median(x[index] for x in ours)
        paired = statistics.median(x[index] / y[index] for x, y in zip(ours, bare))
        print(f"is_speech per frame ({label} time): {o * 1e6:.1f} us; bare InferenceSession.run "
              f"loop: {b * 1e6:.1f} us; ratio of medians {o / b:.3f}, median of round ratios "
              f"{paired:.3f} ({ROUNDS} alternating rounds of {len(frames)} frames)")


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
    start, cpu = time.perf_counter(), time.process_time()
    stamps = get_speech_timestamps(recording, model_path=str(MODEL), sample_rate=16000)
    elapsed, used = time.perf_counter() - start, time.process_time() - cpu
    print(f"get_speech_timestamps over {duration:.0f} s: {elapsed:.2f} s wall (RTF "
          f"{elapsed / duration:.4f}), {used:.2f} s CPU (RTF {used / duration:.4f}); "
          f"{len(stamps)} spans")


def main():
    if not MODEL.is_file():
        sys.exit(f"model not found: {MODEL} (set VELMORA_TEST_DATA)")
    waveform, _ = load_audio(str(DATA / "jfk.wav"), None)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"onnxruntime {onnxruntime.__version__}, CPU cores in use: {cores}")
    default_options = onnxruntime.SessionOptions
    for label, options in (("default thread pool", default_options),
                           ("one core (one ONNX Runtime thread)", _OneThreadOptions)):
        print(f"-- {label}")
        onnxruntime.SessionOptions = options
        per_frame_cost(waveform)
        timestamps_rtf(waveform)
    onnxruntime.SessionOptions = default_options


if __name__ == "__main__":
    main()
