"""SileroSegmentedVADManager: chunk collection between the VAD's edges (with a scripted VAD in
the streaming VAD's place), construction, and the real Silero VAD on the real recording."""

import re

import numpy as np
import pytest
from realtime_helpers import CHUNK, chunks_of

from velmora_engine import speech_segmenter
from velmora_engine.speech_segmenter import SileroSegmentedVADManager
from velmora_engine.vad_timing import VADTiming

MISSING = "Silero VAD 模型不存在: {}\n请确认受管模型目录中已安装 `silero-vad-v4/silero-onnx`。"


def numbered_chunks(n, size=CHUNK):
    """n distinct chunks: chunk k holds the value k + 1 in every sample."""
    return [np.full(size, k + 1, dtype="<i2").tobytes() for k in range(n)]


def feed(segmenter, chunks):
    """The call number (1-based) and segment of every non-empty result."""
    out = []
    for i, chunk in enumerate(chunks, 1):
        result = segmenter.process_audio(chunk)
        assert isinstance(result, list) and len(result) <= 1
        out += [(i, seg) for seg in result]
    return out


@pytest.mark.parametrize("script, calls, lengths", [
    ([1] * 3, [], []),                          # 3 chunks: shorter than the noise threshold
    ([1] * 4, [5], [4]),                        # 4 chunks: the shortest segment
    ([0, 0, 1, 1, 1, 1, 0, 0], [7], [4]),       # chunks before the onset are not collected
    ([1] * 800, [313, 626, 801], [313, 313, 174]),  # cuts at the maximum duration
    ([1] * 313, [313], [313]),                  # cut on the last chunk: the edge gives nothing
    ([1] * 4 + [0] + [1] * 5, [5, 11], [4, 5]),
])
def test_chunk_counts(scripted_vad, script, calls, lengths):
    scripted_vad.script = script
    chunks = numbered_chunks(len(script) + 2)
    got = feed(SileroSegmentedVADManager(), chunks)
    assert [c for c, _ in got] == calls
    assert [len(seg) // (2 * CHUNK) for _, seg in got] == lengths
    # A segment is the bytes of whole chunks, joined in order, ending with the last chunk
    # after which the VAD was still in speech.
    for (call, seg), n in zip(got, lengths):
        last = call if (script + [0])[call - 1] else call - 1
        assert seg == b"".join(chunks[last - n:last])


def test_construction_hands_the_timing_to_the_vad(scripted_vad, tmp_path, engine_log):
    config = VADTiming(silero_threshold=0.6, silero_onset_frames=3, silero_hangover_frames=4,
                       silero_prefill_frames=5, frame_duration_ms=20, max_duration=2.5,
                       noise_threshold=0.25, sample_rate=8000, min_duration=99.0)
    s = SileroSegmentedVADManager(config, str(tmp_path))
    assert scripted_vad.asked == [str(tmp_path)]
    assert scripted_vad.timings == [{
        "model_path": str(scripted_vad.model), "threshold": 0.6, "sample_rate": 8000,
        "frame_duration_ms": 20, "onset_frames": 3, "hangover_frames": 4, "prefill_frames": 5,
        "providers": ["CPUExecutionProvider"]}]
    assert s._vad.timing is scripted_vad.timings[0]
    assert (s.config, s.sample_rate, s.models_root) == (config, 8000, str(tmp_path))
    assert (s.max_duration_samples, s.noise_threshold_samples) == (20000, 2000)
    assert s.provider == "CPUExecutionProvider" and s.in_speech is False
    assert engine_log("INFO")[-1] == (
        "INFO", "SileroSegmentedVADManager 初始化完成, provider=CPUExecutionProvider")
    default = SileroSegmentedVADManager()
    assert default.config == VADTiming() and default.config is not speech_segmenter.VADTiming
    assert (default.max_duration_samples, default.noise_threshold_samples) == (160000, 1600)


@pytest.mark.parametrize("fields, expected", [
    # Sample counts beyond 64 bits stay Python ints and compare as such: a limit that no
    # segment reaches, or one that every chunk passes.
    ({"max_duration": 1e30}, [(7, 6)]),
    ({"noise_threshold": 1e30}, []),
    ({"max_duration": -1e30, "noise_threshold": -1e30}, [(k, 1) for k in range(1, 7)]),
    ({"max_duration": float("inf")}, OverflowError("cannot convert float infinity to integer")),
    ({"noise_threshold": float("nan")}, ValueError("cannot convert float NaN to integer")),
])
def test_out_of_range_timing(scripted_vad, fields, expected):
    scripted_vad.script = [1] * 6
    config = VADTiming(**fields)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=f"^{re.escape(str(expected))}$"):
            SileroSegmentedVADManager(config)
        return
    s = SileroSegmentedVADManager(config)
    assert s.max_duration_samples == int(16000 * config.max_duration)
    got = feed(s, numbered_chunks(8))
    assert [(call, len(seg) // (2 * CHUNK)) for call, seg in got] == expected


def test_vad_sees_the_stored_block(scripted_vad):
    scripted_vad.script = [1, 1]
    s = SileroSegmentedVADManager()
    chunk = np.array([-32768, -1, 0, 1, 32767], dtype="<i2").tobytes()
    s.process_audio(chunk)
    block = scripted_vad.built[0].blocks[0]
    assert block.dtype == np.float32 and not block.flags.writeable
    assert block.tolist() == [-1.0, -1 / 32768, 0.0, 1 / 32768, 32767 / 32768]
    assert s._current_segment[0].tolist() == block.tolist()
    assert s._float32_to_bytes(s._bytes_to_float32(chunk)) == chunk
    assert s._get_segment_samples() == 5


def test_reset_discards_the_open_segment(scripted_vad):
    scripted_vad.script = [1, 1, 1] + [1, 1, 1, 1, 0]
    s = SileroSegmentedVADManager()
    chunks = numbered_chunks(14)
    assert feed(s, chunks[:3]) == []
    s.reset()
    assert scripted_vad.built[0].resets == 1 and s._current_segment == [] and not s.in_speech
    # reset cleared in_speech, so the next chunk in speech is a new rising edge.
    got = feed(s, chunks[3:])
    assert [len(seg) // (2 * CHUNK) for _, seg in got] == [4]
    assert got[0][1] == b"".join(chunks[3:7])


def test_errors_leave_the_open_segment(scripted_vad):
    scripted_vad.script = [1] * 10
    s = SileroSegmentedVADManager()
    feed(s, numbered_chunks(2))
    with pytest.raises(ValueError):
        s.process_audio(b"\x00\x01\x02")
    vad = scripted_vad.built[0]
    vad.fail_next = True
    with pytest.raises(RuntimeError, match="vad failed"):
        s.process_audio(numbered_chunks(1)[0])
    assert len(vad.blocks) == 2 and s._get_segment_samples() == 2 * CHUNK
    with pytest.raises(TypeError):
        s.process_audio("text")


def test_missing_model_file(monkeypatch, tmp_path):
    missing = tmp_path / "nothing.onnx"
    monkeypatch.setattr(speech_segmenter, "get_vad_model_path", lambda models_root=None: missing)
    with pytest.raises(FileNotFoundError, match=re.escape(MISSING.format(missing))):
        SileroSegmentedVADManager()


def test_real_vad_on_the_recording(monkeypatch, vad_model, jfk_pcm):
    """Silence of 1.5 s before and 3 s after the speech: the segments cover the speech and none
    lies in the added silence."""
    monkeypatch.setattr(speech_segmenter, "get_vad_model_path",
                        lambda models_root=None: str(vad_model))
    lead, tail = 24000, 48000
    samples = np.concatenate([np.zeros(lead, "<i2"), jfk_pcm, np.zeros(tail, "<i2")])
    s = SileroSegmentedVADManager()
    assert s.provider == "CPUExecutionProvider"
    got = feed(s, chunks_of(samples))
    assert got, "no speech found"
    data = samples.tobytes()
    spans = []
    for _, seg in got:
        at = data.find(seg)
        assert at % (2 * CHUNK) == 0  # whole chunks of the recording
        spans.append((at // 2, (at + len(seg)) // 2))
    assert spans == sorted(spans)
    assert spans[0][0] >= lead - CHUNK  # nothing from the leading silence but the onset chunk
    assert spans[-1][1] <= lead + len(jfk_pcm) + 16000  # the hangover, not the trailing silence
    # The loud chunks of the recording (its words) lie inside the segments.
    frames = samples[: len(samples) // CHUNK * CHUNK].astype(np.float64).reshape(-1, CHUNK)
    rms = np.sqrt((frames ** 2).mean(axis=1))
    loud = [k * CHUNK for k in np.flatnonzero(rms > 0.2 * rms.max())]
    inside = [any(a <= at < b for a, b in spans) for at in loud]
    assert sum(inside) >= 0.85 * len(loud)  # the onset takes a few frames
    assert not s.in_speech
