"""The repository downloader and the install pipeline against the local repository service."""

import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import types
import zipfile

import pytest
from paused_installs import ORDERS, run_two_installs

from quarlo_whisper.models import installation as ins
from quarlo_whisper.models import repo_fetcher as rf

WEIGHTS = os.urandom(300_000)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def zipped(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return buffer.getvalue()


class Events(list):
    def __call__(self, status, payload):
        self.append((status, payload))

    def statuses(self):
        return [s for s, _ in self]


@pytest.fixture
def catalog(catalog_dir, manifests, hub):
    """A catalog of three distributions of one model, served by the local repository."""
    archive = zipped({"pkg/model.onnx": b"onnx", "pkg/tokens.txt": b"tokens"})
    hub.add_repo("orvane/demo-file", {"weights/model.bin": WEIGHTS, "README.md": b"readme"})
    hub.add_repo("orvane/demo-archive", {"bundle.zip": archive})
    hub.add_repo("orvane/demo-snapshot", {
        "model.onnx": b"snap-model", "sub/tokens.txt": b"snap-tokens", "README.md": b"r",
        "configuration.json": b"{}", "extra.bin": b"extra"})
    dists = [
        manifests.distribution_dict("file", size=len(WEIGHTS), sha256=sha(WEIGHTS),
                                    repo_id="orvane/demo-file", remote_path="weights/model.bin",
                                    target_relpath="payload/model.bin",
                                    entry_relpath="payload/model.bin"),
        manifests.distribution_dict("archive", kind="archive", size=len(archive),
                                    repo_id="orvane/demo-archive", remote_path="bundle.zip",
                                    target_relpath="payload", strip_top_level=True,
                                    entry_relpath="payload/model.onnx",
                                    files={"model": "payload/model.onnx",
                                           "tokens": "payload/tokens.txt"},
                                    required_files=["payload/tokens.txt"]),
        manifests.distribution_dict("snapshot", kind="snapshot", repo_id="orvane/demo-snapshot",
                                    remote_path=None, include_patterns=["*.onnx", "*.txt",
                                                                        "README.md"],
                                    target_relpath="payload", entry_relpath="payload/model.onnx",
                                    required_files=["payload/sub/tokens.txt"]),
    ]
    catalog_dir.write(manifests.manifest_dict("demo", dists, default="file"))
    return catalog_dir.path


def install(catalog, root, dist, **kw):
    return ins.install_model("demo", distribution=dist, models_root=root, catalog_dir=catalog,
                             **kw)


def leftovers(root):
    """Anything in the models root besides model folders: staging roots."""
    return sorted(p.name for p in root.iterdir() if p.name != "demo") if root.exists() else []


def test_file_install_end_to_end(catalog, tmp_path, hub):
    root = tmp_path / "models"
    events = Events()
    entry = install(catalog, root, "file", progress_callback=events)
    folder = root / "demo" / "file"
    assert entry == folder / "payload" / "model.bin"
    assert entry.read_bytes() == WEIGHTS
    assert sorted(p.name for p in folder.iterdir()) == ["install_state.json", "payload",
                                                        "quarlo_model.json"]
    assert leftovers(root) == []
    ids = {"model_id": "demo", "distribution_id": "file"}
    assert events[0] == ("resolving", ids) and events[1] == ("downloading_started", ids)
    assert events[2] == ("downloading", (0, len(WEIGHTS)))
    assert events[3] == ("downloading_detail", {"current_size": 0, "target_size": len(WEIGHTS),
                                                **ids, "filename": None})
    assert events[-1] == ("finished", ids)
    assert events[-3] == ("downloading", (len(WEIGHTS), len(WEIGHTS)))
    assert events[-2][1] == {"current_size": len(WEIGHTS), "target_size": len(WEIGHTS), **ids,
                             "filename": "weights/model.bin"}
    middle = events[4:-3]
    assert middle and [s for s, _ in middle[::2]] == ["downloading"] * (len(middle) // 2)
    for (s1, pair), (s2, detail) in zip(middle[::2], middle[1::2]):
        assert s2 == "downloading_detail" and list(detail)[:2] == ["current_size", "target_size"]
        assert pair == (detail["current_size"], detail["target_size"])
        assert list(detail)[2:] == ["model_id", "distribution_id", "filename"]
    # The copy of the manifest is the whole manifest, and the record names the distribution.
    assert json.loads((folder / "quarlo_model.json").read_text("utf-8"))["model_id"] == "demo"
    assert ins.load_installed_model(folder).distribution.id == "file"
    assert all(host.startswith("/api/v1/models/") for _, host in hub.requests)


def test_archive_and_snapshot_install(catalog, tmp_path):
    root = tmp_path / "models"
    entry = install(catalog, root, "archive")
    assert entry.read_bytes() == b"onnx"
    assert (root / "demo" / "archive" / "payload" / "tokens.txt").read_bytes() == b"tokens"
    events = Events()
    entry = install(catalog, root, "snapshot", progress_callback=events)
    payload = root / "demo" / "snapshot" / "payload"
    assert entry == payload / "model.onnx" and entry.read_bytes() == b"snap-model"
    files = sorted(str(p.relative_to(payload)) for p in payload.rglob("*") if p.is_file())
    # README.md is always ignored, configuration.json too; extra.bin matches no include pattern.
    assert files == ["model.onnx", "sub/tokens.txt"]
    assert not (payload / ".msc").exists() and not (payload / ".mv").exists()
    size = len(b"snap-model") + len(b"snap-tokens")
    assert events[2] == ("downloading", (0, 0))
    assert events[-3] == ("downloading", (size, size))
    assert events[-2][1]["filename"] in ("model.onnx", "sub/tokens.txt")
    assert leftovers(root) == []


def test_installed_distribution_is_returned_without_events_or_downloads(catalog, tmp_path, hub):
    root = tmp_path / "models"
    first = install(catalog, root, "file")
    hub.requests.clear()
    events = Events()
    assert install(catalog, root, "file", progress_callback=events) == first
    assert ins.ensure_model("demo", distribution="file", models_root=root, catalog_dir=catalog,
                            progress_callback=events) == first
    assert events == [] and hub.requests == []


def test_ensure_installs_only_when_missing(catalog, tmp_path):
    root = tmp_path / "models"
    events = Events()
    entry = ins.ensure_model("demo", models_root=root, catalog_dir=catalog,
                             progress_callback=events)
    assert entry == (root / "demo" / "file" / "payload" / "model.bin").resolve()
    assert events.statuses()[0] == "resolving" and events.statuses()[-1] == "finished"
    entry.unlink()
    with pytest.raises(ValueError, match=re.escape("运行入口不存在: " + str(entry))):
        ins.ensure_model("demo", models_root=root, catalog_dir=catalog)


@pytest.mark.parametrize("change, message", [
    ({"size": 5}, f"下载产物大小不匹配: 期望 5, 实际 {len(WEIGHTS)}"),
    ({"sha256": "0" * 64}, "下载产物 SHA256 不匹配: 期望 " + "0" * 64 + ", 实际 " + sha(WEIGHTS)),
])
def test_mismatch_stops_before_the_last_pair_and_leaves_nothing(catalog_dir, manifests, hub,
                                                                tmp_path, change, message):
    hub.add_repo("orvane/demo-file", {"weights/model.bin": WEIGHTS})
    dist = manifests.distribution_dict("file", repo_id="orvane/demo-file",
                                       remote_path="weights/model.bin", **change)
    catalog_dir.write(manifests.manifest_dict("demo", [dist]))
    root = tmp_path / "models"
    events = Events()
    with pytest.raises(ValueError) as raised:
        install(catalog_dir.path, root, "file", progress_callback=events)
    assert str(raised.value) == message
    assert "finished" not in events.statuses()
    assert not (root / "demo").exists() and leftovers(root) == []


def test_download_cut_midway_is_the_downloader_error(catalog, tmp_path, hub):
    hub.drop_after["weights/model.bin"] = 100_000
    root = tmp_path / "models"
    with pytest.raises(rf.ModelScopeDownloadError) as raised:
        install(catalog, root, "file")
    assert str(raised.value) == str(raised.value.__cause__)
    assert isinstance(raised.value, RuntimeError)
    assert not (root / "demo").exists() and leftovers(root) == []


def test_failing_callback_ends_the_install_and_the_staging_root_goes(catalog, tmp_path):
    root = tmp_path / "models"

    def fail_on(status_wanted):
        def callback(status, payload):
            if status == status_wanted:
                raise RuntimeError(f"stop at {status}")
        return callback

    with pytest.raises(RuntimeError, match="^stop at resolving$"):
        install(catalog, root, "file", progress_callback=fail_on("resolving"))
    # The snapshot client catches errors of its file workers and reports them in its own words.
    with pytest.raises(rf.ModelScopeDownloadError, match="failed to download"):
        install(catalog, root, "snapshot", progress_callback=_fail_after_first_pair())
    assert not (root / "demo").exists() and leftovers(root) == []
    # At "finished" the install is complete already.
    with pytest.raises(RuntimeError, match="^stop at finished$"):
        install(catalog, root, "file", progress_callback=fail_on("finished"))
    assert ins.load_installed_model(root / "demo" / "file").entry_path.exists()
    assert leftovers(root) == []


def _fail_after_first_pair():
    seen = []

    def callback(status, payload):
        seen.append(status)
        if status == "downloading_detail" and seen.count("downloading_detail") > 1:
            raise RuntimeError("stop at downloading_detail")
    return callback


def test_only_the_model_repository_is_a_source(catalog_dir, manifests, tmp_path):
    catalog_dir.write(manifests.manifest_dict("demo", [manifests.distribution_dict(
        "file", provider="huggingface")]))
    root = tmp_path / "models"
    events = Events()
    with pytest.raises(ValueError, match="^当前仅支持 modelscope 下载。$"):
        install(catalog_dir.path, root, "file", progress_callback=events)
    assert events.statuses() == ["resolving"]
    assert root.is_dir() and leftovers(root) == []


def test_force_removes_first_and_a_failed_reinstall_leaves_it_uninstalled(catalog, tmp_path, hub):
    root = tmp_path / "models"
    install(catalog, root, "file")
    hub.drop_after["weights/model.bin"] = 10
    with pytest.raises(rf.ModelScopeDownloadError):
        install(catalog, root, "file", force=True)
    assert not (root / "demo" / "file").exists() and leftovers(root) == []
    hub.drop_after.clear()
    assert install(catalog, root, "file", force=1).exists()


def test_remove_model(catalog, tmp_path):
    root = tmp_path / "models"
    assert ins.remove_model("demo", distribution="nope", models_root=root) is False
    install(catalog, root, "file")
    install(catalog, root, "archive")
    assert ins.remove_model("demo", distribution="snapshot", models_root=root,
                            catalog_dir=catalog) is False
    assert ins.remove_model("demo", distribution="file", models_root=root,
                            catalog_dir=catalog) is True
    assert sorted(p.name for p in (root / "demo").iterdir()) == ["archive"]
    (root / "demo" / "notes.txt").write_text("keep me")
    assert ins.remove_model("demo", distribution="archive", models_root=root,
                            catalog_dir=catalog) is True
    assert (root / "demo").is_dir()
    (root / "demo" / "notes.txt").unlink()
    install(catalog, root, "file")
    assert ins.remove_model("demo", distribution="file", models_root=root,
                            catalog_dir=catalog) is True
    assert not (root / "demo").exists() and root.is_dir()
    install(catalog, root, "file")
    install(catalog, root, "archive")
    assert ins.remove_model("demo", models_root=root, catalog_dir=catalog) is True
    assert not (root / "demo").exists()


@pytest.mark.parametrize("bad", ["", "..", "../models", ".", "a/.."])
def test_remove_refuses_ids_that_leave_the_models_root(tmp_path, bad):
    root = tmp_path / "models"
    (root / "keep").mkdir(parents=True)
    (tmp_path / "outside.txt").write_text("x")
    for call in (lambda: ins.remove_model(bad, models_root=root),
                 lambda: ins.install_model(bad, models_root=root),
                 lambda: ins.ensure_model(bad, models_root=root)):
        with pytest.raises(ValueError):
            call()
    assert (root / "keep").is_dir() and (tmp_path / "outside.txt").exists()


def test_two_threads_installing_one_distribution_take_turns(catalog, tmp_path, hub):
    root = tmp_path / "models"
    results, errors = [], []

    def run():
        try:
            results.append(ins.ensure_model("demo", distribution="file", models_root=root,
                                            catalog_dir=catalog))
        except Exception as exc:  # collected for the assertion below
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == [] and len(set(results)) == 1
    assert leftovers(root) == []


@pytest.mark.parametrize("order", ORDERS)
def test_two_processes_installing_one_distribution_into_a_new_root(catalog, tmp_path, order):
    """Both are past their look-up before either moves its folder into place: the one that
    comes second finds the other's install there and uses it."""
    root = tmp_path / "models"
    call = (f"installation.install_model('demo', distribution='file', models_root={str(root)!r},"
            f" catalog_dir={str(catalog)!r}, progress_callback=callback)")
    outcomes = run_two_installs("from quarlo_whisper.models import installation", call, order,
                                tmp_path)
    entry = root / "demo" / "file" / "payload" / "model.bin"
    for outcome in outcomes:
        events = outcome.pop("events")
        assert outcome == {"returned": str(entry)}
        assert events[:2] == ["resolving", "downloading_started"]
        assert events[-1] == "finished" and events.count("finished") == 1
    assert ins.load_installed_model(root / "demo" / "file").entry_path.read_bytes() == WEIGHTS
    assert leftovers(root) == [] and sorted(p.name for p in (root / "demo").iterdir()) == ["file"]


def _tree(path):
    """{relative path: bytes or None for a folder} of a folder, or the bytes of a file."""
    if path.is_file():
        return path.read_bytes()
    return {str(p.relative_to(path)): p.read_bytes() if p.is_file() else None
            for p in path.rglob("*")}


def _entry_only(folder, other):
    (folder / "payload").mkdir(parents=True)
    (folder / "payload" / "model.bin").write_bytes(b"other")


# What another process may have put at the install folder while the install ran, none of it a
# complete install of the distribution, with the layout check's error that says why.
OTHER_FOLDERS = {
    "an empty folder": (lambda folder, other: folder.mkdir(), "ValueError", "运行入口不存在: "),
    "another distribution's install": (
        lambda folder, other: shutil.copytree(other, folder), "ValueError", "运行入口不存在: "),
    "the entry without the manifest copy": (_entry_only, "FileNotFoundError", ""),
    "a file": (lambda folder, other: folder.write_bytes(b"not a folder"), "ValueError",
               "运行入口不存在: "),
}


@pytest.mark.parametrize("what", OTHER_FOLDERS)
def test_install_folder_that_appeared_and_is_no_install_of_it_is_refused(catalog, tmp_path, what):
    put, cause_type, cause_start = OTHER_FOLDERS[what]
    other = install(catalog, tmp_path / "elsewhere", "archive").parents[1]
    root = tmp_path / "models"
    folder = root / "demo" / "file"
    events = Events()
    placed = []

    def callback(status, payload):
        events(status, payload)
        if status == "downloading_started":
            folder.parent.mkdir(parents=True)
            put(folder, other)
            placed.append(_tree(folder))

    message = (f"模型 `demo` 的分发 `file` 的安装目录在本次安装期间被另一次安装放入，"
               f"但其中不是该分发的有效安装: {folder}")
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$") as raised:
        install(catalog, root, "file", progress_callback=callback)
    cause = raised.value.__cause__
    assert type(cause).__name__ == cause_type and str(cause).startswith(cause_start)
    assert "finished" not in events.statuses() and events.statuses()[-1] == "downloading_detail"
    # Nothing was merged into or nested inside it, and the staging root is gone.
    assert placed == [_tree(folder)]
    assert leftovers(root) == []


# A progress callback that installs the distribution being installed again: during the download
# (from the first report of the downloader, on whichever thread the client reports) and at
# "finished". Run in a child: the fault guarded against waits for ever.
REENTERING_INSTALL = r"""
import json, sys, threading
from quarlo_whisper.models import installation

catalog, root, dist = sys.argv[1:4]
again = dict(distribution=dist, models_root=root, catalog_dir=catalog)
seen, main = {}, threading.get_ident()


def outcome(call):
    try:
        return str(call())
    except Exception as error:
        return [type(error).__name__, str(error)]


def callback(status, payload):
    if status == "downloading_detail" and payload["current_size"] > 0 and "download" not in seen:
        seen["download"] = outcome(lambda: installation.ensure_model("demo", **again))
        seen["download_on_client_thread"] = threading.get_ident() != main
    if status == "finished":
        seen["ensure"] = outcome(lambda: installation.ensure_model("demo", **again))
        seen["install"] = outcome(lambda: installation.install_model("demo", **again))
        seen["force"] = outcome(lambda: installation.install_model("demo", force=True, **again))


seen["outer"] = outcome(lambda: installation.install_model("demo", progress_callback=callback,
                                                           **again))
print(json.dumps(seen))
"""


@pytest.mark.parametrize("dist, on_client_thread", [("file", False), ("snapshot", True)])
def test_a_callback_that_installs_the_same_distribution_again_never_waits(catalog, tmp_path,
                                                                        dist, on_client_thread):
    root = tmp_path / "models"
    out = subprocess.run([sys.executable, "-c", REENTERING_INSTALL, str(catalog), str(root), dist],
                         capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr[-2000:]
    seen = json.loads(out.stdout.splitlines()[-1])  # the client may print lines of its own
    entry = str(ins.load_installed_model(root / "demo" / dist).entry_path)
    in_progress = ["RuntimeError",
                   f"模型 `demo` 的分发 `{dist}` 正在安装，不能在这次安装的进度回调中再次安装。"]
    assert seen == {"download": in_progress, "download_on_client_thread": on_client_thread,
                    "ensure": entry, "install": entry, "force": in_progress, "outer": entry}
    assert leftovers(root) == []


def test_progress_on_client_threads_with_a_locking_callback(catalog, tmp_path):
    """Snapshot files arrive on the client's worker threads; the callback takes its own lock."""
    root = tmp_path / "models"
    state_lock = threading.RLock()
    threads_seen = set()

    def callback(status, payload):
        with state_lock:
            threads_seen.add(threading.get_ident())

    def poke():
        for _ in range(200):
            with state_lock:
                pass

    poker = threading.Thread(target=poke)
    poker.start()
    install(catalog, root, "snapshot", progress_callback=callback)
    poker.join(timeout=30)
    assert not poker.is_alive()
    assert threading.get_ident() in threads_seen and len(threads_seen) >= 2


# --- the downloader alone ---

def test_downloader_file_way_and_not_found(catalog_dir, manifests, hub, tmp_path):
    hub.add_repo("orvane/x", {"a/b.bin": b"B", "a": b"not the folder"})
    downloader = rf.ModelScopeDownloader()
    dist = manifests.distribution(kind="File", repo_id="orvane/x", remote_path="a/b.bin")
    calls = []
    path = downloader.download(dist, str(tmp_path / "dl"), lambda *a: calls.append(a))
    assert path == tmp_path / "dl" / "a" / "b.bin" and path.read_bytes() == b"B"
    assert calls[0] == (0, 1, {"filename": "a/b.bin"}) and calls[-1] == (1, 1, {"filename": "a/b.bin"})
    loaded = downloader._snapshot_download
    missing = manifests.distribution(repo_id="orvane/x", remote_path="c.bin")
    with pytest.raises(rf.ModelScopeDownloadError) as raised:
        downloader.download(missing, tmp_path / "dl2")
    assert str(raised.value) == "未在远端仓库 `orvane/x` 中找到文件 `c.bin`。"
    assert isinstance(raised.value.__cause__, rf.ModelScopeDownloadError)
    assert downloader._snapshot_download is loaded


def test_missing_client_is_an_import_error_before_any_folder(monkeypatch, manifests, tmp_path):
    monkeypatch.setitem(sys.modules, "modelscope.hub.file_download", None)
    downloader = rf.ModelScopeDownloader()
    with pytest.raises(ImportError) as raised:
        downloader.download(manifests.distribution(), tmp_path / "dl")
    assert str(raised.value).startswith("未安装 modelscope，")
    assert raised.value.__cause__ is not None
    assert not (tmp_path / "dl").exists() and downloader._model_file_download is None
    monkeypatch.undo()
    downloader._ensure_imported()
    assert downloader._model_file_download is not None


def test_listing_without_folder_marker_and_callback_error_through_a_fake_client(monkeypatch,
                                                                              manifests,
                                                                              tmp_path):
    """A client that lists a folder entry with the file's path and lets callback errors out."""
    seen = {}

    class HubApi:
        def get_cookies(self):
            return None

        def get_endpoint_for_read(self, repo_id, repo_type):
            return "https://127.0.0.1:9"

        def get_valid_revision(self, repo_id, revision, cookies, endpoint):
            return revision or "master"

        def get_model_files(self, **kw):
            seen["use_cookies"] = kw["use_cookies"]
            return [{"Type": "tree", "Path": "m.bin"}, {"Path": "m.bin", "Size": 3}]

    class Config:
        @staticmethod
        def get_user_agent():
            return "ua"

    def download_file(url, meta, tmp, cache, headers, cookies, disable_tqdm, progress_callbacks):
        seen.update(url=url, meta=meta, headers=headers, disable_tqdm=disable_tqdm)
        cb = progress_callbacks[0]("m.bin", 3)
        cb.update(3)
        cb.end()
        return str(tmp_path / "m.bin")

    fake = types.SimpleNamespace(
        create_temporary_directory_and_cache=lambda repo_id, local_dir, repo_type: ("t", "c"),
        download_file=download_file,
        get_file_download_url=lambda repo, path, rev, endpoint: f"{endpoint}/{repo}/{path}@{rev}")
    import modelscope.hub.api as api
    import modelscope.hub.file_download as fd
    monkeypatch.setattr(fd, "create_temporary_directory_and_cache",
                        fake.create_temporary_directory_and_cache)
    monkeypatch.setattr(fd, "download_file", fake.download_file)
    monkeypatch.setattr(fd, "get_file_download_url", fake.get_file_download_url)
    monkeypatch.setattr(api, "HubApi", HubApi)
    monkeypatch.setattr(api, "ModelScopeConfig", Config)
    dist = manifests.distribution(repo_id="o/r", remote_path="m.bin")
    calls = []
    path = rf.ModelScopeDownloader().download(dist, tmp_path / "dl", lambda *a: calls.append(a))
    assert path == tmp_path / "m.bin"
    assert seen["meta"] == {"Path": "m.bin", "Size": 3} and seen["use_cookies"] is False
    assert seen["headers"] == {"user-agent": "ua",
                               "snapshot-identifier": "quarlo-whisper-file-download"}
    assert seen["disable_tqdm"] is True and seen["url"] == "https://127.0.0.1:9/o/r/m.bin@master"

    def failing(*args):
        raise OSError("callback broke")
    with pytest.raises(rf.ModelScopeDownloadError) as raised:
        rf.ModelScopeDownloader().download(dist, tmp_path / "dl", failing)
    assert str(raised.value) == "callback broke" and isinstance(raised.value.__cause__, OSError)


def test_snapshot_call_arguments(monkeypatch, manifests, tmp_path):
    calls = []

    def snapshot_download(**kw):
        calls.append(kw)
        folder = tmp_path / "snap"
        folder.mkdir(exist_ok=True)
        for name in (".msc", ".mv", "keep.bin"):
            (folder / name).write_bytes(b"x")
        return str(folder)

    downloader = rf.ModelScopeDownloader()
    downloader._model_file_download = object()
    downloader._snapshot_download = snapshot_download
    for patterns, expected in (((), None), (("a/*", "b.txt"), ["a/*", "b.txt"])):
        dist = manifests.distribution(kind="snapshot", include_patterns=patterns)
        result = downloader.download(dist, tmp_path / "dl")
        assert result == tmp_path / "snap"
        kw = calls[-1]
        assert kw["allow_patterns"] == expected
        assert kw["ignore_patterns"] == ["README.md", "configuration.json"]
        assert kw["local_dir"] == str(tmp_path / "dl") and kw["revision"] == "master"
        assert [c.__name__ for c in kw["progress_callbacks"]] == ["QuarloWhisperProgressCallback"]
    assert sorted(p.name for p in (tmp_path / "snap").iterdir()) == ["keep.bin"]


@pytest.mark.parametrize("field, value", [
    ("target_relpath", "../../outside/model.bin"),
    ("target_relpath", "payload/../../../outside/model.bin"),
    ("target_relpath", "{outside}/model.bin"),
    ("entry_relpath", "../../outside/model.bin"),
    ("entry_relpath", "{outside}/model.bin"),
])
def test_manifest_paths_that_leave_the_install_folder_are_refused(catalog_dir, manifests, hub,
                                                                  tmp_path, field, value):
    hub.add_repo("orvane/demo-file", {"weights/model.bin": WEIGHTS})
    outside = tmp_path / "outside"
    value = value.format(outside=outside)
    dist = manifests.distribution_dict("file", repo_id="orvane/demo-file",
                                       remote_path="weights/model.bin", **{field: value})
    catalog_dir.write(manifests.manifest_dict("demo", [dist]))
    root = tmp_path / "models" / "root"
    events = Events()
    with pytest.raises(ValueError, match=re.escape(f"{field}: `{value}`")):
        install(catalog_dir.path, root, "file", progress_callback=events)
    assert events == [] and hub.requests == []
    assert not outside.exists() and not root.exists()
    if field == "target_relpath":
        artifact = tmp_path / "artifact.bin"
        artifact.write_bytes(b"x")
        resolved = ins.resolve_distribution("demo", catalog_dir=catalog_dir.path)
        with pytest.raises(ValueError, match=re.escape(value)):
            ins._materialize_distribution(resolved, artifact, tmp_path / "stage")
        assert not outside.exists()


def test_killed_install_leaves_staging_that_the_next_install_sweeps(catalog, tmp_path):
    """A staging root whose attempt died goes; one of a live attempt stays."""
    root = tmp_path / "models"
    with subprocess.Popen(
            [sys.executable, "-c", KILLED_INSTALL, str(catalog), str(root)],
            stdout=subprocess.PIPE,
            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}) as child:
        try:
            assert child.stdout.readline() == b"ready\n"
        finally:
            child.kill()
    assert [name[:13] for name in leftovers(root)] == ["demo-archive-"]

    at_download, release = threading.Event(), threading.Event()

    def hold(status, payload):
        if status == "downloading_started":
            at_download.set()
            release.wait(timeout=60)

    live = threading.Thread(target=install, args=(catalog, root, "snapshot"),
                            kwargs={"progress_callback": hold})
    live.start()
    try:
        assert at_download.wait(timeout=60)
        install(catalog, root, "file")
        assert [name[:14] for name in leftovers(root)] == ["demo-snapshot-"]
    finally:
        release.set()
        live.join(timeout=60)
    assert leftovers(root) == []


KILLED_INSTALL = """
import sys, time
from quarlo_whisper.models import installation

def stall(status, payload):
    if status == "downloading_started":
        print("ready", flush=True)
        time.sleep(600)

installation.install_model("demo", distribution="archive", catalog_dir=sys.argv[1],
                           models_root=sys.argv[2], progress_callback=stall)
"""
