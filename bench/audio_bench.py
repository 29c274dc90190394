#!/usr/bin/env python3
"""Loopback capture cost: stereo device blocks of 512 frames to 16 kHz mono 16-bit chunks.

For each device rate (44.1 kHz and 48 kHz, the rates loopback devices run at, and 96 kHz):

- ours: the recording thread of a SystemAudioTap on the scripted fake device (device read
  returning at once with a copy of its signal, as a driver's buffer would be; down-mix, polyphase resampling of each block on its own, packing, queue
  put); its CPU time is read from the kernel (/proc/self/task/<tid>/schedstat) while a Python
  reader drains the queue;
- anchor: what a Python user would write for the same per-block work: numpy down-mix, python-soxr
  (`soxr.resample`, quality "MQ" = soxr's 16-bit quality, as ours), int16 packing and a
  queue.Queue put, in one thread, CPU time of that thread.

Both are given as CPU seconds per second of audio ("x real time" = audio seconds per CPU
second). After one warm-up round of each side, the two sides alternate in paired rounds; the
script reports each side's median and the median of the per-round ratios (anchor cost / our
cost, above 1 = we are faster) with the lowest and highest ratio.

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


def anchor(device_rate, seconds_of_audio):
    """CPU seconds of the same per-block work in numpy and python-soxr, per second of audio."""
    block = stereo_block(device_rate)
    chunks = queue.Queue()
    blocks = int(seconds_of_audio * device_rate / FRAMES)
    begun = time.thread_time()
    for _ in range(blocks):
        frames = numpy.frombuffer(block, dtype=numpy.int16).reshape(-1, 2)
        mono = frames.mean(axis=1, dtype=numpy.float32) / 32768.0
        out = soxr.resample(mono, device_rate, RATE, quality="MQ")
        chunks.put((numpy.clip(out * 32768.0, -32768, 32767)).astype(numpy.int16).tobytes())
    cost = time.thread_time() - begun
    while not chunks.empty():
        chunks.get_nowait()
    return cost / seconds_of_audio


def paired(device_rate, rounds, seconds_of_audio):
    ours(device_rate, seconds_of_audio / 4)  # warm-up (also builds the resampling map)
    anchor(device_rate, seconds_of_audio / 4)
    mine, theirs = [], []
    for r in range(rounds):
        # Alternate which side runs first, so drift and order favour neither.
        if r % 2 == 0:
            mine.append(ours(device_rate, seconds_of_audio))
            theirs.append(anchor(device_rate, seconds_of_audio))
        else:
            theirs.append(anchor(device_rate, seconds_of_audio))
            mine.append(ours(device_rate, seconds_of_audio))
    ratios = [t / m for m, t in zip(mine, theirs)]
    return statistics.median(mine), statistics.median(theirs), ratios


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=60.0, help="audio seconds per round")
    args = parser.parse_args()
    print(f"{args.rounds} paired rounds of {args.seconds:.0f} s of audio, after a warm-up")
    for device_rate in DEVICE_RATES:
        mine, theirs, ratios = paired(device_rate, args.rounds, args.seconds)
        print(f"{device_rate} Hz stereo -> {RATE} Hz mono: recording thread "
              f"{mine * 1e3:.3f} ms CPU per audio second ({1 / mine:,.0f}x real time); "
              f"numpy + python-soxr {theirs * 1e3:.3f} ms ({1 / theirs:,.0f}x); "
              f"ratio median {statistics.median(ratios):.2f}x "
              f"[{min(ratios):.2f}..{max(ratios):.2f}]")


if __name__ == "__main__":
    main()
