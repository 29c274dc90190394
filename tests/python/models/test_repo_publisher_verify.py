"""The publishing tool's round-trip verification: distributions published through the upload
(writes into the folder that the local repository service serves) are downloaded again through
the real repository client and the installer, and compared with the managed tree."""

import hashlib
import json
import pathlib
import tempfile

import pytest

CHECK_KEYS = ["source_path", "installed_path", "source_exists", "installed_exists", "size_match",
              "sha256_match", "source_size", "installed_size", "source_sha256",
              "installed_sha256"]


@pytest.fixture
def rp():
    from quarlo_whisper.models import repo_publisher
    return repo_publisher


@pytest.fixture
def published(publisher_env):
    """Two published distributions: a single file (model "a") and a snapshot (model "b")."""
    env = publisher_env
    env.tree.add("a", "file", {"model.bin": b"weights"})
    env.tree.add("b", "snap", {"model.onnx": b"onnx", "sub/tokens.txt": b"tokens"},
                 files={"model": "payload/model.onnx", "tokens": "payload/sub/tokens.txt"},
                 required_files=["payload/model.onnx", "payload/sub/tokens.txt"])
    env.use_hub()
    assert [r["status"] for r in env.upload(namespace="team")] == ["uploaded", "uploaded"]
    env.use_real_hub()
    return env


@pytest.fixture
def cache_clears(monkeypatch):
    from quarlo_whisper.models import builtin_catalog
    calls = []
    monkeypatch.setattr(builtin_catalog, "clear_builtin_manifest_cache", lambda: calls.append(1))
    return calls


def verify(env, **options):
    from quarlo_whisper.models import repo_publisher
    return repo_publisher.verify_download_roundtrip(env.tree.root, catalog_dir=env.tree.catalog,
                                                    **options)


def test_a_published_tree_comes_back_the_same(published, cache_clears, hub):
    hub.requests.clear()
    report = verify(published)
    # Both came through the real client from the local service.
    fetched = [path for _, path in hub.requests if "FilePath=" in path]
    assert any("/team/a-file/repo?Revision=master&FilePath=model.bin" in p for p in fetched)
    assert any("/team/b-snap/" in p and "tokens.txt" in p for p in fetched)
    assert list(report) == ["success", "models_root", "temporary_models_root", "results"]
    root = pathlib.Path(report["models_root"])
    assert report["success"] is True and report["temporary_models_root"] is True
    assert root.parent == pathlib.Path(tempfile.gettempdir())
    assert root.name.startswith("quarlo-whisper-modelscope-verify-") and root.is_dir()
    file_row, snap_row = report["results"]
    assert list(file_row) == ["model_id", "distribution_id", "success", "entry_path",
                              "install_dir", "artifact_kind", "entry_check", "artifact_check",
                              "runtime_checks", "required_checks"]
    assert (file_row["model_id"], file_row["artifact_kind"], file_row["install_dir"]) == (
        "a", "file", str(root / "a" / "file"))
    managed = published.tree.root
    assert file_row["artifact_check"]["source_path"] == str(managed / "a/file/payload/model.bin")
    assert file_row["artifact_check"]["installed_path"] == str(root / "a/file/payload/model.bin")
    assert list(file_row["artifact_check"]) == CHECK_KEYS
    assert file_row["artifact_check"]["source_sha256"] == hashlib.sha256(b"weights").hexdigest()
    assert snap_row["artifact_kind"] == "snapshot"
    assert snap_row["artifact_check"]["source_path"] == str(managed / "b/snap/payload")
    assert snap_row["artifact_check"]["installed_size"] == len(b"onnx") + len(b"tokens")
    assert list(snap_row["runtime_checks"]) == ["model", "tokens"]
    assert len(snap_row["required_checks"]) == 2
    assert cache_clears == [1]
    # The installations stay; the root is the caller's to remove.
    assert (root / "b" / "snap" / "payload" / "sub" / "tokens.txt").read_bytes() == b"tokens"


def test_a_changed_served_file_shows_in_the_report(published, tmp_path):
    env = published
    # The repository now serves other bytes of the same size, and the catalog names them (as
    # after an upload from elsewhere); the managed tree still holds the old ones.
    served = env.store / "team" / "a-file" / "master" / "model.bin"
    served.write_bytes(b"weightz")
    catalog = json.loads((env.tree.catalog / "a.json").read_text("utf-8"))
    catalog["distributions"][0]["artifact"]["sha256"] = hashlib.sha256(b"weightz").hexdigest()
    (env.tree.catalog / "a.json").write_text(json.dumps(catalog), encoding="utf-8")
    models_root = tmp_path / "models"
    (models_root / "a" / "file").mkdir(parents=True)
    (models_root / "a" / "file" / "left-over").write_bytes(b"x")
    report = verify(env, models_root=str(models_root))
    assert (report["success"], report["temporary_models_root"], report["models_root"]) == (
        False, False, str(models_root))
    file_row, snap_row = report["results"]
    check = file_row["artifact_check"]
    assert (check["size_match"], check["sha256_match"], file_row["success"]) == (
        True, False, False)
    assert file_row["entry_check"]["sha256_match"] is False
    assert snap_row["success"] is True
    assert not (models_root / "a" / "file" / "left-over").exists()  # installed afresh


def test_a_missing_managed_file_fails_its_row_only(published):
    env = published
    (env.tree.root / "a" / "file" / "payload" / "model.bin").unlink()
    report = verify(env, distribution_ids={"file", "snap"})
    file_row, snap_row = report["results"]
    check = file_row["entry_check"]
    assert list(check) == CHECK_KEYS[:6]
    assert (check["source_exists"], check["installed_exists"], check["size_match"]) == (
        False, True, False)
    assert (report["success"], file_row["success"], snap_row["success"]) == (False, False, True)


def test_a_download_failure_ends_the_run(published, cache_clears, tmp_path):
    env = published
    import shutil
    shutil.rmtree(env.store / "team" / "b-snap")
    from quarlo_whisper.models.repo_fetcher import ModelScopeDownloadError
    with pytest.raises(ModelScopeDownloadError):
        verify(env, models_root=tmp_path / "models")
    assert cache_clears == [1]
    assert (tmp_path / "models" / "a" / "file").is_dir()  # the first stays installed


def test_verification_helpers(rp, published, tmp_path):
    [target] = rp.discover_managed_distributions(published.tree.root,
                                                 catalog_dir=published.tree.catalog,
                                                 model_ids={"a"})
    entry = published.tree.managed_entry("a", "file")
    assert rp._distribution_artifact_source_path(target, entry) == target.payload_dir / "model.bin"
    entry["source"]["remote_path"] = None
    with pytest.raises(ValueError) as error:
        rp._distribution_artifact_source_path(target, entry)
    assert str(error.value) == "file 类型 distribution 缺少 source.remote_path。"
    entry["artifact"]["kind"] = "snapshot"
    assert rp._distribution_artifact_source_path(target, entry) == target.payload_dir
    with pytest.raises(TypeError):
        rp._distribution_artifact_source_path(target, [entry])
    (tmp_path / "x").write_bytes(b"same")
    (tmp_path / "y").write_bytes(b"diff")
    pair = rp._compare_path_pair(tmp_path / "x", tmp_path / "y")
    assert (pair["size_match"], pair["sha256_match"]) == (True, False)
    with pytest.raises(TypeError, match="model_ids"):
        rp.verify_download_roundtrip(tmp_path, model_ids=["a"])
