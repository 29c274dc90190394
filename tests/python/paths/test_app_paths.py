"""velmora_engine.utils.app_paths: base, data and output folders in development and packaged runs."""

import os
import pathlib
import subprocess
import sys

import pytest

from velmora_engine.utils import app_paths

PACKAGE_ROOT = str(pathlib.Path(app_paths.__file__).resolve().parents[2])


@pytest.fixture(autouse=True)
def fresh_state(monkeypatch, tmp_path):
    """Each test starts before set_basedir, in an empty working folder, as a Linux run."""
    monkeypatch.setattr(app_paths, "_basedir", "")
    monkeypatch.setattr(sys, "platform", "linux")
    monkeypatch.delattr(sys, "frozen", raising=False)
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def xdg(tmp_path, monkeypatch):
    base = tmp_path / "xdg"
    monkeypatch.setenv("XDG_DATA_HOME", str(base))
    return base


def test_host_constants_are_bound_at_load():
    from velmora_engine.utils import common
    assert (app_paths.APP_NAME, app_paths.APP_AUTHOR, app_paths.DATA_DIR, app_paths.OUTPUT_DIR) == (
        common.APP_NAME, common.APP_AUTHOR, common.DATA_DIR, common.OUTPUT_DIR)


def test_before_set_basedir_everything_is_relative_to_the_working_folder(tmp_path):
    assert app_paths.get_basedir() == ""
    assert app_paths.get_file("x.txt") == "x.txt"
    assert app_paths.get_data_dir() == "data"
    assert (tmp_path / "data").is_dir()


@pytest.mark.parametrize("platform, base_file, basedir, joined", [
    ("linux", "main.py", ".", "data/output"),
    ("linux", "/opt/app/main.py", "/opt/app", "/opt/app/data/output"),
    ("linux", "/opt//app/./main.py", "/opt/app", "/opt/app/data/output"),
    ("linux", "/opt/app/", "/opt", "/opt/data/output"),
    ("darwin", "rel/dir/main.py", "rel/dir", "rel/dir/data/output"),
    ("win32", "C:/app/main.py", "C:\\app", "C:\\app\\data\\output"),
    ("win32", "main.py", ".", "data\\output"),
    ("win32", "\\\\server\\share\\app\\main.py", "\\\\server\\share\\app",
     "\\\\server\\share\\app\\data\\output"),
])
def test_set_basedir_takes_the_lexical_parent(monkeypatch, platform, base_file, basedir, joined):
    monkeypatch.setattr(sys, "platform", platform)
    assert app_paths.set_basedir(base_file) is None
    assert app_paths.get_basedir() == basedir
    assert app_paths.get_file("data/output") == joined


def test_get_file_with_an_absolute_path_replaces_the_base(tmp_path, monkeypatch):
    app_paths.set_basedir(str(tmp_path / "main.py"))
    assert app_paths.get_file("/etc/hosts") == "/etc/hosts"
    monkeypatch.setattr(sys, "platform", "win32")
    app_paths.set_basedir("C:/app/main.py")
    assert app_paths.get_file("D:\\x") == "D:\\x"
    assert not (tmp_path / "etc").exists()


def test_output_dir_creates_data_and_output_in_one_step(tmp_path):
    app_paths.set_basedir(str(tmp_path / "app" / "main.py"))
    assert app_paths.get_output_dir() == str(tmp_path / "app" / "data" / "output")
    assert (tmp_path / "app" / "data" / "output").is_dir()
    assert app_paths.get_data_dir() == str(tmp_path / "app" / "data")


def test_a_plain_file_in_place_of_the_data_folder_is_returned_untouched(tmp_path):
    (tmp_path / "data").write_text("not a folder")
    assert app_paths.get_data_dir() == "data"
    assert (tmp_path / "data").read_text() == "not a folder"


def test_a_folder_that_cannot_be_made_raises_the_os_error(tmp_path):
    (tmp_path / "blocker").write_text("")
    app_paths.set_basedir(str(tmp_path / "blocker" / "main.py"))
    with pytest.raises(NotADirectoryError):
        app_paths.get_output_dir()


def test_packaged_run_uses_the_per_user_folder_and_ignores_the_base(tmp_path, xdg, frozen):
    app_paths.set_basedir(str(tmp_path / "app" / "main.py"))
    assert app_paths._user_data_base() == str(xdg / "velmora")
    assert app_paths.get_output_dir() == str(xdg / "velmora" / "data" / "output")
    assert app_paths.get_data_dir() == str(xdg / "velmora" / "data")
    assert (xdg / "velmora" / "data" / "output").is_dir()
    assert not (tmp_path / "app").exists()


@pytest.mark.parametrize("value, packaged", [(1, True), ("", False), (0, False), ("yes", True)])
def test_packaged_test_judges_sys_frozen_by_truth_at_every_call(monkeypatch, xdg, value, packaged):
    monkeypatch.setattr(sys, "frozen", value, raising=False)
    expected = str(xdg / "velmora" / "data") if packaged else "data"
    assert app_paths.get_data_dir() == expected
    monkeypatch.delattr(sys, "frozen")
    assert app_paths.get_data_dir() == "data"


def test_packaged_run_follows_a_replaced_user_data_base(tmp_path, monkeypatch, frozen):
    monkeypatch.setattr(app_paths, "_user_data_base", lambda: str(tmp_path / "elsewhere"))
    assert app_paths.get_data_dir() == str(tmp_path / "elsewhere" / "data")


@pytest.mark.parametrize("platform, env, expected", [
    ("linux", {"XDG_DATA_HOME": "/x/share"}, "/x/share/velmora"),
    ("linux", {"XDG_DATA_HOME": "  ", "HOME": "/home/u"}, "/home/u/.local/share/velmora"),
    ("linux", {"HOME": "/home/u"}, "/home/u/.local/share/velmora"),
    ("darwin", {"HOME": "/Users/u"}, "/Users/u/Library/Application Support/velmora"),
    ("win32", {"LOCALAPPDATA": "C:\\Users\\u\\AppData\\Local"},
     "C:\\Users\\u\\AppData\\Local\\tolvik\\velmora"),
])
def test_user_data_base_per_platform(monkeypatch, platform, env, expected):
    for name in ("XDG_DATA_HOME", "LOCALAPPDATA"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(sys, "platform", platform)
    assert app_paths._user_data_base() == expected


def test_packaged_windows_run_gives_backslash_paths(monkeypatch, frozen):
    monkeypatch.setenv("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local")
    monkeypatch.setattr(sys, "platform", "win32")
    assert app_paths.get_output_dir() == "C:\\Users\\u\\AppData\\Local\\tolvik\\velmora\\data\\output"


def test_missing_host_constant_fails_the_load(tmp_path):
    code = ("import velmora_engine.utils.common as c; del c.DATA_DIR\n"
            "import velmora_engine.utils.app_paths")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": PACKAGE_ROOT}, cwd=tmp_path)
    assert result.returncode != 0
    assert ("ImportError: cannot import name 'DATA_DIR' from 'velmora_engine.utils.common'"
            in result.stderr)
