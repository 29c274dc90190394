"""Stand-in for the translation library's translator base module.

``BaseTranslator`` calls the translator hooks (``_setup`` once, then ``_convert_lang`` and
``_translate_text`` per text) and owns the retry policy: a ``TimeoutError`` of this module or a
``TranslationError`` marked retryable is tried again, up to ``config.retry.max_retries`` more
times, ``config.retry.retry_delay`` seconds apart; every other error reaches the caller at once.
"""

from __future__ import annotations

import time
from typing import Tuple

from tindra.utils.log import logger


class APIError(Exception):
    """The service failed or answered badly."""


class TimeoutError(Exception):  # noqa: A001 - the library's own class, not the built-in one
    """A time-out or transient failure that a retry may cure."""


class TranslationError(Exception):
    """A failure with an explicit retry flag."""

    def __init__(self, message: str, retryable: bool = False):
        super().__init__(message)
        self.retryable = retryable


class BaseTranslator:
    """Base of every translator. Subclasses define the hooks, not a constructor."""

    def __init__(self, config):
        self.config = config
        self._ready = False

    def _setup(self) -> None:
        """Creates the translator's client; called once before the first request."""

    def _convert_lang(self, source_lang: str, target_lang: str) -> Tuple[str, str]:
        return source_lang, target_lang

    def _translate_text(self, text: str, source: str, target: str) -> str:
        raise NotImplementedError

    def _ensure_setup(self) -> None:
        if not self._ready:
            self._setup()
            self._ready = True

    def translate(self, text: str) -> str:
        """One text in the configured languages, with the retry policy applied."""
        self._ensure_setup()
        source, target = self._convert_lang(self.config.source_lang, self.config.target_lang)
        retry = self.config.retry
        attempt = 0
        while True:
            try:
                return self._translate_text(text, source, target)
            except (TimeoutError, TranslationError) as error:
                retryable = isinstance(error, TimeoutError) or error.retryable
                if not retryable or attempt >= retry.max_retries:
                    raise
                attempt += 1
                logger.warning("翻译失败, %s 秒后重试 (%s/%s): %s", retry.retry_delay, attempt,
                               retry.max_retries, error)
                time.sleep(retry.retry_delay)
