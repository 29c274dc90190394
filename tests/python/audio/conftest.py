"""Fixtures of the audio tests: the scripted fake audio library and the engine log."""

import logging

import pytest

import velmora_fake_audio

ENGINE_LOGGER = "velmora.engine"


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
