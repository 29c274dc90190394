"""The Python-behaviour helper layer, held to Python's own behaviour."""

import dataclasses
import json
import logging
import os
import pathlib
import queue
import re
import stat
import threading

import pytest

import velmora_testing as vt


@pytest.mark.parametrize("value", ["", "text", "é"])
def test_require_str_accepts_texts(value):
    assert vt.require_str(value) == value


@pytest.mark.parametrize("value, kind", [(None, "NoneType"), (b"x", "bytes"),
                                         (pathlib.Path("x"), "PosixPath"), (3, "int")])
def test_require_str_refuses_other_kinds_naming_the_argument(value, kind):
    with pytest.raises(TypeError, match=re.escape(f"value must be str, not {kind}")):
        vt.require_str(value)


def test_optional_str():
    assert vt.optional_str(None) is None
    with pytest.raises(TypeError, match="value must be str or None, not int"):
        vt.optional_str(1)


def test_text_or_path():
    assert vt.require_str_or_path(pathlib.Path("/a/b")) == "/a/b"
    assert vt.require_str_or_path("x") == "x"
    for bad in (None, b"/a", 1):
        with pytest.raises(TypeError, match="^path must be str or os.PathLike"):
            vt.require_str_or_path(bad)


def test_string_keyed_map():
    d = {"a": 1}
    assert vt.require_str_map(d) is d
    with pytest.raises(TypeError, match="mapping must have str keys, not int"):
        vt.require_str_map({1: 2})
    with pytest.raises(TypeError, match="mapping must be a mapping with str keys, not list"):
        vt.require_str_map([("a", 1)])


def test_numbers_and_ints():
    import fractions
    assert vt.require_number(2) == 2.0
    assert vt.require_number(True) == 1.0
    assert vt.require_number(fractions.Fraction(1, 4)) == 0.25
    with pytest.raises(TypeError, match="number must be a number, not str"):
        vt.require_number("1")
    assert vt.require_int(7) == 7
    for bad in (True, 1.5, "1", None):
        with pytest.raises(TypeError, match="^count must be int"):
            vt.require_int(bad)


INT_CASES = [
    # (function, value, expected result or (exception, message))
    ("require_int", 2**63 - 1, 2**63 - 1),
    ("require_int", 2**64, (OverflowError, "Python int too large to convert to C long")),
    ("require_int", -(2**70), (OverflowError, "Python int too large to convert to C long")),
    ("whole_number", 2**80, 2**80),
    ("whole_number", -2.9, -2),
    ("whole_number", True, 1),
    ("whole_number", "3", (TypeError, "count must be a number, not str")),
    ("whole_number", float("inf"), (OverflowError, "cannot convert float infinity to integer")),
    ("whole_number", float("nan"), (ValueError, "cannot convert float NaN to integer")),
    ("require_whole_number", 7.99, 7),
    ("require_whole_number", 1e19, (OverflowError, "Python int too large to convert to C long")),
    ("narrow_int32", 2**31 - 1, 2**31 - 1),
    ("narrow_int32", -(2**31), -(2**31)),
    ("narrow_int32", 2**31, (OverflowError, "Python int too large to convert to C int")),
    ("narrow_int32", -(2**31) - 1, (OverflowError, "Python int too large to convert to C int")),
    ("narrow_uint32", 2**32 - 1, 2**32 - 1),
    ("narrow_uint32", -1, (OverflowError, "can't convert negative int to unsigned")),
]


@pytest.mark.parametrize("fn, value, expected", INT_CASES)
def test_integer_family(fn, value, expected):
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=f"^{re.escape(expected[1])}$"):
            getattr(vt, fn)(value)
    else:
        got = getattr(vt, fn)(value)
        assert got == expected and type(got) is int


def test_lone_surrogate_text_fails_as_encoding_does():
    with pytest.raises(UnicodeEncodeError) as info:
        vt.require_str("a\ud800")
    with pytest.raises(UnicodeEncodeError) as expected:
        "a\ud800".encode()
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize("value", ["plain/é", "dir/\udcff\udc80name", pathlib.Path("x/\udce9")])
def test_paths_cross_as_file_system_bytes(value):
    assert vt.path_bytes(value) == os.fsencode(value)
    assert vt.path_round_trip(value) == os.fspath(value)


def test_path_text_refusals():
    assert vt.path_str_bytes("a/\udcff") == b"a/\xff"
    with pytest.raises(TypeError, match="^path must be str, not PosixPath$"):
        vt.path_str_bytes(pathlib.Path("a"))
    with pytest.raises(UnicodeEncodeError):  # not a surrogate escape: os.fsencode refuses it too
        vt.path_bytes("a\ud800")


@pytest.mark.parametrize("value, expected", [(0, False), ("", False), ([], False), ("x", True),
                                             ([0], True), (None, False)])
def test_truth(value, expected):
    assert vt.truth(value) is expected


def test_keyword_only():
    assert vt.keyword_only(1, b=2) == (1, 2)
    with pytest.raises(TypeError):
        vt.keyword_only(1, 2)


def test_exceptions_type_message_and_cause():
    with pytest.raises(ValueError, match="^bad value$"):
        vt.raise_value_error("bad value")

    def failing():
        raise KeyError("inner")

    with pytest.raises(ImportError, match="^未安装 x$") as info:
        vt.raise_from_call(failing, ImportError, "未安装 x")
    assert isinstance(info.value.__cause__, KeyError)

    with pytest.raises(RuntimeError, match="^outer$") as info:
        vt.raise_from_cpp("inner text", "outer")
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) == "inner text"

    with pytest.raises(FileNotFoundError) as info:
        vt.raise_os_error("/no/such")
    assert info.value.filename == "/no/such"

    assert issubclass(vt.SampleError, RuntimeError)
    assert vt.SampleError.__module__ == "velmora_testing"


def test_plain_dataclass():
    r = vt.PlainRecord("a")
    assert dataclasses.is_dataclass(r)
    assert r == vt.PlainRecord("a", 0, [])
    assert repr(r) == "PlainRecord(name='a', size=0, tags=[])"
    assert r.tags is not vt.PlainRecord("b").tags
    r.size = 3
    assert dataclasses.asdict(r) == {"name": "a", "size": 3, "tags": []}
    assert type(r).__module__ == "velmora_testing"


def test_frozen_dataclass():
    r = vt.FrozenRecord("m", "/p")
    assert hash(r) == hash(vt.FrozenRecord("m", "/p"))
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.path = "/q"
    assert r.path == "/p"
    assert dataclasses.replace(r, path="/q").path == "/q"


def test_subclass_with_cpp_methods():
    import collections
    d = vt.CountingDict({"a": 1, "b": 2})
    assert isinstance(d, collections.UserDict)
    assert d.count_keys() == 2
    assert d.created_in_cpp is True
    assert vt.CountingDict.__qualname__ == "CountingDict"


JSON_CASES = [
    {"a": [1, 2.0, {}], "b": {"c": None, "d": []}},
    [], {}, [[]], [{}], "", "é中文 😀", "\"\\\n\r\t\b\f\x00\x1f\x7f\u2028",
    1.0, 1e-07, 0.1, -0.0, 1e16, 1e22, 123456789.123, 5e-324, 1.7976931348623157e308,
    0, -1, 2**63 - 1, 2**64 - 1, True, False, None, float("inf"), float("nan"),
    {"nested": {"deeper": [1, [2, [3, {"x": "y"}]]]}, "empty": {"l": [], "d": {}}},
    (1, 2), {1: "int key", 2.5: "float key", True: "bool", None: "none"},
]


@pytest.mark.parametrize("value", JSON_CASES, ids=range(len(JSON_CASES)))
def test_json_writer_equals_python(value):
    assert vt.dumps(value) == json.dumps(value, indent=2, ensure_ascii=False)


def test_json_round_trip_and_refusal():
    value = {"z": 1, "a": [1.5, "x", None, True]}
    back = vt.round_trip(value)
    assert back == value and list(back) == ["z", "a"]
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        vt.dumps({1, 2})


def test_atomic_replace(tmp_path):
    target = tmp_path / "state.json"
    target.write_text("old")
    vt.replace_atomically(str(target), b"new contents", 0o600)
    assert target.read_bytes() == b"new contents"
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    with pytest.raises(RuntimeError, match="writer failed"):
        vt.replace_failing_midway(str(target), b"partial")
    assert target.read_bytes() == b"new contents"
    assert os.listdir(tmp_path) == ["state.json"]


def test_logger_bridge_from_another_thread(caplog):
    log = logging.getLogger("velmora.test.bridge")
    with caplog.at_level(logging.DEBUG, logger="velmora.test.bridge"):
        vt.log_from_thread(log, "来自线程")
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("WARNING", "来自线程")]


def test_log_exception_keeps_traceback(caplog):
    log = logging.getLogger("velmora.test.exc")

    def failing():
        raise OSError("磁盘已满")

    with caplog.at_level(logging.DEBUG, logger="velmora.test.exc"):
        vt.log_failure_of(log, failing)
    (record,) = caplog.records
    assert (record.levelname, record.getMessage()) == ("ERROR", "任务失败")
    assert isinstance(record.exc_info[1], OSError) and record.exc_info[2] is not None


def test_host_gui_logger(caplog):
    with caplog.at_level(logging.DEBUG, logger="velmora.gui"):
        vt.log_to_gui("保存配置文件失败: x")
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("velmora.gui", "ERROR", "保存配置文件失败: x")]


def test_queue_get_releases_gil_and_times_out():
    feed = vt.Feed()
    assert feed.get(timeout=0.01) is None
    assert feed.get(block=False) is None
    ticks = []
    stop = threading.Event()

    def ticker():  # runs only while get() has released the GIL
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    feed.start(3, 0.05)
    got = [feed.get(timeout=5) for _ in range(3)]
    stop.set()
    t.join()
    feed.join()
    assert got == [b"item0", b"item1", b"item2"]
    assert len(ticks) > 10
    with pytest.raises(ValueError):
        feed.get(timeout=-1)


def test_queue_get_time_outs_beyond_the_clock():
    """As queue.Queue.get: a time-out Python cannot represent raises OverflowError; the longest
    one it can represent waits for the item like no time-out."""
    feed = vt.Feed()
    for timeout in (1e10, float("inf")):
        with pytest.raises(OverflowError):
            queue.Queue().get(True, timeout)
        with pytest.raises(OverflowError):
            feed.get(True, timeout)
    feed.start(1, 0.05)
    assert feed.get(True, threading.TIMEOUT_MAX) == b"item0"
    feed.join()


@pytest.mark.parametrize("timeout", [-5, float("-inf"), 1e10, float("inf"), 2**70])
def test_queue_get_refuses_time_outs_in_pythons_words(timeout):
    with pytest.raises((ValueError, OverflowError)) as python:
        queue.Queue().get(True, timeout)
    with pytest.raises(type(python.value), match=f"^{re.escape(str(python.value))}$"):
        vt.Feed().get(True, timeout)


def test_queue_get_refuses_a_nan_time_out():
    """Python's own queue would poll for ever; no wait can be NaN."""
    with pytest.raises(ValueError, match=r"^Invalid value NaN \(not a number\)$"):
        vt.Feed().get(True, float("nan"))


def test_queue_wake_returns_nothing():
    feed = vt.Feed()
    threading.Timer(0.05, feed.wake).start()
    assert feed.get() is None


def test_python_thread_with_cpp_body():
    seen = []
    t = vt.run_in_python_thread(lambda v: seen.append((v, threading.current_thread().name)), "worker-x")
    assert isinstance(t, threading.Thread) and t.daemon
    t.join(5)
    assert seen == [(42, "worker-x")]
