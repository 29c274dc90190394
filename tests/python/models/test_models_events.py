"""Install progress events: the emit helpers and their payload shapes."""

import re

import pytest

from quarlo_whisper.models import installation as ins


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, status, payload):
        self.calls.append((status, payload))
        return "ignored"


def test_without_a_callback_nothing_is_called():
    payload = {"x": 1}
    assert ins._emit(None, "resolving", payload) is None
    assert ins._emit_dict(None, "resolving", model_id="m") is None
    assert ins._emit_download_progress(None, 5, 10, filename=None) is None
    assert payload == {"x": 1}
    # The arguments are checked all the same.
    with pytest.raises(TypeError, match="status must be str"):
        ins._emit(None, 1, {})
    with pytest.raises(TypeError, match="status must be str"):
        ins._emit_dict(None, None, model_id="m")
    with pytest.raises(TypeError, match="current_size must be a number"):
        ins._emit_download_progress(None, "1", 2)


def test_emit_dict_keeps_the_option_order_and_makes_a_new_map():
    rec = Recorder()
    ins._emit_dict(rec, "resolving", model_id="m", distribution_id="d")
    ins._emit_dict(rec, "finished", model_id="m", distribution_id="d")
    (s1, p1), (s2, p2) = rec.calls
    assert (s1, list(p1.items())) == ("resolving", [("model_id", "m"), ("distribution_id", "d")])
    assert s2 == "finished" and p1 == p2 and p1 is not p2


@pytest.mark.parametrize("current, target, pair", [
    (150, 100, (100, 100)), (150, 0, (150, 0)), (-5, -1, (0, 0)), (7.9, 10.2, (7, 10)),
    (True, 3, (1, 3)),
])
def test_download_pair_is_clamped(current, target, pair):
    rec = Recorder()
    ins._emit_download_progress(rec, current, target, model_id="m", distribution_id="d",
                                filename="f.bin")
    assert rec.calls[0] == ("downloading", pair)
    assert type(rec.calls[0][1]) is tuple
    status, detail = rec.calls[1]
    assert status == "downloading_detail"
    assert list(detail.items()) == [("current_size", pair[0]), ("target_size", pair[1]),
                                    ("model_id", "m"), ("distribution_id", "d"),
                                    ("filename", "f.bin")]


def test_kinds_are_checked_before_anything_is_called():
    rec = Recorder()
    with pytest.raises(TypeError, match="status must be str"):
        ins._emit(rec, 1, {})
    with pytest.raises(TypeError, match="current_size must be a number"):
        ins._emit_download_progress(rec, "1", 2)
    with pytest.raises(TypeError, match="target_size must be a number"):
        ins._emit_download_progress(rec, 1, None)
    assert rec.calls == []


def test_callback_errors_leave_the_emit_function():
    def failing(status, payload):
        raise RuntimeError("stop")
    with pytest.raises(RuntimeError, match="^stop$"):
        ins._emit_dict(failing, "resolving", model_id="m")
