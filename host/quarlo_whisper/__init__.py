"""Stand-in for the speech-engine library's package entry.

Offers the engine loader ``load_model``, ``list_engines`` and the model store's ``ensure_model``,
``install_model`` and ``remove_model`` (those of ``quarlo_whisper.models.installation``, with
the same signatures), plus the base records and the audio loader. The model store and the
engine backends are imported when first called, so the package imports without them.
"""

from __future__ import annotations

import importlib
from typing import Any, Dict, Optional

from quarlo_whisper.audio import load_audio
from quarlo_whisper.base import ASREngine, Segment, TranscriptionResult

__all__ = [
    "ASREngine",
    "Segment",
    "TranscriptionResult",
    "ensure_model",
    "install_model",
    "list_engines",
    "load_audio",
    "load_model",
    "remove_model",
]

# Engine name -> (module, class) of its backend.
_ENGINES: Dict[str, tuple] = {
    "pywhispercpp": ("quarlo_whisper.engines.whispercpp_backend", "WhispercppBackend"),
    "sherpa-onnx": ("quarlo_whisper.engines.sherpa_backend", "SherpaBackend"),
    "faster-whisper": ("quarlo_whisper.engines.fasterwhisper_backend", "FasterwhisperBackend"),
}


def _installation():
    return importlib.import_module("quarlo_whisper.models.installation")


# Engine name -> what its backend can do, as callers such as the model service show it.
_CAPABILITIES: Dict[str, Dict[str, Any]] = {
    "pywhispercpp": {"formats": ["ggml"], "providers": ["cpu", "cuda"], "streaming": False},
    "sherpa-onnx": {"formats": ["onnx"], "providers": ["cpu", "cuda"], "streaming": False},
    "faster-whisper": {"formats": ["ctranslate2"], "providers": ["cpu", "cuda"],
                       "streaming": False},
}


def list_engines() -> Dict[str, Dict[str, Any]]:
    """The engines that ``load_model`` accepts, each with a copy of its capability map."""
    return {name: dict(_CAPABILITIES[name]) for name in _ENGINES}


def ensure_model(*args, **kwargs):
    """``quarlo_whisper.models.installation.ensure_model``."""
    return _installation().ensure_model(*args, **kwargs)


def install_model(*args, **kwargs):
    """``quarlo_whisper.models.installation.install_model``."""
    return _installation().install_model(*args, **kwargs)


def remove_model(*args, **kwargs):
    """``quarlo_whisper.models.installation.remove_model``."""
    return _installation().remove_model(*args, **kwargs)


def _backend_class(engine: str):
    try:
        module_name, class_name = _ENGINES[engine]
    except KeyError:
        raise ValueError(
            f"不支持的引擎: {engine}（可用: {', '.join(_ENGINES)}）") from None
    return getattr(importlib.import_module(module_name), class_name)


def load_model(*, model_id: str, distribution: Optional[str] = None,
               engine: Optional[str] = None, provider: Optional[str] = None,
               models_root: Optional[str] = None, **options: Any) -> ASREngine:
    """Builds, without loading it, the engine of an installed distribution.

    The distribution is looked up with the model store's ``get_installed_model``; one that is not
    installed raises its file-not-found error. The backend is chosen by the resolved
    distribution's engine and constructed with keyword options only: the installed entry path and runtime files, the provider, the distribution's runtime
    defaults and loader, the models root, and every further option in ``options``.
    """
    installed = _installation().get_installed_model(
        model_id, distribution=distribution, engine=engine, provider=provider,
        models_root=models_root)
    dist = installed.distribution
    backend = _backend_class(dist.engine)
    runtime_files = {role: str(path) for role, path in dict(installed.runtime_files or {}).items()}
    return backend(
        model_path=str(installed.entry_path),
        runtime_files=runtime_files,
        provider=provider,
        defaults=dict(dist.runtime.defaults or {}),
        loader=dist.loader,
        models_root=models_root,
        **options,
    )
