"""The publishing tool's discovery of managed distributions, the normalisation of a
distribution entry for an uploaded payload and the rewrite of a manifest's entry."""

import copy
import hashlib
import json

import pytest


@pytest.fixture
def rp():
    from quarlo_whisper.models import repo_publisher
    return repo_publisher


def write_json(path, doc):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")


@pytest.fixture
def tree(tmp_path, manifests):
    """A managed root and a catalog folder; `add` makes one distribution folder."""
    managed, catalog = tmp_path / "managed", tmp_path / "catalog"
    catalog.mkdir()

    def add(model_id, dist_id, *, manifest_model_id=None, payload=True, catalog_file=True,
            dists=None):
        doc = manifests.manifest_dict(manifest_model_id or model_id,
                            [manifests.distribution_dict(d) for d in (dists or [dist_id])])
        folder = managed / model_id / dist_id
        write_json(folder / "quarlo_model.json", doc)
        if payload:
            (folder / "payload").mkdir()
            (folder / "payload" / "model.bin").write_bytes(b"weights")
        if catalog_file:
            write_json(catalog / f"{model_id}.json", doc)
        return folder

    return managed, catalog, add


def test_discovery_orders_records_and_keeps_the_root_form(rp, tree, monkeypatch):
    managed, catalog, add = tree
    add("m2", "d1")
    add("m1", "d2", dists=["d1", "d2"])
    add("m1", "d1", dists=["d1", "d2"])
    write_json(managed / "m1" / "quarlo_model.json", {})          # one level too high
    write_json(managed / "m1" / "d1" / "x" / "quarlo_model.json", {})  # too deep
    monkeypatch.chdir(managed.parent)
    records = rp.discover_managed_distributions("managed", catalog_dir=catalog)
    assert [(r.model_id, r.distribution_id) for r in records] == [
        ("m1", "d1"), ("m1", "d2"), ("m2", "d1")]
    first = records[0]
    assert (str(first.managed_dir), str(first.payload_dir), str(first.managed_manifest_path),
            first.catalog_manifest_path) == (
        "managed/m1/d1", "managed/m1/d1/payload", "managed/m1/d1/quarlo_model.json",
        catalog / "m1.json")
    assert records[1].catalog_manifest_path == first.catalog_manifest_path
    with pytest.raises(Exception):
        first.model_id = "other"  # immutable record
    assert first == rp.ManagedDistribution(*[getattr(first, f) for f in (
        "model_id", "distribution_id", "managed_dir", "payload_dir", "managed_manifest_path",
        "catalog_manifest_path")])


@pytest.mark.parametrize("filters, expected", [
    (dict(distribution_ids={"d1"}), [("m1", "d1"), ("m2", "d1")]),
    (dict(model_ids={"m1"}, distribution_ids={"d2"}), [("m1", "d2")]),
    (dict(model_ids={"zz"}), None),
    (dict(model_ids=set()), None),
])
def test_discovery_filters(rp, tree, filters, expected):
    managed, catalog, add = tree
    add("m1", "d1", dists=["d1", "d2"])
    add("m1", "d2", dists=["d1", "d2"])
    add("m2", "d1")
    if expected is None:
        with pytest.raises(FileNotFoundError) as error:
            rp.discover_managed_distributions(managed, catalog_dir=catalog, **filters)
        assert str(error.value) == f"在 {managed} 下未找到可处理的受管模型目录。"
    else:
        records = rp.discover_managed_distributions(managed, catalog_dir=catalog, **filters)
        assert [(r.model_id, r.distribution_id) for r in records] == expected


def test_discovery_of_a_missing_root(rp, tmp_path):
    with pytest.raises(FileNotFoundError) as error:
        rp.discover_managed_distributions(str(tmp_path / "none"), catalog_dir=tmp_path)
    assert str(error.value) == f"在 {tmp_path / 'none'} 下未找到可处理的受管模型目录。"


def test_discovery_failures_end_the_run(rp, tree):
    managed, catalog, add = tree
    add("a", "d1")
    add("b", "d1", payload=False)
    with pytest.raises(FileNotFoundError) as error:
        rp.discover_managed_distributions(managed, catalog_dir=catalog)
    assert str(error.value) == f"缺少 payload 目录: {managed / 'b' / 'd1' / 'payload'}"
    # Skipping the broken folder lets the rest through.
    assert len(rp.discover_managed_distributions(managed, catalog_dir=catalog,
                                                 model_ids={"a"})) == 1

    add("c", "d1", manifest_model_id="C")
    with pytest.raises(ValueError) as error:
        rp.discover_managed_distributions(managed, catalog_dir=catalog, model_ids={"c"})
    assert str(error.value) == "受管目录与 manifest.model_id 不一致: 目录=c, manifest=C"

    add("e", "d1", catalog_file=False)
    with pytest.raises(FileNotFoundError) as error:
        rp.discover_managed_distributions(managed, catalog_dir=catalog, model_ids={"e"})
    assert str(error.value) == f"缺少源码 catalog: {catalog / 'e.json'}"

    add("f", "d9", dists=["d1"])  # the manifest lacks the folder's distribution
    with pytest.raises(Exception):
        rp.discover_managed_distributions(managed, catalog_dir=catalog, model_ids={"f"})


@pytest.mark.parametrize("kwargs", [
    dict(model_ids=["a"]), dict(distribution_ids=frozenset({"a"})), dict(model_ids={1}),
    dict(catalog_dir=3),
])
def test_discovery_argument_kinds(rp, tmp_path, kwargs):
    with pytest.raises(TypeError):
        rp.discover_managed_distributions(tmp_path, **kwargs)


def test_find_distribution_returns_the_entry_itself(rp):
    doc = {"distributions": [{"x": 1}, {"id": "a", "v": 1}, {"id": "a", "v": 2}]}
    entry = rp._find_distribution(doc, "a")
    entry["v"] = 9
    assert doc["distributions"][1] == {"id": "a", "v": 9}
    with pytest.raises(KeyError) as error:
        rp._find_distribution({}, "b")
    assert error.value.args[0] == "未找到 distribution `b`。"
    with pytest.raises(TypeError):
        rp._find_distribution({"distributions": ["a", {"id": "a"}]}, "a")


def payload_info(rp, tmp_path, kind):
    payload = tmp_path / "payload"
    (payload / "sub").mkdir(parents=True)
    (payload / "model.bin").write_bytes(b"weights")
    if kind == "file":
        return rp.PayloadInspection("file", payload / "model.bin", ("model.bin",), "model.bin")
    (payload / "sub" / "b.txt").write_bytes(b"more")
    return rp.PayloadInspection("snapshot", payload, ("model.bin", "sub/b.txt"), None)


def test_normalize_appends_missing_members_in_order(rp, tmp_path, manifests):
    entry = manifests.distribution_dict("d1")
    for key in ("source", "artifact", "install"):
        del entry[key]
    before = copy.deepcopy(entry)
    info = payload_info(rp, tmp_path, "snapshot")
    out = rp._normalize_distribution_data(entry, info, repo_id="ns/m-d1", revision="main")
    assert entry == before
    assert list(out) == list(entry) + ["source", "artifact", "install"]
    assert out["source"] == {"provider": "modelscope", "repo_id": "ns/m-d1", "revision": "main",
                             "remote_path": None, "include_patterns": []}
    from quarlo_whisper.models.installation import _path_sha256
    assert out["artifact"] == {"kind": "snapshot", "archive_format": None,
                               "sha256": _path_sha256(info.artifact_path), "size": 11}
    assert out["install"] == {"target_relpath": "payload", "extract": False,
                              "strip_top_level": False}


def test_normalize_single_file_keeps_places_and_target(rp, tmp_path, manifests):
    entry = manifests.distribution_dict("d1", include_patterns=["*.bin"])
    entry["artifact"]["archive_format"] = "zip"
    info = payload_info(rp, tmp_path, "file")
    out = rp._normalize_distribution_data(entry, info, repo_id="ns/r", revision="master")
    assert list(out) == list(entry)
    assert list(out["source"]) == ["provider", "repo_id", "revision", "remote_path",
                                   "include_patterns"]
    assert (out["source"]["remote_path"], out["source"]["include_patterns"]) == ("model.bin", [])
    assert out["artifact"] == {"kind": "file", "size": 7,
                               "sha256": hashlib.sha256(b"weights").hexdigest(),
                               "archive_format": None}
    assert out["install"] == {"target_relpath": "payload/model.bin", "strip_top_level": False,
                              "extract": False}


def test_normalize_refusals(rp, tmp_path, manifests):
    info = payload_info(rp, tmp_path, "file")
    entry = manifests.distribution_dict("d1")
    entry["source"] = "text"
    with pytest.raises(TypeError):
        rp._normalize_distribution_data(entry, info, repo_id="r", revision="main")
    with pytest.raises(TypeError):
        rp._normalize_distribution_data(manifests.distribution_dict("d1"), {"artifact_kind": "file"},
                                        repo_id="r", revision="main")


def test_sync_rewrites_one_entry_in_place(rp, tmp_path, manifests):
    path = tmp_path / "quarlo_model.json"
    doc = manifests.manifest_dict("m", [manifests.distribution_dict("a"), manifests.distribution_dict("b"),
                              manifests.distribution_dict("c")])
    write_json(path, doc)
    info = payload_info(rp, tmp_path, "file")
    normalized = rp._normalize_distribution_data(doc["distributions"][1], info,
                                                 repo_id="ns/m-b", revision="main")
    normalized = {k: normalized[k] for k in reversed(list(normalized))}
    rp._sync_distribution_in_manifest(path, "b", normalized)
    text = path.read_text(encoding="utf-8")
    assert text == json.dumps(json.loads(text), indent=2, ensure_ascii=False) + "\n"
    after = json.loads(text)
    assert list(after) == list(doc)
    assert [d["id"] for d in after["distributions"]] == ["a", "b", "c"]
    assert list(after["distributions"][1]) == list(normalized)
    assert after["distributions"][1] == normalized
    assert (after["distributions"][0], after["distributions"][2]) == (
        doc["distributions"][0], doc["distributions"][2])
    assert "演示模型" in text


def test_sync_failures_leave_the_file_unchanged(rp, tmp_path, manifests):
    path = tmp_path / "quarlo_model.json"
    write_json(path, manifests.manifest_dict("m", [manifests.distribution_dict("a")]))
    before = path.read_bytes()
    with pytest.raises(KeyError) as error:
        rp._sync_distribution_in_manifest(path, "zz", manifests.distribution_dict("zz"))
    assert error.value.args[0] == "未找到 distribution `zz`。"
    with pytest.raises(Exception):
        rp._sync_distribution_in_manifest(path, "a", {"id": "a"})  # invalid document
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["quarlo_model.json"]
