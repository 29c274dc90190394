"""Stand-in for the translation library's translator registry.

A translator module registers its class with ``@register_translator(name)`` when it is
loaded; ``get_translator_class`` loads ``tindra.translators.<name>`` on first demand.
"""

from __future__ import annotations

import importlib
from typing import Dict

_TRANSLATORS: Dict[str, type] = {}


def register_translator(name: str):
    """Class decorator: registers the class under ``name`` and gives it back unchanged."""

    def decorate(cls):
        _TRANSLATORS[name] = cls
        return cls

    return decorate


def get_translator_class(name: str) -> type:
    if name not in _TRANSLATORS:
        try:
            importlib.import_module(f"tindra.translators.{name}")
        except ModuleNotFoundError as error:
            if error.name != f"tindra.translators.{name}":
                raise
    try:
        return _TRANSLATORS[name]
    except KeyError:
        raise ValueError(f"unknown translator type: {name!r}") from None
