"""Models root, install records, layout checks and installed-model look-ups."""

import dataclasses
import datetime
import json
import os
import pathlib
import re
import sys

import pytest

from quarlo_whisper.models import installation as ins


def test_models_root_rules(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert ins.MODELS_ROOT_ENV == "QUARLO_WHISPER_MODELS_ROOT"
    assert ins.get_models_root("") == tmp_path.resolve()
    assert ins.get_models_root("~/m") == pathlib.Path.home().resolve() / "m"
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    assert ins.get_models_root(tmp_path / "link" / "missing") == (tmp_path / "real" / "missing")
    monkeypatch.setenv("QUARLO_WHISPER_MODELS_ROOT", "rel")
    assert ins.get_models_root() == tmp_path.resolve() / "rel"
    monkeypatch.setenv("QUARLO_WHISPER_MODELS_ROOT", "")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.delenv("XDG_DATA_HOME", raising=False)
    default = ins.get_models_root()
    assert default == tmp_path / "home" / ".local" / "share" / "quarlo-whisper" / "models"
    assert not default.exists()
    with pytest.raises(TypeError):
        ins.get_models_root(3)


def test_install_dir_joins_root_model_and_distribution(tmp_path):
    assert ins._distribution_install_dir("m", "d", models_root=tmp_path) == tmp_path / "m" / "d"
    with pytest.raises(TypeError):
        ins._distribution_install_dir("m", "d", tmp_path)


@pytest.mark.parametrize("bad", ["", ".", "..", "../x", "a/b", "/abs", "a\\b", "a\0b"])
def test_ids_that_would_leave_their_folder_are_refused(tmp_path, bad):
    root = tmp_path / "root"
    shown = re.escape("`" + bad.replace("\0", "\\x00") + "`")
    with pytest.raises(ValueError, match=shown):
        ins._distribution_install_dir(bad, "d", models_root=root)
    with pytest.raises(ValueError, match=shown):
        ins._distribution_install_dir("m", bad, models_root=root)
    with pytest.raises(ValueError, match=shown):
        ins.get_installed_model(bad, models_root=root)
    assert not root.exists()


def test_install_state_bytes(tmp_path, manifests):
    manifest = manifests.manifest("模型-x")
    ins._write_install_state(tmp_path, manifests.resolved(manifest))
    raw = (tmp_path / "install_state.json").read_bytes()
    text = raw.decode("utf-8")
    record = json.loads(text)
    assert list(record) == ["model_id", "distribution_id", "installed_at"]
    assert text == json.dumps(record, indent=2, ensure_ascii=False)
    assert not text.endswith("\n") and "模型-x" in text
    stamp = record["installed_at"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", stamp)
    when = datetime.datetime.fromisoformat(stamp)
    assert abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) < 60
    with pytest.raises(FileNotFoundError):
        ins._write_install_state(tmp_path / "missing", manifests.resolved(manifest))


def test_load_installed_model_gives_a_frozen_record(tmp_path, installed, manifests):
    doc = manifests.manifest_dict(distributions=[manifests.distribution_dict(
        files={"model": "payload/model.bin", "extra": "payload/never-there.bin"})])
    folder = installed(tmp_path, doc)
    record = ins.load_installed_model(str(folder))
    assert dataclasses.is_dataclass(record) and type(record).__name__ == "InstalledModel"
    assert [f.name for f in dataclasses.fields(record)] == [
        "manifest", "distribution", "install_dir", "entry_path", "runtime_files"]
    assert record.install_dir == folder
    assert record.entry_path == folder / "payload" / "model.bin"
    assert record.runtime_files == {"model": folder / "payload/model.bin",
                                    "extra": folder / "payload/never-there.bin"}
    assert record.distribution.id == "main"
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.entry_path = folder
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.other = 1
    assert ins.load_installed_model(folder) == record


def test_relative_install_folder_gives_relative_paths(tmp_path, installed, monkeypatch):
    installed(tmp_path / "root")
    monkeypatch.chdir(tmp_path)
    record = ins.load_installed_model("root/demo-model/main")
    assert record.entry_path == pathlib.Path("root/demo-model/main/payload/model.bin")


def test_installed_record_reads_the_installed_manifest_copy(tmp_path, installed, manifests,
                                                           catalog_dir):
    doc = manifests.manifest_dict()
    installed(tmp_path / "root", doc)
    changed = manifests.manifest_dict(distributions=[manifests.distribution_dict(
        engine="faster-whisper")])
    catalog_dir.write(changed)
    record = ins.get_installed_model("demo-model", models_root=tmp_path / "root",
                                     catalog_dir=catalog_dir.path)
    assert record.distribution.engine == "pywhispercpp"
    assert record.entry_path.is_absolute()


def test_state_file_with_extra_members_and_line_break_loads(tmp_path, installed):
    folder = installed(tmp_path)
    state = folder / "install_state.json"
    record = json.loads(state.read_text(encoding="utf-8"))
    record["source"] = "velmora-legacy-migration"
    state.write_text(json.dumps(record, indent=2) + "\n", encoding="utf-8")
    assert ins.load_installed_model(folder).distribution.id == "main"


def test_missing_entry_is_reported_before_missing_required_files(tmp_path, installed, manifests):
    doc = manifests.manifest_dict(distributions=[manifests.distribution_dict(
        required_files=["payload/model.bin", "payload/b.bin"])])
    folder = installed(tmp_path, doc)
    (folder / "payload" / "b.bin").unlink()
    with pytest.raises(ValueError, match=re.escape(
            "缺少必需文件: " + str(folder / "payload" / "b.bin"))):
        ins.load_installed_model(folder)
    (folder / "payload" / "model.bin").unlink()
    (folder / "quarlo_model.json").unlink()  # never reached: the entry fails first
    dist = manifests.distribution(required_files=["payload/b.bin"])
    with pytest.raises(ValueError) as raised:
        ins._validate_installed_layout(folder, dist)
    assert str(raised.value) == "运行入口不存在: " + str(folder / "payload" / "model.bin")


def test_entry_may_be_a_folder_and_empty_required_list_checks_nothing_more(tmp_path, installed,
                                                                           manifests):
    doc = manifests.manifest_dict(distributions=[manifests.distribution_dict(
        entry_relpath="payload", required_files=[], files={})])
    folder = installed(tmp_path, doc)
    assert ins.load_installed_model(folder).entry_path == folder / "payload"


@pytest.mark.parametrize("damage, error", [
    (lambda f: (f / "install_state.json").unlink(), FileNotFoundError),
    (lambda f: (f / "install_state.json").write_text("{", encoding="utf-8"), ValueError),
    (lambda f: (f / "install_state.json").write_text("{}", encoding="utf-8"), KeyError),
    (lambda f: (f / "quarlo_model.json").unlink(), FileNotFoundError),
])
def test_broken_record_files(tmp_path, installed, damage, error):
    folder = installed(tmp_path)
    damage(folder)
    with pytest.raises(error):
        ins.load_installed_model(folder)


def test_not_installed_names_the_resolved_distribution(tmp_path, installed, manifests,
                                                       catalog_dir):
    doc = manifests.manifest_dict(distributions=[
        manifests.distribution_dict("other"), manifests.distribution_dict("main")],
        default="main")
    catalog_dir.write(doc)
    installed(tmp_path / "root", doc, "other")
    with pytest.raises(FileNotFoundError) as raised:
        ins.get_installed_model("demo-model", models_root=tmp_path / "root",
                                catalog_dir=catalog_dir.path)
    assert str(raised.value) == "模型 `demo-model` 的分发 `main` 尚未安装。"
    found = ins.get_installed_model("demo-model", distribution="other",
                                    models_root=tmp_path / "root", catalog_dir=catalog_dir.path)
    assert found.install_dir == (tmp_path / "root" / "demo-model" / "other").resolve()


def test_look_up_of_an_unknown_model_passes_the_catalog_error(tmp_path, catalog_dir):
    with pytest.raises(KeyError, match="未找到模型"):
        ins.get_installed_model("nope", models_root=tmp_path, catalog_dir=catalog_dir.path)


def test_argument_kinds_of_the_look_up(tmp_path):
    with pytest.raises(TypeError, match="model_id must be str, not NoneType"):
        ins.get_installed_model(None)
    with pytest.raises(TypeError, match="distribution must be str or None, not int"):
        ins.get_installed_model("m", distribution=1)
    with pytest.raises(TypeError):
        ins.get_installed_model("m", None)
