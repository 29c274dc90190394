"""Files saved by replacement, whoever saves them: temporary files left by killed saves are swept
by the next save, and a file kept as a symbolic link stays one while its target is replaced."""

import fcntl
import json
import os
import pathlib

import pytest


def model_state(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    from velmora_engine.utils import model_service as ms
    path = pathlib.Path(ms.get_model_state_path())
    root = str(tmp_path / "models")
    return path, lambda: ms._update_state_entry(root, "m", "d",
                                                lambda e: e.update(status="installed"))


def blacklist(tmp_path, monkeypatch):
    from velmora_engine.false_text_filter import FalseTextFilter
    path = tmp_path / "data" / "blacklist.json"
    return path, lambda: FalseTextFilter(str(tmp_path / "none.json")).save_blacklist(str(path))


def publisher_manifest(tmp_path, monkeypatch):
    from quarlo_whisper.models import repo_publisher as rp
    path = tmp_path / "managed" / "quarlo_model.json"
    return path, lambda: rp._write_json(path, {"model_id": "m"})


WRITERS = [model_state, blacklist, publisher_manifest]


@pytest.fixture(params=WRITERS, ids=lambda w: w.__name__)
def writer(request, tmp_path, monkeypatch):
    path, save = request.param(tmp_path, monkeypatch)
    path.parent.mkdir(parents=True, exist_ok=True)
    return path, save


def test_leftovers_of_killed_saves_are_swept_by_the_next_save(writer):
    path, save = writer
    folder, name = path.parent, path.name
    orphans = [folder / f".{name}.{i:012x}.tmp" for i in range(3)]
    unrelated = [folder / f".{name}.short.tmp", folder / ".other.json.000000000000.tmp"]
    for file in orphans + unrelated:
        file.write_text("partial")
    # A save in progress elsewhere holds its temporary file locked: it is left alone.
    live = folder / f".{name}.ffffffffffff.tmp"
    with open(live, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        save()
    hidden = sorted(p.name for p in folder.iterdir() if p.name.startswith("."))
    assert hidden == sorted(p.name for p in unrelated + [live])
    json.loads(path.read_text(encoding="utf-8"))


def test_a_linked_file_is_saved_through_the_link(writer, tmp_path):
    path, save = writer
    real = tmp_path / "elsewhere" / "real.json"
    real.parent.mkdir()
    real.write_text("{}")
    path.symlink_to(os.path.relpath(real, path.parent))
    save()
    assert path.is_symlink() and path.resolve() == real
    assert json.loads(real.read_text(encoding="utf-8")) != {}
    assert [p.name for p in real.parent.iterdir()] == ["real.json"]
