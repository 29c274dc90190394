"""Artifact validation, zip extraction, tree copies and materialisation."""

import hashlib
import os
import pathlib
import re
import stat
import zipfile

import pytest

from quarlo_whisper.models import installation as ins


def digest(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def artifact(tmp_path):
    path = tmp_path / "download" / "model.bin"
    path.parent.mkdir()
    path.write_bytes(b"x" * 99)
    return path


@pytest.mark.parametrize("size, sha256, message", [
    (None, None, None),
    (None, "", None),
    (99, None, None),
    (99, digest(b"x" * 99), None),
    (99, digest(b"x" * 99).upper(), None),
    (100, "0" * 64, "下载产物大小不匹配: 期望 100, 实际 99"),
    (0, None, "下载产物大小不匹配: 期望 0, 实际 99"),
    (99, "ab" * 32, "下载产物 SHA256 不匹配: 期望 " + "ab" * 32 + ", 实际 " + digest(b"x" * 99)),
    (None, "XYZ", "下载产物 SHA256 不匹配: 期望 XYZ, 实际 " + digest(b"x" * 99)),
])
def test_validation(manifests, artifact, size, sha256, message):
    dist = manifests.distribution(size=size, sha256=sha256)
    if message is None:
        ins._validate_downloaded_artifact(dist, artifact)
    else:
        with pytest.raises(ValueError) as raised:
            ins._validate_downloaded_artifact(distribution=dist, artifact_path=artifact)
        assert str(raised.value) == message


def test_size_zero_passes_an_empty_artifact_and_snapshots_use_folder_values(manifests, tmp_path):
    empty = tmp_path / "e.bin"
    empty.write_bytes(b"")
    ins._validate_downloaded_artifact(manifests.distribution(size=0), empty)
    snap = tmp_path / "snap"
    (snap / "w").mkdir(parents=True)
    (snap / "w" / "m.bin").write_bytes(b"abc")
    dist = manifests.distribution(kind="snapshot", size=3, sha256=digest(b"w/m.binabc"))
    ins._validate_downloaded_artifact(dist, snap)


def test_zip_without_strip_keeps_everything(make_zip, tmp_path):
    archive = make_zip({"top/a.txt": b"A", "top/sub/": b"", "other.txt": b"O"})
    target = tmp_path / "out"
    target.mkdir()
    ins._extract_zip(archive, target, strip_top_level=False)
    assert (target / "top" / "a.txt").read_bytes() == b"A"
    assert (target / "top" / "sub").is_dir()
    assert (target / "other.txt").read_bytes() == b"O"


def test_zip_with_single_top_folder_is_stripped(make_zip, tmp_path):
    archive = make_zip({"pkg/": b"", "pkg/model.onnx": b"M", "pkg/sub/t.txt": b"T"})
    target = tmp_path / "out"
    target.mkdir()
    ins._extract_zip(str(archive), str(target), strip_top_level=1)
    assert sorted(p.name for p in target.iterdir()) == ["model.onnx", "sub"]
    assert (target / "sub" / "t.txt").read_bytes() == b"T"


@pytest.mark.parametrize("members", [{"a/x": b"1", "b/y": b"2"}, {"only.txt": b"1"}])
def test_strip_needs_exactly_one_top_folder(make_zip, tmp_path, members):
    archive = make_zip(members)
    target = tmp_path / "out"
    target.mkdir()
    with pytest.raises(ValueError, match=re.escape("strip_top_level=true 但压缩包不包含唯一顶层目录。")):
        ins._extract_zip(archive, target, strip_top_level=True)
    assert len(list(target.iterdir())) == len(members)


def test_unsafe_member_names_stay_inside_the_target(make_zip, tmp_path):
    archive = make_zip({"../escape.txt": b"E", "/abs/root.txt": b"R", "a/../../b.txt": b"B",
                        "./c/./d.txt": b"D"})
    target = tmp_path / "deep" / "out"
    target.mkdir(parents=True)
    ins._extract_zip(archive, target, strip_top_level=False)
    found = sorted(str(p.relative_to(target)) for p in target.rglob("*") if p.is_file())
    assert found == ["a/b.txt", "abs/root.txt", "c/d.txt", "escape.txt"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["archive.zip", "deep"]
    assert [p.name for p in (tmp_path / "deep").iterdir()] == ["out"]


def test_corrupted_member_fails_the_crc_check(make_zip, tmp_path):
    archive = make_zip({"m.bin": b"hello world" * 100}, compression=zipfile.ZIP_STORED)
    data = bytearray(archive.read_bytes())
    where = data.index(b"hello world")
    data[where] ^= 0xFF
    archive.write_bytes(bytes(data))
    target = tmp_path / "out"
    target.mkdir()
    with pytest.raises(zipfile.BadZipFile, match="CRC"):
        ins._extract_zip(archive, target, strip_top_level=False)


def test_not_a_zip(tmp_path):
    bogus = tmp_path / "bogus.zip"
    bogus.write_bytes(b"not a zip at all")
    with pytest.raises(zipfile.BadZipFile):
        ins._extract_zip(bogus, tmp_path, strip_top_level=False)
    with pytest.raises(FileNotFoundError):
        ins._extract_zip(tmp_path / "missing.zip", tmp_path, strip_top_level=False)
    with pytest.raises(TypeError):
        ins._extract_zip(bogus, tmp_path)


def test_copy_tree_merges_and_keeps_metadata(tmp_path):
    src = tmp_path / "src"
    (src / "a" / "b").mkdir(parents=True)
    (src / "a" / "b" / "f.bin").write_bytes(b"new")
    (src / "top.txt").write_bytes(b"top")
    os.chmod(src / "top.txt", 0o640)
    os.utime(src / "top.txt", ns=(1_000_000_000_123, 2_000_000_000_456))
    dst = tmp_path / "dst"
    (dst / "a" / "b").mkdir(parents=True)
    (dst / "a" / "b" / "f.bin").write_bytes(b"old")
    (dst / "a" / "keep.txt").write_bytes(b"keep")
    ins._copy_tree(src, dst)
    assert (dst / "a" / "b" / "f.bin").read_bytes() == b"new"
    assert (dst / "a" / "keep.txt").read_bytes() == b"keep"
    st = (dst / "top.txt").stat()
    assert stat.S_IMODE(st.st_mode) == 0o640
    assert st.st_mtime_ns == 2_000_000_000_456 and st.st_atime_ns == 1_000_000_000_123


@pytest.mark.parametrize("target_relpath, expected", [
    ("payload/deep/model.bin", "payload/deep/model.bin"),
    ("", "model.bin"),
    (".", "model.bin"),
])
def test_materialize_file(manifests, artifact, tmp_path, target_relpath, expected):
    stage = tmp_path / "install"
    stage.mkdir()
    manifest = manifests.manifest(distributions=[manifests.distribution_dict(
        target_relpath=target_relpath)])
    ins._materialize_distribution(manifests.resolved(manifest), artifact, stage)
    assert (stage / expected).read_bytes() == b"x" * 99
    assert artifact.exists()


def test_materialize_archive_and_snapshot(manifests, make_zip, tmp_path):
    archive = make_zip({"pkg/m.onnx": b"M"})
    stage = tmp_path / "install"
    stage.mkdir()
    zipped = manifests.manifest(distributions=[manifests.distribution_dict(
        kind="archive", target_relpath="payload/model", strip_top_level=True)])
    ins._materialize_distribution(manifests.resolved(zipped), archive, stage)
    assert (stage / "payload" / "model" / "m.onnx").read_bytes() == b"M"
    snap = tmp_path / "snap"
    (snap / "w").mkdir(parents=True)
    (snap / "w" / "t.txt").write_bytes(b"T")
    snapshot = manifests.manifest(distributions=[manifests.distribution_dict(
        kind="snapshot", target_relpath="payload")])
    ins._materialize_distribution(manifests.resolved(snapshot), snap, stage)
    assert (stage / "payload" / "w" / "t.txt").read_bytes() == b"T"


@pytest.mark.parametrize("kind, text", [("zip", "zip"), ("File", "File"), (None, "None")])
def test_materialize_refuses_other_kinds_after_making_the_parent(manifests, artifact, tmp_path,
                                                                  kind, text):
    from quarlo_whisper.models.resolver import ResolvedDistribution
    import dataclasses
    dist = manifests.distribution(target_relpath="p/q/model.bin")
    dist = dataclasses.replace(dist, artifact=dataclasses.replace(dist.artifact, kind=kind))
    manifest = manifests.manifest()
    stage = tmp_path / "install"
    stage.mkdir()
    with pytest.raises(ValueError) as raised:
        ins._materialize_distribution(ResolvedDistribution(manifest, dist), artifact, stage)
    assert str(raised.value) == "不支持的 artifact.kind: " + text
    assert (stage / "p" / "q").is_dir()
