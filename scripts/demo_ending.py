"""How the demo's run ends: one record of the first cause of a stop, and one table that turns it
into the demo's last line and its status.

The first cause (a signal, a standard stream closed or failing, the subtitle window closed, the
display gone, an error on the road, a failed save, a refusal) is set once, from any thread or a
signal handler, and never overwritten; every cause that comes after it is noted beside it and
changes neither the line nor the status. Every phase of the run asks the record whether to stop:

- before the road (`PREPARE`: the checks, the first install): the first cause that stops the run
  (a signal, a stream) raises `Stop` in the main thread, as Ctrl-C raises KeyboardInterrupt, so
  that the clean-up on the way out runs whole; a cause found by another thread interrupts the main
  thread to raise it there. Nothing that comes later raises again.
- the road (`ROAD`: the model load, the streaming): `stopped` is set and the road ends at its
  next chunk.
- after the road (`AFTER`: the save, the indexing step): `after_road` is set by a signal or a
  stream that came since, which ends the indexing step (the save runs whole).
- the wait for the subtitle window to be closed (`WINDOW`): a signal ends the wait.

`ending` is the one place where the record becomes the last line and the status: 128 + N for a
signal N (130 for Ctrl-C), 141 for a closed stream, 1 for any failure, 0 for a run that completed.
"""

from __future__ import annotations

import _thread
import signal
import threading
from dataclasses import dataclass, replace
from typing import Callable, List, Optional

# The phases of a run, in their order; END is the demo's last lines, where nothing stops any more.
PREPARE, ROAD, AFTER, WINDOW, END = "prepare", "road", "after the road", "window", "end"

# The kinds of cause.
SIGNAL = "signal"                # Ctrl-C, SIGTERM, a hang-up (also a terminal whose writes fail)
CLOSED = "closed"                # stdout or stderr whose reader went away (`| head`)
STDOUT_FAILED = "stdout failed"  # stdout that cannot be written otherwise
WINDOW_CLOSED = "window closed"  # the subtitle window closed during the run
DISPLAY_GONE = "display gone"    # the X display went away
ROAD_ERROR = "road error"        # an error of the engine or the road while audio flowed
SAVE_FAILED = "save failed"      # the task could not be saved
PICTURE_FAILED = "picture failed"  # the picture of the window could not be saved
REFUSED = "refused"              # a problem the user can act on, before the road

# The signals that stop a run; each ends the demo with the shell's status for a command it
# ended, 128 + N.
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
SIGNAL_WORDS = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated",
                signal.SIGHUP: "hung up"}
SIGNAL_NAMES = {signal.SIGINT: "Ctrl-C", signal.SIGTERM: "SIGTERM",
                signal.SIGHUP: "the hang-up"}

EXIT_CLOSED = 128 + signal.SIGPIPE  # the shell's status for a command SIGPIPE ended
EXIT_FAILED = 1
RUN_STATUS = {"completed": 0, "interrupted": 128 + signal.SIGINT, "failed": EXIT_FAILED}


@dataclass(frozen=True)
class Cause:
    """One cause of a stop. `signum` for a signal; `text` is what the line says of it (the
    reason a stream cannot be written, the error, the refusal); `phase` is the phase it came
    in."""
    kind: str
    signum: Optional[int] = None
    text: str = ""
    phase: str = ""

    @property
    def name(self) -> str:
        """The cause in words, as a line names what ended a step."""
        if self.kind == SIGNAL:
            return SIGNAL_NAMES[self.signum]
        return {CLOSED: "the demo's output closing",
                STDOUT_FAILED: "the demo's output failing"}.get(self.kind, self.kind)

    @property
    def stops_at_once(self) -> bool:
        """Whether it stops whatever runs (else the phase that found it stops by itself)."""
        return self.kind in (SIGNAL, CLOSED, STDOUT_FAILED)


def hang_up() -> Cause:
    return Cause(SIGNAL, signum=signal.SIGHUP)


class Stop(KeyboardInterrupt):
    """The first cause, raised in the main thread before the road as Ctrl-C raises
    KeyboardInterrupt; the record says which."""


class Record:
    """The run's one record of how it ends (see the module's docstring). `causes` holds every
    cause in the order they came; the first is the cause."""

    def __init__(self):
        self.causes: List[Cause] = []
        self.phase = PREPARE
        self.stopped = threading.Event()     # the first cause came
        self.after_road = threading.Event()  # a signal or a stream came after the road
        # Called with the first cause, on the thread that noted it, as it is noted.
        self.listeners: List[Callable[[Cause], None]] = []
        self._raised = False   # Stop was raised in the main thread
        self._waking = False   # another thread asked the main thread to raise Stop

    @property
    def first(self) -> Optional[Cause]:
        return self.causes[0] if self.causes else None

    def later(self, kind: str) -> Optional[Cause]:
        """The first cause of `kind` noted after the first cause, if any."""
        return next((c for c in self.causes[1:] if c.kind == kind), None)

    def after_road_cause(self) -> Optional[Cause]:
        """The first signal or stream that came after the road, which ends the indexing step."""
        return next((c for c in self.causes if c.phase == AFTER and c.stops_at_once), None)

    def note(self, cause: Cause, may_raise=True) -> bool:
        """Notes `cause` (in the phase under way, unless it names one); from any thread or a
        signal handler. Whether it is the first. The first cause that stops at once, before the
        road, raises Stop in the main thread: here, or (not `may_raise`, where no exception may
        leave) at the phase's next `check`, or by interrupting the main thread."""
        if not cause.phase:
            cause = replace(cause, phase=self.phase)
        self.causes.append(cause)  # one step under the interpreter lock: the order is the list's
        if cause.phase == AFTER and cause.stops_at_once:
            self.after_road.set()
        if self.causes[0] is not cause:
            return False
        self.stopped.set()
        for listener in list(self.listeners):
            listener(cause)
        if cause.stops_at_once and cause.phase == PREPARE:
            if threading.current_thread() is not threading.main_thread():
                self._wake_main()
            elif may_raise:
                self._raise()
        return True

    def check(self) -> None:
        """Raises Stop for a first cause before the road that nothing could raise yet (see
        `note`; and when every signal is ignored, no other thread can interrupt the main one)."""
        first = self.first
        if first is not None and first.stops_at_once and first.phase == PREPARE:
            self._raise()

    def on_signal(self, signum, frame):
        """The handler of the signals that stop a run."""
        if self._waking:  # the main thread interrupted by another thread that noted a cause
            self._waking = False
        else:
            self.note(Cause(SIGNAL, signum=signum))
        self.check()  # a signal a watching thread noted as it came raises here

    def handle_signals(self) -> None:
        """From the main thread, at the start: the signals that stop a run go to the record for
        the rest of the process, but one that is ignored (a hang-up under nohup, Ctrl-C in a
        background job of a script), which stays ignored."""
        for signum in SIGNALS:
            if signal.getsignal(signum) is not signal.SIG_IGN:
                signal.signal(signum, self.on_signal)

    def _raise(self) -> None:
        if self.phase == PREPARE and not self._raised:
            self._raised = True
            raise Stop()

    def _wake_main(self) -> None:
        """Interrupts the main thread (in the model install, say) so that it raises Stop, as a
        signal would: through a signal whose handler is the record's (none, when each is
        ignored: then the phase ends by itself and the record is asked after it)."""
        for signum in SIGNALS:
            if signal.getsignal(signum) == self.on_signal:
                self._waking = True
                _thread.interrupt_main(signum)
                return


def ending(record: Record, outcome=None):
    """The one table: the last lines (each a `demo: ...` line for stderr) and the status, from
    the record and the run's outcome (None when the road gave none: the demo stopped before any
    audio flowed, or before the road)."""
    first = record.first
    lines: List[str] = []
    saved_failed = record.later(SAVE_FAILED)
    if first is None:
        return lines, 0
    kind = first.kind
    if kind == SIGNAL:
        status = 128 + first.signum
        if outcome is None:
            lines.append(f"demo: {SIGNAL_WORDS[first.signum]}")
        elif first.phase == WINDOW or (first.phase == ROAD and outcome.status == "completed"):
            status = RUN_STATUS[outcome.status]  # the end of the wait, or of the microphone
    elif kind == CLOSED:
        status = EXIT_CLOSED
    elif kind == STDOUT_FAILED:
        lines.append(f"demo: standard output: cannot be written ({first.text})")
        status = EXIT_FAILED
    elif kind == WINDOW_CLOSED:
        if outcome is None:
            lines.append("demo: the subtitle window was closed before any audio flowed")
        status = RUN_STATUS["interrupted"] if outcome is None else RUN_STATUS[outcome.status]
    elif kind == ROAD_ERROR:
        saved = " (the task is saved as failed)" if saved_failed is None else ""
        unsaved = "" if saved_failed is None else f"; {saved_failed.text}"
        audio = outcome.audio_seconds if outcome is not None else 0.0
        lines.append(f"demo: the road stopped on an error after {audio:.2f}s of audio{saved}: "
                     f"{first.text}{unsaved}")
        status = EXIT_FAILED
    elif kind == DISPLAY_GONE:  # its text: what was stopped, what was not saved, Qt's words
        if first.phase == PREPARE:
            lines.append("demo: the display went away before the subtitle window was up: the "
                         f"demo stopped there, saved no task{first.text}")
        elif outcome is None:
            lines.append("demo: the display went away before any audio flowed: the run stopped "
                         f"there and saved no task{first.text}")
        else:
            lines.append(f"demo: the display went away during the run: the road stopped there"
                         f"{first.text}")
        status = EXIT_FAILED
    else:  # SAVE_FAILED, PICTURE_FAILED, REFUSED: their own words
        lines.append(f"demo: {first.text}")
        status = EXIT_FAILED
    # What became of the task and the picture is said whatever stopped the run.
    for kind in (SAVE_FAILED, PICTURE_FAILED):
        later = record.later(kind)
        if later is not None and not (kind == SAVE_FAILED and first.kind == ROAD_ERROR):
            lines.append(f"demo: {later.text}")
    return lines, status


# The run's record: one per process, as the demo runs once.
record = Record()
