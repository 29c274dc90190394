"""The publishing tool's upload: planning against the remote state (read through the real
repository client from the local repository service), the writes (through a client whose
writes land in the folder that the service serves), the rows and the manifest rewrites."""

import hashlib
import json
import logging
import re

import pytest

from repo_publisher_hub import put_repo

ROW_KEYS = ["model_id", "distribution_id", "repo_id", "requested_revision", "revision",
            "repo_exists", "artifact_exists", "unchanged", "artifact_kind", "remote_path",
            "sha256", "size", "planned_action", "planned_deletions", "deleted_remote_files",
            "status", "managed_manifest_path", "catalog_manifest_path"]


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def rp():
    from quarlo_whisper.models import repo_publisher
    return repo_publisher


@pytest.fixture
def env(publisher_env):
    return publisher_env


def writes(cls):
    return [name for name, _ in cls.calls]


def test_force_with_a_skip_flag_is_refused_first(rp, tmp_path):
    for flags in (dict(skip_existing=True), dict(skip_unchanged=1)):
        with pytest.raises(ValueError) as error:
            rp.upload_managed_distributions(tmp_path / "no-root", force=True, **flags)
        assert str(error.value) == "`force` 不能与 `skip_existing` 或 `skip_unchanged` 同时使用。"


@pytest.mark.parametrize("kwargs", [
    dict(namespace=1), dict(token=b"t"), dict(visibility=None), dict(endpoint=3),
    dict(license_name=None), dict(model_ids=["m"]), dict(distribution_ids=frozenset()),
])
def test_argument_kinds(rp, tmp_path, kwargs):
    with pytest.raises(TypeError, match=next(iter(kwargs))):
        rp.upload_managed_distributions(tmp_path, **kwargs)


def test_first_upload_creates_the_repository_and_falls_back_to_master(env):
    env.tree.add("m", "d", {"model.bin": b"weights"})
    cls = env.use_hub()
    [row] = env.upload(namespace="team", token="tok", visibility="private",
                       license_name="mit", endpoint=None)
    assert list(row) == ROW_KEYS
    assert row == {
        "model_id": "m", "distribution_id": "d", "repo_id": "team/m-d",
        "requested_revision": "main", "revision": "master", "repo_exists": False,
        "artifact_exists": False, "unchanged": False, "artifact_kind": "file",
        "remote_path": "model.bin", "sha256": sha(b"weights"), "size": 7,
        "planned_action": "upload", "planned_deletions": [], "deleted_remote_files": [],
        "status": "uploaded",
        "managed_manifest_path": str(env.tree.root / "m" / "d" / "quarlo_model.json"),
        "catalog_manifest_path": str(env.tree.catalog / "m.json")}
    # A new repository has no "main": the upload is made again at "master".
    assert writes(cls) == ["create_repo", "upload_file", "upload_file"]
    create, first, retry = [kw for _, kw in cls.calls]
    assert list(create.items()) == [
        ("repo_id", "team/m-d"), ("repo_type", "model"), ("token", "tok"),
        ("visibility", "private"), ("license", "mit"), ("exist_ok", True),
        ("create_default_config", False)]
    assert list(first) == ["path_or_fileobj", "path_in_repo", "repo_id", "token", "repo_type",
                           "commit_message", "commit_description", "revision"]
    assert (first["revision"], retry["revision"]) == ("main", "master")
    assert first["commit_message"] == "同步模型 m/d"
    assert re.fullmatch(r"由 quarlo_whisper 于 \d{8}_\d{6} 自动上传", first["commit_description"])
    assert (env.store / "team/m-d/master/model.bin").read_bytes() == b"weights"
    for entry in (env.tree.managed_entry("m", "d"), env.tree.catalog_entry("m", "d")):
        assert entry["source"]["repo_id"] == "team/m-d"
        assert entry["source"]["revision"] == "master"
        assert (entry["artifact"]["sha256"], entry["artifact"]["size"]) == (sha(b"weights"), 7)


def test_snapshot_upload_removes_stale_files_after_the_commit(env):
    env.tree.add("m", "d", {"a.bin": b"a", "b/c.bin": b"c"}, repo_id="team/snap",
                 revision="master")
    put_repo(env.store, "team/snap", "master", {
        "a.bin": b"old a", "old.bin": b"o", "README.md": b"r", "configuration.json": b"{}",
        "docs/README.md": b"d"})
    cls = env.use_hub()
    [row] = env.upload()
    assert (row["repo_exists"], row["artifact_exists"], row["unchanged"]) == (True, True, False)
    assert row["planned_deletions"] == ["docs/README.md", "old.bin"]
    assert row["deleted_remote_files"] == ["docs/README.md", "old.bin"]
    assert (row["revision"], row["artifact_kind"], row["remote_path"]) == (
        "master", "snapshot", None)
    assert writes(cls) == ["create_repo", "upload_folder", "delete_files"]
    folder, delete = cls.calls[1][1], cls.calls[2][1]
    assert list(folder) == ["repo_id", "folder_path", "path_in_repo", "commit_message",
                            "commit_description", "token", "repo_type", "revision"]
    assert folder["path_in_repo"] == ""
    assert list(delete.items()) == [
        ("repo_id", "team/snap"), ("repo_type", "model"),
        ("delete_patterns", ["docs/README.md", "old.bin"]), ("revision", "master"),
        ("token", None)]
    served = sorted(p.relative_to(env.store / "team/snap/master").as_posix()
                    for p in (env.store / "team/snap/master").rglob("*") if p.is_file())
    assert served == ["README.md", "a.bin", "b/c.bin", "configuration.json"]
    assert env.tree.managed_entry("m", "d")["install"]["target_relpath"] == "payload"

    # Uploading again finds nothing stale: no delete request.
    cls.calls.clear()
    [row] = env.upload()
    assert (row["unchanged"], row["planned_deletions"], row["deleted_remote_files"]) == (
        True, [], [])
    assert writes(cls) == ["create_repo", "upload_folder"]


def test_new_repository_at_its_own_revision(env):
    env.tree.add("m", "d", {"a.bin": b"a", "b/c.bin": b"c"}, repo_id="team/new",
                 revision="master")
    cls = env.use_hub()
    [row] = env.upload()
    assert (row["repo_exists"], row["requested_revision"], row["revision"]) == (
        False, "master", "master")
    assert (row["planned_deletions"], row["deleted_remote_files"]) == ([], [])
    assert writes(cls) == ["create_repo", "upload_folder"]  # nothing stale: no delete request
    assert (env.store / "team/new/master/b/c.bin").read_bytes() == b"c"


@pytest.fixture
def published(env):
    """A distribution whose unchanged payload the repository already holds at "main"."""
    env.tree.add("m", "d", {"model.bin": b"weights"}, repo_id="team/r", revision="main")
    put_repo(env.store, "team/r", "main", {"model.bin": b"weights"})
    return env


@pytest.mark.parametrize("flags, action, status, unchanged, uploads", [
    (dict(), "upload", "uploaded", True, True),
    (dict(force=True), "upload", "uploaded", False, True),
    (dict(skip_existing=True), "skip_existing", "skipped_existing", True, False),
    (dict(skip_existing=True, skip_unchanged=True), "skip_existing", "skipped_existing", True,
     False),
    (dict(skip_unchanged=True), "skip_unchanged", "skipped_unchanged", True, False),
])
def test_skip_and_force_rules(published, flags, action, status, unchanged, uploads):
    env = published
    cls = env.use_hub()
    before = env.tree.snapshot()
    [row] = env.upload(**flags)
    assert (row["artifact_exists"], row["unchanged"], row["planned_action"], row["status"]) == (
        True, unchanged, action, status)
    assert row["deleted_remote_files"] == []
    assert bool(cls.calls) is uploads
    # Only a skipped existing artifact leaves the manifests as they were.
    assert (env.tree.snapshot() == before) is (status == "skipped_existing")
    if status != "skipped_existing":
        assert env.tree.catalog_entry("m", "d")["artifact"]["sha256"] == sha(b"weights")


def test_a_changed_artifact_is_not_skipped_as_unchanged(published):
    env = published
    (env.tree.root / "m/d/payload/model.bin").write_bytes(b"weights 2")
    cls = env.use_hub()
    [row] = env.upload(skip_unchanged=True)
    assert (row["unchanged"], row["planned_action"], row["status"]) == (False, "upload",
                                                                       "uploaded")
    assert (env.store / "team/r/main/model.bin").read_bytes() == b"weights 2"
    assert writes(cls) == ["create_repo", "upload_file"]


def test_dry_run_plans_without_writing(published):
    env = published
    cls = env.use_hub()
    before = env.tree.snapshot()
    [row] = env.upload(dry_run=True, skip_unchanged=True, token="tok")
    assert list(row) == [k for k in ROW_KEYS if k != "deleted_remote_files"]
    assert (row["status"], row["planned_action"], row["unchanged"]) == (
        "dry_run", "skip_unchanged", True)
    assert cls.calls == [] and env.tree.snapshot() == before
    assert cls.constructed == [{"endpoint": None, "token": "tok"}]


@pytest.mark.parametrize("revision, fail", [
    ("main", {"upload_file": {"main": PermissionError("denied")}}),  # "main" exists
    ("v2", {"upload_file": PermissionError("denied")}),
])
def test_failed_uploads_are_retried_only_where_main_is_missing(env, revision, fail):
    env.tree.add("m", "d", {"model.bin": b"weights"}, repo_id="team/r", revision=revision)
    put_repo(env.store, "team/r", revision, {"other.bin": b"o"})
    put_repo(env.store, "team/r", "master", {})
    cls = env.use_hub(fail)
    before = env.tree.snapshot()
    with pytest.raises(PermissionError, match="denied"):
        env.upload()
    assert writes(cls) == ["create_repo", "upload_file"]
    assert env.tree.snapshot() == before


def test_a_failed_deletion_at_an_existing_main_is_raised(env):
    env.tree.add("m", "d", {"a.bin": b"a", "b/c.bin": b"c"}, repo_id="team/r", revision="main")
    put_repo(env.store, "team/r", "main", {"stale.bin": b"s"})
    cls = env.use_hub({"delete_files": RuntimeError("delete refused")})
    with pytest.raises(RuntimeError, match="delete refused"):
        env.upload()
    assert writes(cls) == ["create_repo", "upload_folder", "delete_files"]
    assert (env.store / "team/r/main/a.bin").exists()  # the upload commit stays


def test_a_failure_ends_the_run_and_keeps_earlier_work(env, rp):
    env.tree.add("a", "d", {"model.bin": b"A"}, repo_id="team/a", revision="master")
    env.tree.add("b", "d", {"model.bin": b"B"})  # placeholder id and no namespace
    env.tree.add("c", "d", {"model.bin": b"C"}, repo_id="team/c", revision="master")
    cleared = []
    from quarlo_whisper.models import builtin_catalog
    original = builtin_catalog.clear_builtin_manifest_cache
    builtin_catalog.clear_builtin_manifest_cache = lambda: cleared.append(1)
    try:
        cls = env.use_hub()
        with pytest.raises(ValueError) as error:
            env.upload()
        assert str(error.value) == (
            "distribution `b/d` 仍是占位 repo_id，请通过 `--namespace` 指定命名空间。")
        assert cleared == []
        assert (env.store / "team/a/master/model.bin").read_bytes() == b"A"
        assert env.tree.catalog_entry("a", "d")["artifact"]["sha256"] == sha(b"A")
        assert not (env.store / "team/c").exists()
        assert len(env.upload(model_ids={"a", "c"})) == 2
        assert cleared == [1]
    finally:
        builtin_catalog.clear_builtin_manifest_cache = original
    assert writes(cls).count("upload_file") == 3


def test_manifests_are_both_validated_before_either_is_written(env):
    from quarlo_whisper.models.manifest import ManifestError
    folder = env.tree.add("m", "d", {"model.bin": b"weights"}, repo_id="team/r",
                          revision="master")
    put_repo(env.store, "team/r", "master", {})
    managed = folder / "quarlo_model.json"

    def break_managed_manifest():
        doc = json.loads(managed.read_text("utf-8"))
        doc["distributions"].append({"id": "broken"})
        managed.write_text(json.dumps(doc), encoding="utf-8")

    env.use_hub({"upload_file": break_managed_manifest})
    catalog_before = (env.tree.catalog / "m.json").read_bytes()
    with pytest.raises(ManifestError, match="broken"):
        env.upload()
    assert (env.tree.catalog / "m.json").read_bytes() == catalog_before


def test_the_token_goes_only_to_the_client(env, caplog, tmp_path):
    secret = "tok-SECRET-5d1f"
    env.tree.add("m", "d", {"a.bin": b"a", "b/c.bin": b"c"}, repo_id="team/r",
                 revision="master")
    put_repo(env.store, "team/r", "master", {"stale.bin": b"s"})
    cls = env.use_hub()
    caplog.set_level(logging.DEBUG)
    rows = env.upload(token=secret) + env.upload(token=secret, dry_run=True)
    assert secret not in json.dumps(rows)
    assert secret not in caplog.text
    written = [p for p in tmp_path.rglob("*") if p.is_file() and "store" not in p.parts]
    assert written and not any(secret.encode() in p.read_bytes() for p in written)
    assert cls.constructed[0]["token"] == secret
    assert {kw["token"] for _, kw in cls.calls} == {secret}
