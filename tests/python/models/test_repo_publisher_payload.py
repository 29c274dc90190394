"""The publishing tool's payload inspection and the lookup of the repository client type."""

import pathlib
import sys

import pytest


@pytest.fixture
def rp():
    from quarlo_whisper.models import repo_publisher
    return repo_publisher


def lay_out(folder, names):
    """Files (names ending in "/" are empty folders) below `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in names:
        if name.endswith("/"):
            (folder / name).mkdir(parents=True, exist_ok=True)
        else:
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(name.encode())


@pytest.mark.parametrize("names, kind, file_paths", [
    (["model.bin"], "file", ("model.bin",)),
    ([".hidden"], "file", (".hidden",)),
    (["sub/model.bin"], "snapshot", ("sub/model.bin",)),
    (["model.bin", "empty/"], "snapshot", ("model.bin",)),
    (["b.bin", "a.bin"], "snapshot", ("a.bin", "b.bin")),
    # Code-point order: capitals before small letters, "-" before "/", "é" after "z".
    (["z/é.txt", "a-b", "a/b", "Z", "é"], "snapshot", ("Z", "a-b", "a/b", "z/é.txt", "é")),
])
def test_inspection(rp, tmp_path, names, kind, file_paths):
    payload = tmp_path / "payload"
    lay_out(payload, names)
    info = rp.inspect_payload(str(payload))
    assert (info.artifact_kind, info.file_paths) == (kind, file_paths)
    if kind == "file":
        assert (info.artifact_path, info.remote_path) == (payload / file_paths[0], file_paths[0])
    else:
        assert (info.artifact_path, info.remote_path) == (payload, None)
    assert isinstance(info.artifact_path, pathlib.Path)
    assert rp._iter_payload_files(payload) == file_paths
    assert info == rp.PayloadInspection(kind, info.artifact_path, file_paths, info.remote_path)
    assert hash(info) == hash(rp.PayloadInspection(*[getattr(info, f) for f in (
        "artifact_kind", "artifact_path", "file_paths", "remote_path")]))


def test_inspection_keeps_a_relative_path(rp, tmp_path, monkeypatch):
    lay_out(tmp_path / "payload", ["model.bin"])
    monkeypatch.chdir(tmp_path)
    info = rp.inspect_payload("payload")
    assert str(info.artifact_path) == "payload/model.bin"


def test_inspection_failures(rp, tmp_path):
    (tmp_path / "file").write_bytes(b"x")
    lay_out(tmp_path / "hollow", ["a/", "b/c/"])
    for missing in (tmp_path / "file", tmp_path / "none"):
        with pytest.raises(FileNotFoundError) as error:
            rp.inspect_payload(missing)
        assert str(error.value) == f"payload 目录不存在: {missing}"
    with pytest.raises(ValueError) as error:
        rp.inspect_payload(tmp_path / "hollow")
    assert str(error.value) == f"payload 目录为空: {tmp_path / 'hollow'}"
    with pytest.raises(TypeError):
        rp.inspect_payload(b"payload")


def test_hub_client_type_is_looked_up_at_every_call(rp, monkeypatch):
    from modelscope.hub import api
    assert rp._get_hub_api_cls() is api.HubApi

    class Other:
        pass

    monkeypatch.setattr(api, "HubApi", Other)
    assert rp._get_hub_api_cls() is Other


def test_missing_client_fails_only_the_lookup(rp, tmp_path, monkeypatch, manifests):
    # Inspection, discovery and export work without the client package.
    for name in [n for n in sys.modules if n == "modelscope" or n.startswith("modelscope.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "modelscope", None)
    with pytest.raises(ImportError) as error:
        rp._get_hub_api_cls()
    assert str(error.value).startswith("未安装 modelscope，")
    assert isinstance(error.value.__cause__, ImportError)

    lay_out(tmp_path / "managed" / "m" / "d" / "payload", ["model.bin"])
    doc = manifests.manifest_dict("m", [manifests.distribution_dict("d")])
    import json
    for path in (tmp_path / "managed" / "m" / "d" / "quarlo_model.json",
                 tmp_path / "catalog" / "m.json"):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(doc), encoding="utf-8")
    assert rp.inspect_payload(tmp_path / "managed" / "m" / "d" / "payload").artifact_kind == "file"
    assert len(rp.discover_managed_distributions(tmp_path / "managed",
                                                 catalog_dir=tmp_path / "catalog")) == 1
    assert rp.export_model_catalog(catalog_dir=tmp_path / "catalog",
                                   include_undownloadable=True)["model_count"] == 1
    with pytest.raises(ImportError):
        rp.upload_managed_distributions(tmp_path / "managed", catalog_dir=tmp_path / "catalog",
                                        dry_run=True)
