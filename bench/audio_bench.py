#!/usr/bin/env python3
"""Loopback capture cost: stereo device blocks of 512 frames to 16 kHz mono 16-bit chunks.

For each device rate (44.1 kHz and 48 kHz, the rates loopback devices run at, and 96 kHz):

- ours: the recording thread of a SystemAudioTap on the scripted fake device (device read
  returning at once with a copy of its signal, as a driver's buffer would be; down-mix, polyphase resampling of each block on its own, packing, queue
  put); its CPU time is read from the kernel (/proc/self/task/<tid>/schedstat) while a Python
  reader drains the queue;
- two anchors, what a Python user would write for the same work in one thread: numpy down-mix,
  python-soxr at quality "MQ" (soxr's 16-bit quality, as ours), int16 packing and a queue.Queue
  put; CPU time of that thread:
  - "per-block": `soxr.resample` on each block, a new resampler for every block, which gives
    what ours gives (each block resampled on its own, with silence outside it);
  - "stream": one stateful `soxr.ResampleStream` fed block after block, which a Python user
    would keep for a continuous capture (its filter state carries over between blocks, so it
    does less set-up work per block than ours). This is the stronger anchor: against it our
    lead is several times smaller than against the per-block one.

All are given as CPU seconds per second of audio ("x real time" = audio seconds per CPU
second). After one warm-up round of each side, ours and each anchor alternate in paired rounds;
the script reports each side's median and, per anchor, the median of the per-round ratios
(anchor cost / our cost, above 1 = we are faster) with the lowest and highest ratio.

Run after a build:  PYTHONPATH=build/python .venv/bin/python bench/audio_bench.py [--rounds N]
"""

import argparse
import array
import math
import queue
import statistics
import time

import numpy
import soxr
import velmora_fake_audio
from velmora_engine.system_audio_tap import SystemAudioTap

FRAMES = 512
RATE = 16000
DEVICE_RATES = (44100, 48000, 96000)


def stereo_block(device_rate):
    samples = array.array("h")
    for i in range(FRAMES):
        samples.append(int(8000 * math.sin(2 * math.pi * 440 * i / device_rate)))
        samples.append(int(6000 * math.sin(2 * math.pi * 660 * i / device_rate)))
    return samples.tobytes()


def thread_cpu_seconds(thread):
    """CPU time a thread of this process has run, from the kernel's scheduler statistics."""
    with open(f"/proc/self/task/{thread.native_id}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def ours(device_rate, seconds_of_audio):
    """CPU seconds of the recording thread per second of audio."""
    velmora_fake_audio.install(
        platform="windows", read_delay=0.0, default_loopback=0,
        devices=[dict(name="Speakers (loopback)", channels=2, rate=device_rate, loopback=True,
                      signal="ramp")])
    try:
        tap = SystemAudioTap(channels=1, rate=RATE, chunk_size=FRAMES)
        blocks = int(seconds_of_audio * device_rate / FRAMES)
        tap.start()
        for _ in range(blocks):
            if tap.read_chunk(timeout=5) is None:
                raise RuntimeError("no chunk")
        recorder = thread_cpu_seconds(tap.thread)
        tap.close()
    finally:
        velmora_fake_audio.uninstall()
    return recorder / seconds_of_audio


def anchor(device_rate, seconds_of_audio, stream):
    """CPU seconds of the same work in numpy and python-soxr, per second of audio: a new
    resampler per block (`soxr.resample`), or one `soxr.ResampleStream` for the whole run."""
    block = stereo_block(device_rate)
    chunks = queue.Queue()
    blocks = int(seconds_of_audio * device_rate / FRAMES)
    begun = time.thread_time()
    resampler = soxr.ResampleStream(device_rate, RATE, 1, dtype="float32", quality="MQ")
    for _ in range(blocks):
        frames = numpy.frombuffer(block, dtype=numpy.int16).reshape(-1, 2)
        mono = frames.mean(axis=1, dtype=numpy.float32) / 32768.0
        if stream:
            out = resampler.resample_chunk(mono)
        else:
            out = soxr.resample(mono, device_rate, RATE, quality="MQ")
        chunks.put((numpy.clip(out * 32768.0, -32768, 32767)).astype(numpy.int16).tobytes())
    cost = time.thread_time() - begun
    while not chunks.empty():
        chunks.get_nowait()
    return cost / seconds_of_audio


ANCHORS = {"per-block soxr.resample": False, "stream soxr.ResampleStream": True}


def paired(device_rate, rounds, seconds_of_audio):
    """Our median, and per anchor its median and the per-round ratios (anchor / ours)."""
    ours(device_rate, seconds_of_audio / 4)  # warm-up (also builds the resampling map)
    for stream in ANCHORS.values():
        anchor(device_rate, seconds_of_audio / 4, stream)
    mine, theirs = [], {name: [] for name in ANCHORS}
    for r in range(rounds):
        # Alternate which side runs first, so drift and order favour neither.
        if r % 2 == 0:
            mine.append(ours(device_rate, seconds_of_audio))
        for name, stream in ANCHORS.items():
            theirs[name].append(anchor(device_rate, seconds_of_audio, stream))
        if r % 2 == 1:
            mine.append(ours(device_rate, seconds_of_audio))
    return statistics.median(mine), {
        name: (statistics.median(costs), [t / m for m, t in zip(mine, costs)])
        for name, costs in theirs.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=60.0, help="audio seconds per round")
    args = parser.parse_args()
    print(f"{args.rounds} paired rounds of {args.seconds:.0f} s of audio, after a warm-up")
    for device_rate in DEVICE_RATES:
        mine, anchors = paired(device_rate, args.rounds, args.seconds)
        print(f"{device_rate} Hz stereo -> {RATE} Hz mono: recording thread "
              f"{mine * 1e3:.3f} ms CPU per audio second ({1 / mine:,.0f}x real time)")
        for name, (theirs, ratios) in anchors.items():
            print(f"  numpy + {name}: {theirs * 1e3:.3f} ms ({1 / theirs:,.0f}x); "
                  f"ratio median {statistics.median(ratios):.2f}x "
                  f"[{min(ratios):.2f}..{max(ratios):.2f}]")


if __name__ == "__main__":
    main()
