"""Ids that are not one plain folder name, known to the library's catalog: every operation that
takes ids refuses them with the model store's error before the state file is touched."""

import copy
import json
import pathlib

import pytest

BAD_MODEL = "whisper-small/../escape"
BAD_DIST = "../escape"


@pytest.fixture
def unsafe_catalog(monkeypatch):
    """The library's catalog, plus a model with a bad id and one whose only distribution has a
    bad id."""
    from quarlo_whisper.models import builtin_catalog, resolver
    from quarlo_whisper.models.manifest import ModelManifest

    real = builtin_catalog.get_model_manifest
    data = real("whisper-small").to_dict()
    bad_model = copy.deepcopy(data)
    bad_model["model_id"] = BAD_MODEL
    bad_dist = copy.deepcopy(data)
    bad_dist["model_id"] = "plain"
    bad_dist["distributions"] = bad_dist["distributions"][:1]
    bad_dist["distributions"][0]["id"] = bad_dist["default_distribution"] = BAD_DIST
    extra = {m["model_id"]: ModelManifest.from_dict(m) for m in (bad_model, bad_dist)}

    def get_model_manifest(model_id, *, catalog_dir=None):
        return extra[model_id] if model_id in extra else real(model_id, catalog_dir=catalog_dir)

    monkeypatch.setattr(builtin_catalog, "get_model_manifest", get_model_manifest)
    monkeypatch.setattr(resolver, "get_model_manifest", get_model_manifest)


OPERATIONS = {
    "selection": lambda ms, root, **ids: ms._resolve_model_selection(models_root=root, **ids),
    "resolve_asr_model": lambda ms, root, **ids: ms.resolve_asr_model(models_root=root, **ids),
    "status": lambda ms, root, model_id, **rest: ms.get_model_install_status(
        model_id, models_root=root, verify_paths=True, **rest),
    "ensure": lambda ms, root, model_id, **rest: ms.ensure_model_installed(
        model_id, models_root=root, **rest),
    "download": lambda ms, root, model_id, distribution=BAD_DIST: ms.download_model(
        model_id, distribution=distribution, models_root=root),
    "prepare_asr_model": lambda ms, root, **ids: ms.prepare_asr_model(models_root=root, **ids),
    "get_model_path": lambda ms, root, model_id, **rest: ms.get_model_path(
        model_id, models_root=root, **rest),
    "remove_model": lambda ms, root, model_id, **rest: ms.remove_model(
        model_id, models_root=root, **rest),
}

CASES = {
    "bad model id": ({"model_id": BAD_MODEL}, f"无效的模型 id: `{BAD_MODEL}`"),
    "bad distribution asked for": ({"model_id": "whisper-small", "distribution": BAD_DIST},
                                   f"无效的分发 id: `{BAD_DIST}`"),
    "bad distribution chosen by the catalog": ({"model_id": "plain"},
                                               f"无效的分发 id: `{BAD_DIST}`"),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_unsafe_ids_are_refused_before_the_state_file_is_touched(ms, root, unsafe_catalog,
                                                                 operation, case):
    ms._update_state_entry(root, "kept", "entry", lambda e: e.update(status="installed"))
    state = pathlib.Path(ms.get_model_state_path())
    before = state.read_bytes()
    ids, text = CASES[case]
    with pytest.raises(ValueError) as raised:
        OPERATIONS[operation](ms, root, **ids)
    assert type(raised.value) is ValueError
    assert str(raised.value) == text + "，它必须是一个普通的文件夹名。"
    assert state.read_bytes() == before
    assert not (pathlib.Path(root) / "whisper-small" / "escape").exists()
    assert not (pathlib.Path(root).parent / "escape").exists()
    # The same refusal is a plain "no" where the service answers a question.
    assert ms.is_model_downloaded(ids["model_id"], models_root=root,
                                  distribution=ids.get("distribution")) is False
    assert state.read_bytes() == before
    assert list(json.loads(before)["entries"]) == ["kept/entry"]
