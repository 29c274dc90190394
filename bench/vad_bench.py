#!/usr/bin/env python3
"""VAD benchmarks (not run by the tests).

1. Per-frame cost of SileroVadOnnx.is_speech on the 512-sample frames of jfk.wav against what
   a user would write: a bare Python loop calling
   onnxruntime.InferenceSession.run on the same model and frames, with full graph optimisation
   and one intra-op and one inter-op thread (as the runner sets its session up). The bare loop
   on ONNX Runtime's default thread pool is measured against the one-thread loop too: per frame,
   on an idle machine, the default pool was the faster of the two (0.90x the one-thread
   time), so the one-thread loop is not the fastest per-frame anchor there; on a busy machine
   the order can turn.
2. A 10-minute recording (jfk.wav repeated with silences between) through get_speech_timestamps
   (the runner frame by frame) against the one-thread bare loop over the same frames: wall time,
   and the runner's CPU time over its wall time (it should stay within 1.2x: one busy thread).
   For contrast, one pass of the bare loop on the default pool: its wall time beside the
   one-thread loop's (over this pass it was the slower one) and its CPU time, several times its
   wall time because the pool's threads spin.

Both comparisons run in paired rounds after a warm-up, alternating which side goes first
(bench/paired.py); each reports the median ratio ours/anchor and its spread over the rounds.
The process is not pinned to a core: the CPU figures must show what the thread pools do.

Run from the repository root after a build:
    PYTHONPATH=build/python .venv/bin/python bench/vad_bench.py [--rounds N]
"""

import argparse
import os
import pathlib
import statistics
import sys
import time

import numpy as np
import onnxruntime

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from paired import compare  # noqa: E402

from quarlo_whisper import load_audio  # noqa: E402
from quarlo_whisper.vad import SileroVadOnnx, get_speech_timestamps  # noqa: E402

DATA = pathlib.Path(os.environ.get("VELMORA_TEST_DATA",
                                   pathlib.Path(__file__).resolve().parents[1] / "tests" / "data"))
MODEL = DATA / "silero_vad_v4.onnx"
RATE = 16000


def frames_of(waveform, size=512):
    return [waveform[i:i + size] for i in range(0, waveform.size - size + 1, size)]


def session(one_thread):
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL
    if one_thread:
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
    return onnxruntime.InferenceSession(str(MODEL), sess_options=options,
                                        providers=["CPUExecutionProvider"])


def bare_loop(sess, frames):
    h = np.zeros((2, 1, 64), np.float32)
    c = np.zeros((2, 1, 64), np.float32)
    sr = np.array(RATE, np.int64)
    for frame in frames:
        out, h, c = sess.run(None, {"input": frame[None], "h": h, "c": c, "sr": sr})
        _ = out[0][0] > 0.5


def runner_loop(runner, frames):
    runner.reset()
    for frame in frames:
        runner.is_speech(frame)


def ten_minutes(waveform):
    rng = np.random.default_rng(1)
    pieces, total = [], 0
    while total < 600 * RATE:
        silence = np.zeros(int(rng.uniform(0.5, 3.0) * RATE), np.float32)
        pieces += [waveform, silence]
        total += waveform.size + silence.size
    return np.concatenate(pieces)[:600 * RATE]


def cpu_and_wall(fn):
    start, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.process_time() - cpu, time.perf_counter() - start


def per_frame_cost(waveform, rounds):
    frames = frames_of(waveform)
    anchor = session(one_thread=True)
    runner = SileroVadOnnx(MODEL, providers=["CPUExecutionProvider"])
    result = compare(lambda: runner_loop(runner, frames), lambda: bare_loop(anchor, frames),
                     rounds=rounds, warmup=2)
    result.report(f"is_speech per frame ({len(frames)} frames of jfk.wav)",
                  "bare InferenceSession.run loop", unit=1e6 / len(frames), unit_name="us")
    # The anchor with the default pool, to show that one thread is the strongest set-up.
    pooled = session(one_thread=False)
    default_pool = compare(lambda: bare_loop(pooled, frames), lambda: bare_loop(anchor, frames),
                           rounds=rounds, warmup=2)
    default_pool.report("  bare loop, default ONNX Runtime pool", "one thread",
                        unit=1e6 / len(frames), unit_name="us")


def ten_minute_pass(waveform, rounds):
    recording = ten_minutes(waveform)
    frames = frames_of(recording)
    duration = recording.size / RATE
    anchor = session(one_thread=True)
    usage = []  # (CPU, wall) of our pass, per round

    def ours():
        usage.append(cpu_and_wall(lambda: get_speech_timestamps(
            recording, model_path=str(MODEL), sample_rate=RATE)))

    result = compare(ours, lambda: bare_loop(anchor, frames), rounds=rounds, warmup=1)
    result.report(f"get_speech_timestamps over {duration:.0f} s", "bare one-thread loop",
                  unit=1, unit_name="s")
    usage = usage[1:]  # without the warm-up
    cpu_over_wall = [cpu / wall for cpu, wall in usage]
    median = statistics.median(cpu_over_wall)
    print(f"  runner CPU time over wall time: median {median:.3f} "
          f"(spread {min(cpu_over_wall):.3f}-{max(cpu_over_wall):.3f}); "
          f"{'within' if max(cpu_over_wall) <= 1.2 else 'NOT within'} 1.2x; "
          f"CPU {statistics.median(c for c, _ in usage):.2f} s, "
          f"wall {statistics.median(w for _, w in usage):.2f} s "
          f"(RTF {statistics.median(w for _, w in usage) / duration:.4f})")
    pooled = session(one_thread=False)
    cpu, wall = cpu_and_wall(lambda: bare_loop(pooled, frames))
    print(f"  for contrast, the bare loop on ONNX Runtime's default pool: wall {wall:.2f} s "
          f"(one thread: {statistics.median(result.theirs):.2f} s), CPU {cpu:.2f} s "
          f"({cpu / wall:.1f}x the wall time) on {cores()} cores")


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    if not MODEL.is_file():
        sys.exit(f"model not found: {MODEL} (set VELMORA_TEST_DATA)")
    waveform, _ = load_audio(str(DATA / "jfk.wav"), None)
    print(f"onnxruntime {onnxruntime.__version__}, {cores()} cores, "
          f"{args.rounds} paired rounds after a warm-up")
    per_frame_cost(waveform, args.rounds)
    ten_minute_pass(waveform, max(3, args.rounds // 2))


if __name__ == "__main__":
    main()
