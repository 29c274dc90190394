"""AudioInput: microphones through the audio library, the loopback hand-over, device records."""

import os
import subprocess
import sys
import threading
import time

import pytest

from velmora_engine import audio_input
from velmora_engine.audio_input import AudioInput
from velmora_engine.system_audio_tap import SystemAudioTap

from audio_helpers import device, wait_until, windows_machine

STOPPED = ("INFO", "音频捕获已停止")


def microphones(**extra):
    script = dict(devices=[device("Line in", 2, 44100.5), device("Speakers", 0, 48000),
                           device("USB mic", 1, 16000)],
                  default_input=2)
    script.update(extra)
    return script


def test_this_machine_has_no_microphone(engine_log):
    mic = AudioInput()
    assert mic.list_devices() == []
    assert mic.get_default_microphone_device() is None
    assert audio_input.get_default_microphone_device_info() is None
    assert mic.list_loopback_devices() == []
    assert engine_log() == []
    with pytest.raises(OSError, match="No Default Input Device Available"):
        mic.start()
    assert mic.is_running is False and mic.stream is None
    assert engine_log() == [("ERROR", "启动麦克风捕获失败: No Default Input Device Available")]
    mic.close()


def test_defaults():
    mic = AudioInput()
    assert (mic.source_type, mic.format, mic.channels, mic.rate, mic.chunk_size) == \
        ("microphone", audio_input.paInt16, 1, 16000, 512)
    assert mic.is_running is False and mic.stream is None and mic.thread is None
    assert mic._system_audio_tap is None
    assert mic.audio_queue is mic._audio_queue
    assert mic.p is not None
    mic.close()


def test_microphone_records(fake_audio, engine_log):
    script = microphones()
    script["devices"].append(device("Other API mic", 1, 16000, host_api=1))
    fake = fake_audio(**script)
    listed = AudioInput().list_devices()
    assert listed == [
        dict(index=0, name="Line in", channels=2, rate=44100.5, is_loopback=False),
        dict(index=2, name="USB mic", channels=1, rate=16000.0, is_loopback=False),
    ]
    assert type(listed[1]["rate"]) is float
    mic = AudioInput()
    assert mic.list_devices(include_loopback=True) == listed
    assert mic.get_default_microphone_device() == dict(index=2, name="USB mic", channels=1,
                                                       rate=16000, is_default=True)
    # An AudioInput that is dropped without close still ends its library instance.
    assert fake.stats["instances_live"] == 1
    mic.close()
    assert fake.stats["instances_live"] == 0


@pytest.mark.parametrize("index, shown", [(None, "默认"), (0, "默认"), (2, "2")])
def test_microphone_start_read_stop(fake_audio, engine_log, index, shown):
    fake = fake_audio(**microphones())
    mic = AudioInput()
    mic.start(index)
    assert mic.is_running
    assert isinstance(mic.thread, threading.Thread) and not mic.thread.daemon
    chunks = [mic.read_chunk(timeout=2) for _ in range(3)]
    assert [len(c) for c in chunks] == [1024] * 3
    assert fake.stats["last_open"]["device_index"] == index
    mic.stop()
    lines = engine_log()
    assert ("INFO", "Recording started.") in lines
    assert ("INFO", f"麦克风捕获已启动 (设备: {shown})") in lines
    assert lines[-2:] == [("INFO", "Recording stopped."), STOPPED]
    assert mic.stream is None and not mic.is_running
    leftovers = []
    while (chunk := mic.read_chunk(block=False)) is not None:
        leftovers.append(chunk)
    assert all(len(c) == 1024 for c in leftovers)
    mic.close()
    assert fake.stats["instances_live"] == 0 and fake.stats["streams_live"] == 0


def test_start_while_running_only_warns(fake_audio, engine_log):
    fake = fake_audio(**microphones())
    mic = AudioInput()
    mic.start()
    mic.start()
    assert engine_log().count(("WARNING", "音频捕获已在运行中")) == 1
    assert fake.stats["streams_opened"] == 1
    mic.close()


def test_minus_one_is_a_device_index(fake_audio, engine_log):
    fake_audio(**microphones())
    mic = AudioInput()
    with pytest.raises(OSError, match="Invalid device"):
        mic.start(-1)
    assert engine_log() == [("ERROR", "启动麦克风捕获失败: Invalid device")]
    assert mic.is_running is False
    mic.close()


def test_read_error_ends_the_recording(fake_audio, engine_log):
    fake = fake_audio(**microphones(fail_read_after=1, read_error="Unanticipated host error"))
    mic = AudioInput()
    mic.start()
    assert wait_until(lambda: not mic.is_running)
    assert wait_until(lambda: fake.stats["streams_live"] == 0)
    lines = engine_log()
    assert lines[-2:] == [("ERROR", "Error reading audio stream: Unanticipated host error"),
                          ("INFO", "Recording stopped.")]
    assert mic.read_chunk(timeout=1) is not None  # the block read before the error
    fake.update(fail_read_after=-1)
    mic.start()  # a later start works
    assert mic.read_chunk(timeout=2) is not None
    mic.close()


def test_stop_when_the_thread_outlives_the_join(fake_audio, engine_log):
    fake = fake_audio(**microphones())
    mic = AudioInput()
    fake.hold_reads()
    mic.start()
    assert fake.wait_for_blocked_reads(1)
    thread = mic.thread
    mic.stop()
    lines = engine_log()
    assert lines[-2:] == [("WARNING", "录制线程未能在 2 秒内退出"), STOPPED]
    assert mic.stream is None
    assert fake.stats["streams_live"] == 1  # left to the thread
    fake.release_reads()
    thread.join(2)
    assert not thread.is_alive()
    assert fake.stats["streams_live"] == 0
    mic.close()


def test_stream_release_failures_are_warnings(fake_audio, engine_log):
    fake_audio(**microphones(stop_error="stop failed", close_error="close failed"))
    mic = AudioInput()
    mic.start()
    mic.stop()
    lines = engine_log()
    assert ("WARNING", "stop_stream 时出错（可忽略）: stop failed") in lines
    assert ("WARNING", "关闭 stream 时出错（可忽略）: close failed") in lines
    assert lines[-1] == STOPPED and mic.stream is None


def test_close_stops_first_and_is_final(fake_audio, engine_log):
    fake = fake_audio(**microphones())
    mic = AudioInput()
    mic.start()
    mic.close()
    assert engine_log()[-1] == STOPPED
    assert fake.stats["instances_live"] == 0
    with pytest.raises(RuntimeError, match="^音频输入已关闭，不能再启动$"):
        mic.start()
    assert fake.stats["streams_opened"] == 1


def test_stop_on_an_idle_object_is_silent(fake_audio, engine_log):
    fake = fake_audio(**microphones())
    mic = AudioInput()
    mic.stop()
    assert engine_log() == []
    mic.close()
    assert fake.stats["instances_live"] == 0


def test_default_microphone_failures(fake_audio, engine_log):
    script = microphones()
    script["devices"][2]["missing"] = ["maxInputChannels"]
    fake_audio(**script)
    mic = AudioInput()
    assert mic.get_default_microphone_device() is None
    assert engine_log() == [("WARNING", "获取默认麦克风设备失败: int() argument must be a string, "
                                        "a bytes-like object or a real number, not 'NoneType'")]
    with pytest.raises(TypeError, match="'>' not supported"):
        mic.list_devices()
    mic.close()


@pytest.mark.parametrize("source", ["microphone", "Loopback", "mic"])
def test_other_sources_capture_the_microphone(fake_audio, source):
    fake = fake_audio(**windows_machine())
    mic = AudioInput(source_type=source)
    mic.start()
    assert mic._system_audio_tap is None
    assert len(mic.read_chunk(timeout=2)) == 1024
    assert "open 0" in fake.stats["events"] and "load loopback" not in fake.stats["events"]
    mic.close()


def test_loopback_source(fake_audio, engine_log):
    fake = fake_audio(**windows_machine())
    front = AudioInput(source_type="loopback")
    front.start()
    tap = front._system_audio_tap
    assert tap is not None and (tap.channels, tap.rate, tap.chunk_size) == (1, 16000, 512)
    assert front.audio_queue is tap.audio_queue
    assert len(front.read_chunk(timeout=2)) == 342
    assert ("INFO", "系统内录捕获已启动 (设备: 默认)") in engine_log()
    front.stop()
    assert front._system_audio_tap is None
    assert front.audio_queue is front._audio_queue
    assert front.read_chunk(timeout=0.05) is None
    assert engine_log()[-1] == STOPPED
    # The stopped capture is dropped, not closed: its discovery instance ends with it.
    assert tap.p is not None and not tap.is_running
    del tap
    front.close()
    assert fake.stats["instances_live"] == 0


def test_loopback_start_failure(engine_log):
    front = AudioInput(source_type="loopback")
    with pytest.raises(RuntimeError, match=r"^当前平台 \(linux\) 不支持内录功能$"):
        front.start()
    assert front.is_running is False
    assert front._system_audio_tap is not None  # kept, already closed, until the next start
    front.close()
    assert front._system_audio_tap is None


def test_loopback_read_error_shows_as_not_running(fake_audio):
    fake = fake_audio(**windows_machine(fail_read_after=0))
    front = AudioInput(source_type="loopback")
    front.start(1)
    assert wait_until(lambda: not front.is_running)
    fake.update(fail_read_after=-1)
    front.start(1)
    assert front.is_running
    front.close()
    assert fake.stats["instances_live"] == 0 and fake.stats["streams_live"] == 0


def test_list_loopback_devices_closes_its_capture(fake_audio):
    fake = fake_audio(**windows_machine())
    mic = AudioInput()
    assert [d["name"] for d in mic.list_loopback_devices()] == ["Speakers (loopback)",
                                                                "Headphones (loopback)"]
    assert fake.stats["instances_live"] == 1  # only the AudioInput's own
    mic.close()


def test_loopback_module_is_loaded_on_first_use():
    code = ("import sys, velmora_engine.audio_input as a; m = a.AudioInput(); m.list_devices(); "
            "m.close(); print('velmora_engine.system_audio_tap' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), check=True).stdout
    assert out.strip() == "False"


def test_diagnostic_listing(fake_audio, capsys):
    fake_audio(**microphones())
    audio_input._main()
    assert capsys.readouterr().out.splitlines() == [
        "Available devices:", "ID: 0, Name: Line in", "ID: 2, Name: USB mic", "",
        "默认麦克风: [2] USB mic"]


def test_chunk_reads_from_another_thread(fake_audio):
    fake_audio(**microphones())
    mic = AudioInput()
    got = []
    reader = threading.Thread(target=lambda: got.append(mic.read_chunk()))
    reader.start()
    time.sleep(0.05)
    mic.start()
    reader.join(2)
    assert got and len(got[0]) == 1024
    mic.close()


HAMMER = """
import sys, threading
sys.path.insert(0, {tests!r})
import velmora_fake_audio
from audio_helpers import windows_machine
from velmora_engine.audio_input import AudioInput
from velmora_engine.system_audio_tap import SystemAudioTap

fake = velmora_fake_audio.install(**windows_machine(read_delay=0.001))
for round in range(20):
    front = {make}
    go = threading.Barrier(4)

    def misuse(ops):
        go.wait()
        for op in ops * 5:
            try:
                getattr(front, op)()
            except Exception:
                pass  # a start after close is refused; that is not the point here

    workers = [threading.Thread(target=misuse, args=(ops,)) for ops in
               (["start", "stop"], ["start", "close"], ["stop", "start"], ["close", "start"])]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    front.close()
    alive = [t.name for t in threading.enumerate() if t.name == "loopback-recording"]
    stats = fake.stats
    if alive or stats["streams_live"] or stats["instances_live"]:
        print("left after close:", round, alive, stats["streams_live"], stats["instances_live"])
        sys.exit(1)
print("clean")
"""


@pytest.mark.parametrize("make", ['AudioInput(source_type="loopback")', "SystemAudioTap()"])
def test_loopback_capture_survives_start_stop_close_from_several_threads(make):
    # In a child process: the fault being guarded against is a crash of the interpreter.
    tests = os.path.dirname(os.path.abspath(__file__))
    code = HAMMER.format(tests=tests, make=make)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True,
                         text=True, env=dict(os.environ), timeout=240)
    assert (out.returncode, out.stdout.strip()) == (0, "clean"), out.stderr[-2000:]


@pytest.mark.parametrize("make, kwargs, error", [
    (AudioInput, dict(channels=2**70), OverflowError),
    (AudioInput, dict(format=2**64), OverflowError),
    (AudioInput, dict(rate="\ud800"), TypeError),
    (SystemAudioTap, dict(chunk_size=2**64), OverflowError),
    (SystemAudioTap, dict(rate=float("inf")), OverflowError),
    (SystemAudioTap, dict(rate=float("nan")), ValueError),
])
def test_unconvertible_settings_raise_what_python_raises(make, kwargs, error):
    with pytest.raises(error):
        make(**kwargs)


@pytest.mark.parametrize("index, error", [(2**70, OverflowError), ("\ud800", TypeError)])
@pytest.mark.parametrize("source", ["microphone", "loopback"])
def test_unconvertible_device_index_raises_what_python_raises(fake_audio, source, index, error):
    fake = fake_audio(**windows_machine())
    front = AudioInput(source_type=source)
    with pytest.raises(error):
        front.start(index)
    assert not front.is_running
    front.close()
    assert fake.stats["streams_live"] == 0


def test_source_type_with_a_lone_surrogate_is_a_microphone_source(fake_audio):
    fake_audio(**microphones())
    front = AudioInput(source_type="loop\udcffback")
    assert front.source_type == "loop\udcffback"
    front.start()
    assert len(front.read_chunk(timeout=2)) == 1024
    front.close()
