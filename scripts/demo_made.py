"""What the demo's run made before it could be refused or stopped (the folders it made for its
models root and output folder, the VAD model in the models root in whatever form the model
service moved it to, the configuration's defaults written on its first use), taken back when the
run ends without saving a task.

Taken back by identity, never by a name: a folder only while it is the one the run made (its
device and inode, noted as it was made) and empty; a file only while it is unchanged since the
run wrote it (the same inode, size, time of change and content). A path is taken as the system
takes it: `new/../mine` makes `new` when it is missing, and `mine`, which the user had, is not
the run's."""

from __future__ import annotations

import contextlib
import hashlib
import os
import stat
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple


@dataclass(frozen=True)
class Made:
    path: str
    identity: Tuple[int, ...]    # folders: device, inode; files: also size and time of change
    digest: Optional[bytes] = None  # files: their content's SHA-256


def _identity(st: os.stat_result, folder: bool) -> Tuple[int, ...]:
    if folder:
        return (st.st_dev, st.st_ino)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def _digest(path: str) -> Optional[bytes]:
    try:
        with open(path, "rb") as file:
            return hashlib.file_digest(file, "sha256").digest()
    except OSError:
        return None


def _entries(top: str) -> Dict[str, os.stat_result]:
    """Every entry under the folder `top`, `top` with them, by path (links not followed)."""
    found = {}
    try:
        found[top] = os.lstat(top)
    except OSError:
        return found
    for folder, folders, files in os.walk(top):
        for name in folders + files:
            path = os.path.join(folder, name)
            with contextlib.suppress(OSError):
                found[path] = os.lstat(path)
    return found


def write_whole(target, data: bytes) -> None:
    """Writes `data` as the file `target` through a temporary file beside it, which replaces the
    file only once written whole and flushed to the disk: a failed write (an OSError) leaves no
    part of it, and an older file stays."""
    target = os.fspath(target)
    folder, name = os.path.split(target)
    part = os.path.join(folder, f".{name}.{os.getpid()}.part")
    made = False
    try:
        with open(os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), "wb") as file:
            made = True
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(part, target)
    except OSError:
        if made:
            with contextlib.suppress(OSError):
                os.unlink(part)
        raise


class MadeHere:
    """The run's own folders and files (see the module's docstring)."""

    def __init__(self):
        self.made: List[Made] = []

    def folder(self, path) -> None:
        """Makes the folder `path` with its missing parents, as `mkdir -p` does, noting each
        folder that this call made."""
        path = os.fspath(path)
        try:
            self._mkdir(path)
        except FileNotFoundError:
            parent = os.path.dirname(path.rstrip(os.sep))
            if not parent or parent == path:
                raise
            self.folder(parent)
            self._mkdir(path)

    def _mkdir(self, path: str) -> None:
        """Makes the one folder `path`, noted; a folder already there is left as it is."""
        try:
            os.mkdir(path)
        except FileExistsError:
            if not os.path.isdir(path):
                raise
            return
        self._note(path, os.lstat(path))

    @contextlib.contextmanager
    def made_in(self, path):
        """Notes what the block makes under `path` (a folder) or at it, with the folders missing
        above it: every entry there after the block that was not there before it. What the block
        changed that was there already stays the user's."""
        top = os.fspath(path)
        while True:  # the outermost of its missing folders
            parent = os.path.dirname(top.rstrip(os.sep))
            if not parent or parent == top or os.path.lexists(parent):
                break
            top = parent
        before = _entries(top)
        try:
            yield
        finally:
            after = _entries(top)
            for entry, st in sorted(after.items()):  # a folder before what it holds
                old = before.get(entry)
                if old is None or (old.st_dev, old.st_ino) != (st.st_dev, st.st_ino):
                    self._note(entry, st)

    def _note(self, path: str, st: os.stat_result) -> None:
        if stat.S_ISDIR(st.st_mode):
            self.made.append(Made(path, _identity(st, True)))
        elif stat.S_ISREG(st.st_mode):
            self.made.append(Made(path, _identity(st, False), _digest(path)))

    def take_back(self) -> None:
        """Removes what the run made and is still as the run made it, the last made first (what a
        folder holds before the folder, which goes once empty)."""
        for made in reversed(self.made):
            try:
                st = os.lstat(made.path)
                folder = stat.S_ISDIR(st.st_mode)
                if _identity(st, folder) != made.identity:
                    continue  # another than the run's, or changed since
                if folder:
                    os.rmdir(made.path)
                elif _digest(made.path) == made.digest:
                    os.unlink(made.path)
            except OSError:  # not empty, or gone: it stays as it is
                pass
        self.made.clear()


made = MadeHere()
