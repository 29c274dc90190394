"""The SQLite task index: rebuild over generated task folders, session normalisation, paged
queries, single-task writes and the once-only initialisation across threads."""

import json
import logging
import os
import random
import re
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from velmora_gui.core.history_index import HistoryIndex

LOGGER = "velmora.gui"
SKIP = "重建任务索引时跳过任务 %s"


def write_session(out, folder, data, raw=None):
    path = out / folder
    path.mkdir(parents=True, exist_ok=True)
    (path / "session.json").write_text(raw if raw is not None else json.dumps(data), "utf-8")


def task(task_id, created="2026-01-01T10:00:00", **extra):
    return {"task_id": task_id, "created_at": created, **extra}


@pytest.fixture
def out(tmp_path):
    return tmp_path / "output"


@pytest.fixture
def index(tmp_path, out):
    return HistoryIndex(tmp_path / "db" / "tasks.db", out)


def rows(index):
    con = sqlite3.connect(index._db_path)
    try:
        return {r[0]: r for r in con.execute("SELECT * FROM tasks")}
    finally:
        con.close()


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_rebuild_indexes_valid_folders_and_drops_the_rest(index, out, caplog):
    write_session(out, "t1", task("t1", description="first", config={"audio_source": "loopback"}))
    write_session(out, "camel", {"taskId": "camel", "createdAt": "2026-01-02T00:00:00",
                                 "resultCount": 3, "audioFile": "a.wav",
                                 "retranscribeStatus": {"completed_at": "X"}})
    write_session(out, "nameless", {"description": "uses the folder name"})
    write_session(out, "bad_json", None, raw="{not json")
    write_session(out, "array", None, raw="[1, 2]")
    write_session(out, "null", None, raw="null")
    write_session(out, "folder_x", task("other_id"))
    write_session(out, "escape", task("../outside"))
    (out / "empty_dir").mkdir()
    (out / "stray.txt").write_text("not a task")
    # Earlier rows of tasks that are gone or broken are removed as stale.
    index.rebuild()
    index.upsert_task(task("empty_dir"))
    index.upsert_task(task("bad_json"))
    index.upsert_task(task("folder_x"))
    caplog.clear()
    index.rebuild()

    got = rows(index)
    assert sorted(got) == ["camel", "nameless", "other_id", "t1"]
    camel = got["camel"]
    assert camel[2] == "2026-01-02T00:00:00" and camel[6] == 3
    assert (camel[14], camel[15]) == (1, "X")  # has_audio, retranscribe_completed_at
    assert got["t1"][7] == "loopback"
    logged = messages(caplog)
    skipped = sorted(m.split(": ")[0] for m in logged if m.startswith("重建任务索引时跳过任务"))
    assert skipped == [SKIP % name for name in ("array", "bad_json", "escape", "null")]
    assert logged[-1] == "任务索引重建完成，共索引 4 个任务"


SPECIAL_FILES = r"""
import logging, os, pathlib, resource, sys
# Bounds the memory of a reader that does not stop at the end of a file.
resource.setrlimit(resource.RLIMIT_DATA, (1 << 30, 1 << 30))
from velmora_gui.core.history_index import HistoryIndex
out = pathlib.Path(sys.argv[1], "output")
for name in ("ok", "fifo", "zero"):
    (out / name).mkdir(parents=True)
(out / "ok" / "session.json").write_text('{"task_id": "ok"}')
os.mkfifo(out / "fifo" / "session.json")
(out / "zero" / "session.json").symlink_to("/dev/zero")
class Print(logging.Handler):
    def emit(self, record):
        print(record.getMessage(), flush=True)
logging.getLogger("velmora.gui").addHandler(Print())
logging.getLogger("velmora.gui").setLevel(logging.INFO)
HistoryIndex(pathlib.Path(sys.argv[1], "tasks.db"), out).rebuild()
"""


def test_rebuild_skips_session_files_that_are_not_regular_files(tmp_path):
    # A FIFO would block the rebuild (and its lock) for ever, /dev/zero would be read without
    # end: both are skipped as unreadable, in a child so that a hang or crash fails here.
    done = subprocess.run([sys.executable, "-c", SPECIAL_FILES, str(tmp_path)], env=os.environ,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "任务索引重建完成，共索引 1 个任务"
    skipped = sorted(line for line in lines if line.startswith("重建任务索引时跳过任务"))
    assert len(skipped) == 2
    for line, name in zip(skipped, ("fifo", "zero")):
        session = tmp_path / "output" / name / "session.json"
        assert re.fullmatch(rf"{SKIP % name}: \[Errno \d+\] .+: '{re.escape(str(session))}'",
                            line), line


JSON_ERROR = "[json.exception.parse_error.101] parse error at line 1, column "


@pytest.mark.parametrize("raw, error", [
    # The reader reads Infinity in another form; the warning still quotes what the file holds.
    (b'{"x": [Infinity]x', "17: syntax error while parsing object - invalid literal; "
                           "last read: 'Infinity]x'; expected '}'"),
    # Bytes that are no UTF-8 shown as escapes, a character the reader stopped in shown whole.
    (b'{"task_id": "t\xff"}', "15: syntax error while parsing value - invalid string: "
                              "ill-formed UTF-8 byte; last read: '\"t\\xff'"),
    ('{"task_id": "t"}日'.encode(), "17: syntax error while parsing value - invalid literal; "
                                   "last read: '\"t\"}日'; expected end of input"),
    # An unterminated string of 4 MB: its two ends are quoted.
    (b'{"task_id": "' + b"x" * (4 << 20),
     "4194318: syntax error while parsing value - invalid string: missing closing quote; "
     "last read: '\"" + "x" * 23 + "..." + "x" * 24 + "'"),
    # A NUL does not end the document.
    (b'{"task_id": "t"}\0garbage {{{', "17: syntax error while parsing value - invalid literal; "
                                     "last read: '\"t\"}<U+0000>'; expected end of input"),
    (b'{"task_id": "t\0"}', "15: syntax error while parsing value - invalid string: control "
                           "character U+0000 (NUL) must be escaped to \\u0000; last read: "
                           "'\"t<U+0000>'"),
], ids=["infinity", "not-utf-8", "after-a-character", "unterminated", "nul-after", "nul-inside"])
def test_skip_line_says_what_is_wrong_and_where(index, out, caplog, raw, error):
    session = out / "broken" / "session.json"
    session.parent.mkdir(parents=True)
    session.write_bytes(raw)
    index.rebuild()
    skipped = [m for m in messages(caplog) if m.startswith("重建任务索引时跳过任务")]
    assert skipped == [SKIP % "broken" + ": " + JSON_ERROR + error]
    assert rows(index) == {}
    with pytest.raises(ValueError) as raised:
        HistoryIndex._load_session_data(session)
    assert str(raised.value) == JSON_ERROR + error


def test_rebuild_of_empty_output_clears_table(index, out, caplog):
    write_session(out, "t1", task("t1"))
    index.rebuild()
    (out / "t1" / "session.json").unlink()
    index.rebuild()
    assert rows(index) == {}
    assert messages(caplog)[-1] == "任务索引重建完成，共索引 0 个任务"


def test_two_folders_naming_one_task_give_one_row(index, out):
    write_session(out, "a", task("same", description="a"))
    write_session(out, "b", task("same", description="b"))
    index.rebuild()
    got = rows(index)
    assert list(got) == ["same"]
    last = [p.name for p in out.iterdir() if p.name in ("a", "b")][-1]
    assert got["same"][1] == last


def test_schema_is_the_stored_one(index):
    index.rebuild()
    con = sqlite3.connect(index._db_path)
    names = [r[0] for r in con.execute(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name")]
    columns = [r[1] for r in con.execute("PRAGMA table_info(tasks)")]
    con.close()
    assert names == ["idx_tasks_audio_source", "idx_tasks_created_at", "idx_tasks_description",
                     "idx_tasks_status", "idx_tasks_task_id"]
    assert columns[0] == "task_id" and columns[-1] == "updated_at" and len(columns) == 17


@pytest.mark.parametrize("data, fallback, expected", [
    ({"task_id": 42}, "", {"task_id": "42"}),
    ({"description": "d"}, "dir", {"task_id": "dir", "description": "d"}),
    ({"result_count": 0, "resultCount": 7}, "t", {"result_count": 7}),
    ({"result_count": " 12 ", "duration": " 2.5 "}, "t", {"result_count": 12, "duration": 2.5}),
    ({"result_count": 3.9, "duration": True}, "t", {"result_count": 3, "duration": 1.0}),
    ({"audio_file": "", "audioFile": "a.wav"}, "t", {"has_audio": 1}),
    ({"config": {"keep_audio": "false"}}, "t", {"keep_audio": 1}),
    ({"config": {"keep_audio": False}}, "t", {"keep_audio": 0}),
    ({"config": None, "status": ""}, "t", {"status": "unknown", "keep_audio": 0}),
    ({"retranscribe_status": {}, "retranscribeStatus": {"completed_at": "c"}}, "t",
     {"retranscribe_completed_at": "c"}),
    ({"retranscribe_status": {"x": 1}}, "t", {"retranscribe_completed_at": ""}),
    ({"config": {"model_id": 7, "engine": 1.5}}, "t", {"model_id": "7", "engine": "1.5"}),
])
def test_normalisation(index, data, fallback, expected):
    row = index._normalize_task_payload(data, fallback)
    assert list(row)[0] == "task_id" and len(row) == 17
    for key, value in expected.items():
        assert row[key] == value, key


@pytest.mark.parametrize("data, error", [
    ({"task_id": "t", "duration": "abc"}, ValueError),
    ({"task_id": "t", "result_count": "1.5"}, ValueError),
    ({"task_id": "t", "duration": [1]}, TypeError),
    ({"task_id": "t", "config": [1]}, TypeError),
    ({"task_id": "t", "retranscribe_status": "done"}, TypeError),
    ({"task_id": ".."}, ValueError),
    ({"task_id": "a/b"}, ValueError),
])
def test_normalisation_refusals(index, data, error):
    with pytest.raises(error):
        index._normalize_task_payload(data)


def test_no_task_id_reads_nothing_further(index):
    assert index._normalize_task_payload({"duration": "not a number"}) == {}


def test_time_texts():
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", HistoryIndex._now_iso())
    now = HistoryIndex._now_iso()
    week = HistoryIndex._build_time_threshold("week")
    year = HistoryIndex._build_time_threshold("year")
    assert year < week < now
    for other in ("all", "", "Week", "day"):
        assert HistoryIndex._build_time_threshold(other) == ""


def test_upsert_replaces_whole_row_and_ignores_idless_maps(index):
    index.upsert_task(task("t", description="one", duration=5, config={"engine": "e"}))
    index.upsert_task({"description": "no id"})
    index.upsert_task({"taskId": "t", "status": "done"})
    row = rows(index)["t"]
    assert list(rows(index)) == ["t"]
    assert row[1:7] == ("", "", "", 0.0, "done", 0) and row[12] == ""


@pytest.mark.parametrize("data", [
    {"task_id": "a\ud800"},
    {"taskId": "\udcff"},
    {"task_id": "t", "description": "d\ud800"},
    {"task_id": "t", "config": {"engine\udc80": "e"}},
])
def test_upsert_refuses_lone_surrogates(index, data):
    # No UTF-8 form exists for them, so they are refused as encoding them would be.
    index.ensure_initialized()
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        index.upsert_task(data)
    assert rows(index) == {}


@pytest.mark.parametrize("write", [
    lambda index, out: index.upsert_task(task("t", duration=float("nan"))),
    lambda index, out: index.upsert_task(task("t", duration=" NaN ")),
    lambda index, out: (write_session(out, "t", task("t", duration="nan")),
                        index.refresh_task_from_disk("t")),
    # json.dump writes a float NaN as the bare name NaN.
    lambda index, out: (write_session(out, "t", task("t", duration=float("nan"))),
                        index.refresh_task_from_disk("t")),
    lambda index, out: (write_session(out, "t", task("t", duration=float("nan"))),
                        index.rebuild()),
])
def test_nan_duration_counts_as_none(index, out, write):
    write(index, out)
    assert rows(index)["t"][4] == 0.0


def test_refresh_update_remove(index, out):
    write_session(out, "t", task("t", description="disk"))
    index.upsert_task(task("t", description="live"))
    assert index.refresh_task_from_disk("t") is True
    assert rows(index)["t"][1] == "disk"
    index.update_description("t", "mine")
    index.update_description("missing", "x")
    index.remove_task("missing")
    assert rows(index)["t"][1] == "mine"
    (out / "t" / "session.json").write_text("{broken")
    with pytest.raises(ValueError):
        index.refresh_task_from_disk("t")
    assert rows(index)["t"][1] == "mine"
    (out / "t" / "session.json").unlink()
    assert index.refresh_task_from_disk("t") is False
    assert rows(index) == {}
    with pytest.raises(ValueError):
        index.refresh_task_from_disk("../t")


@pytest.mark.parametrize("call", [
    lambda i: i.upsert_task(None),
    lambda i: i.upsert_task([("task_id", "t")]),
    lambda i: i.refresh_task_from_disk(b"t"),
    lambda i: i.update_description("t", None),
    lambda i: i.remove_task(1),
    lambda i: i.query_tasks("all", None, "", 1, 10),
    lambda i: i.query_tasks("all", "all", "", "1", 10),
])
def test_wrong_kinds_are_refused_before_any_work(index, call):
    with pytest.raises(TypeError):
        call(index)
    assert not index._initialized


@pytest.fixture
def filled(index):
    for n in range(25):
        source = "microphone" if n % 2 else "loopback"
        index.upsert_task(task(f"task{n:02d}", created=f"2026-01-{n + 1:02d}T08:00:00",
                               description=f"Meeting {n}" if n < 3 else "",
                               config={"audio_source": source}))
    return index


@pytest.mark.parametrize("page, size, expected", [
    (1, 10, (1, 10, 3, 10)), (3, 10, (3, 10, 3, 5)), (9, 10, (3, 10, 3, 5)),
    (0, 10, (1, 10, 3, 10)), (-2, 10, (1, 10, 3, 10)), (1, 0, (1, 20, 2, 20)),
    (1, -5, (1, 1, 25, 1)), (2.9, 10.5, (2, 10, 3, 10)), (True, 10, (1, 10, 3, 10)),
])
def test_paging(filled, page, size, expected):
    got = filled.query_tasks("all", "all", "", page, size)
    assert list(got) == ["items", "total", "page", "pageSize", "totalPages"]
    assert got["total"] == 25
    assert (got["page"], got["pageSize"], got["totalPages"], len(got["items"])) == expected


def test_page_is_newest_first(filled):
    items = filled.query_tasks("", "", "", 1, 3)["items"]
    assert [i["taskId"] for i in items] == ["task24", "task23", "task22"]


@pytest.mark.parametrize("source, search, total", [
    ("microphone", "", 12), ("loopback", "", 13), ("All", "", 0), ("", "", 25),
    ("all", "  meeting ", 3), ("all", "TASK0", 10), ("microphone", "meeting", 1),
    ("all", "\t ", 25), ("all", "%", 0), ("all", "_", 0), ("all", "task_", 0),
])
def test_filters(filled, source, search, total):
    assert filled.query_tasks("all", source, search, 1, 100)["total"] == total


def test_search_wildcards_match_themselves(index):
    index.upsert_task(task("a", description="100% done"))
    index.upsert_task(task("b", description="snake_case"))
    index.upsert_task(task("c", description="plain"))
    assert [i["taskId"] for i in index.query_tasks("all", "all", "%", 1, 10)["items"]] == ["a"]
    assert [i["taskId"] for i in index.query_tasks("all", "all", "_", 1, 10)["items"]] == ["b"]


def test_time_range_compares_creation_texts(index):
    week = HistoryIndex._build_time_threshold("week")
    index.upsert_task(task("recent", created=HistoryIndex._now_iso()))
    index.upsert_task(task("old", created="2000-01-01T00:00:00"))
    index.upsert_task(task("undated", created=""))
    assert week > "2000"
    found = index.query_tasks("week", "all", "", 1, 10)
    assert [i["taskId"] for i in found["items"]] == ["recent"]
    assert index.query_tasks("all", "all", "", 1, 10)["total"] == 3


def test_empty_page(index):
    assert index.query_tasks("week", "all", "nothing", 5, 7) == {
        "items": [], "total": 0, "page": 1, "pageSize": 7, "totalPages": 1}


def test_summary_record(index, monkeypatch):
    import velmora_gui.constants as constants
    seen = []
    monkeypatch.setattr(constants, "format_model_label", lambda c: seen.append(c) or "label")
    monkeypatch.setattr(constants, "TASK_LIST_PAGE_SIZE_DEFAULT", 4)
    index.upsert_task(task("t", description="d", duration="3.5", status="", audio_file="a.wav",
                           config={"keep_audio": 0, "model_id": "m", "source_lang": "en"}))
    page = index.query_tasks("all", "all", "", 0, 0)
    assert page["pageSize"] == 4
    item = page["items"][0]
    assert list(item) == [
        "taskId", "description", "createdAt", "endedAt", "duration", "status", "resultCount",
        "audioSource", "sourceLang", "targetLang", "modelId", "distribution", "engine",
        "keepAudio", "hasAudio", "retranscribeCompletedAt", "modelDisplayName", "config"]
    assert (item["duration"], item["status"], item["hasAudio"], item["keepAudio"]) == (
        3.5, "unknown", True, False)
    assert item["modelDisplayName"] == "label" and seen[0] is item["config"]
    assert list(item["config"]) == ["audio_source", "source_lang", "target_lang", "model_id",
                                    "distribution", "engine", "keep_audio"]
    assert HistoryIndex._row_to_task_summary({"task_id": None, "status": None})["status"] == (
        "unknown")
    with pytest.raises(TypeError):
        HistoryIndex._row_to_task_summary(None)


def test_first_use_builds_once_across_threads(index, out, caplog):
    for n in range(30):
        write_session(out, f"t{n}", task(f"t{n}"))
    start = threading.Barrier(6)
    errors = []

    def use():
        start.wait()
        try:
            index.query_tasks("all", "all", "", 1, 5)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=use) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert messages(caplog).count("任务索引重建完成，共索引 30 个任务") == 1


def test_failed_first_build_is_retried(tmp_path, caplog):
    blocker = tmp_path / "output"
    blocker.write_text("a file where the output folder should be")
    index = HistoryIndex(tmp_path / "tasks.db", blocker)
    with pytest.raises(OSError):
        index.ensure_initialized()
    assert not index._initialized
    blocker.unlink()
    index.remove_task("x")  # builds now
    assert index._initialized


def test_direct_rebuild_does_not_count_as_first_build(index, caplog):
    index.rebuild()
    index.remove_task("x")
    index.remove_task("y")
    assert messages(caplog).count("任务索引重建完成，共索引 0 个任务") == 2


def test_defaults_come_from_the_host_paths(tmp_path, monkeypatch):
    import velmora_gui.utils.deploy_env as deploy_env
    import velmora_engine.utils.app_paths as app_paths
    monkeypatch.setattr(deploy_env, "get_runtime_file", lambda name: str(tmp_path / "rt" / name))
    monkeypatch.setattr(app_paths, "get_output_dir", lambda: str(tmp_path / "o"))
    index = HistoryIndex()
    assert index._db_path == tmp_path / "rt" / "tasks.db"
    assert index._output_dir == tmp_path / "o"
    assert (tmp_path / "rt").is_dir()


# A child that keeps writing the index until it is killed: whole rebuilds, or single-task
# writes of every kind. It says "ready" once the index is built.
KILLED_WRITER = """
import sys
from velmora_gui.core.history_index import HistoryIndex
index = HistoryIndex(sys.argv[1], sys.argv[2])
index.rebuild()
print("ready", flush=True)
n = 0
while True:
    n += 1
    if sys.argv[3] == "rebuild":
        index.rebuild()
        continue
    live = f"live{n % 50}"
    index.upsert_task({"task_id": live, "description": f"d{n}", "created_at": f"2026-{n}"})
    index.update_description(live, f"e{n}")
    index.refresh_task_from_disk(f"t{n % 40:02d}")
    index.remove_task(f"live{(n + 25) % 50}")
"""


@pytest.mark.parametrize("mode", ["rebuild", "writes"])
def test_killed_writer_leaves_a_sound_index(tmp_path, out, mode):
    """kill -9 in the middle of the writes: the file stays sound, the next rebuild is right."""
    results = [{"index": i, "text": f"sentence {i}"} for i in range(200)]
    for n in range(40):
        write_session(out, f"t{n:02d}", task(f"t{n:02d}", description=f"task {n}",
                                             realtime_results=results))
    db = tmp_path / "db" / "tasks.db"
    pause = random.Random(17)
    for _ in range(5):
        with subprocess.Popen(
                [sys.executable, "-c", KILLED_WRITER, str(db), str(out), mode],
                stdout=subprocess.PIPE,
                env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}) as child:
            try:
                assert child.stdout.readline() == b"ready\n"
                time.sleep(pause.uniform(0.005, 0.05))
            finally:
                child.kill()
        con = sqlite3.connect(db)
        try:
            assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        finally:
            con.close()

    index = HistoryIndex(db, out)
    index.rebuild()
    fresh = HistoryIndex(tmp_path / "fresh.db", out)
    fresh.rebuild()
    written = {k: r[:-1] for k, r in rows(index).items()}  # updated_at aside
    assert written == {k: r[:-1] for k, r in rows(fresh).items()}
    assert sorted(written) == [f"t{n:02d}" for n in range(40)]
