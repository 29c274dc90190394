"""What the demo's run made before it could be refused or stopped, taken back when the run ends
without saving a task.

Each entry is noted by the operation that made it, never found by comparing a folder's listing:
the folders that the run's own `mkdir` made (`folder`), a file that the run wrote itself
(`write_new`, noted by device and inode as it was written, and followed to wherever another
component of the run moved it, `moved`), and what another component of the run made for the run
at a path where nothing was before it (`found`: the folders and files of the VAD model's
install; `service_file`: the model service's state and catalog files, rewritten as the service
goes). A step of its own (`then`) runs in its place in the take-back: the model service's record
of what the take-back removed.

Taken back by identity, the last made first: a folder only while it is the one noted (device
and inode) and empty; a file only while it has the inode, size, time of change of its content
and content noted. What another component only moved or rewrote, or what another program wrote
meanwhile, stays, and so does a folder holding it. A path is taken as the system takes it:
`new/../mine` makes `new` when it is missing, and `mine`, which the user had, is not the run's."""

from __future__ import annotations

import contextlib
import hashlib
import os
import stat
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple


@dataclass(frozen=True)
class Made:
    path: str
    # folders: device, inode; files: also the size and the time their content changed (a
    # rename keeps both, and changes the inode's own time of change)
    identity: Tuple[int, ...]
    digest: Optional[bytes] = None  # files: their content's SHA-256


@dataclass(frozen=True)
class ServiceFile:
    """A file that another component writes, and rewrites through a new file renamed over it, at
    a path where no file was before the run: taken back while `belongs(path)` says it is still
    the run's."""
    path: str
    belongs: Callable[[str], bool]


@dataclass(frozen=True)
class Step:
    """A step of the take-back, run in its place (after what was noted after it is taken back)."""
    run: Callable[[], None]


def _identity(st: os.stat_result) -> Tuple[int, ...]:
    if stat.S_ISDIR(st.st_mode):
        return (st.st_dev, st.st_ino)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _digest(path: str) -> Optional[bytes]:
    try:
        with open(path, "rb") as file:
            return hashlib.file_digest(file, "sha256").digest()
    except OSError:
        return None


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
        self.made: List[object] = []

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
        self.found(path)

    def write_new(self, path, source) -> None:
        """Writes the file `path`, which must not exist, with the content of the file `source`,
        noted as it was written. A write that fails (an OSError: a full disk, the file-size
        limit) removes what it wrote and raises."""
        path = os.fspath(path)
        digest = hashlib.sha256()
        with open(source, "rb") as data:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            try:
                with open(fd, "wb", closefd=False) as out:
                    while block := data.read(1 << 20):
                        out.write(block)
                        digest.update(block)
                written = os.fstat(fd)
            except OSError:
                with contextlib.suppress(OSError):
                    if _identity(os.lstat(path))[:2] == _identity(os.fstat(fd))[:2]:
                        os.unlink(path)
                raise
            finally:
                os.close(fd)
        self.made.append(Made(path, _identity(written), digest.digest()))

    def found(self, path) -> bool:
        """Notes the folder or regular file at `path` as it is now, which the run made there (by
        an operation of its own, or of a component it called for it); whether there was one."""
        path = os.fspath(path)
        try:
            st = os.lstat(path)
        except OSError:
            return False
        if stat.S_ISDIR(st.st_mode):
            self.made.append(Made(path, _identity(st)))
        elif stat.S_ISREG(st.st_mode):
            self.made.append(Made(path, _identity(st), _digest(path)))
        else:
            return False
        return True

    def moved(self, path, to) -> Optional[Made]:
        """Follows the file noted at `path` that another component moved to `to` (a rename, which
        keeps its inode): its note is taken out and returned with the new path, to be put back
        (`again`) after what that component made for it; None, and the note stays, when `to` is
        not that file."""
        path, to = os.fspath(path), os.fspath(to)
        for index, noted in enumerate(self.made):
            if isinstance(noted, Made) and noted.path == path and noted.digest is not None:
                try:
                    now = _identity(os.lstat(to))
                except OSError:
                    return None
                if now != noted.identity:
                    return None
                del self.made[index]
                return Made(to, noted.identity, noted.digest)
        return None

    def again(self, noted: Made) -> None:
        self.made.append(noted)

    def service_file(self, path, belongs: Callable[[str], bool] = lambda path: True) -> None:
        """Notes a file that another component of the run writes (and rewrites) at `path`, where
        no file was before the run (see ServiceFile)."""
        self.made.append(ServiceFile(os.fspath(path), belongs))

    def then(self, step: Callable[[], None]) -> None:
        """Adds a step to the take-back, run once what is noted after it is taken back."""
        self.made.append(Step(step))

    def take_back(self) -> None:
        """Removes what the run made and is still as the run made it, the last made first (what a
        folder holds before the folder, which goes once empty)."""
        for noted in reversed(self.made):
            try:
                if isinstance(noted, Step):
                    noted.run()
                elif isinstance(noted, ServiceFile):
                    if stat.S_ISREG(os.lstat(noted.path).st_mode) and noted.belongs(noted.path):
                        os.unlink(noted.path)
                elif _identity(os.lstat(noted.path)) != noted.identity:
                    continue  # another than the run's, or changed since
                elif noted.digest is None:
                    os.rmdir(noted.path)
                elif _digest(noted.path) == noted.digest:
                    os.unlink(noted.path)
            except Exception:  # not empty, gone, or a step that failed: it stays as it is
                pass
        self.made.clear()


made = MadeHere()
