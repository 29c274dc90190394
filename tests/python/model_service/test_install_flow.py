"""Installs through the real model repository client talking to the local repository service:
progress events, the state file moving through its statuses, failures and the short cut."""

import json
import os
import pathlib
import re
import subprocess
import sys
import threading

import pytest
from paused_installs import run_two_installs
from service_catalogs import catalog_distribution, catalog_model, write_catalog


def statuses_seen(ms, root, model_id="silero-vad-v4", distribution="silero-onnx"):
    """A progress callback that records each event with the state file's status at that time."""
    seen = []

    def callback(status, payload):
        state = json.loads(pathlib.Path(ms.get_model_state_path()).read_text(encoding="utf-8"))
        entry = state["entries"].get(f"{model_id}/{distribution}", {})
        seen.append((status, payload, entry.get("status"), threading.get_ident()))
    return seen, callback


def test_vad_model_is_installed_on_demand_with_events_and_states(ms, hub, root, vad_model):
    seen, callback = statuses_seen(ms, root)
    installed = ms.prepare_vad_model(models_root=root, progress_callback=callback)

    assert isinstance(installed, ms.ResolvedInstalledModel)
    assert (installed.model_id, installed.distribution, installed.kind) == (
        "silero-vad-v4", "silero-onnx", "vad")
    entry = pathlib.Path(installed.entry_path)
    assert entry.read_bytes() == vad_model.read_bytes()
    assert installed.runtime_files == {"model": str(entry)}
    assert installed.defaults == {"sample_rate": 16000}

    statuses = [s for s, *_ in seen]
    assert statuses[:2] == ["resolving", "downloading_started"]
    assert statuses[-1] == "finished" and "downloading_detail" in statuses
    # Each event is recorded before the caller hears of it.
    recorded = {s: state for s, _, state, _ in seen}
    assert recorded["resolving"] == "resolving"
    assert recorded["downloading"] == "downloading"
    assert recorded["finished"] == "finished"
    size = vad_model.stat().st_size
    assert seen[-2][1]["current_size"] == seen[-2][1]["target_size"] == size

    status = ms.get_model_install_status("silero-vad-v4", models_root=root)
    assert (status["installed"], status["status"], status["percent"]) == (True, "installed", 100.0)
    assert status["download"]["phase"] == "finished"
    assert status["install_dir"] == str(entry.parent.parent)

    # Installed now: no download, one "finished" event, the same path.
    requests = len(hub.requests)
    again = []
    assert ms.ensure_model_installed("silero-vad-v4", models_root=root,
                                     progress_callback=lambda s, p: again.append((s, p))) == str(
                                         entry)
    assert again == [("finished", {"model_id": "silero-vad-v4", "distribution_id": "silero-onnx"})]
    assert len(hub.requests) == requests
    assert ms.get_vad_model_path(root) == entry and ms.is_vad_model_downloaded(root) is True


def test_force_downloads_again(ms, hub, root):
    ms.get_vad_model_path(root)
    seen, callback = statuses_seen(ms, root)
    ms.ensure_model_installed("silero-vad-v4", models_root=root, progress_callback=callback,
                              force=True)
    assert [s for s, *_ in seen][0] == "resolving" and seen[-1][0] == "finished"
    assert ms.get_model_install_status("silero-vad-v4", models_root=root)["status"] == "installed"


@pytest.mark.parametrize("fault, code", [("digest", "checksum_failed"), ("dropped", None)])
def test_failed_download_leaves_error_and_no_install(ms, hub, root, vad_model, vad_source, fault,
                                                     code):
    if fault == "digest":
        hub.add_repo(vad_source.repo_id, {vad_source.remote_path: b"x" * vad_model.stat().st_size})
    else:
        hub.drop_after[vad_source.remote_path] = 4096
    events = []
    with pytest.raises(ms.ModelDownloadError) as raised:
        ms.download_model("silero-vad-v4", distribution="silero-onnx", models_root=root,
                          progress_callback=lambda s, p: events.append((s, p)))
    message = str(raised.value)
    assert raised.value.__cause__ is not None and str(raised.value.__cause__) == message
    assert events[-1] == ("error", {"model_id": "silero-vad-v4", "distribution_id": "silero-onnx",
                                    "message": message})
    status = ms.get_model_install_status("silero-vad-v4", models_root=root)
    assert (status["installed"], status["status"]) == (False, "error")
    assert status["last_error"]["message"] == status["last_error"]["detail"] == message
    assert status["last_error"]["code"] == (code or ms._classify_model_error(message))
    assert status["download"]["phase"] == "failed"
    assert not (pathlib.Path(root) / "silero-vad-v4" / "silero-onnx").exists()


def test_catalog_refuses_what_it_does_not_offer(ms, root, tmp_path):
    ms.refresh_model_catalog(str(write_catalog(tmp_path / "c.json", [catalog_model(
        "whisper-small", [catalog_distribution("pywhispercpp-ggml", downloadable=False)])])))
    with pytest.raises(ms.ModelDownloadError, match="当前尚未提供自动下载") as raised:
        ms.ensure_model_installed("whisper-small", models_root=root,
                                  progress_callback=lambda *a: pytest.fail("no event expected"))
    assert str(raised.value) == (
        "模型 `whisper-small` 的 distribution `pywhispercpp-ggml` 当前尚未提供自动下载。")
    entry = ms._get_state_entry(root, "whisper-small", "pywhispercpp-ggml")
    assert entry["status"] == "error"
    assert entry["last_error"]["code"] == "not_downloadable"


def test_callback_error_ends_the_install(ms, hub, root):
    def callback(status, payload):
        if status == "downloading_detail":
            raise RuntimeError("stop here")

    with pytest.raises(ms.ModelDownloadError, match="^stop here$"):
        ms.prepare_vad_model(models_root=root, progress_callback=callback)
    assert ms._get_state_entry(root, "silero-vad-v4", "silero-onnx")["status"] == "error"


# The model service's install, re-entered from its own progress callback during the download
# and at "finished". Run in a child: the fault guarded against waits for ever.
REENTERING_SERVICE = r"""
import json, sys
from velmora_engine.utils import model_service as ms

root = sys.argv[1]
seen = {}


def outcome(call):
    try:
        return call()
    except Exception as error:
        return [type(error).__name__, str(error), type(error.__cause__).__name__]


def callback(status, payload):
    again = lambda: ms.ensure_model_installed("silero-vad-v4", models_root=root)
    if status == "downloading_detail" and payload["current_size"] > 0 and "download" not in seen:
        seen["download"] = outcome(again)
    if status == "finished" and "finished" not in seen:
        seen["finished"] = outcome(again)


seen["outer"] = outcome(lambda: ms.ensure_model_installed("silero-vad-v4", models_root=root,
                                                          progress_callback=callback))
seen["status"] = ms.get_model_install_status("silero-vad-v4", models_root=root)["status"]
print(json.dumps(seen))
"""


def test_a_callback_that_installs_the_same_model_again_never_waits(ms, hub, root):
    out = subprocess.run([sys.executable, "-c", REENTERING_SERVICE, root], capture_output=True,
                         text=True, timeout=60, env=dict(os.environ))
    assert out.returncode == 0, out.stderr[-2000:]
    seen = json.loads(out.stdout.splitlines()[-1])  # the client may print lines of its own
    entry = str(ms.get_vad_model_path(root))  # installed by the child
    message = "模型 `silero-vad-v4` 的分发 `silero-onnx` 正在安装，不能在这次安装的进度回调中再次安装。"
    assert seen == {"download": ["ModelDownloadError", message, "RuntimeError"],
                    "finished": entry, "outer": entry, "status": "installed"}


def test_two_processes_installing_the_vad_model_into_a_new_root(ms, hub, root, tmp_path):
    """The second to move its install folder into place finds the first's there and uses it."""
    outcomes = run_two_installs(
        "from velmora_engine.utils import model_service as ms",
        f"ms.ensure_model_installed('silero-vad-v4', models_root={root!r}, "
        "progress_callback=callback)", "one after the other", tmp_path)
    entry = str(pathlib.Path(root) / "silero-vad-v4" / "silero-onnx" / "payload" / "model.onnx")
    for outcome in outcomes:
        events = outcome.pop("events")
        assert outcome == {"returned": entry}
        assert events[0] == "resolving" and events[-1] == "finished"
        assert events.count("finished") == 1 and "error" not in events
    assert ms.get_model_install_status("silero-vad-v4", models_root=root)["status"] == "installed"
    assert [p.name for p in pathlib.Path(root).iterdir()] == ["silero-vad-v4"]


def test_install_folder_that_appeared_and_is_no_install_is_a_download_error(ms, hub, root):
    folder = pathlib.Path(root) / "silero-vad-v4" / "silero-onnx"
    events = []

    def callback(status, payload):
        events.append(status)
        if status == "downloading_started":
            folder.mkdir(parents=True)

    message = ("模型 `silero-vad-v4` 的分发 `silero-onnx` 的安装目录在本次安装期间被另一次安装放入，"
               f"但其中不是该分发的有效安装: {folder}")
    with pytest.raises(ms.ModelDownloadError, match="^" + re.escape(message) + "$") as raised:
        ms.ensure_model_installed("silero-vad-v4", models_root=root, progress_callback=callback)
    assert type(raised.value.__cause__) is RuntimeError
    assert events[-1] == "error" and "finished" not in events
    entry = ms._get_state_entry(root, "silero-vad-v4", "silero-onnx")
    assert (entry["status"], entry["last_error"]["code"]) == ("error", "install_failed")
    assert list(folder.iterdir()) == [] and [p.name for p in pathlib.Path(root).iterdir()] == [
        "silero-vad-v4"]


def test_remove_model(ms, hub, root):
    ms.get_vad_model_path(root)
    assert ms.remove_model("silero-vad-v4", models_root=root) is True
    assert not (pathlib.Path(root) / "silero-vad-v4").exists()
    entry = ms._get_state_entry(root, "silero-vad-v4", "silero-onnx")
    assert (entry["installed"], entry["status"]) == (False, "not_installed")
    assert ms.remove_model("silero-vad-v4", models_root=root) is False
    with pytest.raises(FileNotFoundError, match="尚未安装"):
        ms.get_model_path("silero-vad-v4", models_root=root)
    assert ms.is_model_downloaded("silero-vad-v4", models_root=root) is False


def test_wrong_kinds_are_refused_before_any_work(ms, root):
    calls = [
        lambda: ms.ensure_model_installed(1, models_root=root),
        lambda: ms.ensure_model_installed("silero-vad-v4", engine=1, models_root=root),
        lambda: ms.download_model("silero-vad-v4", distribution=None, models_root=root),
        lambda: ms.get_model_install_status(b"silero-vad-v4", models_root=root),
        lambda: ms.get_model_path("silero-vad-v4", provider=3, models_root=root),
        lambda: ms.remove_model(None, models_root=root),
        lambda: ms.list_downloadable_models(kind=1, models_root=root),
        lambda: ms.refresh_model_catalog(1),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    assert not pathlib.Path(root).exists()
    assert not pathlib.Path(ms._user_data_base()).exists()
