"""The demo's output: its own lines on its standard streams, what is known of those streams, and
what a stream that cannot be written does to the run.

Every line of the demo's goes through `put` (`say` for its stdout). A stream that cannot be
written is given nothing more: its file descriptor is pointed at os.devnull, so that neither a
later line nor Python's own flush at exit meets it again. What the failure does then depends on
the stream and the cause:

- stdout or stderr whose reader went away (a closed pipe, as in `scripts/demo | head`): the run
  stops as Ctrl-C at that moment stops it; no line; the status is 141, that of a command that
  SIGPIPE ended (`CLOSED`).
- stdout that cannot be written otherwise (closed from the start, a full disk, the file-size
  limit, a terminal gone): the run stops as Ctrl-C at that moment stops it; one line
  `demo: standard output: cannot be written (REASON)` on stderr, and the status 1
  (`STDOUT_FAILED`).
- stderr that cannot be written otherwise: the line is dropped without a word (there is nowhere
  to say it); nothing else changes.

A signal that came first keeps its own line and status, and so does one that comes after stdout
failed otherwise (a hang-up is what leaves a terminal unwritable).

The stop is the run's own: while the road runs, `stopper` (set by the run's Interrupt) is called
with the cause, from whatever thread found the stream failing; before the road, the main thread
raises OutputClosed or OutputFailed, which take Ctrl-C's way out; another thread interrupts the
main thread, which then does the same (`stop_asked`).
"""

from __future__ import annotations

import _thread
import os
import signal
import sys
import tempfile
import threading
from typing import Callable, Dict, Optional

EXIT_OUTPUT_CLOSED = 128 + signal.SIGPIPE  # the shell's status for a command SIGPIPE ended
EXIT_OUTPUT_FAILED = 1

# The causes of a stop that the output gives, beside the signals (numbers) of the run's Interrupt.
CLOSED = signal.SIGPIPE  # a stream whose reader went away, as SIGPIPE would have ended it
STDOUT_FAILED = -1       # stdout that cannot be written otherwise

# The process's own stdout while OutsideNoise holds file descriptor 1, else None.
_own_stdout: Optional[int] = None
# The standard streams (1, 2) given up: whose reader went away (None), or why else they cannot
# be written (the reason in words).
_given_up: Dict[int, Optional[str]] = {}
# Called with the cause while a run's road can be stopped (the run's Interrupt), else None.
stopper: Optional[Callable[[int], None]] = None
# The cause of a stop that another thread asked of the main thread before the road.
_asked: Optional[int] = None
# The cause (CLOSED, STDOUT_FAILED or a signal) for which the main thread is already on its way
# out before the road, else None: a stream found failing then stops nothing more, so that the
# clean-up runs whole.
_stopping: Optional[int] = None


class OutputClosed(KeyboardInterrupt):
    """The demo's stdout or stderr found closed by the main thread before the road: raised there
    as Ctrl-C raises KeyboardInterrupt, so that the same clean-up runs; the status is 141."""

    cause = CLOSED


class OutputFailed(KeyboardInterrupt):
    """The demo's stdout found unwritable otherwise by the main thread before the road: raised as
    OutputClosed is; one line (`failure_line`), status 1."""

    cause = STDOUT_FAILED


STOPS = {CLOSED: OutputClosed, STDOUT_FAILED: OutputFailed}


def put(fd: int, line: str, raw=False, stops=True) -> bool:
    """Writes one line of the demo's own to its stdout (`fd` 1) or stderr (2); whether it got
    there. With `raw` it goes straight to the file descriptor (from a signal handler, which may
    have cut into a print). A stream that cannot be written is given up and stops the run as the
    module's docstring says: before the road by an exception raised in the main thread where
    `stops` (not in the demo's last lines, nor in Qt's callbacks, which no exception may
    leave)."""
    if fd in _given_up:
        return False
    target = _own_stdout if fd == 1 and _own_stdout is not None else fd
    stream = sys.stdout if fd == 1 else sys.stderr
    try:
        if raw or target != fd:
            os.write(target, (line + "\n").encode())
        else:
            print(line, file=stream, flush=True)
        return True
    except OSError as error:
        _give_up(fd, target, error)
    _stop(fd, stops)
    return False


def say(*parts):
    """A line of the demo's on its stdout (see `put`)."""
    put(1, " ".join(map(str, parts)))


def warn(message: str):
    """A problem that does not end the run: one line `demo: warning: ...`."""
    put(2, f"demo: warning: {message}")


def one_line(error: BaseException) -> str:
    """An error's text on one line (its first line; the type name when it has no text)."""
    text = str(error.args[0] if isinstance(error, KeyError) and error.args else error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def _give_up(fd: int, target: int, error: Optional[OSError]) -> None:
    """Notes the stream `fd` as given up, and points `target`, its file descriptor, at
    os.devnull."""
    if isinstance(error, BrokenPipeError):
        _given_up[fd] = None
    else:
        _given_up[fd] = (error.strerror or str(error)) if error is not None else "not open"
    devnull = os.open(os.devnull, os.O_WRONLY)
    if devnull != target:  # a descriptor that was not open is the one os.open gives
        os.dup2(devnull, target)
        os.close(devnull)


def cause_of(fd: int) -> Optional[int]:
    """The stop that the stream `fd`, given up, calls for: CLOSED, STDOUT_FAILED, or None (stderr
    that cannot be written: nothing stops)."""
    if fd not in _given_up:
        return None
    if _given_up[fd] is None:
        return CLOSED
    return STDOUT_FAILED if fd == 1 else None


def _stop(fd: int, stops: bool) -> None:
    global _asked, _stopping
    cause = cause_of(fd)
    if cause is None:
        return
    if stopper is not None:
        stopper(cause)
    elif not stops or _stopping is not None:
        return
    elif threading.current_thread() is threading.main_thread():
        _stopping = cause
        raise STOPS[cause]()
    else:
        # The main thread (in the model install, say) stops at once, as Ctrl-C stops it.
        _asked = _stopping = cause
        _thread.interrupt_main()


def stopping() -> Optional[int]:
    """The cause for which the main thread is on its way out before the road (see
    `_stopping`); a signal that comes then lets its clean-up run whole too."""
    return _stopping


def note_stopping(signum: int) -> None:
    """The main thread is on its way out for the signal `signum`, before the road."""
    global _stopping
    _stopping = signum


def stop_asked() -> Optional[int]:
    """The cause of a stop that another thread asked of the main thread (which sees it as a
    KeyboardInterrupt), else None."""
    return _asked


def pending_stop() -> Optional[int]:
    """The stop that a stream given up before the road calls for (stdout first), else None."""
    for fd in (1, 2):
        if cause_of(fd) is not None:
            return cause_of(fd)
    return None


def failure_line() -> Optional[str]:
    """The line that says stdout cannot be written and why, once it was found so."""
    reason = _given_up.get(1)
    return None if reason is None else f"demo: standard output: cannot be written ({reason})"


def ending(cause: int):
    """The demo's last line (None: no line) and its status, for a stop that the output caused
    (`cause`: CLOSED or STDOUT_FAILED)."""
    if cause == STDOUT_FAILED:
        return failure_line(), EXIT_OUTPUT_FAILED
    return None, EXIT_OUTPUT_CLOSED


def check_streams() -> None:
    """At the start: a standard stream that is not open (`scripts/demo >&-`) is given up as one
    that cannot be written, its file descriptor taken by os.devnull (so that no file opened later
    gets it); stdout then stops the demo there (OutputFailed)."""
    for fd, stream in ((1, sys.stdout), (2, sys.stderr)):
        try:
            os.fstat(fd)
        except OSError:
            stream = None
        if stream is None:
            _give_up(fd, fd, None)
    _stop(1, stops=True)


def _flush(fd: int, stops=False) -> None:
    """Flushes what Python holds for the stream `fd`. A stream that fails is given up, as in
    `put` (what it held goes to os.devnull), and stops the run as `put` says."""
    stream = sys.stdout if fd == 1 else sys.stderr
    if stream is None:
        return
    try:
        stream.flush()
        return
    except OSError as error:
        if fd not in _given_up:
            _give_up(fd, fd, error)
    try:
        stream.flush()
    except OSError:
        pass
    _stop(fd, stops)


def last_line(line: Optional[str], status: int, signalled: bool) -> int:
    """The demo's last line (if any), on stderr, and its status: a signal's stands; any other is
    141 when stderr is found closed. What Python holds for either stream is flushed, so that its
    own flush at exit fails on neither."""
    written = line is None or put(2, line, stops=False)
    if not written and not signalled and cause_of(2) == CLOSED:
        status = EXIT_OUTPUT_CLOSED
    for fd in (1, 2):
        _flush(fd)
    return status


class OutsideNoise:
    """Keeps what outside libraries write to the process's stdout and stderr meanwhile (the
    repository client's progress bars and log lines, the audio library's notices about sound
    servers) out of the demo's output: file descriptors 1 and 2 go to a temporary file, dropped
    at the end. The demo's own lines (`say`) still reach the real stdout; its errors are raised
    and reported after the end."""

    def __enter__(self):
        global _own_stdout
        _flush(1, stops=True)
        _flush(2, stops=True)
        self.saved = [os.dup(1), os.dup(2)]
        self.sink = tempfile.TemporaryFile()
        os.dup2(self.sink.fileno(), 1)
        os.dup2(self.sink.fileno(), 2)
        _own_stdout = self.saved[0]
        return self

    def __exit__(self, *exc):
        global _own_stdout
        for stream in (sys.stdout, sys.stderr):  # into the temporary file, which takes it
            if stream is not None:
                try:
                    stream.flush()
                except OSError:
                    pass
        _own_stdout = None
        for fd, saved in enumerate(self.saved, start=1):
            os.dup2(saved, fd)
            os.close(saved)
        self.sink.close()
