"""Shared fixtures: the import tree, the test data folder, host state reset, the local model
repository service."""

import atexit
import os
import pathlib
import shutil
import sys
import tempfile

import pytest

import children

# Every Python child of the tests runs as a user's interpreter (children.py).
children.as_users_run()

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The demo's repository service (scripts/model_repo_service.py) serves the tests' installs too.
sys.path.insert(0, str(ROOT / "scripts"))
# The repository carries its test data; VELMORA_TEST_DATA points the tests at another copy.
DATA_DIR = pathlib.Path(os.environ.get("VELMORA_TEST_DATA") or ROOT / "tests" / "data").resolve()

# The host's configuration module (velmora_gui.config) keeps its file in a throw-away folder.
if "VELMORA_CONFIG_DIR" not in os.environ:
    os.environ["VELMORA_CONFIG_DIR"] = tempfile.mkdtemp(prefix="velmora-config-")
    atexit.register(shutil.rmtree, os.environ["VELMORA_CONFIG_DIR"], True)


PYQT6_SKIP_REASON = ("needs PyQt6 on the Debian Qt that the Qt modules link; "
                     "only Debian's CPython 3.11 has it here")


def _pyqt6_importable():
    try:
        import PyQt6.QtCore  # noqa: F401
    except ImportError:
        return False
    return True


def pytest_collection_modifyitems(config, items):
    """Tests marked needs_pyqt6 are skipped, with the reason, where PyQt6 cannot be imported."""
    if _pyqt6_importable():
        return
    skip = pytest.mark.skip(reason=PYQT6_SKIP_REASON)
    for item in items:
        if item.get_closest_marker("needs_pyqt6"):
            item.add_marker(skip)


@pytest.fixture(scope="session")
def data_dir():
    """The real test data; its absence is a failure, not a skip."""
    if not DATA_DIR.is_dir():
        pytest.fail(f"test data folder not found: {DATA_DIR} (set VELMORA_TEST_DATA)")
    return DATA_DIR


@pytest.fixture
def data_file(data_dir):
    def get(name):
        path = data_dir / name
        if not path.is_file():
            pytest.fail(f"test data file not found: {path}")
        return path
    return get


@pytest.fixture(scope="module")
def repo_service(tmp_path_factory):
    """The local model repository service (scripts/model_repo_service.py), one per test
    module."""
    from model_repo_service import ModelRepoService
    service = ModelRepoService(tmp_path_factory.mktemp("repo-service")).start()
    yield service
    service.stop()


@pytest.fixture
def frozen(monkeypatch):
    """Makes the run look packaged (sys.frozen true) for the duration of a test."""
    monkeypatch.setattr(sys, "frozen", True, raising=False)


def is_extension(module):
    return pathlib.Path(module.__file__).suffix in (".so", ".pyd")
