"""The demo's output: its own lines on its standard streams, what is known of those streams, and
which cause of a stop a stream that cannot be written is.

Every line of the demo's goes through `put` (`say` for its stdout). A stream that cannot be
written is given nothing more: its file descriptor is pointed at os.devnull, so that neither a
later line nor Python's own flush at exit meets it again. What the failure is, for the run's
record (demo_ending), depends on the stream and the cause:

- stdout or stderr whose reader went away (a closed pipe, as in `scripts/demo | head`): CLOSED.
- a write to a terminal that fails with EIO: the terminal is gone, which is the hang-up.
- stdout that cannot be written otherwise (closed from the start, a full disk, the file-size
  limit): STDOUT_FAILED, with the reason.
- stderr that cannot be written otherwise: the line is dropped without a word (there is nowhere
  to say it); nothing else changes.

The record decides what the cause does to the run.
"""

from __future__ import annotations

import errno
import os
import sys
import tempfile
from typing import Dict, Optional

from demo_ending import CLOSED, END, PREPARE, STDOUT_FAILED, Cause, hang_up, record

# The process's own stdout and stderr while OutsideNoise holds file descriptors 1 and 2 (and,
# once a stop came during it, for the rest of the process).
_own: Dict[int, int] = {}
# The standard streams (1, 2) given up, with the cause of the stop their failure is (None for
# stderr that cannot be written otherwise: nothing stops).
_given_up: Dict[int, Optional[Cause]] = {}
# The standard streams that were terminals at the start.
_terminals = set()


def shown(text) -> str:
    """A path or a text as the demo prints and records it: a name that is not UTF-8 keeps its
    undecodable bytes as \\xNN escapes, which any text file can hold."""
    return os.fsencode(str(text)).decode("utf-8", "backslashreplace")


def put(fd: int, line: str, raw=False) -> bool:
    """Writes one line of the demo's own to its stdout (`fd` 1) or stderr (2); whether it got
    there. With `raw` it goes straight to the file descriptor (from the record's watcher, which
    may cut into a print). A name that is not UTF-8 in it is written as `shown` gives it. A
    stream that cannot be written is given up and noted in the run's record as the module's
    docstring says."""
    if fd in _given_up:
        return False
    try:
        line = shown(line)
    except UnicodeError:  # a lone surrogate that is no undecodable byte: the stream decides
        pass
    target = _own.get(fd, fd)
    stream = sys.stdout if fd == 1 else sys.stderr
    try:
        if raw or target != fd:
            os.write(target, (line + "\n").encode(errors="backslashreplace"))
        else:
            try:
                print(line, file=stream, flush=True)
            except UnicodeEncodeError:  # what the stream's encoding cannot hold, as escapes
                encoding = stream.encoding or "utf-8"
                print(line.encode(encoding, "backslashreplace").decode(encoding), file=stream,
                      flush=True)
        return True
    except OSError as error:
        _give_up(fd, target, error)
    _note(fd)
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
    """Notes the stream `fd` as given up, with the cause its failure is, and points `target`, its
    file descriptor, at os.devnull."""
    if isinstance(error, BrokenPipeError):
        cause = Cause(CLOSED)
    elif error is not None and error.errno == errno.EIO and fd in _terminals:
        cause = hang_up()  # the terminal is gone: the kernel fails its writes before the signal
    elif fd == 1:
        reason = (error.strerror or str(error)) if error is not None else "not open"
        cause = Cause(STDOUT_FAILED, text=reason)
    else:
        cause = None
    _given_up[fd] = cause
    devnull = os.open(os.devnull, os.O_WRONLY)
    if devnull != target:  # a descriptor that was not open is the one os.open gives
        os.dup2(devnull, target)
        os.close(devnull)


def _note(fd: int) -> None:
    cause = _given_up.get(fd)
    if cause is not None:
        record.note(cause)


def check_streams() -> None:
    """At the start: a standard stream that is not open (`scripts/demo >&-`) is given up as one
    that cannot be written, its file descriptor taken by os.devnull (so that no file opened later
    gets it), and noted (stdout then stops the demo at its first check). Which of them are
    terminals is noted."""
    for fd, name in ((1, "stdout"), (2, "stderr")):
        try:
            os.fstat(fd)
        except OSError:
            setattr(sys, name, None)
        if getattr(sys, name) is None:
            _give_up(fd, fd, None)
            # What is written to it (argparse's lines, say) goes where the descriptor now does.
            setattr(sys, name, open(fd, "w", closefd=False))
        elif os.isatty(fd):
            _terminals.add(fd)
    _note(1)


def _flush(fd: int) -> None:
    """Flushes what Python holds for the stream `fd`. A stream that fails is given up, as in
    `put` (what it held goes to os.devnull), and noted as `put` notes it."""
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
    _note(fd)


def flush_all() -> None:
    """Flushes what Python holds for stdout and stderr, noting a stream that fails."""
    for fd in (1, 2):
        _flush(fd)


def last_lines(lines, status: int) -> int:
    """Writes the demo's last lines (each a line for stderr) and returns its status, both as the
    run's record decided them (demo_ending.ending): a stream that cannot take them changes
    neither. What Python holds for either stream is flushed, so that its own flush at exit fails
    on neither."""
    record.phase = END
    for line in lines:
        put(2, line)
    flush_all()
    return status


class OutsideNoise:
    """Keeps what outside libraries write to the process's stdout and stderr meanwhile (the
    repository client's progress bars and log lines, the audio library's notices about sound
    servers) out of the demo's output: file descriptors 1 and 2 go to a temporary file, dropped
    at the end. The demo's own lines (`say`) still reach the real streams; its errors are raised
    and reported after the end. A block left by an error, or by a stop before the road (the
    first install's), keeps them out for the rest of the process: the library's own threads may
    still be writing (a download's bars)."""

    def __enter__(self):
        _flush(1)
        _flush(2)
        self.saved = {} if _own else {fd: os.dup(fd) for fd in (1, 2)}
        self.sink = tempfile.TemporaryFile()
        os.dup2(self.sink.fileno(), 1)
        os.dup2(self.sink.fileno(), 2)
        _own.update(self.saved)
        return self

    def __exit__(self, exc_type, *exc):
        for stream in (sys.stdout, sys.stderr):  # into the temporary file, which takes it
            if stream is not None:
                try:
                    stream.flush()
                except OSError:
                    pass
        first = record.first
        stopped = first is not None and first.phase == PREPARE
        if exc_type is not None or stopped or not self.saved:
            # Out for good (or for the block around this one, which gives them back).
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            os.close(devnull)
        else:
            for fd, saved in self.saved.items():
                os.dup2(saved, fd)
                os.close(saved)
                del _own[fd]
        self.sink.close()
