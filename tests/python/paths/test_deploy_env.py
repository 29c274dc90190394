"""velmora_gui.utils.deploy_env: runtime root, app-package detection and release channel."""

import pathlib
import sys

import pytest

from velmora_engine.utils import app_paths
from velmora_gui.utils import deploy_env


@pytest.fixture(autouse=True)
def fresh_state(monkeypatch, tmp_path):
    monkeypatch.setattr(app_paths, "_basedir", "")
    monkeypatch.setattr(sys, "platform", "linux")
    monkeypatch.delattr(sys, "frozen", raising=False)
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    monkeypatch.chdir(tmp_path)


def test_constants():
    assert (deploy_env.RELEASE_CHANNEL_DEV, deploy_env.RELEASE_CHANNEL_WINDOWS_EXE,
            deploy_env.RELEASE_CHANNEL_WINDOWS_MSIX, deploy_env.RELEASE_CHANNEL_MACOS_DMG) == (
        "dev", "windows_exe", "windows_msix", "macos_dmg")
    assert deploy_env._APPMODEL_ERROR_NO_PACKAGE == 15700
    assert deploy_env._ERROR_INSUFFICIENT_BUFFER == 122
    assert deploy_env.get_basedir is app_paths.get_basedir


def test_development_run_before_the_base_folder_is_set(tmp_path):
    root = deploy_env.get_runtime_root()
    assert isinstance(root, pathlib.Path)
    assert root == tmp_path.resolve()
    assert deploy_env.get_runtime_file("tasks.db") == tmp_path.resolve() / "tasks.db"
    assert not (tmp_path / "tasks.db").exists()


def test_development_run_uses_the_resolved_base_folder(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    app_paths.set_basedir(str(tmp_path / "link" / "app" / "main.py"))
    root = deploy_env.get_runtime_root()
    assert root == (tmp_path / "real" / "app").resolve()
    assert root.is_dir()
    out = deploy_env.get_runtime_output_dir()
    assert out == root / "data" / "output" and out.is_dir()
    assert out == pathlib.Path(app_paths.get_output_dir()).resolve()
    # Only the root is created for a runtime file, not folders inside the name.
    assert deploy_env.get_runtime_file("sub/tasks.db") == root / "sub" / "tasks.db"
    assert not (root / "sub").exists()


def test_packaged_run_uses_the_per_user_folder(tmp_path, frozen):
    app_paths.set_basedir(str(tmp_path / "ignored" / "main.py"))
    owned = (tmp_path / "xdg" / "velmora").resolve()
    assert deploy_env._get_app_owned_root() == owned
    assert not owned.exists()  # the query creates nothing
    assert deploy_env.get_runtime_file("tasks.db") == owned / "tasks.db"
    assert owned.is_dir()
    assert deploy_env.get_runtime_output_dir() == owned / "data" / "output"
    assert (owned / "data" / "output").is_dir()
    assert deploy_env.get_runtime_output_dir() == pathlib.Path(app_paths.get_output_dir()).resolve()
    assert not (tmp_path / "ignored").exists()


def test_runtime_root_follows_a_replaced_owned_root(tmp_path, monkeypatch, frozen):
    monkeypatch.setattr(deploy_env, "_get_app_owned_root", lambda: tmp_path / "other")
    assert deploy_env.get_runtime_file("tasks.db") == tmp_path / "other" / "tasks.db"
    assert (tmp_path / "other").is_dir()


def test_runtime_root_that_cannot_be_made_raises(tmp_path):
    (tmp_path / "blocker").write_text("")
    app_paths.set_basedir(str(tmp_path / "blocker" / "sub" / "main.py"))
    with pytest.raises(NotADirectoryError):
        deploy_env.get_runtime_root()


@pytest.mark.parametrize("platform", ["linux", "darwin", "win32"])
def test_no_package_outside_windows_or_without_kernel32(monkeypatch, platform):
    monkeypatch.setattr(sys, "platform", platform)
    assert deploy_env._get_current_package_full_name() == ""
    assert deploy_env.is_msix_runtime() is False


@pytest.mark.parametrize("frozen_value, platform, package, channel", [
    (False, "win32", "Pkg", "dev"),
    (True, "linux", "", "dev"),
    (True, "darwin", "", "macos_dmg"),
    (True, "win32", "", "windows_exe"),
    (True, "win32", "Tolvik.Velmora_1.0.0.0_x64__h", "windows_msix"),
    (True, "cygwin", "", "dev"),
])
def test_release_channel(monkeypatch, frozen_value, platform, package, channel):
    monkeypatch.setattr(sys, "frozen", frozen_value, raising=False)
    monkeypatch.setattr(sys, "platform", platform)
    if package:
        monkeypatch.setattr(deploy_env, "_get_current_package_full_name", lambda: package)
    assert deploy_env.is_msix_runtime() is bool(package)
    assert deploy_env.get_release_channel() == channel


def test_packaged_windows_run_without_package_support_is_exe(monkeypatch, frozen):
    # Off Windows the kernel32 lookup fails, as on Windows versions without the function.
    monkeypatch.setattr(sys, "platform", "win32")
    assert deploy_env.get_release_channel() == "windows_exe"


@pytest.mark.parametrize("channel, text", [
    ("dev", "开发环境"), ("windows_exe", "Windows EXE"), ("windows_msix", "Windows MSIX"),
    ("macos_dmg", "macOS DMG"), ("", "未知"), ("linux_deb", "linux_deb"),
])
@pytest.mark.needs_pyqt6
def test_release_channel_text_through_qt(channel, text):
    # Without an installed translator Qt returns the source text.
    assert deploy_env.get_release_channel_text(channel) == text


@pytest.mark.needs_pyqt6
def test_release_channel_text_translates_under_deploy_env(monkeypatch):
    from PyQt6 import QtCore

    calls = []

    class FakeApplication:
        @staticmethod
        def translate(context, text):
            calls.append((context, text))
            return f"[{text}]"

    monkeypatch.setattr(QtCore, "QCoreApplication", FakeApplication)
    assert deploy_env.get_release_channel_text("windows_msix") == "[Windows MSIX]"
    assert calls == [("DeployEnv", "开发环境"), ("DeployEnv", "Windows EXE"),
                     ("DeployEnv", "Windows MSIX"), ("DeployEnv", "macOS DMG")]
    calls.clear()
    assert deploy_env.get_release_channel_text("") == "[未知]"
    assert calls[-1] == ("DeployEnv", "未知") and len(calls) == 5
