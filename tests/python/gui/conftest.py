"""Fixtures of the Qt front-end tests: one QApplication per session (offscreen unless the
environment picks a platform), a fresh configuration store per test, event-loop waits and the
folder where screenshots are kept."""

import os
import pathlib
import stat
import sys
import types

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]


def _host_config_module(folder):
    """The host's configuration module. Its store is replaced per test (module.cfg); the one it
    creates at import goes to a temporary folder, never to the user's configuration."""
    os.environ.setdefault("VELMORA_CONFIG_DIR", str(folder))
    try:
        import velmora_gui.config  # noqa: F401
    except ModuleNotFoundError as error:
        if error.name != "velmora_gui.config":
            raise
        from velmora_gui.settings_store import TomlConfigManager
        module = types.ModuleType("velmora_gui.config")
        module.cfg = TomlConfigManager(str(folder))
        module.cfg.load_config({})
        sys.modules["velmora_gui.config"] = module


@pytest.fixture(scope="session", autouse=True)
def _host_config(tmp_path_factory):
    _host_config_module(tmp_path_factory.mktemp("host-config"))


@pytest.fixture(scope="session")
def qapp():
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    from PyQt6.QtWidgets import QApplication
    app = QApplication.instance() or QApplication([])
    yield app


@pytest.fixture
def config(tmp_path):
    """A loaded, empty configuration store in a temporary folder."""
    from velmora_gui.settings_store import TomlConfigManager
    store = TomlConfigManager(str(tmp_path))
    store.load_config({})
    return store


@pytest.fixture
def opened(tmp_path, monkeypatch):
    """A recording xdg-open on PATH: each call appends its argument to a file."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "opened.txt"
    script = bin_dir / "xdg-open"
    script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{log}"\n')
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return lambda: log.read_text().splitlines() if log.exists() else []


@pytest.fixture(scope="session")
def artifacts_dir():
    """Screenshots of the window tests, kept for inspection (VELMORA_TEST_ARTIFACTS overrides)."""
    folder = pathlib.Path(os.environ.get("VELMORA_TEST_ARTIFACTS", ROOT / "build" / "test-artifacts"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder
