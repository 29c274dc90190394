"""The publishing tool's catalog export: downloadability, which models and distributions are
listed, debug metadata, and the JSON file helpers."""

import copy
import json

import pytest


@pytest.fixture
def rp():
    from quarlo_whisper.models import repo_publisher
    return repo_publisher


@pytest.fixture
def downloadable(manifests):
    """A distribution document that passes every downloadability test, with overrides."""
    def make(**overrides):
        values = dict(size=10, sha256="ab" * 32)
        values.update(overrides)
        return manifests.distribution_dict(**values)
    return make


def write_manifests(folder, manifests):
    folder.mkdir(exist_ok=True)
    for manifest in manifests:
        (folder / f"{manifest['model_id']}.json").write_text(
            json.dumps(manifest, ensure_ascii=False), encoding="utf-8")
    return folder


@pytest.mark.parametrize("overrides, expected", [
    ({}, True),
    ({"provider": "ModelScope"}, False),
    ({"repo_id": "demo/__replace_me__-x"}, False),
    ({"repo_id": None}, False),
    ({"repo_id": ""}, True),
    ({"sha256": None}, False),
    ({"sha256": ""}, True),
    ({"size": None}, False),
    ({"size": 0}, True),
    ({"remote_path": ""}, False),
    ({"remote_path": None}, False),
    ({"kind": "snapshot", "remote_path": None}, True),
    ({"kind": "snapshot", "remote_path": ""}, False),
    ({"kind": "archive", "remote_path": None}, True),
])
def test_downloadability(rp, manifests, downloadable, overrides, expected):
    from quarlo_whisper.models.manifest import DistributionManifest
    dist = DistributionManifest.from_dict(downloadable(**overrides))
    assert rp._distribution_is_downloadable(dist) is expected


def test_export_lists_downloadable_distributions_by_model_id(rp, tmp_path, manifests,
                                                            downloadable):
    manifest_dict, distribution_dict = manifests.manifest_dict, manifests.distribution_dict
    folder = write_manifests(tmp_path / "catalog", [
        manifest_dict("b-model", [downloadable(dist_id="one"),
                                  distribution_dict("off", sha256=None)]),
        manifest_dict("B-model", [downloadable(dist_id="x")]),
        manifest_dict("b_model", [downloadable(dist_id="y")]),
        manifest_dict("a-off", [distribution_dict("off")]),
    ])
    record = rp.export_model_catalog(catalog_dir=folder)
    assert list(record) == ["schema_version", "generated_at", "model_count",
                            "downloadable_distribution_count", "models"]
    assert [m["model_id"] for m in record["models"]] == ["B-model", "b-model", "b_model"]
    assert (record["model_count"], record["downloadable_distribution_count"]) == (3, 3)
    model = record["models"][1]
    assert list(model) == ["model_id", "kind", "family", "variant", "display_name",
                           "description", "languages", "tasks", "default_distribution", "tags",
                           "distributions"]
    dist = model["distributions"][0]
    assert [d["id"] for d in model["distributions"]] == ["one"]
    assert list(dist) == ["id", "engine", "loader", "format", "downloadable", "artifact",
                          "source", "runtime", "supports", "language_support"]
    assert list(dist["artifact"]) == ["kind", "size", "sha256"]
    assert list(dist["source"]) == ["provider", "repo_id", "revision", "remote_path",
                                    "include_patterns"]
    assert list(dist["runtime"]) == ["path_type", "entry_relpath", "required_files", "defaults"]
    assert json.loads(json.dumps(record)) == record  # plain JSON values only

    everything = rp.export_model_catalog(catalog_dir=folder, include_undownloadable=True)
    assert everything["model_count"] == 4 and everything["downloadable_distribution_count"] == 3
    off = [m for m in everything["models"] if m["model_id"] == "a-off"][0]
    assert [d["downloadable"] for d in off["distributions"]] == [False]
    del record["generated_at"], everything["generated_at"]
    assert rp.export_model_catalog(catalog_dir=folder) | {"generated_at": None} == (
        record | {"generated_at": None})

    empty = rp.export_model_catalog(catalog_dir=folder, model_ids=set())
    assert (empty["models"], empty["model_count"], empty["downloadable_distribution_count"]) == (
        [], 0, 0)
    assert empty["generated_at"]
    with pytest.raises(TypeError):
        rp.export_model_catalog(catalog_dir=folder, model_ids=["b-model"])


def test_debug_metadata(rp, tmp_path, manifests, downloadable):
    manifest_dict = manifests.manifest_dict
    folder = write_manifests(tmp_path / "catalog", [manifest_dict("m", [downloadable()])])
    managed = tmp_path / "managed"
    (managed / "m" / "main").mkdir(parents=True)
    (managed / "m" / "main" / "quarlo_model.json").write_text("{}")
    record = rp.export_model_catalog(catalog_dir=folder, managed_root=str(managed),
                                     include_debug_metadata=True)
    assert (record["catalog_dir"], record["managed_root"]) == (str(folder), str(managed))
    dist = record["models"][0]["distributions"][0]
    assert (dist["managed_example_available"], dist["managed_dir"]) == (
        True, str(managed / "m" / "main"))
    bare = rp.export_model_catalog(catalog_dir=folder, include_debug_metadata=True)
    assert bare["managed_root"] is None
    assert (bare["models"][0]["distributions"][0]["managed_example_available"],
            bare["models"][0]["distributions"][0]["managed_dir"]) == (False, None)


def test_json_file_helpers(rp, tmp_path):
    data = {"名": "描述", "empty": {}, "items": [1, {"a": None}], "flag": True}
    rp._write_json(tmp_path / "f.json", copy.deepcopy(data))
    text = (tmp_path / "f.json").read_text(encoding="utf-8")
    assert text == json.dumps(data, indent=2, ensure_ascii=False) + "\n"
    assert rp._read_json(tmp_path / "f.json") == data
    (tmp_path / "list.json").write_text("[1]")
    with pytest.raises(TypeError):
        rp._read_json(tmp_path / "list.json")
    assert [rp._is_placeholder_repo_id(v) for v in (None, "__replace_me__", "ns/__replace_me__",
                                                    "", "__REPLACE_ME__")] == [
        True, True, True, False, False]
    assert rp._default_repo_id("demo", "whisper-small", "pywhispercpp-ggml") == (
        "demo/whisper-small-pywhispercpp-ggml")
