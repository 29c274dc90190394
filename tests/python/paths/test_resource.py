"""velmora_gui.utils.resource: Qt resource paths in packaged mode, project files otherwise."""

import pathlib

import pytest

from velmora_gui.utils import common, resource


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A project tree with a few files, installed as PROJECT_ROOT, in development mode."""
    root = tmp_path / "my project"
    (root / "assets" / "icons").mkdir(parents=True)
    (root / "assets" / "icons" / "app.png").write_bytes(b"png")
    (root / "qml" / "页面").mkdir(parents=True)
    (root / "qml" / "页面" / "main #1.qml").write_text("Item {}")
    monkeypatch.setattr(resource, "PROJECT_ROOT", root)
    monkeypatch.setattr(resource, "_use_compiled_resources", False)
    return root


def test_project_root_comes_from_the_host_at_load():
    assert resource.PROJECT_ROOT == pathlib.Path(common.get_project_root())
    assert isinstance(resource.PROJECT_ROOT, pathlib.Path)


def test_mode_starts_in_development_and_follows_truth(monkeypatch):
    monkeypatch.setattr(resource, "_use_compiled_resources", resource._use_compiled_resources)
    assert resource.is_packaged() is False
    for value, expected in [("yes", True), ("", False), (1, True), (None, False), ([0], True)]:
        resource.set_packaged_mode(value)
        assert resource.is_packaged() is expected


def test_packaged_mode_gives_qt_resource_paths_without_checking(project):
    resource.set_packaged_mode(True)
    assert resource.get_resource_path("assets/icons/app.png") == "qrc:/assets/icons/app.png"
    assert resource.get_resource_path("assets/icons/app.png", False) == ":/assets/icons/app.png"
    assert resource.get_resource_path("nowhere.png", for_qml=True) == "qrc:/nowhere.png"


@pytest.mark.parametrize("relative", ["assets/icons/app.png", "qml/页面/main #1.qml"])
def test_development_mode_gives_a_file_url_or_native_path(project, relative):
    path = project / relative
    assert resource.get_resource_path(relative) == path.as_uri()
    assert resource.get_resource_path(relative, for_qml=False) == str(path)


def test_file_url_is_a_standard_percent_encoded_uri(project):
    url = resource.get_resource_path("qml/页面/main #1.qml")
    assert url.startswith("file:///")
    assert " " not in url and "#" not in url.removeprefix("file://")
    assert "%E9%A1%B5%E9%9D%A2/main%20%231.qml" in url


@pytest.mark.parametrize("for_qml", [True, False, 0, "x"])
def test_development_mode_missing_file_is_none(project, for_qml):
    assert resource.get_resource_path("assets/icons/missing.png", for_qml) is None


def test_file_url_needs_an_absolute_project_root(project, monkeypatch):
    monkeypatch.chdir(project)
    monkeypatch.setattr(resource, "PROJECT_ROOT", pathlib.Path("."))
    with pytest.raises(ValueError, match="relative path can't be expressed as a file URI"):
        resource.get_resource_path("assets/icons/app.png")
    assert resource.get_resource_path("assets/icons/app.png", False) == "assets/icons/app.png"


def test_qml_path_prints_its_choice(project, capsys):
    assert resource.get_qml_path("qml/none.qml") == str(project / "qml" / "none.qml")
    assert capsys.readouterr().out == "not use_compiled_resources get_qml_path: qml/none.qml\n"
    resource.set_packaged_mode(True)
    assert resource.get_qml_path("qml/main.qml") == ":/qml/main.qml"
    assert capsys.readouterr().out == "use_compiled_resources get_qml_path: qml/main.qml\n"


def test_i18n_path_goes_through_get_qml_path(project, capsys):
    assert resource.get_i18n_path("en-US") == str(project / "i18n" / "en-US.qm")
    assert capsys.readouterr().out == "not use_compiled_resources get_qml_path: i18n/en-US.qm\n"
    resource.set_packaged_mode(True)
    assert resource.get_i18n_path("zh-CN") == ":/i18n/zh-CN.qm"
    assert capsys.readouterr().out == "use_compiled_resources get_qml_path: i18n/zh-CN.qm\n"
