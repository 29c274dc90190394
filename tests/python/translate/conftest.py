"""Fixtures of the translation tests: the local translation services and configuration files
written by the test."""

import pytest
from translation_services import ChatService, DeepLService, MicrosoftService, RecordingProxy


def _serve(service):
    service.start()
    yield service
    service.stop()


@pytest.fixture
def microsoft_service():
    yield from _serve(MicrosoftService())


@pytest.fixture
def deepl_service():
    yield from _serve(DeepLService())


@pytest.fixture
def chat_service():
    yield from _serve(ChatService())


@pytest.fixture
def recording_proxy():
    yield from _serve(RecordingProxy())


@pytest.fixture
def make_cfg(tmp_path):
    """make_cfg(toml_text): a loaded configuration store over a config.toml with that text."""
    from velmora_gui.settings_store import TomlConfigManager

    def make(text):
        (tmp_path / "config.toml").write_text(text, encoding="utf-8")
        store = TomlConfigManager(str(tmp_path))
        store.load_config()
        return store

    return make
