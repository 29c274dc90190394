"""Fixtures of the audio tests: the scripted fake audio library and the engine log."""

import logging

import pytest

import velmora_fake_audio

ENGINE_LOGGER = "velmora.engine"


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


@pytest.fixture
def fake_audio():
    """Installs the fake audio library with a script; PortAudio comes back afterwards."""
    installed = []

    def install(**script):
        fake = velmora_fake_audio.install(**script)
        installed.append(fake)
        return fake

    yield install
    for fake in installed:
        fake.release_reads()
    velmora_fake_audio.uninstall()
    velmora_fake_audio.use_polyphase(True)


@pytest.fixture
def engine_log(caplog):
    """The texts logged on the engine logger, as (level name, message) pairs."""
    caplog.set_level(logging.DEBUG, logger=ENGINE_LOGGER)

    def lines():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == ENGINE_LOGGER]

    lines.clear = caplog.clear
    return lines


def wait_until(predicate, timeout=5.0):
    import time
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()
