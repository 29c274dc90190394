"""The application catalog copy, its distribution look-up, the downloadable rows and the install
status view, for installed, missing, broken and downloading distributions."""

import json
import os
import pathlib

import pytest
from service_catalogs import catalog_distribution, catalog_model, write_catalog

ROW_KEYS = [
    "model_id", "kind", "family", "display_name", "description", "default_distribution",
    "distribution", "engine", "loader", "format", "downloadable", "language_support",
    "artifact_kind", "artifact_size", "artifact_sha256", "source", "supports", "runtime",
    "models_root", "installed", "status", "download", "last_error", "install_dir", "entry_path",
]
STATUS_KEYS = [
    "model_id", "kind", "family", "engine", "distribution", "provider", "models_root",
    "display_name", "description", "installed", "downloading", "percent", "status", "last_error",
    "detail", "entry_path", "install_dir", "runtime_files", "verified_at", "installed_at",
    "download",
]


@pytest.fixture
def demo_catalog(ms, tmp_path):
    models = [
        catalog_model("alpha", [catalog_distribution("a-cpp", size="123"),
                                catalog_distribution("a-off", downloadable=False),
                                catalog_distribution("a-ct2", "faster-whisper", size=None)]),
        catalog_model("vad-x", [catalog_distribution("v", "onnxruntime", size=12.9)], kind="vad"),
        catalog_model("never", [catalog_distribution("n", downloadable=False)]),
        catalog_model("twin", [catalog_distribution("t1"), catalog_distribution("t2")],
                      default="missing"),
        catalog_model("alpha", [catalog_distribution("late")]),
        catalog_model("empty", []),
    ]
    source = write_catalog(tmp_path / "catalog.json", models)
    ms.refresh_model_catalog(str(source))
    return source


def test_refresh_copies_content_and_metadata(ms, tmp_path, demo_catalog):
    os.chmod(demo_catalog, 0o640)
    os.utime(demo_catalog, (1_600_000_000, 1_600_000_000))
    copy = pathlib.Path(ms.refresh_model_catalog(str(demo_catalog)))
    assert copy == pathlib.Path(ms.get_model_catalog_path())
    assert copy.read_bytes() == demo_catalog.read_bytes()
    assert copy.stat().st_mtime == 1_600_000_000 and copy.stat().st_mode & 0o777 == 0o640
    assert [p.name for p in copy.parent.iterdir() if p.name.startswith(".")] == []


def test_missing_sources_and_copies(ms, tmp_path, monkeypatch):
    missing = tmp_path / "nothing.json"
    with pytest.raises(FileNotFoundError) as raised:
        ms.refresh_model_catalog(str(missing))
    assert str(raised.value) == f"模型目录源文件不存在: {missing}"
    with pytest.raises(FileNotFoundError) as raised:
        ms.load_model_catalog(refresh_if_missing=False)
    assert str(raised.value) == f"模型目录文件不存在: {ms.get_model_catalog_path()}"
    monkeypatch.setattr(ms, "DEFAULT_CATALOG_SOURCE", missing)
    for call in (lambda: ms.list_downloadable_models(), ms.refresh_model_catalog,
                 lambda: ms.refresh_model_catalog(""),
                 lambda: ms._find_catalog_distribution("alpha")):
        with pytest.raises(FileNotFoundError, match="^模型目录源文件不存在: "):
            call()
    assert ms._catalog_target_size("alpha") == 0


class FailingLogger:
    """A host logger whose every method raises."""

    def __getattr__(self, name):
        def fail(*args, **kwargs):
            raise RuntimeError("logger down")
        return fail


def test_a_failing_logger_does_not_fail_the_refresh(ms, tmp_path, monkeypatch):
    # As logging drops its handlers' errors: the copy is made and its path returned.
    monkeypatch.setattr(ms, "logger", FailingLogger())
    source = write_catalog(tmp_path / "c.json", [catalog_model("m", [catalog_distribution("d")])])
    copy = pathlib.Path(ms.refresh_model_catalog(str(source)))
    assert copy.read_bytes() == source.read_bytes()


def test_a_source_that_is_no_regular_file_is_an_os_error_in_pythons_words(ms, tmp_path):
    fifo = tmp_path / "catalog.fifo"
    os.mkfifo(fifo)
    with pytest.raises(OSError) as raised:
        ms.refresh_model_catalog(str(fifo))
    assert (raised.value.errno, raised.value.strerror, raised.value.filename) == (
        22, "Not a regular file", str(fifo))
    assert str(raised.value) == f"[Errno 22] Not a regular file: '{fifo}'"


def test_rows(ms, root, demo_catalog):
    rows = ms.list_downloadable_models(models_root=root)
    assert [(r["model_id"], r["distribution"]) for r in rows] == [
        ("alpha", "a-cpp"), ("alpha", "a-ct2"), ("vad-x", "v"), ("twin", "t1"), ("twin", "t2"),
        ("alpha", "late")]
    row = rows[0]
    assert list(row) == ROW_KEYS
    assert (row["artifact_size"], row["download"]["target_size"]) == ("123", 123)
    assert (row["installed"], row["status"], row["last_error"], row["install_dir"],
            row["entry_path"], row["models_root"]) == (False, "not_installed", None, None, None,
                                                       root)
    assert rows[1]["download"]["target_size"] == 0 and rows[2]["download"]["target_size"] == 12
    assert [r["model_id"] for r in ms.list_downloadable_models(kind="vad", models_root=root)] == [
        "vad-x"]
    assert ms.list_downloadable_models(kind="", models_root=root) == []
    # Reading rows stores no entry.
    assert json.loads(pathlib.Path(ms.get_model_state_path()).read_text())["entries"] == {}


def test_rows_need_their_keys(ms, root, tmp_path):
    dist = catalog_distribution("d")
    del dist["runtime"]
    ms.refresh_model_catalog(str(write_catalog(tmp_path / "c.json", [catalog_model("m", [dist])])))
    with pytest.raises(KeyError, match="runtime"):
        ms.list_downloadable_models(models_root=root)
    ms.refresh_model_catalog(str(write_catalog(tmp_path / "d.json", [])))
    (tmp_path / "e.json").write_text("{}")
    ms.refresh_model_catalog(str(tmp_path / "e.json"))
    assert ms.list_downloadable_models(models_root=root) == []


@pytest.mark.parametrize("model_id, distribution, engine, expected", [
    ("alpha", "a-off", None, "a-off"),
    ("alpha", "a-cpp", "faster-whisper", "a-cpp"),
    ("alpha", None, "faster-whisper", "a-ct2"),
    ("alpha", None, None, "a-cpp"),
    ("twin", None, None, "t1"),
])
def test_find_distribution(ms, demo_catalog, model_id, distribution, engine, expected):
    found = ms._find_catalog_distribution(model_id, distribution=distribution, engine=engine)
    assert found["id"] == expected


@pytest.mark.parametrize("model_id, distribution, engine, message", [
    ("ghost", None, None, "模型目录中不存在 `ghost`。"),
    ("alpha", "late", None, "模型 `alpha` 中未找到 distribution `late`。"),
    ("alpha", None, "sherpa-onnx", "模型 `alpha` 中未找到 engine `sherpa-onnx`。"),
    ("twin", None, "pywhispercpp",
     "模型 `twin` 在 engine `pywhispercpp` 下存在多个 distribution，请显式指定 distribution。"),
    ("empty", None, None, "模型 `empty` 在 catalog 中没有可下载 distribution。"),
])
def test_find_distribution_errors(ms, demo_catalog, model_id, distribution, engine, message):
    with pytest.raises(ValueError) as raised:
        ms._find_catalog_distribution(model_id, distribution=distribution, engine=engine)
    assert str(raised.value) == message
    assert ms._catalog_target_size(model_id, distribution=distribution, engine=engine) == 0


def test_target_size_rules(ms, tmp_path):
    sizes = {"text": "123", "fraction-text": "12.5", "float": 12.9, "none": None, "true": True}
    dists = [catalog_distribution(k, size=v) for k, v in sizes.items()]
    no_artifact = catalog_distribution("no-artifact")
    del no_artifact["artifact"]
    bad_artifact = catalog_distribution("bad-artifact", artifact=["x"])
    ms.refresh_model_catalog(str(write_catalog(tmp_path / "c.json", [
        catalog_model("m", dists + [no_artifact, bad_artifact])])))
    assert {k: ms._catalog_target_size("m", distribution=k) for k in sizes} == {
        "text": 123, "fraction-text": 0, "float": 12, "none": 0, "true": 1}
    assert ms._catalog_target_size("m", distribution="no-artifact") == 0
    with pytest.raises(TypeError):
        ms._catalog_target_size("m", distribution="bad-artifact")


def test_catalog_file_that_is_not_an_object(ms, tmp_path):
    (tmp_path / "list.json").write_text("[]")
    ms.refresh_model_catalog(str(tmp_path / "list.json"))
    with pytest.raises(TypeError):
        ms.load_model_catalog()
    (tmp_path / "bad.json").write_text("{")
    ms.refresh_model_catalog(str(tmp_path / "bad.json"))
    with pytest.raises(ValueError):
        ms.load_model_catalog()


def test_status_of_a_missing_distribution(ms, root):
    status = ms.get_model_install_status("silero-vad-v4", models_root=root)
    assert list(status) == STATUS_KEYS
    assert (status["installed"], status["downloading"], status["percent"], status["status"],
            status["last_error"], status["entry_path"], status["install_dir"],
            status["runtime_files"], status["verified_at"], status["installed_at"]) == (
        False, False, 0.0, "not_installed", None, None, None, {}, None, None)
    assert status["download"]["target_size"] == 1807522  # the shipped catalog's size
    assert status["distribution"] == "silero-onnx" and status["provider"] == "auto"


def test_status_of_installed_broken_and_downloading(ms, hub, root):
    installed = ms.prepare_vad_model(models_root=root)
    plain = ms.get_model_install_status("silero-vad-v4", models_root=root)
    assert (plain["installed"], plain["runtime_files"]) == (True, {})
    verified = ms.get_model_install_status("silero-vad-v4", models_root=root, verify_paths=True)
    assert verified["runtime_files"] == installed.runtime_files
    assert verified["verified_at"] > plain["verified_at"]

    pathlib.Path(installed.entry_path).unlink()
    stale = ms.get_model_install_status("silero-vad-v4", models_root=root)
    assert (stale["installed"], stale["entry_path"]) == (True, installed.entry_path)
    broken = ms.get_model_install_status("silero-vad-v4", models_root=root, verify_paths=True)
    assert (broken["installed"], broken["entry_path"], broken["install_dir"],
            broken["status"]) == (False, None, None, "not_installed")

    ms._set_download_state(root, "silero-vad-v4", "silero-onnx", status="downloading",
                           downloading=True, detail={"current_size": 903761,
                                                     "target_size": 1807522})
    running = ms.get_model_install_status("silero-vad-v4", models_root=root)
    assert (running["downloading"], running["status"], running["percent"]) == (
        True, "downloading", 50.0)
    assert ms.list_downloadable_models(models_root=root)[0]["status"] == "downloading"
