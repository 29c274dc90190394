"""The subtitle theme backend against a real configuration store: default theme, current
theme merging, create/update/delete with their refusals, current settings, order of effects,
option lists."""

import logging

import pytest

pytestmark = pytest.mark.needs_pyqt6

DEFAULT_THEME = {"name": "默认主题", "font_family": "Microsoft YaHei", "font_size": 24,
                 "font_color": "#FFFFFF", "font_opacity": 0, "background_color": "#404040",
                 "background_opacity": 10}
DEFAULT_CURRENT = {"theme_id": "", "font_size": 0, "frameless": True,
                   "display_mode": "bilingual", "position_x": 0, "position_y": 0,
                   "enabled": False}


class RecordingConfig:
    """The host's store, with every write, save and signal recorded in one event list."""

    def __init__(self, store, events):
        self.store, self.events = store, events

    def get(self, key, default=None):
        return self.store.get(key, default)

    def __setitem__(self, key, value):
        self.events.append(("write", key))
        self.store[key] = value

    def save_config(self):
        self.events.append(("save",))
        self.store.save_config()


@pytest.fixture
def events():
    return []


@pytest.fixture
def module(qapp, config, events, monkeypatch):
    from velmora_gui.core import caption_styles
    monkeypatch.setattr(caption_styles, "cfg", RecordingConfig(config, events))
    ids = iter(f"t{i}" for i in range(1, 100))
    monkeypatch.setattr(caption_styles, "generate_id", lambda name: next(ids))
    return caption_styles


@pytest.fixture
def styles(module, events):
    backend = module.CaptionStyles()
    backend.themeListChanged.connect(lambda: events.append(("themeListChanged",)))
    backend.currentThemeChanged.connect(lambda t: events.append(("currentThemeChanged", t)))
    events.clear()
    return backend


def names(events):
    return [e[0] if e[0] != "write" else "write " + e[1] for e in events]


def test_module_constants(module):
    assert module.DEFAULT_THEME == DEFAULT_THEME and list(module.DEFAULT_THEME) == list(DEFAULT_THEME)
    assert module.DEFAULT_CURRENT == DEFAULT_CURRENT


def test_construction_stores_one_default_theme_and_resets_current(module, config, events, caplog):
    config["subtitle.current"] = {"position_x": 5, "display_mode": "source"}
    module.CaptionStyles()
    assert config.get("subtitle.theme") == {"t1": DEFAULT_THEME}
    assert config.get("subtitle.current") == dict(DEFAULT_CURRENT, theme_id="t1")
    assert names(events) == ["write subtitle.theme", "write subtitle.current", "save"]
    assert "创建默认字幕主题: t1" in caplog.text
    events.clear()
    module.CaptionStyles()  # a stored theme: nothing written
    assert events == []


def test_current_theme_merges_theme_and_settings(styles, config):
    current = styles.getCurrentTheme()
    assert current == dict(DEFAULT_THEME, id="t1", frameless=True, display_mode="bilingual")
    assert list(current)[:2] == ["id", "name"]
    for stored, shown in [(30, 30), (0, 24), (-4, 24)]:
        config["subtitle.current.font_size"] = stored
        assert styles.getCurrentTheme()["font_size"] == shown


def test_current_theme_without_a_stored_theme_or_choice(styles, config):
    config["subtitle.current.theme_id"] = "gone"
    config["subtitle.current.font_size"] = 28
    assert styles.getCurrentTheme() == {"font_size": 28, "frameless": True,
                                        "display_mode": "bilingual"}
    config["subtitle.theme"] = {}
    config["subtitle.current"] = {"theme_id": ""}
    assert styles.getCurrentTheme() == dict(DEFAULT_THEME, frameless=True,
                                            display_mode="bilingual")


def test_create_update_delete(styles, config, events, caplog):
    tid = styles.createTheme({"name": "Night", "font_size": 30, "id": "ignored", "extra": 1})
    assert tid == "t2"
    assert styles.getTheme(tid) == dict(DEFAULT_THEME, id="t2", name="Night", font_size=30)
    assert names(events) == ["write subtitle.theme", "save", "themeListChanged"]
    assert "创建字幕主题: Night (ID: t2)" in caplog.text

    events.clear()
    assert styles.updateTheme("t2", {"font_color": "#00FF00", "name": "Night 2"})
    assert names(events) == ["write subtitle.theme", "save", "themeListChanged"]  # not current
    assert [t["name"] for t in styles.getThemeList()] == ["默认主题", "Night 2"]

    events.clear()
    assert styles.updateTheme("t1", {})  # the current theme: current first, then the list
    assert names(events) == ["write subtitle.theme", "save", "currentThemeChanged",
                             "themeListChanged"]

    events.clear()
    assert styles.deleteTheme("t2")
    assert names(events) == ["write subtitle.theme", "save", "themeListChanged"]
    assert "删除字幕主题: Night 2" in caplog.text
    assert list(config.get("subtitle.theme")) == ["t1"]


@pytest.mark.parametrize("call, result, message", [
    (lambda s: s.createTheme({}), "", "创建主题失败: 缺少名称"),
    (lambda s: s.createTheme({"name": ""}), "", "创建主题失败: 缺少名称"),
    (lambda s: s.updateTheme("nope", {"name": "x"}), False, "更新主题失败: 主题不存在 nope"),
    (lambda s: s.deleteTheme("t1"), False, "删除主题失败: 至少保留一个主题"),
    (lambda s: s.deleteTheme("nope"), False, "删除主题失败: 至少保留一个主题"),
])
def test_refusals_are_logged_and_change_nothing(styles, events, caplog, call, result, message):
    with caplog.at_level(logging.ERROR):
        assert call(styles) == result
    assert message in [r.message for r in caplog.records if r.levelno == logging.ERROR]
    assert events == []


def test_delete_unknown_among_several(styles, caplog):
    styles.createTheme({"name": "B"})
    assert styles.deleteTheme("nope") is False
    assert "删除主题失败: 主题不存在 nope" in caplog.text


def test_deleting_the_current_theme_picks_the_first_remaining(styles, config, events):
    styles.createTheme({"name": "B"})
    styles.createTheme({"name": "C"})
    styles.setCurrentTheme("t3")
    config["subtitle.current.font_size"] = 40
    events.clear()
    assert styles.deleteTheme("t3")
    assert config.get("subtitle.current")["theme_id"] == "t1"
    assert config.get("subtitle.current")["font_size"] == 0
    # The current theme's signal goes out before the file is saved.
    assert names(events) == ["write subtitle.theme", "write subtitle.current",
                             "currentThemeChanged", "save", "themeListChanged"]
    assert events[2][1]["id"] == "t1"


def test_set_current_theme(styles, config, events, caplog):
    styles.createTheme({"name": "B"})
    config["subtitle.current.font_size"] = 40
    events.clear()
    styles.setCurrentTheme("t2")
    assert config.get("subtitle.current")["theme_id"] == "t2"
    assert config.get("subtitle.current")["font_size"] == 0
    assert names(events) == ["write subtitle.current", "save", "currentThemeChanged"]
    assert events[-1][1]["name"] == "B" and "切换字幕主题: B" in caplog.text
    events.clear()
    styles.setCurrentTheme("t2")  # the current one again: still saved and announced
    assert names(events) == ["write subtitle.current", "save", "currentThemeChanged"]
    events.clear()
    styles.setCurrentTheme("nope")
    assert events == []


def test_generated_id_of_an_existing_theme_never_replaces_it(module, config, monkeypatch):
    monkeypatch.setattr(module, "generate_id", lambda name: "same")
    styles = module.CaptionStyles()
    assert styles.createTheme({"name": "A"}) == "same_2"
    assert styles.createTheme({"name": "B"}) == "same_3"
    assert [t["name"] for t in styles.getThemeList()] == ["默认主题", "A", "B"]


def test_generated_id_with_a_dot_is_refused(module, config, monkeypatch):
    styles = module.CaptionStyles()
    monkeypatch.setattr(module, "generate_id", lambda name: "a.b")
    assert styles.createTheme({"name": "A"}) == ""
    assert len(styles.getThemeList()) == 1


def test_colours_and_opacities_are_checked(styles, caplog):
    tid = styles.createTheme({"name": "X", "font_color": "red", "background_color": "#12345",
                              "background_opacity": 150, "font_opacity": -5})
    theme = styles.getTheme(tid)
    assert (theme["font_color"], theme["background_color"]) == ("#FFFFFF", "#404040")
    assert (theme["background_opacity"], theme["font_opacity"]) == (100, 0)
    assert caplog.text.count("无效的颜色") == 2


def test_current_settings(styles, config, events):
    config["subtitle.current"] = None
    del config.config_data["subtitle"]["current"]
    assert styles.getCurrentConfig() == DEFAULT_CURRENT
    assert styles.getOverlayPosition() == {"x": 0, "y": 0}
    events.clear()
    styles.saveCurrentConfig("enabled", True)
    assert config.get("subtitle.current") == dict(DEFAULT_CURRENT, enabled=True)
    assert names(events) == ["write subtitle.current", "save"]
    styles.saveOverlayPosition(-20, 700)
    styles.saveCurrentConfig("font_size", 40)  # stored only: no signal
    assert styles.getOverlayPosition() == {"x": -20, "y": 700}
    assert "currentThemeChanged" not in names(events)
    with pytest.raises(TypeError):
        styles.saveOverlayPosition(1.5, 2)


def test_a_table_of_the_wrong_kind_reaches_the_caller(styles, config):
    config["subtitle.theme"] = "broken"
    with pytest.raises(TypeError, match="subtitle.theme is not a table"):
        styles.getThemeList()
    # From QML (the slot itself) the error is logged and a neutral value comes back.
    assert styles.qobject().getThemeList() == []


def test_option_lists(styles):
    assert styles.getFontSizeOptions() == list(range(10, 101, 2))
    assert styles.getOpacityOptions() == list(range(0, 101, 10))
    fonts = styles.getSystemFonts()
    assert "WenQuanYi Micro Hei" in fonts and not any(f.startswith("@") for f in fonts)
