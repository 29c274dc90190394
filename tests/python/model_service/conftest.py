"""Fixtures of the model service tests: a per-user data folder and models root per test, the
real Silero model served by the local model repository service, and catalog files."""

import pytest


@pytest.fixture(autouse=True)
def user_data(tmp_path, monkeypatch):
    """The per-user data folder (and so model_state.json and the catalog copy) of one test."""
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    return tmp_path / "xdg" / "velmora"


@pytest.fixture
def ms():
    from velmora_engine.utils import model_service
    return model_service


@pytest.fixture
def root(tmp_path):
    """A models root of its own (the state file follows one root at a time)."""
    return str((tmp_path / "models").resolve())


@pytest.fixture
def vad_model(data_file):
    return data_file("silero_vad_v4.onnx")


@pytest.fixture
def vad_source():
    from quarlo_whisper.models.resolver import resolve_distribution
    return resolve_distribution("silero-vad-v4").distribution.source


@pytest.fixture
def hub(repo_service, monkeypatch, tmp_path, vad_model, vad_source):
    """The real repository client pointed at the local service, which holds the real Silero
    model under the built-in catalog's repository and file name."""
    repo_service.reset()
    repo_service.add_repo(vad_source.repo_id, {vad_source.remote_path: vad_model})
    repo_service.point_client(monkeypatch, tmp_path)
    return repo_service
