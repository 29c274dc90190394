"""Helpers of the engine backend tests: fake engine records and text normalising."""

import re
import types

import pytest

JFK_WORDS = "ask not what your country can do for you"


def normalise(text):
    """Lower case, punctuation removed, single spaces."""
    return " ".join(re.sub(r"[^\w\s]", " ", text.lower()).split())


class FakeWhisperSegment:
    def __init__(self, t0, t1, text, probability=None):
        self.t0, self.t1, self.text = t0, t1, text
        if probability is not None:
            self.probability = probability


class FakeFwSegment:
    def __init__(self, start, end, text, no_speech_prob=None):
        self.start, self.end, self.text = start, end, text
        if no_speech_prob is not None:
            self.no_speech_prob = no_speech_prob


class FakeInfo:
    def __init__(self, language=None):
        if language is not None:
            self.language = language


class FakeSherpaResult:
    def __init__(self, **attrs):
        for key, value in attrs.items():
            setattr(self, key, value)


def module_failing_lookups(name, error):
    """A module whose attribute lookups raise `error`, as a lazily loading module does when what
    it loads is broken (OSError) or lacks the name (AttributeError)."""
    module = types.ModuleType(name)

    def getattr_(attribute):
        raise error
    module.__getattr__ = getattr_
    return module


def check_load_error(backend, error, missing):
    """The backend's load with the library's class lookup failing with `error`: an OSError
    passes unchanged (the library is broken, not missing), an AttributeError is the missing-
    library ImportError; no model is kept either way."""
    with pytest.raises((OSError, ImportError)) as info:
        backend.load()
    if isinstance(error, AttributeError):
        assert type(info.value) is ImportError and str(info.value) == missing
    else:
        assert info.value is error
    assert backend._model is None
