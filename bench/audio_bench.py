#!/usr/bin/env python3
"""Loopback path cost: 48 kHz stereo device blocks to 16 kHz mono chunks.

Measures (1) the conversion of one 512-frame block (down-mix + polyphase or linear resampling +
packing) called in a loop, (2) the CPU time of the recording thread (fake device read returning
at once, conversion, queue put) and (3) the whole path with a Python reader taking the chunks.
Prints the cost per second of audio and the speed against real time (Linux: reads
/proc/self/task/<tid>/schedstat).

Run after a build:  PYTHONPATH=build/python .venv/bin/python bench/audio_bench.py
"""

import array
import math
import time

import velmora_fake_audio
from velmora_engine.system_audio_tap import SystemAudioTap

DEVICE_RATE = 48000
FRAMES = 512
BLOCKS_PER_SECOND = DEVICE_RATE / FRAMES


def stereo_block():
    samples = array.array("h")
    for i in range(FRAMES):
        samples.append(int(8000 * math.sin(2 * math.pi * 440 * i / DEVICE_RATE)))
        samples.append(int(6000 * math.sin(2 * math.pi * 660 * i / DEVICE_RATE)))
    return samples.tobytes()


def conversion(polyphase, seconds_of_audio=60):
    block = stereo_block()
    blocks = int(seconds_of_audio * BLOCKS_PER_SECOND)
    begun = time.process_time()
    for _ in range(blocks):
        velmora_fake_audio.convert_block(block, 2, 1, DEVICE_RATE, 16000, polyphase)
    cpu = time.process_time() - begun
    return cpu / seconds_of_audio


def thread_cpu_seconds(thread):
    """CPU time a thread of this process has run, from the kernel's scheduler statistics."""
    with open(f"/proc/self/task/{thread.native_id}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def recording_path(seconds_of_audio=60):
    velmora_fake_audio.install(
        platform="windows", read_delay=0.0, default_loopback=0,
        devices=[dict(name="Speakers (loopback)", channels=2, rate=DEVICE_RATE, loopback=True,
                      signal="ramp")])
    try:
        tap = SystemAudioTap(channels=1)
        blocks = int(seconds_of_audio * BLOCKS_PER_SECOND)
        wall, cpu = time.perf_counter(), time.process_time()
        tap.start()
        for _ in range(blocks):
            if tap.read_chunk(timeout=5) is None:
                raise RuntimeError("no chunk")
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        recorder = thread_cpu_seconds(tap.thread)
        tap.close()
    finally:
        velmora_fake_audio.uninstall()
    return wall / seconds_of_audio, cpu / seconds_of_audio, recorder / seconds_of_audio


def main():
    for polyphase in (True, False):
        per_second = conversion(polyphase)
        name = "polyphase (soxr)" if polyphase else "linear fallback"
        print(f"conversion, {name}: {per_second * 1e3:.2f} ms CPU per second of audio, "
              f"{1 / per_second:.0f}x real time")
    wall, cpu, recorder = recording_path()
    print(f"recording thread (device read + down-mix + resample + queue): {recorder * 1e3:.2f} ms "
          f"CPU per second of audio, {1 / recorder:.0f}x real time")
    print(f"whole path with a Python reader: {wall * 1e3:.2f} ms wall, {cpu * 1e3:.2f} ms CPU "
          f"(all threads) per second of audio, {1 / wall:.0f}x real time")


if __name__ == "__main__":
    main()
