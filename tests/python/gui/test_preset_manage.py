"""The task template backend against a real configuration store: create, rename, duplicate
names, ids that are taken or hold ".", delete, the default config and the saved file."""

import threading

import pytest

pytestmark = pytest.mark.needs_pyqt6

FIELDS = ["name", "audio_source", "device_index", "model_id", "distribution", "engine",
          "enable_translation", "translator_type", "source_lang", "target_lang", "cutoff",
          "keep_audio"]


@pytest.fixture
def module(qapp, config, monkeypatch):
    from velmora_gui.core import preset_manage
    monkeypatch.setattr(preset_manage, "cfg", config)
    monkeypatch.setattr(preset_manage, "generate_id", lambda name: f"id_{name.lower()}")
    return preset_manage


@pytest.fixture
def presets(module):
    return module.PresetManager()


@pytest.fixture
def changes(presets):
    got = []
    presets.templateListChanged.connect(lambda: got.append(True))
    return got


def save(presets, template_id, name, **overrides):
    values = dict(audio_source="microphone", device_index=2, model_id="m", distribution="d",
                  engine="e", enable_translation=False, translator_type="llm:x",
                  source_lang="en", target_lang="ja", cutoff=7)
    values.update(overrides)
    return presets.saveTemplate(template_id, name, **values)


def test_empty_configuration(presets, changes, caplog):
    assert presets.getTemplateList() == []
    assert presets.getTemplate("any") == {}
    assert presets.isNameExists("any") is False
    assert presets.deleteTemplate("nope") is False
    assert "模板不存在: nope" in caplog.messages and changes == []


def test_create_rename_delete_saved_to_file(presets, config, changes, caplog, tmp_path):
    assert save(presets, "", "Talk")
    assert "模板已保存: Talk (id_talk)" in caplog.messages
    record = config.get("task.template.id_talk")
    assert list(record) == FIELDS and record["device_index"] == 2 and record["keep_audio"] is True
    assert save(presets, "", "Lecture", keep_audio=False)
    assert save(presets, "id_talk", "Talk")  # its own name is no clash
    assert save(presets, "id_talk", "Renamed", cutoff=1)
    items = presets.getTemplateList()
    assert [(i["id"], i["name"]) for i in items] == [("id_talk", "Renamed"),
                                                      ("id_lecture", "Lecture")]
    assert list(items[0]) == ["id"] + FIELDS
    text = (tmp_path / "config.toml").read_text("utf-8")
    assert "[task.template.id_talk]" in text and 'name = "Renamed"' in text
    assert presets.deleteTemplate("id_talk") is True
    assert "模板已删除: id_talk" in caplog.messages
    assert [i["id"] for i in presets.getTemplateList()] == ["id_lecture"]
    assert len(changes) == 5


def test_names_must_be_unique(presets, changes, caplog):
    assert save(presets, "", "Talk")
    assert save(presets, "", "Other")
    before = presets._get_templates_dict()
    assert save(presets, "", "Talk") is False
    assert save(presets, "id_other", "Talk") is False
    assert "模板名称已存在: Talk" in caplog.messages
    assert presets._get_templates_dict() == before and len(changes) == 2
    assert save(presets, "", "talk ") is True  # case and spaces make another name
    assert presets.isNameExists("Talk") is True
    assert presets.checkNameExists("Talk", "id_talk") is False
    assert presets.checkNameExists("Talk", "id_other") is True


def test_taken_generated_id_gets_a_free_one(presets, module, monkeypatch):
    monkeypatch.setattr(module, "generate_id", lambda name: "same")
    assert save(presets, "", "First")
    assert save(presets, "", "Second")
    assert save(presets, "", "Third")
    assert [(i["id"], i["name"]) for i in presets.getTemplateList()] == [
        ("same", "First"), ("same_2", "Second"), ("same_3", "Third")]


def test_dotted_id_is_refused(presets, config, changes):
    assert save(presets, "a.b", "Dotted") is False
    assert config.get("task.template") is None and changes == []


def test_stored_oddities(presets, config):
    config["task.template"] = {"empty": {}, "odd": "text", "own": {"id": "X", "name": "N"}}
    assert presets.getTemplateList() == [{"id": "empty"}, {"id": "X", "name": "N"}]
    assert presets.getTemplate("empty") == {}
    assert presets.getTemplate("own") == {"id": "X", "name": "N"}
    with pytest.raises(TypeError):
        presets.getTemplate("odd")
    assert presets.deleteTemplate("odd") is True
    assert list(config.get("task.template")) == ["empty", "own"]


def test_default_config_is_fresh(presets):
    first = presets.getDefaultConfig()
    assert first == {"name": "", "audio_source": "loopback", "device_index": -1, "model_id": "",
                     "distribution": "", "engine": "", "enable_translation": True,
                     "translator_type": "microsoft", "source_lang": "en", "target_lang": "zh",
                     "cutoff": 5, "keep_audio": True}
    first["name"] = "changed"
    assert presets.getDefaultConfig()["name"] == ""
    assert presets.generateTemplateId("Abc") == "id_abc"


def test_wrong_kinds(presets):
    with pytest.raises(TypeError):
        presets.getTemplate(None)
    with pytest.raises(TypeError):
        save(presets, "", "X", device_index="2")


def test_reads_on_workers_meet_writes(presets, module):
    """Worker instances read while the GUI side writes; every read sees a whole table."""
    stop = threading.Event()
    errors = []

    def read():
        reader = module.PresetManager()
        while not stop.is_set():
            try:
                for item in reader.getTemplateList():
                    assert len(item) == 13
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)
                return

    threads = [threading.Thread(target=read) for _ in range(3)]
    for t in threads:
        t.start()
    for n in range(40):
        save(presets, "", f"T{n}")
        if n % 3 == 0:
            presets.deleteTemplate(f"id_t{n}")
    stop.set()
    for t in threads:
        t.join()
    assert errors == []
