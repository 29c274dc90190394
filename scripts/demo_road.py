"""The live road: chunks of the recording (or the microphone) go through the speech segmenter,
the segments through the real-time transcriber with its hallucination filter, and every event
goes to the sinks (`ConsoleSink` prints; a sink is any object with `result`, `dropped`,
`engine_error` and `close(outcome)` methods; `close` saves the task). The road asks the run's
record at every chunk: its first cause (Ctrl-C, an engine error, ...) ends the road there."""

from __future__ import annotations

import logging
import threading
import time
import types
from dataclasses import dataclass
from typing import List, Optional

from demo_ending import AFTER, OVER, ROAD, ROAD_ERROR, Cause, DemoError, Stop, fail, record
from demo_output import OutsideNoise, one_line, say
from demo_recording import RATE, Recording

CHUNK = 512          # samples per chunk, as the microphone capture delivers them
TAIL_SECONDS = 1.0   # silence fed after a recording, so its last utterance is closed


def recording_chunks(pcm: bytes, paced: bool):
    """(chunk, stream position in samples after it) at real-time pace, or as fast as taken."""
    data = pcm + bytes(int(TAIL_SECONDS * RATE) * 2)
    step = CHUNK * 2
    start = time.monotonic()
    for offset in range(0, len(data), step):
        chunk = data[offset:offset + step]
        end = (offset + len(chunk)) // 2
        if paced:
            delay = start + end / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        yield chunk, end


NO_MICROPHONE = ("no microphone found on this machine "
                 "(scripts/list-audio-devices lists what there is)")


def check_microphone() -> None:
    """A DemoError when the machine has no default microphone, before anything is installed for
    a capture that cannot happen."""
    from velmora_engine import audio_input

    with OutsideNoise():  # the audio library's notices, as in microphone_chunks
        capture = audio_input.AudioInput()
        try:
            device = capture.get_default_microphone_device()
        finally:
            capture.close()
    if device is None:
        fail(NO_MICROPHONE)


def microphone_chunks(stop: threading.Event):
    from velmora_engine import audio_input

    # The audio library tells of every sound server it tries (JACK, ALSA's devices) as it
    # starts and ends: not the demo's business.
    with OutsideNoise():
        capture = audio_input.AudioInput()
    try:
        with OutsideNoise():
            device = capture.get_default_microphone_device()
            if device is not None:
                capture.start()
        if device is None:  # gone since the check before the run
            fail(NO_MICROPHONE)
        say(f"microphone: {device.get('name')} (Ctrl-C ends)")
        position = 0
        while not stop.is_set():
            chunk = capture.read_chunk(timeout=0.5)
            if chunk:
                position += len(chunk) // 2
                yield chunk, position
    finally:
        with OutsideNoise():
            capture.stop()
            capture.close()


# --- sinks -----------------------------------------------------------------------------------

@dataclass
class Outcome:
    """How the road ended: status "completed", "interrupted" or "failed"; the audio transcribed
    (streamed up to the first segment that was taken back untranscribed after a stop); the
    segments that gave a result, that the filter dropped and that failed in the engine; the
    audio streamed."""
    status: str
    audio_seconds: float
    results: int
    dropped: int
    errors: int = 0
    streamed_seconds: Optional[float] = None  # when it differs from audio_seconds


class ConsoleSink:
    def result(self, span, result, latency):
        start, end = span
        say(f"[{start:6.2f}s - {end:6.2f}s] {result['text']}  "
            f"(decode {result['elapsed_time']:.2f}s, latency {latency:.2f}s)")

    def dropped(self, span, text):
        start, end = span
        say(f"[{start:6.2f}s - {end:6.2f}s] dropped by the filter: {text!r}")

    def engine_error(self, span, message):
        start, end = span
        say(f"[{start:6.2f}s - {end:6.2f}s] engine error: {message}")

    def close(self, outcome):
        pass



# --- the road --------------------------------------------------------------------------------

class EngineError:
    """An engine failure, noted for its segment in place of its text."""

    def __init__(self, message: str):
        self.message = message


class EngineWatch:
    """Wraps the engine that the speech-engine library loads, as a host may: it notes each
    segment's engine text, or the engine's error, so the results can be matched with their
    segments, the segments that the filter dropped can be shown, and an engine error is told
    apart from a drop. `busy` is the number of segments in the engine now; `failed` is set at
    the first engine error, which the run's record notes. Once the road stops (the record's
    first cause: an engine error, Ctrl-C, ...) the engine starts no other segment: the worker may
    already hold the next one, which gives no result and stays untranscribed."""

    def __init__(self):
        self.texts = []  # engine text (or EngineError) per segment, in input order
        self.busy = 0
        self.failed = threading.Event()
        self.stopped = record.stopped
        self.lock = threading.Lock()

    def install(self):
        import quarlo_whisper

        real = quarlo_whisper.load_model
        watch = self

        class Watched:
            def __init__(self, engine):
                self.engine = engine

            def transcribe(self, audio, **kwargs):
                with watch.lock:
                    if watch.failed.is_set() or watch.stopped.is_set():
                        # Not noted: the segment counts as one the engine never started.
                        return types.SimpleNamespace(text="", segments=[], language=None)
                    watch.busy += 1
                noted = EngineError("the engine call ended without a result")
                try:
                    result = self.engine.transcribe(audio, **kwargs)
                    noted = (result.text or " ".join(s.text for s in result.segments)).strip()
                    return result
                except SystemExit:
                    noted = None  # the exit ended this thread: neither a result nor an error
                    raise
                except BaseException as error:
                    noted = EngineError(one_line(error))
                    raise
                finally:
                    with watch.lock:
                        if noted is not None:
                            watch.texts.append(noted)
                        watch.busy -= 1
                        first = isinstance(noted, EngineError) and not watch.failed.is_set()
                        if first:
                            watch.failed.set()
                    if first:
                        record.note(Cause(ROAD_ERROR,
                                          text=f"the speech engine failed: {noted.message}"))

        def load_model(**kwargs):
            return Watched(real(**kwargs))

        quarlo_whisper.load_model = load_model
        from velmora_engine.utils.log import get_logger

        get_logger().addFilter(self)

    def filter(self, record: logging.LogRecord) -> bool:
        """Keeps the transcriber's error lines about a failed engine call (its text, its state,
        its traceback) out of the output: the demo says it in its own lines."""
        return not (self.failed.is_set() and record.levelno >= logging.ERROR)


def quiet_engine_notices(engine):
    """Keeps out the engine library's notices that the user cannot act on (CTranslate2's note
    that it computes in float32 where the model was saved in float16); errors still show."""
    if engine == "faster-whisper":
        try:
            import ctranslate2
            ctranslate2.set_log_level(logging.ERROR)
        except ImportError:
            pass


def take_back_queued(transcriber) -> None:
    """Takes the segments that the worker has not started off the transcriber's input queue."""
    import queue

    while True:
        try:
            transcriber.input_queue.get_nowait()
        except queue.Empty:
            return


class Road:
    """One run of the road: the segmenter and the transcriber, the segments put and not yet
    settled, and what became of each (results, drops, engine errors), matched in input
    order."""

    def __init__(self, models, sinks, watch: EngineWatch):
        from velmora_engine.realtime_transcriber import Transcriber
        from velmora_engine.speech_segmenter import SileroSegmentedVADManager

        self.sinks, self.watch, self.label = sinks, watch, models.label
        try:
            self.segmenter = SileroSegmentedVADManager(models_root=models.root)
            self.transcriber = Transcriber(
                model_id=models.model_id, distribution=models.distribution,
                engine=models.engine, models_root=models.root, language=models.language)
        except Exception as error:
            fail(f"cannot set up the segmenter and the transcriber: {one_line(error)}")
        self.done = threading.Event()  # the consumer ends
        self.pending = []   # (span, closed at) per segment put and not yet settled, in order
        self.latencies: List[float] = []
        self.counts = {"results": 0, "dropped": 0, "errors": 0}
        self.lock = threading.Lock()
        self.consumer = threading.Thread(target=self.consume, name="demo-results", daemon=True)
        self.fed = 0  # the stream position in samples after the last chunk fed
        self.status = "completed"

    @property
    def settled(self) -> int:
        return self.counts["results"] + self.counts["dropped"] + self.counts["errors"]

    def settle(self, result):
        """Matches a result with its segment: results leave in segment order, so the segments
        before it whose engine text differs were dropped by the filter, or failed in the
        engine. With no result, every segment already decoded is settled that way."""
        watch, sinks = self.watch, self.sinks
        with self.lock:
            while self.pending:
                with watch.lock:
                    index = self.settled
                    text = watch.texts[index] if index < len(watch.texts) else None
                if text is None:
                    return
                span, closed = self.pending.pop(0)
                if isinstance(text, EngineError):
                    self.counts["errors"] += 1
                    for s in sinks:
                        s.engine_error(span, text.message)
                    continue
                if result is not None and text == result["text"]:
                    self.counts["results"] += 1
                    self.latencies.append(time.monotonic() - closed)
                    for s in sinks:
                        s.result(span, result, self.latencies[-1])
                    return
                self.counts["dropped"] += 1
                for s in sinks:
                    s.dropped(span, text)

    def consume(self):
        while not self.done.is_set():
            r = self.transcriber.get_result(timeout=0.1)
            if r is not None:
                self.settle(r)

    def start(self):
        """Loads the speech model and starts taking results; a model that cannot be loaded is
        a DemoError, a stop while it loaded (or before) is Stop."""
        try:
            self.transcriber.start()
        except Exception as error:
            fail(f"cannot load the speech model {self.label}: {one_line(error)}")
        if record.stopped.is_set():
            raise Stop()
        self.consumer.start()

    def feed(self, chunks):
        """Puts every segment of the chunks into the transcriber, until the record's first
        cause."""
        segmenter = self.segmenter
        for chunk, position in chunks:
            if record.stopped.is_set():
                break
            for segment in segmenter.process_audio(chunk):
                # A cut at the maximum length ends with this chunk; a falling edge before it.
                end = position if segmenter.in_speech else position - len(chunk) // 2
                span = ((end - len(segment) // 2) / RATE, end / RATE)
                with self.lock:
                    self.pending.append((span, time.monotonic()))
                self.transcriber.put_audio(segment)
            self.fed = position

    def drain(self):
        """On a normal end, waits until every segment put has been decoded and its result
        taken. After a stop or a failure, the segments not yet started are taken back and only
        the one in the engine is waited for, so that its result is collected before the stop
        (which would drop it); the worker counts as idle once seen so twice in a row."""
        watch = self.watch
        deadline = time.monotonic() + 300
        idle_polls = 0
        while time.monotonic() < deadline and self.consumer.is_alive():
            if record.stopped.is_set() or self.status != "completed":
                take_back_queued(self.transcriber)
                with watch.lock:
                    idle_polls = idle_polls + 1 if watch.busy == 0 else 0
                if idle_polls >= 2:
                    break
            else:
                with self.lock, watch.lock:
                    decoded = len(watch.texts) >= self.settled + len(self.pending)
                if decoded and self.transcriber.output_queue.empty():
                    break
            time.sleep(0.05)

    def stop(self):
        """Stops the consumer and the transcriber, and settles what they gave meanwhile."""
        time.sleep(0.2)  # the consumer takes the last result
        self.done.set()
        if self.consumer.is_alive():
            self.consumer.join()
        self.transcriber.stop(release_model=True)
        # A result the worker gave while the consumer stopped.
        while (r := self.transcriber.get_result(timeout=0.05)) is not None:
            self.settle(r)
        self.settle(None)

    def outcome(self, recording: Optional[Recording]) -> Outcome:
        status = self.status
        if self.watch.failed.is_set():
            status = "failed"
        elif record.stopped.is_set() and recording is not None and status == "completed":
            status = "interrupted"
        fed = self.fed
        streamed = (fed if recording is None else min(fed, len(recording.pcm) // 2)) / RATE
        # The segments still pending were taken back (or dropped by the stop) before the engine
        # saw them, and the utterance the segmenter was still collecting never reached it: the
        # audio from the first of them on was streamed but not transcribed.
        untranscribed = [self.pending[0][0][0]] if self.pending else []
        collecting = self.segmenter._get_segment_samples()
        if collecting:
            untranscribed.append((fed - collecting) / RATE)
        transcribed = max(min([streamed, *untranscribed]), 0.0)
        return Outcome(status, transcribed, self.counts["results"], self.counts["dropped"],
                       self.counts["errors"], streamed if streamed > transcribed else None)


def run(args, models, recording: Optional[Recording], sinks) -> Outcome:
    """Drives the road and closes the sinks with its outcome. A failure before any audio flowed
    is a DemoError, and a stop then (the record's first cause) is Stop: neither closes a sink
    (no task is saved); the transcriber is stopped on every path. An engine error stops the
    road: the run is saved as failed. The run's record ends in the phase after the road."""
    watch = EngineWatch()
    watch.install()
    quiet_engine_notices(models.engine)
    road = Road(models, sinks, watch)
    chunks = None
    began = time.monotonic()
    try:
        road.start()
        if recording is None:
            chunks = microphone_chunks(record.stopped)
        else:
            chunks = recording_chunks(recording.pcm, paced=not args.fast)
            say(f"streaming {recording.path} in {CHUNK}-sample chunks"
                f"{' without pacing' if args.fast else ' at real-time pace'}")
        began = time.monotonic()
        road.feed(chunks)
    except (DemoError, Stop):
        raise
    except Exception as error:  # noted before the clean-up below
        if not road.fed:
            fail(f"the road stopped before any audio flowed: {one_line(error)}")
        road.status = "failed"
        record.note(Cause(ROAD_ERROR, text=one_line(error)))
    finally:
        road.drain()
        if chunks is not None:
            chunks.close()  # the microphone capture stops here
        road.stop()
        if record.phase == ROAD:
            record.phase = AFTER
    wall = time.monotonic() - began
    if not road.fed and record.stopped.is_set():
        raise Stop()
    outcome = road.outcome(recording)
    for s in sinks:
        s.close(outcome)  # a task that cannot be saved is noted, and said after the summary
    # The run is over: a signal from its summary on changes no status (it ends a wait for the
    # subtitle window).
    if record.phase == AFTER:
        record.phase = OVER
    say(summary_line(outcome, wall, road.latencies,
                     None if recording is None else recording.seconds,
                     paced=recording is None or not args.fast))
    return outcome


def summary_line(outcome: Outcome, wall: float, latencies, recording_seconds=None,
                 paced=False) -> str:
    audio = f"audio {outcome.audio_seconds:.2f}s"
    if recording_seconds is not None and outcome.status != "completed":
        audio += f" of {recording_seconds:.2f}s"
    pace = " at real-time pace" if paced else ""
    if outcome.streamed_seconds is None:
        audio += f" streamed{pace}"
    else:
        audio += f" transcribed ({outcome.streamed_seconds:.2f}s streamed{pace})"
    parts = [audio, f"wall {wall:.2f}s"]
    # On a paced run the wall time is the audio's own length (and the tail of silence after
    # a recording), so their ratio says nothing of the speed: the latency does.
    if outcome.audio_seconds > 0 and not paced:
        parts.append(f"real-time factor {wall / outcome.audio_seconds:.2f} (wall time per "
                     "second of audio)")
    if latencies:
        parts.append(f"mean latency {sum(latencies) / len(latencies):.2f}s from the end of an "
                     "utterance to its result")
    else:
        parts.append("no results")
    errors = f", {outcome.errors} engine errors" if outcome.errors else ""
    head = "summary" if outcome.status == "completed" else f"summary ({outcome.status})"
    return (f"{head}: {', '.join(parts)} "
            f"({outcome.results} results, {outcome.dropped} dropped{errors})")
