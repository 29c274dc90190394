"""Stand-in for the speech-engine library's base records: ``ASREngine``, ``Segment`` and
``TranscriptionResult``.

The engine backends derive from ``ASREngine``; every transcription returns a
``TranscriptionResult`` of ``Segment`` records whose times are seconds from the start of the
audio that was decoded.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Dict, List, Mapping, Optional

__all__ = ["ASREngine", "Segment", "TranscriptionResult"]


@dataclasses.dataclass
class Segment:
    """One recognised span: ``start`` and ``end`` in seconds, its ``text`` and a confidence
    ``probability`` (0.0 when the engine gives none)."""

    start: float
    end: float
    text: str
    probability: float = 0.0


@dataclasses.dataclass
class TranscriptionResult:
    """The result of one transcription: its segments in order and the language code (may be
    empty)."""

    segments: List[Segment] = dataclasses.field(default_factory=list)
    language: str = ""

    @property
    def text(self) -> str:
        """The whole recognised text: the segment texts in order, each stripped, with one space
        between two of them unless the junction is in CJK script (which has no word spaces)."""
        out = ""
        for part in (segment.text.strip() for segment in self.segments):
            if not part:
                continue
            if out and not (_is_cjk(out[-1]) or _is_cjk(part[0])):
                out += " "
            out += part
        return out


def _is_cjk(char: str) -> bool:
    code = ord(char)
    return (0x2E80 <= code <= 0x9FFF or 0xAC00 <= code <= 0xD7AF or 0xF900 <= code <= 0xFAFF
            or 0xFF00 <= code <= 0xFFEF or 0x20000 <= code <= 0x2FA1F)


class ASREngine:
    """Base class of the engine backends.

    Keyword options only. ``model_path`` (text or None) and ``runtime_files`` (role -> path
    text, or None) name the installed model's files, ``provider`` the execution-provider
    preference, ``defaults`` the distribution's runtime defaults, ``loader`` its loader name and
    ``models_root`` the managed models root. Every further keyword option is kept in
    ``_engine_kwargs`` for the engine library. Nothing is loaded here: a backend sets ``_model``
    in ``load`` and implements ``transcribe``.
    """

    def __init__(
        self,
        *,
        model_path: Optional[str] = None,
        runtime_files: Optional[Mapping[str, str]] = None,
        provider: Optional[str] = None,
        defaults: Optional[Mapping[str, Any]] = None,
        loader: Optional[str] = None,
        models_root: Optional[str] = None,
        **engine_kwargs: Any,
    ) -> None:
        self.model_path = model_path
        self.runtime_files: Dict[str, str] = dict(runtime_files or {})
        self.provider = provider
        self.defaults: Dict[str, Any] = dict(defaults or {})
        self.loader = loader
        self.models_root = models_root
        self._engine_kwargs: Dict[str, Any] = dict(engine_kwargs)
        self._model = None

    @property
    def engine_name(self) -> str:
        raise NotImplementedError

    def load(self) -> None:
        raise NotImplementedError

    def transcribe(self, audio, language=None, **options) -> TranscriptionResult:
        raise NotImplementedError

    def __repr__(self) -> str:
        return f"{type(self).__name__}(model_path={self.model_path!r}, provider={self.provider!r})"
