"""Folder and file names that are not UTF-8 (Python holds them as surrogate escapes) work like
any other path."""

import logging
import os

import pytest

from velmora_engine.utils import app_paths
from velmora_gui.settings_store import TomlConfigManager
from velmora_gui.utils import resource, shell_open

ODD = "caf\udce9-\udcff"  # the bytes b"caf\xe9-\xff"


@pytest.fixture
def odd_dir(tmp_path):
    folder = tmp_path / ODD
    folder.mkdir()
    assert os.fsencode(ODD) in os.listdir(os.fsencode(tmp_path))
    return folder


def test_configuration_store_in_an_odd_folder(odd_dir, caplog):
    cfg = TomlConfigManager(str(odd_dir), ODD + ".toml")
    with caplog.at_level(logging.WARNING):
        cfg.load_config({"a": {"b": 1}})
    assert caplog.records == []
    assert (odd_dir / (ODD + ".toml")).read_text() == '[a]\nb = 1\n'
    again = TomlConfigManager(str(odd_dir), ODD + ".toml")
    again.load_config()
    assert again.config_data == {"a": {"b": 1}}


def test_save_failure_in_an_odd_folder_is_logged_with_its_name(tmp_path, caplog):
    cfg = TomlConfigManager(str(tmp_path / ODD / "missing"))
    cfg["x"] = 1
    with caplog.at_level(logging.ERROR):
        cfg.save_config()
    (record,) = caplog.records
    assert record.getMessage().startswith("保存配置文件失败: ") and ODD in record.getMessage()


def test_base_dir_and_data_dir(odd_dir, monkeypatch):
    monkeypatch.setattr(app_paths, "_basedir", "")
    app_paths.set_basedir(str(odd_dir / "main.py"))
    assert app_paths.get_basedir() == str(odd_dir)
    assert app_paths.get_file(ODD) == str(odd_dir / ODD)
    data = app_paths.get_data_dir()
    assert data.startswith(str(odd_dir)) and os.path.isdir(data)


def test_resource_paths_under_an_odd_root(odd_dir, monkeypatch):
    (odd_dir / ODD).write_bytes(b"")
    monkeypatch.setattr(resource, "PROJECT_ROOT", odd_dir)
    monkeypatch.setattr(resource, "_use_compiled_resources", False)
    assert resource.get_resource_path(ODD, for_qml=False) == str(odd_dir / ODD)


def test_openfile_hands_the_bytes_to_the_opener(odd_dir, tmp_path, monkeypatch):
    opener = tmp_path / "xdg-open"
    record = tmp_path / "argv"
    opener.write_text(f'#!/bin/sh\nprintf "%s" "$1" > "{record}"\n')
    opener.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr("sys.platform", "linux")
    shell_open.openfile(str(odd_dir))
    assert record.read_bytes() == os.fsencode(odd_dir)
