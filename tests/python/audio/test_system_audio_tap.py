"""SystemAudioTap: discovery, loopback recording through the fake audio library, stop and close."""

import array
import os
import re
import subprocess
import sys
import threading
import time

import pytest

import velmora_fake_audio
from velmora_engine import system_audio_tap
from velmora_engine.system_audio_tap import SystemAudioTap

from audio_helpers import device, wait_until, windows_machine

STOP_LINES_HEAD = ("INFO", "正在停止内录捕获...")
STOPPED = ("INFO", "内录捕获已停止")


def samples(chunk):
    return array.array("h", chunk).tolist()


def test_defaults_and_fields():
    tap = SystemAudioTap()
    assert (tap.channels, tap.rate, tap.chunk_size) == (2, 16000, 512)
    assert tap.is_running is False
    assert tap.audio_queue.empty() and tap.audio_queue.qsize() == 0
    assert tap.thread is None and tap._stream is None and tap._audio_library is None
    assert tap.p is None
    assert tap.platform == "linux"
    assert not hasattr(tap, "_device_rate")
    assert tap.read_chunk(block=False) is None


def test_constructor_arguments():
    tap = SystemAudioTap(1.9, rate=44100.0, chunk_size=256)
    assert (tap.channels, tap.rate, tap.chunk_size) == (1, 44100, 256)
    for bad in ("2", None, b"2"):
        with pytest.raises(TypeError, match="channels"):
            SystemAudioTap(bad)


def test_linux_finds_nothing_silently(engine_log):
    tap = SystemAudioTap()
    assert tap.list_devices() == []
    assert tap.get_default_loopback_device() is None
    assert tap.p is None  # no library loaded
    assert engine_log() == []
    assert system_audio_tap.list_loopback_devices() == []
    assert system_audio_tap.get_default_loopback_device_info() is None


def test_macos_listing_logs_each_time(engine_log):
    tap = SystemAudioTap()
    tap.platform = "macos"
    assert tap.list_devices() == [] and tap.list_devices() == []
    assert tap.get_default_loopback_device() is None
    assert engine_log() == [("INFO", "macOS loopback 设备列表功能暂未实现")] * 2


def test_start_refused_where_loopback_is_unsupported(engine_log):
    tap = SystemAudioTap()
    with pytest.raises(RuntimeError, match=re.escape("当前平台 (linux) 不支持内录功能")):
        tap.start()
    assert tap.is_running is False
    tap.platform = "macos"
    with pytest.raises(RuntimeError, match=re.escape("当前平台 (macos) 不支持内录功能")):
        tap.start()


def test_start_on_platforms_without_a_recorder(monkeypatch):
    monkeypatch.setattr(system_audio_tap, "is_loopback_supported", lambda: True)
    tap = SystemAudioTap()
    tap.platform = "macos"
    with pytest.raises(NotImplementedError, match="^macOS 内录功能暂未实现$"):
        tap.start()
    tap.platform = "haiku"
    with pytest.raises(RuntimeError, match="^平台 haiku 不支持内录$"):
        tap.start()


def test_records_stereo_48k_as_mono_16k(fake_audio, engine_log):
    fake = fake_audio(**windows_machine())
    tap = SystemAudioTap(channels=1)
    assert tap.platform == "windows"
    tap.start()
    assert tap.is_running
    assert isinstance(tap.thread, threading.Thread) and tap.thread.daemon
    chunks = [tap.read_chunk(timeout=2) for _ in range(3)]
    assert [len(c) for c in chunks] == [342] * 3  # 171 samples each
    assert (tap._device_rate, tap._device_channels, tap._need_resample) == (48000, 2, True)
    assert (tap._resample_up, tap._resample_down, tap._use_polyphase_resample) == (1, 3, True)
    assert fake.stats["last_open"] == dict(format=8, channels=2, rate=48000, device_index=1,
                                           frames_per_buffer=512)
    tap.stop()
    lines = engine_log()
    assert lines[:2] == [("INFO", "使用 loopback 设备: Speakers (loopback)"),
                         ("INFO", "设备参数: 2ch, 48000Hz")]
    assert ("INFO", "重采样: 48000Hz -> 16000Hz (up=1, down=3)") in lines
    assert ("INFO", "Windows loopback 捕获已启动") in lines
    assert lines[-3] == STOP_LINES_HEAD
    assert re.fullmatch(r"Windows loopback 录制循环结束 \(共处理 \d+ 个块\)", lines[-2][1])
    assert lines[-1] == STOPPED
    assert tap._stream is None and tap._audio_library is None
    assert not tap.thread.is_alive()
    # Queued chunks outlive the stop; then reads time out.
    while tap.read_chunk(block=False) is not None:
        pass
    begun = time.monotonic()
    assert tap.read_chunk(timeout=0.1) is None
    assert time.monotonic() - begun >= 0.09
    tap.close()
    assert fake.stats["instances_live"] == 0 and fake.stats["streams_live"] == 0


def test_linear_fallback(fake_audio, engine_log):
    fake_audio(**windows_machine())
    velmora_fake_audio.use_polyphase(False)
    tap = SystemAudioTap(channels=1)
    tap.start(1)
    assert len(tap.read_chunk(timeout=2)) == 340
    assert tap._use_polyphase_resample is False
    tap.close()
    assert ("WARNING", "soxr 未安装，使用线性插值重采样 (velmora::audio::resample_linear)") \
        in engine_log()


@pytest.mark.parametrize("channels, rate, asked, expected", [
    (2, 16000, 1, 512 * 2),   # averaged, no resampling
    (6, 48000, 1, 171 * 2),   # six channels averaged, then resampled
    (6, 48000, 2, 171 * 2),   # more channels than asked: mono
    (2, 48000, 2, 171 * 4),   # two kept, each resampled
    (1, 44100, 1, 186 * 2),   # 512·160/441 rounded up
])
def test_chunk_sizes(fake_audio, channels, rate, asked, expected):
    fake_audio(**windows_machine(loopback_channels=channels, loopback_rate=rate))
    tap = SystemAudioTap(channels=asked)
    tap.start()
    assert len(tap.read_chunk(timeout=2)) == expected
    tap.close()


def test_down_mix_values(fake_audio):
    script = windows_machine(loopback_rate=16000)
    script["devices"][1]["pattern"] = [3, 4, -3, -4, 1, 0, -1, 0]
    fake_audio(**script)
    tap = SystemAudioTap(channels=1)
    tap.start()
    assert samples(tap.read_chunk(timeout=2)) == [3, -3, 0, 0] * 128
    tap.close()


def test_full_scale_is_clipped_not_wrapped(fake_audio):
    script = windows_machine(loopback_channels=1)
    script["devices"][1]["pattern"] = [32767] * 256 + [-32768] * 256
    fake_audio(**script)
    tap = SystemAudioTap(channels=1)
    tap.start()
    values = samples(tap.read_chunk(timeout=2))
    tap.close()
    assert len(values) == 171
    assert all(v > 0 for v in values[5:80]) and all(v < 0 for v in values[90:166])
    assert 32767 in values


def test_start_while_running_only_warns(fake_audio, engine_log):
    fake = fake_audio(**windows_machine())
    tap = SystemAudioTap(channels=1)
    tap.start()
    thread = tap.thread
    tap.start()
    assert tap.thread is thread
    assert engine_log().count(("WARNING", "内录捕获已在运行中")) == 1
    assert fake.stats["streams_opened"] == 1
    tap.close()


def test_no_default_device(fake_audio):
    fake = fake_audio(**windows_machine(default_loopback=None))
    tap = SystemAudioTap()
    with pytest.raises(RuntimeError, match="^未找到可用的 loopback 设备$"):
        tap.start()
    assert tap.is_running is False
    # The recording instance of the failed start is released; the discovery one stays to close.
    assert tap._audio_library is None
    assert fake.stats["instances_live"] == 1 and tap.p is not None
    tap.close()
    assert fake.stats["instances_live"] == 0


@pytest.mark.parametrize("index, error", [(-1, OSError), (7, OSError)])
def test_device_index_goes_to_the_library(fake_audio, index, error):
    fake = fake_audio(**windows_machine())
    tap = SystemAudioTap()
    with pytest.raises(error, match="Invalid device index"):
        tap.start(index)
    assert fake.stats["instances_live"] == 0


def test_failed_open_releases_everything(fake_audio):
    fake = fake_audio(**windows_machine(open_error="Device unavailable"))
    tap = SystemAudioTap()
    with pytest.raises(RuntimeError, match="^启动 loopback 捕获失败: Device unavailable$"):
        tap.start(1)
    assert tap.is_running is False and tap._stream is None and tap._audio_library is None
    assert fake.stats["instances_live"] == 0


# In a child with its address space capped: the fault guarded against sizes the resampling of
# each block by the device's rate, gigabytes for a device that reports 1 Hz.
RATE_NO_RECORDING_HAS = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
sys.path.insert(0, {tests!r})
import velmora_fake_audio
from audio_helpers import windows_machine
from velmora_engine.system_audio_tap import SystemAudioTap
fake = velmora_fake_audio.install(**windows_machine(loopback_rate={rate}))
tap = SystemAudioTap()
try:
    tap.start(1)
    print("started")
except RuntimeError as error:
    print(error)
print(tap.is_running, fake.stats["instances_live"])
tap.close()
"""


@pytest.mark.parametrize("rate", [1, 999])
def test_a_device_rate_no_recording_has_is_refused_at_start(rate):
    code = RATE_NO_RECORDING_HAS.format(tests=os.path.dirname(os.path.abspath(__file__)),
                                        rate=rate)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == [
        f"启动 loopback 捕获失败: sample rate {rate} Hz is outside the rates of recordings "
        "(1000 to 768000 Hz)",
        "False 0"]


def test_read_error_ends_the_recording(fake_audio, engine_log):
    fake = fake_audio(**windows_machine(fail_read_after=2, read_error="Unanticipated host error"))
    tap = SystemAudioTap(channels=1)
    tap.start(1)
    assert wait_until(lambda: not tap.is_running)
    assert wait_until(lambda: fake.stats["instances_live"] == 0)
    assert fake.stats["streams_live"] == 0
    assert engine_log().count(("ERROR", "读取 loopback 音频失败: Unanticipated host error")) == 1
    assert [len(tap.read_chunk(timeout=1)) for _ in range(2)] == [342, 342]
    assert tap.read_chunk(timeout=0.05) is None
    engine_log.clear()
    tap.stop()  # nothing left to stop
    assert engine_log() == []
    fake.update(fail_read_after=-1)
    tap.start(1)  # a later start records again
    assert tap.read_chunk(timeout=2) is not None
    tap.close()


def test_stop_abandons_a_thread_that_outlives_the_join(fake_audio, engine_log):
    fake = fake_audio(**windows_machine())
    tap = SystemAudioTap(channels=1)
    fake.hold_reads()
    tap.start(1)
    assert fake.wait_for_blocked_reads(1)
    thread = tap.thread
    begun = time.monotonic()
    tap.stop()
    assert time.monotonic() - begun >= 1.9
    lines = engine_log()
    assert lines[-1] == ("WARNING", "录制线程未能在 2 秒内退出，跳过资源释放")
    assert STOPPED not in lines
    assert tap.thread is None and tap._stream is None and tap._audio_library is None
    assert tap.is_running is False
    assert fake.stats["streams_live"] == 1  # not closed under the reading thread

    tap.start(1)  # the new recording has a stream of its own
    assert fake.wait_for_blocked_reads(2)
    fake.release_reads()
    thread.join(2)
    assert not thread.is_alive()
    assert wait_until(lambda: fake.stats["streams_live"] == 1)  # the old one closed by its thread
    assert tap.read_chunk(timeout=2) is not None
    assert tap.is_running
    tap.close()
    assert fake.stats["streams_live"] == 0 and fake.stats["instances_live"] == 0


def test_stop_logs_failing_releases_and_goes_on(fake_audio, engine_log):
    fake_audio(**windows_machine(stop_error="stop failed", close_error="close failed",
                                 terminate_error="terminate failed"))
    tap = SystemAudioTap()
    tap.start(1)
    tap.stop()
    lines = engine_log()
    assert ("WARNING", "stop_stream 时出错（可忽略）: stop failed") in lines
    assert ("WARNING", "关闭 stream 时出错（可忽略）: close failed") in lines
    assert ("WARNING", "terminate FakeAudio 时出错（可忽略）: terminate failed") in lines
    assert lines[-1] == STOPPED
    tap.close()  # a failing release of the discovery instance is ignored


def test_stop_and_close_on_a_capture_that_never_started(fake_audio, engine_log):
    fake = fake_audio(**windows_machine())
    tap = SystemAudioTap()
    tap.stop()
    tap.close()
    assert engine_log() == [] and fake.stats["instances_created"] == 0
    tap.list_devices()
    tap.list_devices()
    assert fake.stats["instances_created"] == 1  # one discovery instance for every query
    tap.close()
    assert tap.p is None and fake.stats["instances_live"] == 0


def test_read_chunk_waits_without_holding_the_interpreter(fake_audio):
    fake_audio(**windows_machine(read_delay=0.3))
    tap = SystemAudioTap(channels=1)
    tap.start(1)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    chunk = tap.read_chunk()  # blocks about 0.3 s for the first block
    stop.set()
    ticker.join()
    assert len(chunk) == 342
    assert len(ticks) >= 10
    tap.close()


def test_discovery(fake_audio, engine_log):
    script = windows_machine()
    script["devices"][2]["rate"] = 44100.9
    script["devices"].append(device("Third (loopback)", 2, 48000, True, missing=["name"]))
    fake = fake_audio(**script)
    tap = SystemAudioTap()
    listed = tap.list_devices()
    assert listed == [
        dict(index=1, name="Speakers (loopback)", channels=2, rate=48000, is_loopback=True),
        dict(index=2, name="Headphones (loopback)", channels=2, rate=44100, is_loopback=True),
    ]
    assert list(listed[0]) == ["index", "name", "channels", "rate", "is_loopback"]
    assert type(listed[1]["rate"]) is int
    assert engine_log() == [("ERROR", "列出 loopback 设备失败: 'name'")]

    chosen = tap.get_default_loopback_device()
    assert list(chosen) == ["index", "name", "channels", "rate", "is_loopback", "is_default"]
    assert chosen["is_default"] is True and chosen["index"] == 1

    fake.update(default_loopback_error="query failed")
    engine_log.clear()
    assert tap.get_default_loopback_device() == listed[0]  # the first entry, no is_default
    assert engine_log()[0] == ("WARNING", "获取默认 loopback 设备失败: query failed")

    fake.update(default_loopback_error="", default_loopback=None)
    assert tap.get_default_loopback_device() is None  # no fallback without an error
    tap.close()


def test_discovery_without_the_loopback_build(fake_audio, engine_log):
    fake_audio(**windows_machine(loopback_build=False))
    tap = SystemAudioTap()
    assert tap.list_devices() == []
    assert tap.get_default_loopback_device() is None
    assert engine_log() == [
        ("ERROR", "未安装 portaudio，无法列出 loopback 设备"),
        ("WARNING", "获取默认 loopback 设备失败: the WASAPI loopback build is not installed"),
        ("ERROR", "未安装 portaudio，无法列出 loopback 设备"),
    ]


def test_module_functions_close_their_capture(fake_audio, monkeypatch):
    fake = fake_audio(**windows_machine())
    assert [d["index"] for d in system_audio_tap.list_loopback_devices()] == [1, 2]
    assert system_audio_tap.get_default_loopback_device_info()["is_default"] is True
    assert fake.stats["instances_created"] == 2 and fake.stats["instances_live"] == 0

    def failing(self):
        self._get_audio_library()
        raise RuntimeError("listing broke")

    monkeypatch.setattr(SystemAudioTap, "list_devices", failing)
    with pytest.raises(RuntimeError, match="listing broke"):
        system_audio_tap.list_loopback_devices()
    assert fake.stats["instances_live"] == 0


def test_diagnostic_listing(fake_audio, capsys):
    fake_audio(**windows_machine())
    system_audio_tap._main()
    assert capsys.readouterr().out.splitlines() == [
        "当前平台: windows",
        "内录支持: True",
        "",
        "默认 loopback 设备: [1] Speakers (loopback)",
        "",
        "可用的 loopback 设备:",
        "  [1] Speakers (loopback) (2ch, 48000Hz)",
        "  [2] Headphones (loopback) (2ch, 44100Hz)",
    ]


def test_diagnostic_listing_on_this_machine(capsys):
    system_audio_tap._main()
    assert capsys.readouterr().out.splitlines() == [
        "当前平台: linux", "内录支持: False", "", "未找到默认 loopback 设备", "",
        "可用的 loopback 设备:", "  (无可用设备)"]


EXIT_WHILE_RECORDING = """
import sys, threading, time
sys.path.insert(0, {tests!r})
import velmora_fake_audio
from audio_helpers import windows_machine
from velmora_engine.system_audio_tap import SystemAudioTap
velmora_fake_audio.install(**windows_machine(read_delay=0.01))
tap = SystemAudioTap(channels=1)
tap.start()

def reader():
    while True:
        tap.read_chunk(timeout=0.05)

threading.Thread(target=reader, daemon=True).start()
time.sleep(0.3)
print("exiting")
"""


def test_interpreter_exits_normally_under_a_running_capture_and_its_reader():
    # The recording thread and a daemon reader are in C++ without the interpreter lock when
    # the interpreter finalises.
    tests = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", EXIT_WHILE_RECORDING.format(tests=tests)],
                         capture_output=True, text=True, env=dict(os.environ), timeout=60)
    assert (out.returncode, out.stdout.strip()) == (0, "exiting"), out.stderr[-2000:]
