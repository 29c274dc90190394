"""The offline VAD transcription installs the default VAD model on demand through the model
store, from the local model repository service (the real repository client talks to it)."""

import pathlib

import numpy as np
import pytest

from quarlo_whisper import Segment, TranscriptionResult
from quarlo_whisper.engines import segmented_transcribe as st


@pytest.fixture
def hub(repo_service, monkeypatch, tmp_path, vad_model):
    """The real repository client pointed at the local service, which holds the VAD model under
    the repository and file name of the built-in catalog."""
    from quarlo_whisper.models.resolver import resolve_distribution

    repo_service.reset()
    source = resolve_distribution("silero-vad-v4", distribution=None, engine=None,
                                  provider=None, catalog_dir=None).distribution.source
    repo_service.add_repo(source.repo_id, {source.remote_path: vad_model})
    repo_service.point_client(monkeypatch, tmp_path)
    return repo_service


def test_default_vad_model_is_installed_once_and_used(hub, tmp_path, jfk, vad_model):
    root = tmp_path / "models"
    waveform = np.concatenate([np.zeros(16000, np.float32), jfk])
    chunks = []

    def decode(chunk, rate):
        chunks.append(len(chunk))
        return TranscriptionResult(segments=[Segment(start=0.0, end=len(chunk) / rate,
                                                     text=" words")], language="en")

    result = st.transcribe_with_vad(waveform, sample_rate=None, language=None, vad_model=None,
                                    vad_parameters=None, models_root=str(root),
                                    decode_chunk=decode)
    entry = pathlib.Path(st._resolve_vad_model_path(None, str(root)))
    assert entry.is_file() and root in entry.parents
    assert entry.read_bytes() == vad_model.read_bytes()
    assert len(chunks) >= 3 and result.language == "en"
    assert all(s.start >= 1.0 for s in result.segments)

    downloads = len(hub.requests)
    st.transcribe_with_vad(waveform, sample_rate=None, language=None, vad_model=None,
                           vad_parameters=None, models_root=str(root), decode_chunk=decode)
    assert len(hub.requests) == downloads  # installed once, found afterwards


def test_package_entry_offers_the_model_store(hub, tmp_path):
    import quarlo_whisper

    root = str(tmp_path / "models")
    entry = quarlo_whisper.ensure_model("silero-vad-v4", models_root=root)
    assert pathlib.Path(entry).is_file()
    assert quarlo_whisper.ensure_model("silero-vad-v4", models_root=root) == entry
    assert quarlo_whisper.remove_model("silero-vad-v4", models_root=root) is True
    assert quarlo_whisper.remove_model("silero-vad-v4", models_root=root) is False
    with pytest.raises(TypeError):
        quarlo_whisper.ensure_model("silero-vad-v4", root)
