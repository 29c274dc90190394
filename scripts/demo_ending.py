"""How the demo's run ends: one record of the first cause of a stop, and one table that turns it
into the demo's last line and its status.

The first cause (a signal, a standard stream closed or failing, the subtitle window closed, the
display gone, an error on the road, a failed save, a refusal) is set once and never overwritten;
every cause that comes after it is noted beside it and changes neither the line nor the status.

Signals: the handler of the signals that stop a run only notes. The interpreter writes each
signal's number to the wakeup descriptor as the signal comes, in the order they come (it runs the
Python handlers later, by signal number), and the handler itself does nothing more: it takes no
lock, writes nothing and raises nothing, since it runs between any two bytecodes of the main
thread, inside whatever lock that thread holds. One watcher thread, the record's for the whole
run, reads that descriptor: it notes each signal, and runs the listeners of the first cause.
Where the main thread asks the record, it first waits (at most a second) for the watcher to have
read what came before (`settle`), so that a signal that came before it asked is noted first.

Nothing is raised into the main thread from outside. Every step that can block waits on
something the first cause ends (the install's replies, which a listener ends; the index's
`cancel()`; the window's wait; a deadline) and returns; the main thread then asks the record
(`check`, which raises `Stop` at that point of its own). A refusal or failure is noted where it
is raised (`refused`), before its clean-up runs.

Every phase of the run asks the record whether to stop:

- before the road (`PREPARE`: the checks, the first install): `check` between the steps.
- the road (`ROAD`: the model load, the streaming): `stopped` is set and the road ends at its
  next chunk.
- after the road (`AFTER`: the save, the indexing step): `after_road` is set by a signal or a
  stream that came since, which ends the indexing step (the save runs whole).
- the run is over (`OVER`: from its summary line on, the picture and the wait for the
  subtitle window to be closed): a signal changes no status, and ends the wait.

`ending` is the one place where the record becomes the last line and the status: 128 + N for a
signal N (130 for Ctrl-C) that came before the run was over, 141 for a closed stream, 1 for any
failure, 0 for a run that completed; a run whose task or picture could not be saved never ends 0.
From there on the signals that stop a run are ignored (`ignore_signals`), so that one that comes
in the exit's last tenths of a second changes nothing.
"""

from __future__ import annotations

import signal
import socket
import threading
from dataclasses import dataclass, replace
from typing import Callable, List, Optional

# The phases of a run, in their order; END is the demo's last lines, where nothing stops any more.
PREPARE, ROAD, AFTER, OVER, END = "prepare", "road", "after the road", "over", "end"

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

# The bytes that the record writes to the watcher's descriptor beside the signals' own (no
# signal has either number): one wakes it for the listeners of a first cause that a thread
# noted; one asks it to say it has read all that came before (`settle`).
_WAKE, _SYNC = 0, 255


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


class Stop(BaseException):
    """Raised by the main thread itself where it asks the record, when the first cause stopped
    the run before any audio flowed: before the road (`Record.check`, `Record.listen`), or while
    the road's speech model loaded (`Road.start`); the record says which."""


class DemoError(Exception):
    """A problem the user can act on: reported as one line `demo: ...`, status 1. Made by
    `refused`, which notes it first."""


def refused(message: str) -> DemoError:
    """Notes the refusal `message` in the run's record (before any clean-up of it runs) and
    returns the DemoError to raise."""
    record.note(Cause(REFUSED, text=message))
    return DemoError(message)


def fail(message: str):
    raise refused(message)


class Record:
    """The run's one record of how it ends (see the module's docstring). `causes` holds every
    cause in the order they were noted; the first is the cause."""

    def __init__(self):
        self.causes: List[Cause] = []
        self.phase = PREPARE
        self.stopped = threading.Event()     # the first cause came
        self.after_road = threading.Event()  # a signal or a stream came after the road
        # Called with the first cause, on the watcher's thread, once it is noted.
        self.listeners: List[Callable[[Cause], None]] = []
        self._lock = threading.Lock()  # never taken by a signal handler
        self._told = False  # the listeners were called
        self._writer: Optional[socket.socket] = None
        # How many of `settle`'s bytes were sent, and how many the watcher has read.
        self._asked = self._answered = 0
        self._progress = threading.Condition()

    @property
    def first(self) -> Optional[Cause]:
        return self.causes[0] if self.causes else None

    def later(self, kind: str) -> Optional[Cause]:
        """The first cause of `kind` noted after the first cause, if any."""
        return next((c for c in self.causes[1:] if c.kind == kind), None)

    def after_road_cause(self) -> Optional[Cause]:
        """The first signal or stream that came after the road, which ends the indexing step."""
        return next((c for c in self.causes if c.phase == AFTER and c.stops_at_once), None)

    def note(self, cause: Cause) -> bool:
        """Notes `cause` (in the phase under way, unless it names one), from any thread but a
        signal handler; whether it is the first. Raises nothing: the first cause's listeners run
        on the watcher's thread."""
        with self._lock:
            if not cause.phase:
                cause = replace(cause, phase=self.phase)
            self.causes.append(cause)
            first = self.causes[0] is cause
        if cause.phase == AFTER and cause.stops_at_once:
            self.after_road.set()
        if first:
            self.stopped.set()
            self._wake()
        return first

    def settle(self, timeout=1.0) -> bool:
        """Waits until the watcher has noted every signal that came before this call (it may lag
        behind by a moment), at most `timeout` seconds: a byte of its own goes to the watcher's
        descriptor behind those of the signals, and the watcher answers once it has read it.
        Whether it answered: not when the byte could not be sent (the descriptor full, the
        watcher held by a listener), nor within `timeout`. Only a byte sent is waited for."""
        # Held across the send: the watcher counts its answer to this byte only after it is
        # counted as asked.
        with self._progress:
            if not self._send(_SYNC):
                return False
            self._asked += 1
            asked = self._asked
            return self._progress.wait_for(lambda: self._answered >= asked, timeout)

    def check(self) -> None:
        """Raises Stop when the first cause stopped the run before the road; the main thread asks
        between its steps, once the signals that came are noted."""
        self.settle()
        first = self.first
        if first is not None and first.stops_at_once and first.phase == PREPARE:
            raise Stop()

    def listen(self, listener: Callable[[Cause], None]) -> None:
        """Adds a listener of the first cause, then asks the record: a first cause that came
        before it (whose listeners ran without it) raises Stop."""
        self.listeners.append(listener)
        self.check()

    def unlisten(self, listener: Callable[[Cause], None]) -> None:
        if listener in self.listeners:
            self.listeners.remove(listener)

    def on_signal(self, signum, frame):
        """The handler of the signals that stop a run. Their note is the byte the interpreter
        wrote to the wakeup descriptor as the signal came, which the watcher reads: nothing
        happens here (no lock, no I/O, nothing raised)."""

    def watch_signals(self) -> None:
        """From the main thread, at the start: the signals that stop a run are noted by the
        record's watcher for the rest of the run, but one that is ignored (a hang-up under nohup,
        Ctrl-C in a background job of a script), which stays ignored."""
        reader, writer = socket.socketpair()
        reader.setblocking(True)
        writer.setblocking(False)
        self._writer = writer
        signal.set_wakeup_fd(writer.fileno(), warn_on_full_buffer=False)
        threading.Thread(target=self._watch, args=(reader,), daemon=True,
                         name="demo-record").start()
        for signum in SIGNALS:
            if signal.getsignal(signum) is not signal.SIG_IGN:
                signal.signal(signum, self.on_signal)

    def ignore_signals(self) -> None:
        """From the main thread, once the last line is decided: the signals that stop a run are
        ignored until the process ends (the interpreter's finalisation would put back the
        default action of a signal with a Python handler, and one that came then would end the
        process by that signal)."""
        for signum in SIGNALS:
            if signal.getsignal(signum) == self.on_signal:
                signal.signal(signum, signal.SIG_IGN)

    def _wake(self) -> None:
        self._send(_WAKE)  # full: the watcher has bytes to read, and calls the listeners then

    def _send(self, byte: int) -> bool:
        writer = self._writer
        if writer is None:
            return False
        try:
            writer.send(bytes([byte]))
            return True
        except OSError:
            return False

    def _watch(self, reader: socket.socket) -> None:
        """The watcher: each signal's byte in the order they came, noted; the first cause's
        listeners called once (also for one noted before it started)."""
        self._tell()
        while True:
            try:
                came = reader.recv(256)
            except InterruptedError:
                continue
            except OSError:
                return
            if not came:
                return
            for byte in came:
                if byte in SIGNALS:
                    self.note(Cause(SIGNAL, signum=byte))
                elif byte == _SYNC:
                    with self._progress:
                        self._answered += 1
                        self._progress.notify_all()
            self._tell()

    def _tell(self) -> None:
        first = self.first
        if first is None or self._told:
            return
        self._told = True
        for listener in list(self.listeners):
            try:
                listener(first)
            except Exception:  # a listener's failure ends neither the watcher nor the others
                pass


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
        elif first.phase == OVER or (first.phase == ROAD and outcome.status == "completed"):
            status = RUN_STATUS[outcome.status]  # after the summary, or the microphone's end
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
    # What became of the task and the picture is said whatever stopped the run; a run that could
    # not save them did not complete.
    for kind in (SAVE_FAILED, PICTURE_FAILED):
        later = record.later(kind)
        if later is not None:
            if not (kind == SAVE_FAILED and first.kind == ROAD_ERROR):
                lines.append(f"demo: {later.text}")
            if status == 0:
                status = EXIT_FAILED
    return lines, status


# The run's record: one per process, as the demo runs once.
record = Record()
