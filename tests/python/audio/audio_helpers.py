"""Helpers of the audio tests: scripted devices and machines, and polling."""

import time


def device(name, channels, rate, loopback=False, **extra):
    return dict(name=name, channels=channels, rate=rate, loopback=loopback, **extra)


def windows_machine(loopback_channels=2, loopback_rate=48000, **extra):
    """A microphone (index 0) and two loopback devices (1, the default, and 2)."""
    script = dict(
        platform="windows",
        devices=[device("Microphone", 1, 16000),
                 device("Speakers (loopback)", loopback_channels, loopback_rate, True),
                 device("Headphones (loopback)", 2, 44100, True)],
        default_input=0,
        default_loopback=1,
    )
    script.update(extra)
    return script


def wait_until(predicate, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()
