"""Built-in model catalog: folder reading, the single-entry cache, listing and look-up."""

import json
import pathlib
import re
import shutil

import pytest

from quarlo_whisper.models import builtin_catalog as bc
from quarlo_whisper.models.manifest import ModelManifest

CATALOG_TEXTS = {
    "Parakeet TDT 0.6B V3", "Qwen3-ASR 0.6B", "Qwen3-ASR 1.7B", "SenseVoice Small",
    "Silero VAD V4", "Whisper Large V3", "Whisper Large V3 Turbo", "Whisper Medium",
    "Whisper Small",
}


@pytest.fixture
def builtin_copy(monkeypatch, tmp_path):
    """Points the built-in folder at a writable copy, with a clean cache before and after."""
    real = bc.get_catalog_dir()
    copy = tmp_path / "pkg" / "models"
    shutil.copytree(real, copy / "catalog")
    monkeypatch.setattr(bc, "__file__", str(copy / "builtin_catalog.so"))
    bc.clear_builtin_manifest_cache()
    yield copy / "catalog"
    bc.clear_builtin_manifest_cache()


def test_builtin_catalog_lies_beside_the_module_and_holds_the_shipped_models():
    folder = bc.get_catalog_dir()
    assert folder == pathlib.Path(bc.__file__).parent / "catalog"
    models = bc.list_models()
    ids = [m.model_id for m in models]
    assert ids == sorted(ids)
    assert {"whisper-small", "whisper-medium", "whisper-large-v3", "whisper-large-v3-turbo",
            "sensevoice-small", "qwen3-asr-0.6b", "qwen3-asr-1.7b", "parakeet-tdt-0.6b-v3",
            "silero-vad-v4"} == set(ids)
    assert {m.display_name for m in models} == CATALOG_TEXTS
    assert [m.model_id for m in bc.list_models(kind="vad")] == ["silero-vad-v4"]
    whisper = bc.get_model_manifest("whisper-small")
    assert whisper.get_distribution("pywhispercpp-ggml").runtime.required_files == (
        "payload/ggml-small.bin",)
    vad = bc.get_model_manifest("silero-vad-v4").get_distribution("silero-onnx")
    assert vad.runtime.entry_relpath == "payload/model.onnx"
    assert vad.runtime.required_files == ("payload/model.onnx",)


def test_shipped_vad_manifest_matches_the_real_model_file(data_file):
    from quarlo_whisper.models import installation
    vad = bc.get_model_manifest("silero-vad-v4").get_distribution("silero-onnx")
    installation._validate_downloaded_artifact(vad, data_file("silero_vad_v4.onnx"))


def test_every_manifest_round_trips_through_its_json():
    for manifest in bc.list_models():
        assert ModelManifest.from_dict(json.loads(manifest.to_json())) == manifest


def test_later_file_wins_for_a_repeated_model_id_and_only_json_files_count(catalog_dir, manifests):
    doc = manifests.manifest_dict("same")
    catalog_dir.write({**doc, "description": "from a"}, "a.json")
    catalog_dir.write({**doc, "description": "from b"}, "b.json")
    catalog_dir.write(manifests.manifest_dict("ignored"), "c.JSON")
    (catalog_dir.path / "sub").mkdir()
    catalog_dir.write(manifests.manifest_dict("nested"), "sub/d.json")
    loaded = bc.load_manifests(catalog_dir.path)
    assert list(loaded) == ["same"]
    assert loaded["same"].description == "from b"


def test_empty_or_missing_folder(tmp_path):
    assert bc.load_manifests(tmp_path / "nope") == {}
    assert bc.list_models(catalog_dir=tmp_path) == []
    with pytest.raises(KeyError) as raised:
        bc.get_model_manifest("x", catalog_dir=tmp_path / "nope")
    assert raised.value.args == ("未找到模型 `x`。",)
    assert isinstance(raised.value.__cause__, KeyError)


def test_kind_filter_is_exact(catalog_dir, manifests):
    catalog_dir.write(manifests.manifest_dict("a", kind="asr"))
    catalog_dir.write(manifests.manifest_dict("v", kind="vad"))
    catalog_dir.write(manifests.manifest_dict("e", kind=""))
    pick = lambda kind: [m.model_id for m in bc.list_models(kind=kind, catalog_dir=catalog_dir.path)]
    assert pick(None) == ["a", "e", "v"]
    assert pick("asr") == ["a"]
    assert pick("ASR") == []
    assert pick("") == ["e"]


def test_cache_serves_the_same_objects_until_cleared(builtin_copy, manifests):
    first = bc.list_models()
    second = bc.list_models()
    assert first is not second
    assert [id(m) for m in first] == [id(m) for m in second]
    (builtin_copy / "zz-new.json").write_text(
        json.dumps(manifests.manifest_dict("zz-new")), encoding="utf-8")
    with pytest.raises(KeyError):
        bc.get_model_manifest("zz-new")
    assert bc.get_model_manifest("zz-new", catalog_dir=builtin_copy).model_id == "zz-new"
    bc.clear_builtin_manifest_cache()
    assert bc.get_model_manifest("zz-new").model_id == "zz-new"


def test_broken_file_fails_every_request_until_mended_and_nothing_is_cached(builtin_copy,
                                                                           manifests):
    broken = builtin_copy / "broken.json"
    broken.write_text("{not json", encoding="utf-8")
    for _ in range(2):
        with pytest.raises(ValueError):
            bc.list_models()
    broken.write_text(json.dumps(manifests.manifest_dict("mended")), encoding="utf-8")
    assert bc.get_model_manifest("mended").model_id == "mended"


@pytest.mark.parametrize("call, message", [
    (lambda: bc.get_model_manifest(None), "model_id must be str, not NoneType"),
    (lambda: bc.list_models(kind=1), "kind must be str or None, not int"),
])
def test_argument_kinds(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()


def test_keyword_only_options():
    with pytest.raises(TypeError):
        bc.list_models("asr")
    with pytest.raises(TypeError):
        bc.get_model_manifest("whisper-small", None)
