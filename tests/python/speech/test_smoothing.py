"""quarlo_whisper.vad.smoothing: onset, hangover and pre-roll over engine decisions."""

import dataclasses
import gc
import typing
import weakref

import numpy as np
import pytest

from quarlo_whisper.vad.smoothing import IVadEngine, SmoothedVad, SmoothingConfig


class ScriptedEngine:
    """Answers is_speech from a script; frames are numbered by their first sample."""

    def __init__(self, decisions=()):
        self.decisions = list(decisions)
        self.seen = []
        self.resets = 0

    def is_speech(self, frame):
        self.seen.append(frame)
        return self.decisions.pop(0)

    def reset(self):
        self.resets += 1


def frame(n, dtype=np.float32, size=4):
    return np.full(size, n, dtype)


def run(vad, engine, decisions, start):
    engine.decisions.extend(decisions)
    return [vad.process_frame(frame(start + i)) for i in range(len(decisions))]


def numbers(audio, size=4):
    return [int(v) for v in audio[::size]]


def test_records_and_text_form():
    assert dataclasses.is_dataclass(SmoothingConfig)
    assert SmoothingConfig.__doc__ == "Configuration for VAD smoothing behavior."
    assert dataclasses.astuple(SmoothingConfig()) == (2, 15, 15)
    assert IVadEngine.__doc__ == "Protocol for VAD engine interface."
    assert typing.Protocol in IVadEngine.__mro__
    assert repr(SmoothedVad(ScriptedEngine())) == "SmoothedVad(onset=2, hangover=15, prefill=15)"
    assert repr(SmoothedVad(ScriptedEngine(), SmoothingConfig(3, 10, 5))) == (
        "SmoothedVad(onset=3, hangover=10, prefill=5)")
    odd = SmoothedVad(ScriptedEngine([True]))
    odd.config.onset_frames = 2.5
    assert repr(odd) == "SmoothedVad(onset=2.5, hangover=15, prefill=15)"
    with pytest.raises(TypeError, match="onset_frames"):
        odd.process_frame(frame(1))
    a, b = SmoothedVad(ScriptedEngine()), SmoothedVad(ScriptedEngine())
    assert a.config is not b.config
    shared = SmoothingConfig()
    assert SmoothedVad(engine=ScriptedEngine(), config=shared).config is shared


def test_the_worked_example_without_repeated_pre_roll():
    engine = ScriptedEngine()
    vad = SmoothedVad(engine)
    assert all(has is False for has, _ in run(vad, engine, [False] * 20, 1))
    [(has, audio)] = run(vad, engine, [True], 21)
    assert has is False and audio.size == 0 and not vad.in_speech
    [(has, audio)] = run(vad, engine, [True], 22)
    assert has is True and vad.in_speech
    assert numbers(audio) == list(range(7, 23))

    outs = run(vad, engine, [False] * 15, 23)
    assert [numbers(a) for _, a in outs] == [[n] for n in range(23, 38)]
    assert vad.in_speech
    has, audio = run(vad, engine, [False], 38)[0]
    assert has is False and not vad.in_speech

    outs = run(vad, engine, [True, True], 39)
    assert outs[0][0] is False
    # Frames 25..37 were handed out already: the pre-roll brings 38..40 only.
    assert outs[1][0] is True and numbers(outs[1][1]) == [38, 39, 40]


def test_speech_in_hangover_restores_it():
    engine = ScriptedEngine()
    vad = SmoothedVad(engine)
    run(vad, engine, [False] * 20 + [True, True] + [False] * 7, 1)
    assert numbers(run(vad, engine, [True], 30)[0][1]) == [30]
    assert vad._hangover_counter == 15
    outs = run(vad, engine, [False] * 16, 31)
    assert [o[0] for o in outs] == [True] * 15 + [False]


@pytest.mark.parametrize("config, decisions, handed, in_speech", [
    ((2, 15, 15), [True, False, True], [None, None, None], False),
    ((1, 15, 15), [False, True], [None, [1, 2]], True),
    ((0, 15, 15), [True], [[1]], True),
    ((2, 0, 15), [True, True, False], [None, [1, 2], None], False),
    ((2, 15, 0), [False, True, True], [None, None, [3]], True),
])
def test_decision_sequences(config, decisions, handed, in_speech):
    engine = ScriptedEngine()
    vad = SmoothedVad(engine, SmoothingConfig(*config))
    outs = run(vad, engine, decisions, 1)
    assert [numbers(a) if has else None for has, a in outs] == handed
    assert vad.in_speech is in_speech


def test_onset_counter_restarts():
    engine = ScriptedEngine()
    vad = SmoothedVad(engine)
    counters = []
    for i, d in enumerate([True, False, True]):
        run(vad, engine, [d], i + 1)
        counters.append(vad._onset_counter)
    assert counters == [1, 0, 1] and not vad.in_speech


def test_element_types_of_the_results():
    engine = ScriptedEngine()
    vad = SmoothedVad(engine, SmoothingConfig(1, 15, 15))
    engine.decisions = [False, True]
    has, audio = vad.process_frame(frame(1, np.int16))
    assert (has, audio.dtype, audio.shape) == (False, np.float32, (0,))
    has, audio = vad.process_frame(frame(2, np.int16))
    assert has is True and audio.dtype == np.int16 and numbers(audio) == [1, 2]


def test_buffer_holds_copies_and_the_engine_sees_the_callers_frame():
    engine = ScriptedEngine([False, True, True])
    vad = SmoothedVad(engine)
    reused = frame(1)
    vad.process_frame(reused)
    assert engine.seen[0] is reused
    reused[:] = 2
    vad.process_frame(reused)
    reused[:] = 3
    has, audio = vad.process_frame(reused)
    assert numbers(audio) == [1, 2, 3]
    assert len(vad._frame_buffer) == 3


def test_counts_are_read_at_each_frame_but_prefill_only_at_construction():
    engine = ScriptedEngine()
    config = SmoothingConfig(2, 15, 1)
    vad = SmoothedVad(engine, config)
    run(vad, engine, [False] * 5, 1)
    config.prefill_frames = 10
    assert len(vad._frame_buffer) == 2
    config.onset_frames = 1
    has, audio = run(vad, engine, [True], 6)[0]
    assert has and numbers(audio) == [5, 6]


def test_reset_clears_and_resets_the_engine_once():
    engine = ScriptedEngine([True, True, False])
    vad = SmoothedVad(engine)
    for i in range(3):
        vad.process_frame(frame(i))
    vad.reset()
    assert engine.resets == 1
    assert (vad._frame_buffer, vad._onset_counter, vad._hangover_counter, vad.in_speech) == (
        [], 0, 0, False)


def test_engine_errors_keep_the_frame_and_the_counters():
    class Failing(ScriptedEngine):
        def is_speech(self, frame):
            raise RuntimeError("engine broke")

    vad = SmoothedVad(Failing())
    with pytest.raises(RuntimeError, match="engine broke"):
        vad.process_frame(frame(1))
    assert len(vad._frame_buffer) == 1 and vad._onset_counter == 0
    with pytest.raises(ValueError, match="prefill_frames"):
        SmoothedVad(ScriptedEngine(), SmoothingConfig(prefill_frames=-1))


def test_smoothing_the_real_runner(vad_model, jfk):
    from quarlo_whisper.vad import SileroVadOnnx

    vad = SmoothedVad(SileroVadOnnx(vad_model))
    flags, handed = [], 0
    for i in range(0, jfk.size - 511, 512):
        has, audio = vad.process_frame(jfk[i:i + 512])
        flags.append(vad.in_speech)
        handed += audio.size
    assert any(flags) and not flags[0]
    # Every frame is handed out at most once.
    assert handed <= jfk.size


def test_an_engine_that_refers_back_is_collected():
    engine = ScriptedEngine()
    engine.vad = SmoothedVad(engine)
    alive = weakref.ref(engine)
    del engine
    gc.collect()
    assert alive() is None
