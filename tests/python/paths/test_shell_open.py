"""velmora_gui.utils.shell_open with stand-in opener programs first on PATH."""

import os
import pathlib
import signal
import sys

import pytest

from velmora_gui.utils import shell_open

OPENER = """#!/bin/sh
# Records its own name and arguments, NUL-separated, then exits with $FAKE_OPENER_STATUS.
sleep "${FAKE_OPENER_DELAY:-0}"
printf '%s\\0' "$(basename "$0")" "$@" > "$FAKE_OPENER_RECORD"
exit "${FAKE_OPENER_STATUS:-0}"
"""


@pytest.fixture
def openers(tmp_path, monkeypatch):
    """Puts fake xdg-open and open first on PATH; returns a reader of the last command line."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("xdg-open", "open"):
        script = bin_dir / name
        script.write_text(OPENER)
        script.chmod(0o755)
    record = tmp_path / "argv"
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    monkeypatch.setenv("FAKE_OPENER_RECORD", str(record))

    def last_argv():
        return record.read_bytes().decode().split("\0")[:-1] if record.exists() else None
    return last_argv


@pytest.mark.parametrize("path", ["/tmp/some folder/with spaces", "/tmp/a'b\"c$(echo x);&|*.txt",
                                  "/tmp/中文 目录", "-not-an-option"])
def test_linux_runs_xdg_open_with_the_path_as_one_argument(openers, monkeypatch, path):
    monkeypatch.setattr(sys, "platform", "linux")
    assert shell_open.openfile(path) is None
    assert openers() == ["xdg-open", path]


def test_macos_runs_open(openers, monkeypatch):
    monkeypatch.setattr(sys, "platform", "darwin")
    shell_open.openfile("/Users/me/models")
    assert openers() == ["open", "/Users/me/models"]


def test_waits_for_the_opener_and_ignores_its_status(openers, monkeypatch):
    monkeypatch.setenv("FAKE_OPENER_DELAY", "0.3")
    monkeypatch.setenv("FAKE_OPENER_STATUS", "4")
    shell_open.openfile("/tmp/x")
    # The record is written just before the opener exits, so it exists once the call returns.
    assert openers() == ["xdg-open", "/tmp/x"]


def test_missing_opener_raises_the_os_error(tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "platform", "linux")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError) as caught:
        shell_open.openfile("/tmp/x")
    assert caught.value.filename == "xdg-open"


@pytest.mark.skipif(sys.platform == "win32", reason="checks the build for another system")
def test_windows_branch_needs_the_windows_shell(openers, monkeypatch):
    monkeypatch.setattr(sys, "platform", "win32")
    with pytest.raises(OSError):
        shell_open.openfile("C:\\Users\\me")
    assert openers() is None


@pytest.mark.parametrize("bad", [pathlib.Path("/tmp"), None, b"/tmp", 3])
def test_non_text_is_refused_before_anything_starts(openers, bad):
    with pytest.raises(TypeError, match=f"^filepath must be str, not {type(bad).__name__}$"):
        shell_open.openfile(bad)
    assert openers() is None


def test_opener_starts_with_default_sigpipe_handling(tmp_path, monkeypatch):
    # Python ignores SIGPIPE; the opener (often a shell script with pipelines) must not inherit it.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    script = bin_dir / "xdg-open"
    script.write_text('#!/bin/sh\ngrep SigIgn /proc/$$/status > "$FAKE_OPENER_RECORD"\n')
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("FAKE_OPENER_RECORD", str(tmp_path / "sigign"))
    monkeypatch.setattr(sys, "platform", "linux")
    shell_open.openfile("/tmp")
    ignored = int((tmp_path / "sigign").read_text().split()[1], 16)
    assert not ignored & (1 << (signal.SIGPIPE - 1))
