"""Artifact size and SHA-256 digest of files and folder trees."""

import hashlib
import os

import pytest

from quarlo_whisper.models import installation as ins

EMPTY = hashlib.sha256(b"").hexdigest()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def tree(root, files):
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return root


def test_empty_things_and_missing_paths(tmp_path):
    (tmp_path / "empty.bin").write_bytes(b"")
    (tmp_path / "empty").mkdir()
    for path in (tmp_path / "empty.bin", tmp_path / "empty", tmp_path / "missing"):
        assert ins._path_size(path) == 0
        assert ins._path_sha256(path) == EMPTY


def test_folder_digest_layout(tmp_path):
    root = tree(tmp_path / "t", {"b.txt": b"2", "a/x.txt": b"1"})
    assert ins._path_sha256(root) == sha(b"a/x.txt1b.txt2")
    assert ins._path_size(root) == 2
    single = tree(tmp_path / "s", {"m.bin": b"data"})
    assert ins._path_sha256(single) == sha(b"m.bindata") != sha(b"data")


def test_path_order_is_by_component_and_letter_case_counts(tmp_path):
    root = tree(tmp_path / "t", {"a-b.bin": b"1", "a/b.bin": b"2", "B.bin": b"3", "a.bin": b"4"})
    assert ins._path_sha256(root) == sha(b"B.bin3a/b.bin2a-b.bin1a.bin4")


def test_moves_and_swaps_change_the_digest_not_the_size(tmp_path):
    root = tree(tmp_path / "t", {"x.bin": b"one", "y.bin": b"two"})
    before = (ins._path_size(root), ins._path_sha256(root))
    (root / "x.bin").write_bytes(b"two")
    (root / "y.bin").write_bytes(b"one")
    swapped = (ins._path_size(root), ins._path_sha256(root))
    os.rename(root / "x.bin", root / "z.bin")
    moved = (ins._path_size(root), ins._path_sha256(root))
    assert before[0] == swapped[0] == moved[0]
    assert len({before[1], swapped[1], moved[1]}) == 3


@pytest.mark.parametrize("size", [0, 1, 1048575, 1048576, 1048577, 3 * 1048576 + 5])
def test_file_digest_is_plain_sha256_whatever_the_block_size(tmp_path, size):
    data = os.urandom(size)
    path = tmp_path / "f.bin"
    path.write_bytes(data)
    assert ins._path_sha256(path) == sha(data)
    assert ins._path_size(str(path)) == size


def test_hidden_files_and_links(tmp_path):
    outside = tree(tmp_path / "outside", {"o.bin": b"out"})
    root = tree(tmp_path / "t", {".hidden/.h": b"h", "f.bin": b"f"})
    (root / "link.bin").symlink_to(outside / "o.bin")
    (root / "dirlink").symlink_to(outside)
    (root / "dangling").symlink_to(tmp_path / "nowhere")
    assert ins._path_sha256(root) == sha(b".hidden/.hh" + b"f.binf" + b"link.binout")
    assert ins._path_size(root) == 5


def test_special_files_count_as_nothing(tmp_path):
    root = tree(tmp_path / "t", {"f.bin": b"f"})
    os.mkfifo(root / "pipe")
    assert ins._path_sha256(root) == sha(b"f.binf")
