"""The platform probe: platform names, loopback support and the hint line."""

import sys

import pytest

from velmora_engine import platform_probe

WINDOWS_HINT = "Windows: vcpkg install portaudio:x64-windows"
WINDOWS_WARNING = "Windows 内录需要安装 portaudio: vcpkg install portaudio:x64-windows"
MAC_HINT = "macOS: 需要安装 BlackHole (brew install blackhole-2ch) 并配置多路输出设备"


def test_this_machine_is_linux_without_loopback(engine_log):
    assert platform_probe.get_platform() == "linux"
    assert platform_probe.is_loopback_supported() is False
    assert platform_probe.is_loopback_supported() is False
    assert engine_log() == [("INFO", "Linux 内录功能暂不支持")] * 2
    assert platform_probe.get_loopback_requirements() == "Linux: 暂不支持系统内录"


@pytest.mark.parametrize("identifier, name", [("win32", "windows"), ("darwin", "macos"),
                                              ("linux", "linux"), ("freebsd13", "linux"),
                                              ("cygwin", "linux")])
def test_platform_names(monkeypatch, identifier, name):
    monkeypatch.setattr(sys, "platform", identifier)
    assert platform_probe.get_platform() == name


@pytest.mark.parametrize("identifier, hint, line", [
    ("win32", WINDOWS_HINT, ("WARNING", WINDOWS_WARNING)),
    ("darwin", MAC_HINT, ("INFO", "macOS 内录功能暂未实现")),
    ("sunos5", "Linux: 暂不支持系统内录", ("INFO", "Linux 内录功能暂不支持")),
])
def test_unsupported_platforms_log_on_every_call(monkeypatch, engine_log, identifier, hint, line):
    # Windows here has no WASAPI-loopback build of PortAudio.
    monkeypatch.setattr(sys, "platform", identifier)
    assert platform_probe.is_loopback_supported() is False
    assert platform_probe.is_loopback_supported() is False
    assert engine_log() == [line, line]
    assert platform_probe.get_loopback_requirements() == hint


def test_windows_with_the_loopback_build(fake_audio, engine_log):
    fake_audio(platform="windows", loopback_build=True)
    assert platform_probe.get_platform() == "windows"
    assert platform_probe.is_loopback_supported() is True
    assert engine_log() == []
    # The hint does not depend on what is installed.
    assert platform_probe.get_loopback_requirements() == WINDOWS_HINT


def test_operations_follow_a_replaced_get_platform(monkeypatch, engine_log):
    monkeypatch.setattr(platform_probe, "get_platform", lambda: "macos")
    assert platform_probe.is_loopback_supported() is False
    assert engine_log() == [("INFO", "macOS 内录功能暂未实现")]
    assert platform_probe.get_loopback_requirements() == MAC_HINT


def test_module_surface():
    import logging
    assert isinstance(platform_probe.logger, logging.Logger)
    assert platform_probe.__all__ == ["get_platform", "is_loopback_supported",
                                      "get_loopback_requirements"]
