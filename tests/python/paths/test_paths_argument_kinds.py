"""Every public function of the six environment modules refuses a wrong argument kind with a
TypeError naming the argument, before it touches the file system; each module is compiled."""

import importlib
import pathlib
import re
import sys

import pytest

MODULES = ["velmora_engine.utils.app_paths", "velmora_gui.settings_store",
           "velmora_gui.utils.deploy_env", "velmora_gui.utils.resource",
           "velmora_engine.utils.gpu_probe", "velmora_gui.utils.shell_open"]


@pytest.mark.parametrize("name", MODULES)
def test_module_is_a_compiled_extension(name):
    module = importlib.import_module(name)
    assert pathlib.Path(module.__file__).suffix == ".so", module.__file__


def _store(tmp):
    from velmora_gui.settings_store import TomlConfigManager
    return TomlConfigManager(str(tmp / "cfg"))


def _cases():
    from velmora_engine.utils import app_paths, gpu_probe
    from velmora_gui import settings_store
    from velmora_gui.utils import deploy_env, resource, shell_open
    path = pathlib.Path("x")
    return [
        ("set_basedir None", lambda t: app_paths.set_basedir(None), "base_file", "NoneType"),
        ("set_basedir path", lambda t: app_paths.set_basedir(path), "base_file", "PosixPath"),
        ("get_file path", lambda t: app_paths.get_file(path), "path", "PosixPath"),
        ("get_file bytes", lambda t: app_paths.get_file(b"x"), "path", "bytes"),
        ("store dir", lambda t: settings_store.TomlConfigManager(None), "config_dir", "NoneType"),
        ("store dir path", lambda t: settings_store.TomlConfigManager(t), "config_dir", "PosixPath"),
        ("store name", lambda t: settings_store.TomlConfigManager(str(t), 3), "config_name", "int"),
        ("load list", lambda t: _store(t).load_config([("a", 1)]), "default_config", "list"),
        ("load text", lambda t: _store(t).load_config("a=1"), "default_config", "str"),
        ("getitem", lambda t: _store(t)[1], "key", "int"),
        ("setitem", lambda t: _store(t).__setitem__(("a",), 1), "key", "tuple"),
        ("get", lambda t: _store(t).get(None, 1), "key", "NoneType"),
        ("runtime file", lambda t: deploy_env.get_runtime_file(path), "filename", "PosixPath"),
        ("channel text", lambda t: deploy_env.get_release_channel_text(None), "channel",
         "NoneType"),
        ("resource", lambda t: resource.get_resource_path(path), "relative_path", "PosixPath"),
        ("qml", lambda t: resource.get_qml_path(1), "relative_path", "int"),
        ("i18n", lambda t: resource.get_i18n_path(None), "lang_code", "NoneType"),
        ("byte_to_gb", lambda t: gpu_probe.byte_to_gb("1"), "size_bytes", "str"),
        ("openfile", lambda t: shell_open.openfile(path), "filepath", "PosixPath"),
    ]


@pytest.mark.parametrize("case", _cases(), ids=lambda c: c[0])
def test_wrong_kind_is_a_type_error_naming_the_argument(case, tmp_path, monkeypatch, capsys):
    _, call, argument, kind = case
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    with pytest.raises(TypeError, match=f"^{re.escape(argument)} must be .*, not {kind}$"):
        call(tmp_path)
    assert list(tmp_path.iterdir()) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("call", [
    lambda m: m["app_paths"].set_basedir(),
    lambda m: m["app_paths"].get_file("a", "b"),
    lambda m: m["app_paths"].get_data_dir("x"),
    lambda m: m["deploy_env"].get_runtime_root(1),
    lambda m: m["shell_open"].openfile(),
    lambda m: m["settings_store"].TomlConfigManager(),
    lambda m: m["gpu_probe"].check_gpu(True),
], ids=["set_basedir()", "get_file(2)", "get_data_dir(1)", "get_runtime_root(1)", "openfile()",
        "TomlConfigManager()", "check_gpu(1)"])
def test_wrong_number_of_arguments_is_a_type_error(call, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    modules = {name.rsplit(".", 1)[1]: importlib.import_module(name) for name in MODULES}
    with pytest.raises(TypeError):
        call(modules)
    assert list(tmp_path.iterdir()) == []
