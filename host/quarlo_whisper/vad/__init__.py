"""Stand-in for the speech-engine library's VAD package entry.

Makes the Silero runner (``SileroVadOnnx``), the smoother (``SmoothedVad``) and their records
available under ``quarlo_whisper.vad``, next to the streaming VAD (``StreamingVadTiming``,
``StreamingVadManager``) and ``get_speech_timestamps``. Names are imported on first use, so
``quarlo_whisper.vad.silero_runner`` and ``quarlo_whisper.vad.smoothing`` each load alone.
"""

import importlib

__all__ = [
    "IVadEngine",
    "SileroVadOnnx",
    "SmoothedVad",
    "SmoothingConfig",
    "StreamingVadManager",
    "StreamingVadTiming",
    "VAD_VERSION_CONFIGS",
    "VadModelConfig",
    "get_default_providers",
    "get_speech_timestamps",
]

_SOURCES = {
    "SileroVadOnnx": "quarlo_whisper.vad.silero_runner",
    "VadModelConfig": "quarlo_whisper.vad.silero_runner",
    "VAD_VERSION_CONFIGS": "quarlo_whisper.vad.silero_runner",
    "get_default_providers": "quarlo_whisper.vad.silero_runner",
    "IVadEngine": "quarlo_whisper.vad.smoothing",
    "SmoothedVad": "quarlo_whisper.vad.smoothing",
    "SmoothingConfig": "quarlo_whisper.vad.smoothing",
    "StreamingVadTiming": "quarlo_whisper.vad.streaming",
    "StreamingVadManager": "quarlo_whisper.vad.streaming",
    "get_speech_timestamps": "quarlo_whisper.vad.streaming",
}


def __getattr__(name):
    try:
        module = _SOURCES[name]
    except KeyError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
