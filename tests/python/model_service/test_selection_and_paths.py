"""Records, constants, paths, the models root, the library binding and model selection."""

import dataclasses
import datetime
import os
import pathlib
import sys

import pytest

PUBLIC = [
    "CATALOG_FILENAME", "DEFAULT_CATALOG_SOURCE", "STATE_FILENAME", "ModelDownloadError",
    "ResolvedInstalledModel", "ResolvedModel", "download_model", "ensure_model_installed",
    "get_default_model", "get_effective_models_root", "get_model_catalog_path", "get_model_dir",
    "get_model_install_status", "get_model_path", "get_model_state_path", "get_vad_model_path",
    "is_model_downloaded", "is_vad_model_downloaded", "list_catalog_models",
    "list_downloadable_models", "list_engine_capabilities", "load_model_catalog",
    "migrate_legacy_model_layout", "prepare_asr_model", "prepare_vad_model",
    "refresh_model_catalog", "resolve_asr_model", "resolve_legacy_model", "resolve_models_root",
    "upgrade_legacy_task_config",
]


def test_public_names_records_and_constants(ms):
    assert ms.__all__ == PUBLIC
    for name in ("remove_model", "DEFAULT_VAD_MODEL_ID", "DEFAULT_VAD_DISTRIBUTION",
                 "ProgressCallback"):
        assert hasattr(ms, name)
    assert issubclass(ms.ModelDownloadError, RuntimeError)
    assert ms.ModelDownloadError.__doc__ == "模型下载或安装失败。"
    assert ms.ResolvedModel.__doc__ == "解析后的模型选择结果。"

    values = dict(model_id="m", kind="asr", family="f", engine="e", distribution="d",
                  provider="auto", models_root="/r", display_name="M", description="")
    a, b = ms.ResolvedModel(**values), ms.ResolvedModel(**values)
    assert a == b and hash(a) == hash(b)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.model_id = "x"
    assert a.model_id == "m"
    installed = ms.ResolvedInstalledModel(**values, install_dir="/i", entry_path="/i/e",
                                          loader="l", runtime_files={}, defaults={})
    assert not isinstance(installed, ms.ResolvedModel)
    assert [f.name for f in dataclasses.fields(installed)][9:] == [
        "install_dir", "entry_path", "loader", "runtime_files", "defaults"]
    assert ms._LEGACY_WHISPER_MODEL_MAP == {"small": ("whisper-small", "pywhispercpp-ggml")}


def test_default_catalog_source_is_beside_the_package_and_built(ms, tmp_path, monkeypatch):
    package_parent = pathlib.Path(ms.__file__).resolve().parents[2]
    assert ms.DEFAULT_CATALOG_SOURCE == (
        package_parent / "repos" / "quarlo_whisper" / "output" / "model_catalog.json")
    # The build writes the export there, so a refresh without a source works out of the box.
    monkeypatch.chdir(tmp_path)
    copy = pathlib.Path(ms.refresh_model_catalog())
    assert copy.read_bytes() == ms.DEFAULT_CATALOG_SOURCE.read_bytes()
    assert [m["model_id"] for m in ms.load_model_catalog()["models"]] == ["silero-vad-v4"]


def test_per_user_paths(ms, user_data):
    assert not user_data.exists()
    catalog = ms.get_model_catalog_path()
    assert catalog == str(user_data / "model_catalog.json") and not pathlib.Path(catalog).exists()
    assert ms.get_model_state_path() == str(user_data / "model_state.json")
    assert ms.get_model_dir() == ms.get_model_dir() == str(user_data / "model")
    assert pathlib.Path(ms.get_model_dir()).is_dir()


def test_models_root_rules(ms, user_data, tmp_path, monkeypatch):
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    assert ms.resolve_models_root("~/roots") == home / "roots" and (home / "roots").is_dir()
    monkeypatch.chdir(tmp_path)
    assert ms.resolve_models_root("") == tmp_path
    monkeypatch.setenv(ms.MODELS_ROOT_ENV, str(tmp_path / "env-root"))
    assert ms.resolve_models_root() == user_data / "model"
    assert ms.resolve_models_root(allow_env_override=True) == tmp_path / "env-root"
    monkeypatch.setenv(ms.MODELS_ROOT_ENV, "")
    assert ms.resolve_models_root(allow_env_override=True) == user_data / "model"
    assert ms.get_effective_models_root(pathlib.Path("rel")) == str(tmp_path / "rel")
    with pytest.raises(TypeError):
        ms.resolve_models_root(5)


@pytest.mark.parametrize("provider, expected", [
    (None, "auto"), ("", "auto"), ("  \t", "auto"), ("  CUDA ", "cuda"), ("DirectML", "directml"),
])
def test_provider_preference(ms, provider, expected):
    assert ms._normalize_provider_preference(provider) == expected


def test_timestamp_form(ms):
    text = ms._utc_now_iso()
    assert text.endswith("+00:00")
    # isoformat leaves the fraction out exactly when it is zero, as the service must.
    assert datetime.datetime.fromisoformat(text).isoformat() == text


def test_selection(ms, root):
    default = ms.get_default_model(root)
    assert (default.model_id, default.engine, default.distribution, default.provider,
            default.models_root) == ("whisper-small", "pywhispercpp", "pywhispercpp-ggml",
                                     "auto", root)
    alias = ms.resolve_asr_model(model_id="whisper-medium", distribution="x",
                                 legacy_model="small", provider=" CPU ", models_root=root)
    assert (alias.model_id, alias.distribution, alias.provider) == (
        "whisper-small", "pywhispercpp-ggml", "cpu")
    assert ms.resolve_legacy_model("small", models_root=root) == ms.resolve_asr_model(
        legacy_model="small", models_root=root)
    vad = ms._resolve_model_selection(kind="vad", models_root=root)
    assert (vad.model_id, vad.kind, vad.distribution) == ("silero-vad-v4", "vad", "silero-onnx")
    with pytest.raises(ValueError, match="^模型 `whisper-small` 不是 `vad` 类型。$"):
        ms._resolve_model_selection(model_id="whisper-small", kind="vad", models_root=root)
    with pytest.raises(TypeError):
        ms.resolve_legacy_model(None)


def test_unknown_model_creates_no_models_root(ms, tmp_path):
    root = tmp_path / "never"
    with pytest.raises(KeyError, match="未找到模型 `nope`"):
        ms.resolve_asr_model(model_id="nope", models_root=str(root))
    assert not root.exists()


@pytest.mark.parametrize("alias", ["medium", "Small", " small", "small "])
def test_unknown_legacy_alias_fails_even_without_the_library(ms, monkeypatch, alias):
    monkeypatch.setitem(sys.modules, "quarlo_whisper.models.resolver", None)
    with pytest.raises(ValueError) as raised:
        ms.resolve_legacy_model(alias)
    assert str(raised.value) == f"旧模型别名 `{alias}` 已不再支持。"
    assert isinstance(raised.value.__cause__, KeyError)


@pytest.mark.parametrize("module", ["quarlo_whisper.models.resolver",
                                    "quarlo_whisper.models.installation"])
def test_missing_library_gives_one_runtime_error(ms, monkeypatch, module):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(RuntimeError, match="未安装 quarlo-whisper") as raised:
        ms._require_quarlo_runtime_api()
    assert isinstance(raised.value.__cause__, ImportError)
    assert ms._classify_model_error(str(raised.value)) == "dependency_missing"
    with pytest.raises(RuntimeError, match="未安装 quarlo-whisper"):
        ms.get_default_model()
    assert os.path.isdir(ms.get_model_dir())


def test_missing_name_of_the_package_entry(ms, monkeypatch):
    import quarlo_whisper
    monkeypatch.delattr(quarlo_whisper, "load_model")
    with pytest.raises(RuntimeError, match="未安装 quarlo-whisper") as raised:
        ms._require_quarlo_runtime_api()
    assert isinstance(raised.value.__cause__, AttributeError)


def test_binding_map(ms):
    assert list(ms._require_quarlo_runtime_api()) == [
        "ensure_model", "install_model", "list_engines", "load_model", "remove_model",
        "get_model_manifest", "list_models", "get_installed_model", "resolve_distribution"]


def test_upgrade_legacy_task_config(ms, user_data):
    config = {"model_size": "small", "model": "", "language": "en"}
    upgraded = ms.upgrade_legacy_task_config(config)
    assert config == {"model_size": "small", "model": "", "language": "en"}
    assert list(upgraded) == ["model_size", "model", "language", "model_id", "family", "engine",
                              "distribution", "provider", "models_root"]
    assert upgraded["model_id"] == "whisper-small" and upgraded["provider"] == "auto"

    empty = ms.upgrade_legacy_task_config({})
    assert list(empty) == ["model_id", "family", "engine", "distribution", "provider",
                           "models_root"]
    assert empty["models_root"] == str(user_data / "model")
    # A model id without a distribution is a legacy configuration: the id is not used.
    assert ms.upgrade_legacy_task_config({"model_id": "silero-vad-v4"})["model_id"] == (
        "whisper-small")
    for bad in ([], "x", None):
        with pytest.raises(TypeError):
            ms.upgrade_legacy_task_config(bad)


def test_engine_and_catalog_listings(ms, monkeypatch):
    engines = ms.list_engine_capabilities()
    assert isinstance(engines, dict) and "pywhispercpp" in engines
    assert [m.model_id for m in ms.list_catalog_models(kind="vad")] == ["silero-vad-v4"]
    ids = [m.model_id for m in ms.list_catalog_models()]
    assert ids == sorted(ids) and "whisper-small" in ids
    import quarlo_whisper
    monkeypatch.setattr(quarlo_whisper, "list_engines", lambda: ["pywhispercpp"])
    with pytest.raises(TypeError):
        ms.list_engine_capabilities()
