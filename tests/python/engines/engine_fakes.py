"""Helpers of the engine backend tests: fake engine records and text normalising."""

import re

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
