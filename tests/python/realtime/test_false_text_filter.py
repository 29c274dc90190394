"""FalseTextFilter: the matching rules, the repetition memory, blacklist.json in and out, the
default filter and concurrent use."""

import json
import threading

import pytest

from velmora_engine import false_text_filter as ftf
from velmora_engine.false_text_filter import FalseTextFilter


@pytest.fixture
def no_file(tmp_path):
    """A filter whose blacklist path names a file that does not exist."""
    return str(tmp_path / "none.json")


@pytest.fixture
def make(no_file):
    def make(**kwargs):
        kwargs.setdefault("blacklist_path", no_file)
        return FalseTextFilter(**kwargs)
    return make


def write(path, doc):
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc), encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("text, duration, segments, expected", [
    ("", None, None, True),
    ("   \t\u3000", 5.0, None, True),
    ("嗯", 5.0, None, True),                        # too short at any duration
    ("Thank you.", 0.5, None, True),               # short segment, complete match
    ("Thank you.", 1.0, None, False),              # threshold itself is long; no partial phrase
    ("- Yeah.", 0.3, None, True),
    ("YEAH", 0.3, None, True),
    ("Yeah Yeah", 0.3, None, False),
    ("  Thanks for watching!", 2.0, None, True),   # partial match, case ignored
    ("thanks FOR watching!", None, None, True),    # no duration: long rule
    ("Thanks for watching!", 0.5, None, False),    # short: partial phrases not consulted
    ("[BLANK_AUDIO]", 0.2, None, True),
    ("[BLANK_AUDIO]", 3.0, None, True),
    ("Okay", None, [{"end": 0.4}], True),          # duration from the last segment
    ("Okay", None, [{"end": 3.0}, {"start": 0.0}], True),  # last map lacks end: 0.0, short
    ("Okay", None, [{"end": None}], False),         # end None: no duration, long rule
    ("Okay", None, ["not a map"], True),            # unreadable: 0.0
    ("Okay", None, [], False),                      # empty list: long rule
    ("Okay", 2.0, [{"end": 0.1}], False),           # a given duration wins
    ("——Yeah", 0.3, None, False),                   # only the first dash goes
    ("Ask not what your country can do for you", 0.5, None, False),
])
def test_table(make, text, duration, segments, expected):
    assert make().is_hallucination(text, duration, segments) is expected


def test_log_lines_of_the_rules(make, engine_log):
    f = make()
    engine_log.clear()
    f.is_hallucination("", None)
    f.is_hallucination("  ", None)
    assert engine_log() == []
    f.is_hallucination(" 啊 ", 2)
    f.is_hallucination("Thank you.", 0.456)
    f.is_hallucination("Oh, see you next time.", 1.0)
    assert engine_log() == [
        ("DEBUG", "文本过短，判定为幻觉: '啊'"),
        ("DEBUG", "短片段完全匹配幻觉: 'Thank you.' (时长: 0.46s)"),
        ("DEBUG", "部分匹配幻觉 'See you next time': Oh, see you next time."),
    ]


def test_repetition_bans_until_cleared(make, engine_log):
    f = make()
    f.update_history("A line")
    engine_log.clear()
    assert f.is_hallucination("A line", 2.0) is True
    assert engine_log() == [("WARNING", "检测到重复幻觉，加入动态黑名单: A line"),
                            ("DEBUG", "检测到重复: A line")]
    assert f.temp_blacklist == {"A line"}
    # Comparisons are exact.
    assert f.is_hallucination("A line.", 2.0) is False
    assert f.is_hallucination("a line", 2.0) is False
    f.update_history("B line")
    engine_log.clear()
    assert f.is_hallucination(" A line ", 2.0) is True
    assert engine_log() == [("DEBUG", "命中动态黑名单: A line")]
    f.clear_temp_blacklist()
    assert (f.temp_blacklist, f.recent_transcriptions) == (set(), [])
    assert f.is_hallucination("A line", 2.0) is False
    # The test never records history by itself.
    assert f.is_hallucination("A line", 2.0) is False


def test_history_keeps_last_five(make):
    f = make()
    for i in range(6):
        f.update_history(f"t{i}")
    assert f.recent_transcriptions == ["t1", "t2", "t3", "t4", "t5"]
    assert f.get_stats()["history_count"] == 5


def test_stats_and_constructor_defaults(make):
    expected = {"complete_match_count": 32, "partial_match_count": 13, "temp_blacklist_count": 0,
                "history_count": 0, "short_segment_threshold": 1.0, "min_text_length": 2}
    stats = make().get_stats()
    assert list(stats.items()) == list(expected.items())
    assert type(stats["short_segment_threshold"]) is float
    assert make(short_segment_threshold=0.0, min_text_length=0).get_stats() == expected
    f = make(short_segment_threshold=2, min_text_length=3.9)
    assert (f.short_segment_threshold, f.min_text_length) == (2.0, 3)
    assert len(FalseTextFilter.BUILTIN_COMPLETE_MATCH) == 38
    assert len(FalseTextFilter.BUILTIN_PARTIAL_MATCH) == 13
    assert (FalseTextFilter.DEFAULT_SHORT_SEGMENT_THRESHOLD,
            FalseTextFilter.DEFAULT_MIN_TEXT_LENGTH) == (1.0, 2)


def test_additional_phrases_and_runtime_adds(make, engine_log):
    f = make(additional_complete_match=["  • Hello There  "],
             additional_partial_match=["Like And Subscribe", "Please subscribe"])
    assert "hello there" in f.complete_match_phrases
    assert f.partial_match_phrases[-1] == "Like And Subscribe"
    assert f.is_hallucination("HELLO there", 0.5) is True
    assert f.is_hallucination("hello there!", 0.5) is False
    assert f.is_hallucination("pls like and subscribe", 3.0) is True
    engine_log.clear()
    f.add_partial_match("Like And Subscribe")
    f.add_partial_match("like and subscribe")  # case differs: a second entry
    f.add_complete_match("HELLO THERE")
    f.add_complete_match("Bye")
    assert engine_log() == [("DEBUG", "添加部分匹配短语: like and subscribe"),
                            ("DEBUG", "添加完全匹配短语: Bye")]
    assert f.get_stats()["partial_match_count"] == 15


def test_file_merge_and_settings(tmp_path, engine_log):
    path = write(tmp_path / "b.json", {
        "complete_match": {"phrases": ["THANK YOU.", "- Bye", "Cheers"]},
        "partial_match": {"phrases": ["Please subscribe", "字幕组"]},
        "settings": {"short_segment_threshold_seconds": 2, "min_text_length": 0},
        "other": 1})
    f = FalseTextFilter(path, short_segment_threshold=3.0, min_text_length=4)
    assert engine_log("INFO") == [
        ("INFO", f"已合并外部黑名单 {path}: 新增完全匹配 2 条, 新增部分匹配 1 条"),
        ("INFO", "幻觉过滤器初始化完成: 完全匹配 34 条, 部分匹配 14 条, 短片段阈值 2s")]
    stats = f.get_stats()
    assert (stats["short_segment_threshold"], stats["min_text_length"]) == (2, 0)
    assert type(stats["short_segment_threshold"]) is int
    assert f.is_hallucination("bye", 1.9) is True
    assert f.is_hallucination("x", 5.0) is False  # minimum length 0 rejects nothing


@pytest.mark.parametrize("content, warns", [
    ("[1, 2]", True),
    ("{not json", True),
    (b"\xff\xfe{}", True),
    ("null", False),
])
def test_unusable_files_leave_the_builtins(tmp_path, engine_log, content, warns):
    path = tmp_path / "b.json"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    f = FalseTextFilter(str(path))
    assert (f.get_stats()["complete_match_count"], f.get_stats()["partial_match_count"]) == (32, 13)
    warnings = engine_log("WARNING")
    assert len(warnings) == int(warns)
    if warns:
        assert warnings[0][1].startswith(f"加载黑名单文件失败 {path}: ")
    assert not [m for _, m in engine_log("INFO") if m.startswith("已合并外部黑名单")]


def test_empty_object_and_members_of_wrong_kind(tmp_path, engine_log):
    empty = write(tmp_path / "e.json", {})
    FalseTextFilter(empty)
    assert ("INFO", f"已合并外部黑名单 {empty}: 新增完全匹配 0 条, 新增部分匹配 0 条") in engine_log()
    engine_log.clear()
    bad = write(tmp_path / "bad.json", {
        "complete_match": {"phrases": ["ok bye", 3, None]},
        "partial_match": [],
        "settings": {"short_segment_threshold_seconds": "2", "min_text_length": 3}})
    f = FalseTextFilter(bad)
    skipped = [m.rsplit(": ", 1)[1] for _, m in engine_log("WARNING")]
    assert skipped == ["complete_match.phrases[1]", "complete_match.phrases[2]", "partial_match",
                       "settings.short_segment_threshold_seconds"]
    assert "ok bye" in f.complete_match_phrases
    assert (f.short_segment_threshold, f.min_text_length) == (1.0, 3)
    assert f.is_hallucination("hello there", 2.0) is False  # later tests still work


def test_save_blacklist_layout(make, tmp_path):
    f = make(additional_complete_match=["Zebra", "谢谢你"], additional_partial_match=["Mixed Case"])
    target = tmp_path / "out.json"
    target.write_text("old content that is longer than nothing")
    f.save_blacklist(str(target))
    written = target.read_text(encoding="utf-8")
    doc = json.loads(written)
    assert written == json.dumps(doc, indent=2, ensure_ascii=False)
    assert list(doc) == ["complete_match", "partial_match", "settings"]
    phrases = doc["complete_match"]["phrases"]
    assert phrases == sorted(phrases) and phrases[0] == "-" and phrases[-1] == "谢谢你"
    assert "zebra" in phrases and "thank you." in phrases
    assert doc["partial_match"]["phrases"][-1] == "Mixed Case"
    assert doc["settings"] == {"short_segment_threshold_seconds": 1.0, "min_text_length": 2}
    assert doc["complete_match"]["description"].startswith("完全匹配")
    # What was saved reads back into the same lists; the saved "-" normalises once more, to "".
    again = FalseTextFilter(str(target))
    assert again.complete_match_phrases == f.complete_match_phrases | {""}
    assert again.partial_match_phrases == f.partial_match_phrases
    assert [p.name for p in tmp_path.iterdir()] == ["out.json"]
    with pytest.raises(FileNotFoundError):
        f.save_blacklist(str(tmp_path / "missing" / "b.json"))


def test_default_blacklist_comes_from_the_data_dir(monkeypatch, tmp_path, engine_log):
    from velmora_engine.utils import app_paths

    write(tmp_path / "blacklist.json", {"partial_match": {"phrases": ["from the data dir"]}})
    monkeypatch.setattr(app_paths, "get_data_dir", lambda: str(tmp_path))
    assert "from the data dir" in FalseTextFilter().partial_match_phrases

    def no_dir():
        raise RuntimeError("base directory not set")
    monkeypatch.setattr(app_paths, "get_data_dir", no_dir)
    engine_log.clear()
    assert FalseTextFilter().get_stats()["partial_match_count"] == 13
    assert ("DEBUG", "app_paths 未初始化，跳过外部黑名单加载") in engine_log()


def test_default_filter_is_shared(monkeypatch, no_file):
    monkeypatch.setattr(ftf, "_default_filter", FalseTextFilter(no_file))
    f = ftf.get_default_filter()
    assert ftf.get_default_filter() is f
    f.update_history("shared text")
    assert ftf.is_hallucination("shared text") is True
    assert ftf.is_hallucination("Thank you.", 0.5, None) is True
    monkeypatch.setattr(ftf, "_default_filter", None)
    assert isinstance(ftf.get_default_filter(), FalseTextFilter)


@pytest.mark.parametrize("call", [
    lambda f: f.is_hallucination(b"bytes"),
    lambda f: f.is_hallucination("x", duration="1"),
    lambda f: f.is_hallucination("x", segments=({"end": 1},)),
    lambda f: f.add_complete_match(None),
    lambda f: f.add_partial_match(1),
    lambda f: FalseTextFilter(additional_complete_match=("a",)),
    lambda f: FalseTextFilter(additional_partial_match=[1]),
    lambda f: FalseTextFilter(blacklist_path=1),
])
def test_wrong_kinds_are_type_errors(make, call):
    with pytest.raises(TypeError):
        call(make())


def test_concurrent_adds_and_tests(make):
    f = make()
    errors = []

    def adder(k):
        try:
            for i in range(300):
                f.add_partial_match(f"phrase {k} {i}")
                f.add_complete_match(f"Word{k}x{i}")
                if i % 50 == 0:
                    f.clear_temp_blacklist()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def tester():
        try:
            for i in range(300):
                text = f"some text {i % 7}"
                if not f.is_hallucination(text, 2.0):
                    f.update_history(text)
                f.get_stats()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=adder, args=(k,)) for k in range(3)]
    threads += [threading.Thread(target=tester) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert f.get_stats()["partial_match_count"] == 13 + 900
