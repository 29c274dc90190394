"""Every queue read of the capture and the transcriber takes `block` and `timeout` as
queue.Queue.get does: the same answer in the same state, for each pair of arguments."""

import decimal
import fractions
import itertools
import math
import queue
import threading
import time
import types

import numpy as np
import pytest

import quarlo_whisper
import velmora_fake_audio
from velmora_engine.audio_input import AudioInput
from velmora_engine.realtime_transcriber import Transcriber
from velmora_engine.system_audio_tap import SystemAudioTap



class OnlyFloat:
    """A number by __float__ alone: Python's queue cannot compare it with 0."""

    def __float__(self):
        return 0.01

    def __repr__(self):
        return "OnlyFloat()"


class OnlyIndex:
    """An integer by __index__ alone."""

    def __index__(self):
        return 0

    def __repr__(self):
        return "OnlyIndex()"


TIMEOUTS = [
    None, 0, 0.01, -1, float("nan"), math.inf, 1e300, 10**400, "soon",
    # Other kinds of number, which Python's queue takes by its `<` and `+`.
    decimal.Decimal(-1), decimal.Decimal(0), decimal.Decimal(1), fractions.Fraction(1, 100),
    fractions.Fraction(-1, 2), np.float64(0.01), np.float32(0.01), np.float32(-1), np.int64(0),
    np.int64(-1), False, True, OnlyFloat(), OnlyIndex(),
]
ITEMS = 2 * len(TIMEOUTS)  # more than the cases that take an item


def outcome(read):
    """What a read gave: an item, nothing (None or queue.Empty), or an error's type and text."""
    try:
        value = read()
    except queue.Empty:
        return ("nothing",)
    except Exception as error:  # noqa: BLE001 - the error is the outcome
        return (type(error).__name__, str(error))
    return ("nothing",) if value is None else ("item", value)


def python_outcome(waiting, block, timeout):
    """queue.Queue.get's answer in the same state."""
    if block and not waiting and isinstance(timeout, float) and math.isnan(timeout):
        # Python's queue would poll for ever; the wait is refused as Python's own lock refuses it.
        return outcome(lambda: threading.Lock().acquire(True, timeout))
    q = queue.Queue()
    if waiting:
        q.put("item")
    return outcome(lambda: q.get(block, timeout))


def cases():
    for waiting in (True, False):
        for block in (False, True):
            for timeout in TIMEOUTS:
                if block and not waiting and timeout is None:
                    continue  # both wait without limit
                yield waiting, block, timeout


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.005)
    assert predicate()


@pytest.fixture
def recorded():
    """A stopped loopback capture and a stopped microphone whose queues hold recorded chunks,
    recorded from the fake audio library that stands in for PortAudio."""
    fake = velmora_fake_audio.install(
        platform="windows", read_delay=0.0, default_input=0, default_loopback=1,
        devices=[dict(name="Microphone", channels=1, rate=16000),
                 dict(name="Speakers (loopback)", channels=2, rate=48000, loopback=True)])
    tap = SystemAudioTap(channels=1)
    mic = AudioInput()
    try:
        for capture in (tap, mic):
            capture.start()
            wait_for(lambda: capture.audio_queue.qsize() >= ITEMS)
            capture.stop()
        yield tap, mic
    finally:
        fake.release_reads()
        tap.close()
        mic.close()
        velmora_fake_audio.uninstall()


@pytest.fixture
def transcribed(monkeypatch, tmp_path):
    """A running transcriber whose output queue holds results; its engine, which the speech
    library would load, is a stand-in that hears a new sentence in every segment."""
    heard = itertools.count()
    engine = types.SimpleNamespace(
        transcribe=lambda audio, **kwargs: types.SimpleNamespace(
            segments=[], text=f"sentence {next(heard)}", language="en"))
    monkeypatch.setattr(quarlo_whisper, "load_model", lambda **kwargs: engine)
    t = Transcriber(blacklist_path=str(tmp_path / "none.json"))
    t.start()
    try:
        for _ in range(ITEMS):
            t.put_audio(np.full(8000, 1000, dtype="<i2").tobytes())
        wait_for(lambda: t.output_queue.qsize() >= ITEMS)
        yield t
    finally:
        t.stop()


def chunk_of(size):
    return lambda value: isinstance(value, bytes) and len(value) == size


def result_dict(value):
    return isinstance(value, dict) and value["text"].startswith("sentence ")


READERS = {
    # name: (fixture, reader of the fixture's object, its queue, what one of its items is)
    "SystemAudioTap.read_chunk": ("recorded", lambda o: o[0].read_chunk, lambda o: o[0].audio_queue,
                                  chunk_of(342)),
    "AudioInput.read_chunk": ("recorded", lambda o: o[1].read_chunk, lambda o: o[1].audio_queue,
                              chunk_of(1024)),
    "capture queue get": ("recorded", lambda o: o[1].audio_queue.get, lambda o: o[1].audio_queue,
                          chunk_of(1024)),
    "Transcriber.get_result": ("transcribed", lambda t: t.get_result, lambda t: t.output_queue,
                               result_dict),
    "result queue get": ("transcribed", lambda t: t.output_queue.get, lambda t: t.output_queue,
                         result_dict),
}


@pytest.mark.parametrize("name", READERS)
def test_reads_answer_as_pythons_queue(request, name):
    fixture, reader_of, queue_of, is_item = READERS[name]
    held = request.getfixturevalue(fixture)
    read, held_queue = reader_of(held), queue_of(held)
    mismatches = []
    drained = False
    for waiting, block, timeout in cases():
        if not waiting and not drained:
            while held_queue.qsize():
                read(False)
            drained = True
        before = held_queue.qsize()
        assert (before > 0) == waiting
        ours = outcome(lambda: read(block, timeout))
        python = python_outcome(waiting, block, timeout)
        taken = before - held_queue.qsize()
        if ours[0] == "item":
            ours = ("item", "item") if is_item(ours[1]) else ("not an item", repr(ours[1]))
        if ours[0] == python[0] == "TypeError":
            # Python's comparison with 0 speaks of '<'; ours names the argument.
            assert "timeout" in ours[1]
            ours = python
        if ours != python or taken != (1 if python[0] == "item" else 0):
            mismatches.append(f"{'item waiting' if waiting else 'empty'}, block={block}, "
                              f"timeout={timeout!r}: ours {ours}, took {taken}; Python {python}")
    assert not mismatches, "\n".join(mismatches)
