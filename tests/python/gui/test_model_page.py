"""The model management page from Python and QML: catalog rows with their install state,
downloads against the local model repository service with the real client (progress, finish,
refusal of a second download, failures), removal, the models folder through a recording shell
opener, and the catalog wording's translation."""

import hashlib
import json
import logging
import pathlib
import threading

import pytest

from gui_helpers import process_events, qml_value, wait_until

pytestmark = pytest.mark.needs_pyqt6

QML_DIR = pathlib.Path(__file__).resolve().parent / "qml"
ROW_KEYS = ["modelId", "model_id", "distribution", "engine", "displayName", "display_name",
            "description", "downloadable", "installed", "status", "download", "lastError",
            "last_error", "languageSupport", "language_support", "kind", "family",
            "artifactSize", "artifact_size", "percent", "filename", "detail", "install_dir",
            "entry_path", "modelKey"]
PAYLOAD = bytes(range(256)) * 1024  # 256 KiB


def distribution(dist_id, payload=PAYLOAD, *, downloadable=True, language_support=True):
    return {"id": dist_id, "engine": "pywhispercpp", "loader": "pywhispercpp", "format": "bin",
            "downloadable": downloadable,
            "artifact": {"kind": "file", "size": len(payload),
                         "sha256": hashlib.sha256(payload).hexdigest(), "archive_format": None},
            "source": {"provider": "modelscope", "repo_id": f"demo/{dist_id}",
                       "revision": "master", "remote_path": "model.bin",
                       "include_patterns": []},
            "install": {"target_relpath": "payload/model.bin", "strip_top_level": False,
                        "extract": False},
            "runtime": {"entry_relpath": "payload/model.bin", "path_type": "file",
                        "files": {"model": "payload/model.bin"},
                        "required_files": ["payload/model.bin"], "defaults": {}},
            "supports": {"platforms": ["linux"], "providers": ["cpu"]},
            "language_support": {"mode": "multi"} if language_support else None}


def model(model_id, display_name, distributions, kind="asr"):
    return {"model_id": model_id, "kind": kind, "family": "demo", "variant": "x",
            "display_name": display_name, "description": "演示", "languages": [], "tasks": [],
            "default_distribution": distributions[0]["id"], "tags": [],
            "distributions": distributions}


CATALOG = [
    model("whisper-small", "Whisper Small", [distribution("pywhispercpp-ggml"),
                                                   distribution("faster-whisper-ct2")]),
    model("zeta", "Alpha", [distribution("z1"), distribution("off", downloadable=False)]),
    model("silero-vad-v4", "Silero VAD V4", [distribution("silero-onnx")], kind="vad"),
]


@pytest.fixture(autouse=True)
def user_data(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))


@pytest.fixture
def ms():
    from velmora_engine.utils import model_service
    return model_service


@pytest.fixture
def catalog(ms, tmp_path):
    def write(models=CATALOG):
        path = tmp_path / "catalog.json"
        path.write_text(json.dumps({"schema_version": 1, "generated_at": "2026-01-01T00:00:00",
                                    "model_count": len(models),
                                    "downloadable_distribution_count": 0, "models": models},
                                   ensure_ascii=False), encoding="utf-8")
        return ms.refresh_model_catalog(str(path))
    write()
    return write


@pytest.fixture
def hub(repo_service, monkeypatch, tmp_path):
    repo_service.reset()
    repo_service.add_repo("orvane/whisper-small-ggml", {"ggml-small.bin": PAYLOAD})
    repo_service.point_client(monkeypatch, tmp_path)
    return repo_service


@pytest.fixture
def page(qapp, catalog):
    from velmora_gui.core.model_page import ModelPage
    return ModelPage()


@pytest.fixture
def signals(page):
    got = []
    page.downloadProgress.connect(lambda m, d, p, s, f: got.append(("progress", m, d, p, s, f)))
    page.modelStatusChanged.connect(lambda row: got.append(("row", row["distribution"],
                                                            row["status"], row["percent"])))
    page.downloadFinished.connect(lambda m, d, ok, msg: got.append(("finished", m, d, ok, msg)))
    page.modelCatalogChanged.connect(lambda: got.append(("catalog",)))
    return got


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "velmora.gui" and (level is None or r.levelno == level)]


def download(page, signals, model_id="whisper-small", dist="pywhispercpp-ggml", engine="pywhispercpp"):
    page.downloadModel(model_id, dist, engine)
    wait_until(lambda: signals and signals[-1] == ("catalog",), timeout=60)
    process_events(0.05)
    return signals


# ---- rows ------------------------------------------------------------------------------

def test_listing_rows_sorted_and_filtered(page):
    rows = page.getDownloadableModels()
    assert [list(r) for r in rows] == [ROW_KEYS] * len(rows)
    # by display name, then distribution; the not-downloadable one is left out
    assert [(r["displayName"], r["distribution"]) for r in rows] == [
        ("Alpha", "z1"), ("Silero VAD V4", "silero-onnx"), ("Whisper Small", "faster-whisper-ct2"),
        ("Whisper Small", "pywhispercpp-ggml")]
    assert [r["kind"] for r in page.getDownloadableModels("asr")].count("vad") == 0
    row = rows[3]
    assert (row["installed"], row["status"], row["percent"], row["filename"]) == (
        False, "not_installed", 0.0, "")
    assert row["artifact_size"] == len(PAYLOAD) and row["artifactSize"] == "256.0 KB"
    assert row["modelKey"] == "whisper-small|pywhispercpp-ggml|pywhispercpp"
    assert row["languageSupport"] == row["language_support"] == {"mode": "multi"}


def test_asr_without_language_support_fails_the_listing(page, catalog):
    catalog([model("m", "M", [distribution("d", language_support=False)])])
    with pytest.raises(ValueError, match="^ASR 模型 `m/d` 缺少 language_support。$"):
        page.getDownloadableModels()
    catalog([model("m", "M", [distribution("d", language_support=False)], kind="vad")])
    assert page.getDownloadableModels()[0]["languageSupport"] is None


@pytest.mark.parametrize("triple", [("silero-vad-v4", "silero-onnx", "pywhispercpp"),
                                    ("zeta", "off", "pywhispercpp"),
                                    ("whisper-small", "pywhispercpp-ggml", "other")])
def test_status_lookup_of_what_is_not_listed(page, signals, triple):
    with pytest.raises(ValueError, match="^未找到模型: " + "/".join(triple) + "$"):
        page.refreshModelStatus(*triple)
    process_events(0.05)
    assert signals == []


def test_build_row_rules(page):
    item = {"model_id": "m", "distribution": "d", "engine": "e", "kind": "vad", "family": "f",
            "display_name": None, "installed": False, "install_dir": "/x",
            "download": {"current_size": 50, "target_size": 200, "filename": None}}
    row = page._build_catalog_row(item)
    assert (row["displayName"], row["percent"], row["filename"], row["install_dir"]) == (
        "", 25.0, "", "/x")
    assert page._build_catalog_row(item, status_override={}) == row
    over = page._build_catalog_row(item, status_override={"installed": True, "install_dir": None,
                                                          "download": {}, "detail": {
                                                              "target_size": 10,
                                                              "filename": "a.bin"}})
    assert (over["percent"], over["filename"], over["install_dir"], over["status"]) == (
        100.0, "a.bin", None, "not_installed")
    with pytest.raises(KeyError):
        page._build_catalog_row({k: v for k, v in item.items() if k != "family"})
    with pytest.raises(TypeError):
        page._build_catalog_row(item, {})


@pytest.mark.parametrize("download, installed, percent", [
    ({"current_size": 5, "target_size": 20}, True, 100.0),
    ({}, True, 100.0),
    ({"current_size": 5, "target_size": 0}, False, 0.0),
    ({"current_size": 50, "target_size": 200}, False, 25.0),
    ({"current_size": 300, "target_size": 200.9}, False, 150.0),
])
def test_calculate_percent(download, installed, percent):
    from velmora_gui.core.model_page import ModelPage
    assert ModelPage._calculate_percent(download, installed) == percent


# ---- downloads and removal --------------------------------------------------------------

def test_download_progress_finish_and_removal(page, signals, hub, caplog):
    threads = []
    page.downloadFinished.connect(lambda *a: threads.append(threading.current_thread().name))
    download(page, signals)
    statuses = [s[4] for s in signals if s[0] == "progress"]
    assert statuses[:2] == ["resolving", "downloading_started"] and statuses[-1] == "finished"
    assert "downloading_detail" in statuses
    detail = [s for s in signals if s[0] == "progress" and s[4] == "downloading_detail"]
    assert detail[0][3] == 0.0 and detail[0][5] == "" and detail[-1][3] == 100.0
    assert detail[-1][5] != ""
    # one row per event, then the end: finished, final row, catalog change
    assert [s[0] for s in signals].count("row") == len(statuses) + 1
    assert signals[-3:] == [("finished", "whisper-small", "pywhispercpp-ggml", True, "下载完成"),
                            ("row", "pywhispercpp-ggml", "installed", 100.0), ("catalog",)]
    assert threads == ["MainThread"]  # delivered on the GUI thread
    assert page._active_download_key == ""
    row = page.getModelInstallStatus("whisper-small", "pywhispercpp-ggml", "pywhispercpp")
    assert row["installed"] and pathlib.Path(row["entry_path"]).read_bytes() == PAYLOAD

    # installed and verified: only "finished"
    signals.clear()
    download(page, signals)
    assert signals[0] == ("progress", "whisper-small", "pywhispercpp-ggml", 100.0, "finished", "")

    signals.clear()
    caplog.set_level(logging.INFO)
    assert page.removeModel("whisper-small", "pywhispercpp-ggml", "pywhispercpp") is True
    process_events(0.05)
    assert signals == [("row", "pywhispercpp-ggml", "not_installed", 0.0), ("catalog",)]
    assert "模型已删除: whisper-small/pywhispercpp-ggml" in messages(caplog, logging.INFO)
    assert page.removeModel("whisper-small", "pywhispercpp-ggml", "pywhispercpp") is False


def test_second_download_is_refused(page, signals, hub, caplog):
    gate = threading.Event()
    page.downloadProgress.connect(lambda *a: None)
    # the first download waits in its first progress event until the second was refused
    from velmora_engine.utils import model_service
    real = model_service.download_model

    def slow(*args, progress_callback=None, **kwargs):
        def callback(status, payload):
            gate.wait(10)
            progress_callback(status, payload)
        return real(*args, progress_callback=callback, **kwargs)

    import pytest as _pytest
    mp = _pytest.MonkeyPatch()
    mp.setattr(model_service, "download_model", slow)
    try:
        page.downloadModel("whisper-small", "pywhispercpp-ggml", "pywhispercpp")
        page.downloadModel("whisper-small", "faster-whisper-ct2", "pywhispercpp")
        page.downloadModel("whisper-small", "pywhispercpp-ggml", "pywhispercpp")
        assert page._active_download_key == "whisper-small|pywhispercpp-ggml|pywhispercpp"
        names = [t.name for t in threading.enumerate()]
        assert "ModelDownload-whisper-small-pywhispercpp-ggml" in names
        gate.set()
        wait_until(lambda: signals and signals[-1] == ("catalog",), timeout=60)
    finally:
        gate.set()
        mp.undo()
    assert messages(caplog, logging.WARNING) == [
        "已有模型正在下载: whisper-small|pywhispercpp-ggml|pywhispercpp"] * 2
    assert [s for s in signals if s[0] == "finished"] == [
        ("finished", "whisper-small", "pywhispercpp-ggml", True, "下载完成")]


@pytest.mark.parametrize("triple, fault", [
    (("whisper-small", "pywhispercpp-ggml", "pywhispercpp"), "dropped"),
    (("silero-vad-v4", "silero-onnx", "onnxruntime"), "digest"),  # a model the page cannot look up
])
def test_failed_download(page, signals, hub, caplog, triple, fault):
    if fault == "digest":
        hub.add_repo("orvane/silero-vad-v4-onnx", {"silero_vad_v4.onnx": b"x" * 1807522})
    else:
        hub.drop_after["ggml-small.bin"] = 4096
    download(page, signals, *triple)
    errors = [s for s in signals if s[0] == "progress" and s[4] == "error"]
    assert errors and errors[-1][3:] == (0.0, "error", "")
    finished = [s for s in signals if s[0] == "finished"]
    assert len(finished) == 1 and finished[0][3] is False and finished[0][4]
    assert messages(caplog, logging.ERROR) == [
        f"模型下载失败: {triple[0]}/{triple[1]}, 错误: {finished[0][4]}"]
    if fault == "dropped":
        assert signals[-2][:3] == ("row", triple[1], "error")
    else:
        assert not [s for s in signals if s[0] == "row"]
    assert page._active_download_key == ""


def test_not_downloadable_download(page, signals, catalog, caplog):
    catalog([model("whisper-small", "Whisper Small",
                   [distribution("pywhispercpp-ggml", downloadable=False)])])
    download(page, signals)
    text = "模型 `whisper-small` 的 distribution `pywhispercpp-ggml` 当前尚未提供自动下载。"
    assert signals == [("finished", "whisper-small", "pywhispercpp-ggml", False, text),
                       ("catalog",)]
    # the final row cannot be made for a distribution the page does not list: a warning
    assert messages(caplog, logging.WARNING) == [
        "刷新模型状态失败: whisper-small/pywhispercpp-ggml/pywhispercpp, 错误: "
        "未找到模型: whisper-small/pywhispercpp-ggml/pywhispercpp"]


def test_other_errors_and_a_failing_thread_start(page, signals, monkeypatch, caplog):
    from velmora_engine.utils import model_service

    def broken(*args, **kwargs):
        raise OSError("disk gone")
    monkeypatch.setattr(model_service, "download_model", broken)
    download(page, signals)
    assert ("finished", "whisper-small", "pywhispercpp-ggml", False, "下载失败: disk gone") in signals
    assert "模型下载异常: whisper-small/pywhispercpp-ggml" in messages(caplog, logging.ERROR)

    signals.clear()
    monkeypatch.setattr(threading.Thread, "start",
                        lambda self: (_ for _ in ()).throw(RuntimeError("no threads")))
    page.downloadModel("whisper-small", "pywhispercpp-ggml", "pywhispercpp")
    process_events(0.05)
    assert page._active_download_key == ""
    assert [s[:4] for s in signals] == [("finished", "whisper-small", "pywhispercpp-ggml", False)]


def test_exception_level_record_carries_the_python_error(page, signals, monkeypatch, caplog):
    from velmora_engine.utils import model_service
    error = OSError("disk gone")

    def broken(*args, **kwargs):
        raise error
    monkeypatch.setattr(model_service, "download_model", broken)
    download(page, signals)
    (record,) = [r for r in caplog.records
                 if r.getMessage() == "模型下载异常: whisper-small/pywhispercpp-ggml"]
    assert record.levelno == logging.ERROR
    assert record.exc_info[1] is error and record.exc_info[2] is not None


def test_malformed_progress_fails_the_download(page, signals, monkeypatch):
    from velmora_engine.utils import model_service

    def bad(model_id, *, progress_callback, **kwargs):
        progress_callback("downloading", (1, 2, 3))
    monkeypatch.setattr(model_service, "download_model", bad)
    download(page, signals)
    finished = [s for s in signals if s[0] == "finished"]
    assert finished[0][3] is False and finished[0][4].startswith("下载失败: ")


def test_removal_failure(page, monkeypatch, caplog, signals):
    from velmora_engine.utils import model_service
    monkeypatch.setattr(model_service, "remove_model",
                        lambda *a, **k: (_ for _ in ()).throw(OSError("busy")))
    assert page.removeModel("whisper-small", "pywhispercpp-ggml", "pywhispercpp") is False
    assert messages(caplog, logging.ERROR) == ["删除模型失败: whisper-small/pywhispercpp-ggml, 错误: busy"]
    process_events(0.05)
    assert signals == []


def test_catalog_path_and_model_folder(page, ms, signals, opened):
    assert page.getModelCatalogPath() == ms.get_model_catalog_path()
    assert page.getModelDir() == ms.get_model_dir()
    page.openModelDir()
    assert opened() == [ms.get_model_dir()]


# ---- QML -------------------------------------------------------------------------------

def test_from_qml(qapp, page, hub):
    from PyQt6.QtCore import QUrl
    from PyQt6.QtQml import QQmlApplicationEngine
    engine = QQmlApplicationEngine()
    engine.rootContext().setContextProperty("models", page.qobject())
    engine.load(QUrl.fromLocalFile(str(QML_DIR / "model_client.qml")))
    root = engine.rootObjects()[0]
    rows = qml_value(root, "rows")
    assert [r["distribution"] for r in rows] == ["z1", "silero-onnx", "faster-whisper-ct2", "pywhispercpp-ggml"]
    assert qml_value(root, "status")["status"] == "not_installed"
    wait_until(lambda: root.property("catalogChanges") == 1, timeout=60)
    finished = qml_value(root, "finished")
    assert finished == [["whisper-small", "pywhispercpp-ggml", True, "下载完成"]]
    assert qml_value(root, "lastProgress")[3] == "finished"
    del engine


# ---- catalog wording -------------------------------------------------------------------

def test_catalog_wording(qapp):
    from PyQt6.QtCore import QCoreApplication, QTranslator
    from velmora_gui.generated import catalog_wording as cw
    assert len(cw.MODEL_CATALOG_TEXTS) == 18 and isinstance(cw.MODEL_CATALOG_TEXTS, frozenset)

    class Answering(QTranslator):
        def translate(self, context, source, disambiguation=None, n=-1):
            return f"<{source}>" if context == "ModelCatalog" else ""

    translator = Answering()
    QCoreApplication.installTranslator(translator)
    try:
        for text in cw.MODEL_CATALOG_TEXTS:
            assert cw.translate_model_catalog_text(text) == f"<{text}>"
        for other in ["", "whisper small", "Whisper Small ", "Later Model"]:
            assert cw.translate_model_catalog_text(other) == other
    finally:
        QCoreApplication.removeTranslator(translator)
    assert cw.translate_model_catalog_text("Whisper Small") == "Whisper Small"
    with pytest.raises(TypeError):
        cw.translate_model_catalog_text(None)


def test_rows_show_translated_names(page, qapp):
    from PyQt6.QtCore import QCoreApplication, QTranslator

    class Answering(QTranslator):
        def translate(self, context, source, disambiguation=None, n=-1):
            return "小型" if (context, source) == ("ModelCatalog", "Whisper Small") else ""

    translator = Answering()
    QCoreApplication.installTranslator(translator)
    try:
        names = [r["displayName"] for r in page.getDownloadableModels("asr")]
    finally:
        QCoreApplication.removeTranslator(translator)
    assert names == ["Alpha", "小型", "小型"]


def test_service_errors_reach_the_caller_unchanged(page, monkeypatch, signals):
    from velmora_engine.utils import model_service

    def unreadable(**kwargs):
        raise FileNotFoundError(2, "No such file or directory", "model_catalog.json")
    monkeypatch.setattr(model_service, "list_downloadable_models", unreadable)
    with pytest.raises(FileNotFoundError) as raised:
        page.getDownloadableModels()
    assert raised.value.filename == "model_catalog.json"
    with pytest.raises(FileNotFoundError):
        page.refreshModelStatus("whisper-small", "pywhispercpp-ggml", "pywhispercpp")
    process_events(0.05)
    assert signals == []
