"""model_state.json: byte layout, repair on load, corrupted files, saves that fail midway, the
transitions, the download summary and the error classification."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest


def stored(ms):
    return json.loads(pathlib.Path(ms.get_model_state_path()).read_text(encoding="utf-8"))


def write_state(ms, root, entries, **document):
    state = {"schema_version": 1, "updated_at": "2020-01-01T00:00:00+00:00", "models_root": root,
             "entries": entries}
    state.update(document)
    path = pathlib.Path(ms.get_model_state_path())
    path.write_text(json.dumps(state, ensure_ascii=False), encoding="utf-8")
    return path


def test_first_read_creates_the_file_in_python_json_layout(ms, root):
    entry = ms._get_state_entry(root, "m", "d", target_size=77)
    assert (entry["status"], entry["download"]["phase"], entry["download"]["target_size"]) == (
        "not_installed", "idle", 77)
    ms._update_state_entry(root, "模型", "d", lambda e: e.update(status="installed"))
    text = pathlib.Path(ms.get_model_state_path()).read_text(encoding="utf-8")
    data = json.loads(text)
    assert text == json.dumps(data, indent=2, ensure_ascii=False) + "\n"
    assert list(data) == ["schema_version", "updated_at", "models_root", "entries"]
    assert list(data["entries"]) == ["模型/d"]  # the read alone stored nothing
    assert list(data["entries"]["模型/d"]) == [
        "model_id", "distribution_id", "installed", "status", "install_dir", "entry_path",
        "installed_at", "verified_at", "download", "last_error"]


def test_a_file_of_another_root_is_replaced_and_not_brought_back(ms, root, tmp_path):
    write_state(ms, "/elsewhere", {"a/b": {"status": "installed", "installed": True}})
    ms._get_state_entry(root, "a", "b")
    assert stored(ms)["models_root"] == root and stored(ms)["entries"] == {}
    ms._update_state_entry(root, "x", "y", lambda e: None)
    ms._get_state_entry("/elsewhere", "a", "b")
    assert (stored(ms)["models_root"], stored(ms)["entries"]) == ("/elsewhere", {})


def test_repair_on_load(ms, root):
    write_state(ms, root, {
        "run/dl": {"status": "downloading", "installed": False,
                   "download": {"phase": "downloading", "current_size": 5, "target_size": "123",
                                "filename": "f.bin"}},
        "done/x": {"status": "finished", "download": {"phase": "finished"}},
        "sizes/x": {"download": {"target_size": 12.9, "current_size": "oops"}},
        "letters/x": {"download": {"target_size": "abc"}},
        "errors/x": {"last_error": "boom"},
        "partial/x": {"last_error": {"detail": "d"}},
        "bare": {"extra": 1},
        "dropped/x": ["not", "a", "map"],
    }, schema_version=2, extra_member=True)
    load_time_floor = ms._utc_now_iso()
    entry = ms._get_state_entry(root, "run", "dl")
    assert (entry["status"], entry["download"]["phase"]) == ("error", "interrupted")
    assert entry["download"]["updated_at"] >= load_time_floor
    assert (entry["download"]["current_size"], entry["download"]["target_size"],
            entry["download"]["filename"]) == (5, 123, "f.bin")
    assert {k: entry["last_error"][k] for k in ("code", "message", "detail")} == {
        "code": "interrupted", "message": "上次模型准备在完成前被中断。", "detail": "interrupted"}
    assert ms._get_state_entry(root, "done", "x")["status"] == "finished"
    sizes = ms._get_state_entry(root, "sizes", "x")["download"]
    assert (sizes["target_size"], sizes["current_size"]) == (12, 0)
    assert ms._get_state_entry(root, "letters", "x")["download"]["target_size"] == 0
    error = ms._get_state_entry(root, "errors", "x")["last_error"]
    assert (error["code"], error["message"], error["detail"]) == ("install_failed", "boom", "boom")
    partial = ms._get_state_entry(root, "partial", "x")["last_error"]
    assert (partial["code"], partial["message"], partial["detail"]) == (
        "install_failed", "模型处理失败。", "d")
    bare = ms._get_state_entry(root, "bare", "")
    assert (bare["model_id"], bare["distribution_id"]) == ("bare", "")

    data = stored(ms)  # the load rewrote the file
    assert data["schema_version"] == 1 and "extra_member" not in data
    assert "dropped/x" not in data["entries"] and "extra" not in data["entries"]["bare"]


@pytest.mark.parametrize("content", [
    b"{not json", b'{"models_root": "/r", "entr', b"\xff\xfe",
    b'{"entries": {"m/d": {"download": {"target_size": 1e999}}}}',  # beyond a double
])
def test_unreadable_file_fails_every_access_and_is_left_alone(ms, root, content):
    path = pathlib.Path(ms.get_model_state_path())
    path.write_bytes(content)
    for _ in range(2):
        with pytest.raises(ValueError):
            ms._get_state_entry(root, "m", "d")
    with pytest.raises(ValueError):
        ms._update_state_entry(root, "m", "d", lambda e: None)
    assert path.read_bytes() == content


def test_the_error_of_a_state_file_says_where_it_is_broken(ms, root):
    # The root's own file with a NUL after the document: no end of it, so no part is loaded.
    path = pathlib.Path(ms.get_model_state_path())
    document = json.dumps({"models_root": root, "entries": {}}).encode()
    path.write_bytes(document + b"\0garbage")
    with pytest.raises(ValueError) as raised:
        ms._get_state_entry(root, "m", "d")
    assert str(raised.value) == (
        f"[json.exception.parse_error.101] parse error at line 1, column {len(document) + 1}: "
        "syntax error while parsing value - invalid literal; last read: "
        "'\"entries\": {}}<U+0000>'; expected end of input")
    assert path.read_bytes() == document + b"\0garbage"


def test_a_save_that_fails_midway_leaves_the_previous_file(ms, root, tmp_path, user_data):
    ms._update_state_entry(root, "m", "d", lambda e: e.update(status="installed"))
    before = pathlib.Path(ms.get_model_state_path()).read_bytes()
    # Another process whose file-size limit lets only part of the next save reach the disk.
    script = textwrap.dedent(f"""
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        from velmora_engine.utils import model_service as ms
        ms._get_state_entry({root!r}, "m", "d")
        resource.setrlimit(resource.RLIMIT_FSIZE, ({len(before) // 2}, resource.RLIM_INFINITY))
        try:
            ms._update_state_entry({root!r}, "m", "d", lambda e: e.update(status="x" * 4096))
        except OSError as e:
            print("failed", e.errno)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.startswith("failed"), result.stderr
    path = pathlib.Path(ms.get_model_state_path())
    assert path.read_bytes() == before
    assert [p.name for p in path.parent.iterdir()] == ["model_state.json"]


def test_update_rules(ms, root):
    ms._update_state_entry(root, "m", "d", lambda e: e["download"].update(phase="failed"),
                           target_size=5)
    ms._set_download_state(root, "m", "d", downloading=True, status="queued", last_error=None,
                           detail={"current_size": 0, "target_size": 1000, "filename": None})
    entry = ms._get_state_entry(root, "m", "d")
    assert (entry["status"], entry["download"]["phase"], entry["download"]["target_size"]) == (
        "queued", "failed", 1000)

    ms._mark_model_error(ms.ResolvedModel("m", "asr", "f", "e", "d", "auto", root, "M", ""),
                         code="network_error", message="down")
    ms._set_download_state(root, "m", "d", downloading=True)
    assert ms._get_state_entry(root, "m", "d")["status"] == "error"
    ms._set_download_state(root, "m", "d", status="downloading")
    entry = ms._get_state_entry(root, "m", "d")
    assert (entry["status"], entry["download"]["phase"]) == ("downloading", "failed")
    ms._set_download_state(root, "m", "d", status="finished", downloading=False, detail={})
    assert ms._get_state_entry(root, "m", "d")["download"]["phase"] == "finished"
    ms._set_download_state(root, "m", "d", status=None, last_error="Connection reset")
    error = ms._get_state_entry(root, "m", "d")["last_error"]
    assert (error["code"], error["message"], error["detail"]) == (
        "network_error", "Connection reset", "Connection reset")
    with pytest.raises(ValueError):
        ms._set_download_state(root, "m", "d", detail={"current_size": "lots"})
    with pytest.raises(TypeError):
        ms._set_download_state(root, "m", "d", "extra")


def test_marks_and_summary(ms, root):
    resolved = ms.ResolvedModel("m", "asr", "f", "e", "d", "auto", root, "M", "")
    ms._mark_model_installed(resolved, entry_path="/i/e", install_dir="/i")
    ms._mark_model_error(resolved, code="install_failed", message="bad")
    entry = ms._get_state_entry(root, "m", "d")
    assert (entry["installed"], entry["status"], entry["install_dir"]) == (False, "error", "/i")
    assert entry["installed_at"] is not None and entry["download"]["phase"] == "failed"
    ms._mark_model_not_installed(resolved, keep_last_error=True)
    entry = ms._get_state_entry(root, "m", "d")
    assert entry["last_error"]["message"] == "bad" and entry["installed_at"] is None
    assert entry["download"]["phase"] == "idle"

    def sizes(status, current, target):
        ms._update_state_entry(root, "m", "d", lambda e: (
            e.update(status=status), e["download"].update(current_size=current,
                                                           target_size=target)))
        return ms._get_download_state(root, "m", "d")

    assert sizes("installed", 10, 2000)["percent"] == 100.0
    assert sizes("installed", 10, 0)["percent"] == 0.0
    summary = sizes("downloading", 150, 100)
    assert (summary["percent"], summary["downloading"]) == (150.0, True)
    assert list(summary) == ["downloading", "percent", "status", "last_error", "detail"]
    assert summary["detail"]["current_size"] == 150


@pytest.mark.parametrize("message, code", [
    ("下载产物 SHA256 不匹配", "checksum_failed"),
    ("Connection refused", "network_error"),
    ("未安装 ModelScope", "install_failed"),
    ("未安装 modelscope, timeout", "dependency_missing"),
    ("校验 下载失败", "checksum_failed"),
    ("ImportError: x", "dependency_missing"),
    ("the model is NOT DOWNLOADABLE", "not_downloadable"),
    ("Read TIMEOUT", "network_error"),
    ("", "install_failed"),
])
def test_classification(ms, message, code):
    assert ms._classify_model_error(message) == code


def test_build_error_info_repeats_the_message(ms):
    for detail in (None, ""):
        info = ms._build_error_info("install_failed", "m", detail)
        assert list(info) == ["code", "message", "detail", "at"] and info["detail"] == "m"


@pytest.mark.parametrize("entry_path, rel, expected", [
    ("/d/payload/ggml-small.bin", "payload/ggml-small.bin", "/d"),
    ("/d/payload/x", "payload//x", "/d"),
    ("/d/payload/x", "payload/./x", "/d"),
    ("/a/d/payload/x", "payload/../x", "/a"),
    ("/d/model.onnx", "model.onnx", "/d"),
    ("/d/payload", "", "/d/payload"),
    ("x", "a", "."),
])
def test_install_dir_from_entry_path(ms, entry_path, rel, expected):
    assert ms._resolve_install_dir_from_entry_path(entry_path, rel) == expected


def test_many_threads_update_and_read_one_state(ms, root):
    errors = []

    def worker(n):
        try:
            for i in range(15):
                ms._set_download_state(root, "m", f"d{n}", status="downloading",
                                       downloading=True,
                                       detail={"current_size": i, "target_size": 15})
                ms._get_download_state(root, "m", f"d{(n + 1) % 6}")
                with ms._MODEL_STATE_LOCK:  # re-entrant, taken without the interpreter lock
                    ms._update_state_entry(root, "m", f"d{n}", lambda e: None)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    entries = stored(ms)["entries"]
    assert sorted(entries) == [f"m/d{n}" for n in range(6)]
    assert all(e["download"]["current_size"] == 14 for e in entries.values())


# Each case calls `acquire`/`release` on a lock in one situation: free, held by another thread,
# or held once by the caller. Run in a child: without the lock rules a case may wait for ever
# or release a mutex the caller does not own.
LOCK_CASES = r"""
import json, sys, threading
from velmora_engine.utils import model_service as ms

INF = float("inf")
CASES = [
    ("free", (), {}), ("free", (True,), {}), ("free", (1, -1), {}),
    ("free", (), {"timeout": 1e30}), ("free", (), {"timeout": INF}),
    ("free", (), {"timeout": -INF}), ("free", (), {"timeout": float("nan")}),
    ("free", (), {"timeout": 2**70}), ("free", (), {"timeout": -5}),
    ("free", (), {"timeout": -0.5}), ("free", (), {"timeout": -1}),
    ("free", (), {"timeout": -1.0}), ("free", (), {"timeout": 0}),
    ("free", (), {"timeout": 0.01}), ("free", (), {"timeout": threading.TIMEOUT_MAX}),
    ("free", (False, 1), {}), ("free", (False, 0), {}), ("free", (False, -1), {}),
    ("free", (False,), {}), ("free", (), {"blocking": False, "timeout": -5}),
    ("free", (), {"timeout": "1"}), ("free", (), {"timeout": None}),
    ("free", (None,), {}), ("free", (1.5,), {}), ("free", (2**40,), {}),
    ("free", (-(2**40),), {}),
    ("other", (False,), {}), ("other", (), {"timeout": 0.01}), ("other", (), {"timeout": 1e30}),
    ("other", (), {"timeout": -5}), ("other", (False, 1), {}),
    ("mine", (False,), {}), ("mine", (), {"timeout": 1e30}),
]


def call(lock, args, kwargs, release_after):
    try:
        got = lock.acquire(*args, **kwargs)
    except Exception as error:
        return [type(error).__name__, str(error)]
    if got and release_after:
        lock.release()
    return got


def release(lock):
    try:
        lock.release()
        return "released"
    except Exception as error:
        return [type(error).__name__, str(error)]


def run(lock):
    out = []
    for situation, args, kwargs in CASES:
        if situation == "free":
            out.append(call(lock, args, kwargs, True))
        elif situation == "mine":
            lock.acquire()
            out.append(call(lock, args, kwargs, True))
            out.append(release(lock))
        else:
            held, done = threading.Event(), threading.Event()

            def hold():
                lock.acquire()
                held.set()
                done.wait()
                lock.release()

            holder = threading.Thread(target=hold)
            holder.start()
            held.wait()
            out.append(call(lock, args, kwargs, True))
            out.append(release(lock))  # held by the other thread
            done.set()
            holder.join()
    out.append(release(lock))  # held by nobody
    return out


print(json.dumps([run(threading.RLock()), run(ms._MODEL_STATE_LOCK)]))
"""


def test_the_state_lock_answers_as_pythons_rlock():
    out = subprocess.run([sys.executable, "-c", LOCK_CASES], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ))
    assert out.returncode == 0, out.stderr[-2000:]
    python, ours = json.loads(out.stdout)
    assert ours == python
    # The table holds what it is meant to: refusals, not waits.
    assert python[3][0] == "OverflowError" and python[8][0] == "ValueError"
    assert python[15] == ["ValueError", "can't specify a timeout for a non-blocking call"]
    assert python[-1] == ["RuntimeError", "cannot release un-acquired lock"]
