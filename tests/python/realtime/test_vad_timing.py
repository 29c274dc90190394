"""VADTiming: a plain mutable data class with defaults, and its dict forms."""

import dataclasses

import pytest

from velmora_engine import vad_timing
from velmora_engine.vad_timing import DEFAULT_VAD_TIMING, VADTiming

DEFAULTS = {"backend": "silero", "sample_rate": 16000, "frame_duration_ms": 30,
            "min_duration": 1.0, "max_duration": 10.0, "silence_duration": 0.5,
            "noise_threshold": 0.1, "silero_threshold": 0.5, "silero_onset_frames": 2,
            "silero_hangover_frames": 15, "silero_prefill_frames": 15}


def test_record_shape_and_defaults():
    assert dataclasses.is_dataclass(VADTiming) and VADTiming.__module__ == vad_timing.__name__
    assert [f.name for f in dataclasses.fields(VADTiming)] == list(DEFAULTS)
    d = VADTiming().to_dict()
    assert list(d.items()) == list(DEFAULTS.items())
    assert all(type(d[k]) is type(v) for k, v in DEFAULTS.items())
    assert VADTiming() == DEFAULT_VAD_TIMING
    # Positional construction follows field order; nothing is validated.
    t = VADTiming("other", 8000, 20, -1)
    assert (t.backend, t.sample_rate, t.frame_duration_ms, t.min_duration) == ("other", 8000, 20, -1)
    t.sample_rate = "x"  # mutable, unchecked
    assert t.to_dict()["sample_rate"] == "x"


def test_from_dict_takes_fields_ignores_others_and_keeps_kinds():
    data = {"sample_rate": 8000, "SAMPLE_RATE": 1, "unknown": 2, "max_duration": 5,
            "backend": "webrtc"}
    t = VADTiming.from_dict(data)
    assert t == VADTiming(sample_rate=8000, max_duration=5, backend="webrtc")
    assert type(t.max_duration) is int
    assert data == {"sample_rate": 8000, "SAMPLE_RATE": 1, "unknown": 2, "max_duration": 5,
                    "backend": "webrtc"}
    assert VADTiming.from_dict({}) == VADTiming()
    for record in (VADTiming(), VADTiming(silero_threshold=0.7, silero_prefill_frames=3)):
        assert VADTiming.from_dict(record.to_dict()) == record


@pytest.mark.parametrize("bad", [None, [("sample_rate", 1)], "sample_rate"])
def test_from_dict_refuses_what_is_not_a_map(bad):
    with pytest.raises(TypeError):
        VADTiming.from_dict(bad)


def test_dict_is_independent_of_record():
    t = VADTiming()
    d = t.to_dict()
    d["sample_rate"] = 1
    assert t.sample_rate == 16000
    t.sample_rate = 2
    assert d["sample_rate"] == 1
