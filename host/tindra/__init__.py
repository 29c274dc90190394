"""Stand-in for the translation library's package root: the facade ``Tindra``, its
configuration records, ``compose_openai_url`` and the translator registry.

The default ``api_domain`` (the server of translators that take one, such as "deepl") is the
environment variable ``TINDRA_API_DOMAIN`` when set, else None (the client's own server), so a
caller that leaves it out can still be pointed at a local service.
"""

from __future__ import annotations

import dataclasses
import os
from typing import List, Optional

from tindra.registry import get_translator_class, register_translator

__all__ = [
    "LLMConfig",
    "RetryConfig",
    "Tindra",
    "TranslateResult",
    "TranslatorConfig",
    "compose_openai_url",
    "register_translator",
]

# Base URL of each known provider, used when a configuration names none.
PROVIDER_BASE_URLS = {
    "openai": "https://api.openai.com/v1",
}
CHAT_COMPLETIONS_PATH = "/chat/completions"


@dataclasses.dataclass
class RetryConfig:
    max_retries: int = 2
    retry_delay: float = 1.0  # seconds


@dataclasses.dataclass
class LLMConfig:
    provider: str = "openai"
    model: str = ""
    api_key: str = ""
    openai_append: bool = True
    base_url: Optional[str] = None
    temperature: float = 0.3


@dataclasses.dataclass
class TranslatorConfig:
    translator_type: str = "microsoft"
    source_lang: str = "auto"
    target_lang: str = "zh"
    api_key: Optional[str] = None
    api_domain: Optional[str] = dataclasses.field(
        default_factory=lambda: os.environ.get("TINDRA_API_DOMAIN") or None)
    llm: Optional[LLMConfig] = None
    proxy: Optional[str] = None
    retry: RetryConfig = dataclasses.field(default_factory=RetryConfig)


@dataclasses.dataclass
class TranslateResult:
    texts: List[str]


def compose_openai_url(base_url: Optional[str], openai_append: bool = True,
                       provider: str = "openai") -> str:
    """The URL that the LLM translator requests: the base URL (the provider's own when empty)
    with the chat-completions path appended, or the base URL alone when ``openai_append`` is
    false."""
    base = (base_url or PROVIDER_BASE_URLS.get(provider, "")).rstrip("/")
    return base + CHAT_COMPLETIONS_PATH if openai_append else base


class Tindra:
    """The facade: one translator of ``config.translator_type``, built on first use."""

    def __init__(self, config: TranslatorConfig):
        self.config = config
        self._translator = None

    @property
    def translator(self):
        if self._translator is None:
            self._translator = get_translator_class(self.config.translator_type)(self.config)
        return self._translator

    def translate(self, texts: List[str]) -> TranslateResult:
        """Each text on its own, in input order."""
        translator = self.translator
        return TranslateResult(texts=[translator.translate(text) for text in texts])
