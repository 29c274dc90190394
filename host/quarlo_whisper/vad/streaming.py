"""Stand-in for the speech-engine library's streaming VAD: ``StreamingVadTiming``,
``StreamingVadManager`` and ``get_speech_timestamps``.

All three are built on the Silero runner (``quarlo_whisper.vad.silero_runner``) and the
smoother (``quarlo_whisper.vad.smoothing``). The live segmenter feeds ``StreamingVadManager``
chunk by chunk and reads its ``in_speech``; the offline VAD transcription asks
``get_speech_timestamps`` for the speech spans of a whole recording.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

from quarlo_whisper.vad.silero_runner import SileroVadOnnx, get_default_providers
from quarlo_whisper.vad.smoothing import SmoothedVad, SmoothingConfig

__all__ = ["StreamingVadManager", "StreamingVadTiming", "get_speech_timestamps"]


@dataclasses.dataclass
class StreamingVadTiming:
    """Settings of the streaming VAD. Frame counts are frames of ``frame_duration_ms``."""

    model_path: str
    threshold: float = 0.5
    sample_rate: int = 16000  # Hz
    frame_duration_ms: int = 30
    onset_frames: int = 2
    hangover_frames: int = 15
    prefill_frames: int = 15
    providers: Optional[List[str]] = None  # None: the runner's platform defaults


class StreamingVadManager:
    """Silero VAD over a stream of float32 blocks (mono, [-1.0, 1.0], at ``sample_rate``).

    Each block is cut into frames of ``frame_duration_ms``; a partial frame waits for the next
    block. ``in_speech`` follows the smoother after the frames processed so far.
    """

    def __init__(self, timing: StreamingVadTiming) -> None:
        self.timing = timing
        self.frame_samples = int(timing.sample_rate) * int(timing.frame_duration_ms) // 1000
        if self.frame_samples <= 0:
            raise ValueError(
                f"frame of {timing.frame_duration_ms} ms at {timing.sample_rate} Hz holds no sample")
        self._runner = SileroVadOnnx(str(timing.model_path), providers=timing.providers,
                                     threshold=timing.threshold, sample_rate=timing.sample_rate)
        self._smoother = SmoothedVad(self._runner, SmoothingConfig(
            onset_frames=timing.onset_frames, hangover_frames=timing.hangover_frames,
            prefill_frames=timing.prefill_frames))
        self._pending = np.zeros(0, np.float32)

    @property
    def provider(self) -> str:
        return self._runner.provider

    @property
    def in_speech(self) -> bool:
        return self._smoother.in_speech

    def process_audio(self, audio) -> List[Tuple[bool, np.ndarray]]:
        """Runs every complete frame of the pending samples plus ``audio`` through the smoother
        and returns its (has_speech, audio) pair per frame. ``audio`` is not written."""
        block = np.asarray(audio, dtype=np.float32).reshape(-1)
        data = np.concatenate([self._pending, block]) if self._pending.size else block
        size = self.frame_samples
        full = data.size // size
        pairs = [self._smoother.process_frame(data[k * size:(k + 1) * size]) for k in range(full)]
        self._pending = data[full * size:].copy()
        return pairs

    def reset(self) -> None:
        self._smoother.reset()
        self._pending = np.zeros(0, np.float32)


class _HysteresisEngine:
    """The runner as a smoother engine, with Silero's exit hysteresis: a frame starts speech
    above ``threshold`` but keeps it above ``threshold - 0.15``. ``holding`` (set by the caller
    before each frame) says whether speech is under way; ``last`` is the last decision."""

    def __init__(self, runner: SileroVadOnnx, threshold: float) -> None:
        self.runner = runner
        self.enter = threshold
        self.leave = max(threshold - 0.15, 0.01)
        self.holding = False
        self.last = False

    def is_speech(self, frame) -> bool:
        limit = self.leave if self.holding else self.enter
        self.last = self.runner.get_prob(frame) > limit
        return self.last

    def reset(self) -> None:
        self.runner.reset()
        self.last = False


def _offline_providers(use_directml: bool) -> List[str]:
    # The offline pipeline asks for DirectML only when told to.
    providers = [p for p in get_default_providers() if p != "DmlExecutionProvider"]
    if use_directml:
        providers.insert(0, "DmlExecutionProvider")
    return providers


def get_speech_timestamps(audio, *, model_path, sample_rate: int = 16000,
                          threshold: float = 0.5, min_speech_duration_ms: int = 250,
                          min_silence_duration_ms: int = 100, speech_pad_ms: int = 30,
                          use_directml: bool = False) -> List[Dict[str, float]]:
    """Speech spans of a whole waveform, as ``[{"start": s, "end": s}, ...]`` in seconds from
    its start, in time order.

    Frames of 512 samples (256 at 8 kHz) go through the runner and a smoother with an onset of
    one frame and a hangover of ``min_silence_duration_ms``; spans shorter than
    ``min_speech_duration_ms`` are dropped, and each span is widened by ``speech_pad_ms`` on both
    sides (at most half the gap to its neighbour).
    """
    waveform = np.asarray(audio, dtype=np.float32).reshape(-1)
    sample_rate = int(sample_rate)
    runner = SileroVadOnnx(str(model_path), providers=_offline_providers(bool(use_directml)),
                           threshold=float(threshold), sample_rate=sample_rate)
    window = 512 if sample_rate == 16000 else 256
    total = waveform.size
    min_speech = sample_rate * int(min_speech_duration_ms) / 1000
    min_silence = sample_rate * int(min_silence_duration_ms) / 1000
    pad = int(sample_rate * int(speech_pad_ms) / 1000)

    engine = _HysteresisEngine(runner, float(threshold))
    smoother = SmoothedVad(engine, SmoothingConfig(
        onset_frames=1, hangover_frames=max(math.ceil(min_silence / window) - 1, 0),
        prefill_frames=0))

    spans: List[List[int]] = []
    start = 0
    last_speech_end = 0
    for offset in range(0, total, window):
        frame = waveform[offset:offset + window]
        if frame.size < window:
            frame = np.pad(frame, (0, window - frame.size))
        was = engine.holding = smoother.in_speech
        smoother.process_frame(frame)
        now = smoother.in_speech
        if now and not was:
            start = offset
        if now and engine.last:
            last_speech_end = min(offset + window, total)
        if was and not now:
            spans.append([start, last_speech_end])
    if smoother.in_speech:
        spans.append([start, last_speech_end])
    spans = [s for s in spans if s[1] - s[0] >= min_speech]
    _pad_spans(spans, pad, total)
    return [{"start": s / sample_rate, "end": e / sample_rate} for s, e in spans]


def _pad_spans(spans: Sequence[List[int]], pad: int, total: int) -> None:
    for i, span in enumerate(spans):
        if i == 0:
            span[0] = max(0, span[0] - pad)
        if i + 1 < len(spans):
            following = spans[i + 1]
            gap = following[0] - span[1]
            if gap < 2 * pad:
                span[1] += gap // 2
                following[0] = max(0, following[0] - gap // 2)
            else:
                span[1] = min(total, span[1] + pad)
                following[0] = max(0, following[0] - pad)
        else:
            span[1] = min(total, span[1] + pad)
