"""velmora_gui.settings_store.TomlConfigManager: the TOML configuration store."""

import copy
import datetime as dt
import logging
import os
import pathlib
import stat
import subprocess
import sys
import textwrap
import tomllib

import pytest

from velmora_gui.settings_store import TomlConfigManager

PACKAGE_ROOT = str(pathlib.Path(sys.modules[TomlConfigManager.__module__].__file__).resolve().parents[1])
SAVE_FAILED = "保存配置文件失败: "
LOAD_FAILED = "配置文件加载失败: "

_DEFAULTS = {
    "translator": {"deepl": {"api_key": "k-123"}},
    "proxy": {"enabled": False, "host": "127.0.0.1", "port": 7890},
    "subtitle": {"current": {"font_size": 24, "opacity": 0.85}},
}


def defaults():
    # A fresh copy each time: the store takes a given defaults dict as its configuration.
    return copy.deepcopy(_DEFAULTS)


def gui_records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "velmora.gui"]


@pytest.fixture
def cfg(tmp_path):
    return TomlConfigManager(str(tmp_path))


def test_is_a_plain_class_and_construction_touches_nothing(tmp_path):
    assert TomlConfigManager.__bases__ == (object,)
    assert TomlConfigManager.__module__ == "velmora_gui.settings_store"
    store = TomlConfigManager(str(tmp_path / "missing"), "app.toml")
    assert vars(store) == {"config_path": str(tmp_path / "missing" / "app.toml"), "config_data": {}}
    assert store.config_data == {} and type(store.config_data) is dict
    assert TomlConfigManager(str(tmp_path)).config_path == str(tmp_path / "config.toml")
    assert not (tmp_path / "missing").exists()


def test_missing_file_takes_the_defaults_and_writes_them(cfg, tmp_path, caplog):
    given = defaults()
    cfg.load_config(given)
    assert cfg.config_data is given
    path = tmp_path / "config.toml"
    assert tomllib.loads(path.read_text(encoding="utf-8")) == _DEFAULTS
    assert stat.S_IMODE(path.stat().st_mode) == 0o600  # it holds API keys
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.toml"]
    assert gui_records(caplog) == []


@pytest.mark.parametrize("defaults", [None, {}])
def test_missing_file_without_defaults_writes_an_empty_document(cfg, tmp_path, defaults):
    cfg.load_config(defaults)
    assert cfg.config_data == {}
    assert (tmp_path / "config.toml").read_text() == ""


def test_missing_folder_logs_the_save_error_and_creates_nothing(tmp_path, caplog):
    store = TomlConfigManager(str(tmp_path / "nofolder"))
    store.load_config(defaults())
    assert store.config_data == _DEFAULTS
    assert gui_records(caplog) == [(logging.ERROR, SAVE_FAILED + "[Errno 2] No such file or "
                                    f"directory: '{tmp_path / 'nofolder' / 'config.toml'}'")]
    assert list(tmp_path.iterdir()) == []


def test_existing_file_wins_over_defaults_without_merging(cfg, tmp_path):
    (tmp_path / "config.toml").write_text('[proxy]\nhost = "10.0.0.1"\n', encoding="utf-8")
    cfg.load_config(defaults())
    assert cfg.config_data == {"proxy": {"host": "10.0.0.1"}}
    assert cfg.get("proxy.port", 1080) == 1080


def test_empty_file_is_an_empty_configuration(cfg, tmp_path):
    (tmp_path / "config.toml").write_bytes(b"")
    cfg.load_config(defaults())
    assert cfg.config_data == {}


@pytest.mark.parametrize("content, reason", [
    (b"a = [1,\n", "(at line "),
    (b"key = 'x'\nkey = 'y'\n", "(at line 2"),
    (b"name = \"caf\xe9\"\n", "'utf-8' codec can't decode byte 0xe9 in position 11: "),
])
def test_broken_file_warns_uses_defaults_and_is_kept(cfg, tmp_path, caplog, content, reason):
    path = tmp_path / "config.toml"
    path.write_bytes(content)
    cfg.load_config(defaults())
    assert cfg.config_data == _DEFAULTS
    [(level, message)] = gui_records(caplog)
    assert level == logging.WARNING
    assert message.startswith(LOAD_FAILED) and message.endswith(", 将使用默认配置")
    assert reason in message
    assert path.read_bytes() == content  # untouched until the next save
    cfg["proxy.port"] = 1
    cfg.save_config()
    # The hand-edited bytes survive the replacing save beside the file.
    assert (tmp_path / "config.toml.bak").read_bytes() == content
    assert tomllib.loads(path.read_text(encoding="utf-8"))["proxy"]["port"] == 1
    cfg.save_config()
    assert (tmp_path / "config.toml.bak").read_bytes() == content


def test_unreadable_path_warns_and_uses_defaults(cfg, tmp_path, caplog):
    (tmp_path / "config.toml").mkdir()
    cfg.load_config({"a": 1})
    assert cfg.config_data == {"a": 1}
    assert gui_records(caplog) == [(logging.WARNING, LOAD_FAILED + "[Errno 21] Is a directory: "
                                    f"'{tmp_path / 'config.toml'}', 将使用默认配置")]


def test_round_trip_of_every_value_kind(cfg, tmp_path):
    data = {
        "zeta": 1,
        "text": 'quote " backslash \\ tab \t newline \n bell \x07 中文 🎧',
        "ints": [0, -1, 2**63 - 1, -(2**63)],
        "floats": [1.0, 1e-07, 1e16, -0.0, 3.14159],
        "special": [float("inf"), float("-inf")],
        "flags": [True, False],
        "mixed": [1, "x", [], [1, [2]], {"inline": {"deep": True}}],
        "when": dt.datetime(2024, 2, 29, 23, 59, 58, 123456,
                            tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
        "utc": dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc),
        "west": dt.datetime(2024, 1, 1, 8, tzinfo=dt.timezone(-dt.timedelta(hours=8))),
        "local": dt.datetime(1999, 12, 31, 23, 59, 59),
        "day": dt.date(2001, 1, 2),
        "clock": dt.time(7, 8, 9, 10),
        "task": {"template": {"t_b": {"name": "B", "model": "whisper-small"},
                              "t_a": {"name": "A", "vad": {"enabled": True}}}},
        "": {"empty key": {"a.b": 1}},
        "empty": {},
        "rows": [{"x": 1}, {"y": {"z": [1.5]}}, {}],
    }
    cfg.config_data = data
    cfg.save_config()
    text = (tmp_path / "config.toml").read_text(encoding="utf-8")
    assert tomllib.loads(text) == data
    again = TomlConfigManager(str(tmp_path))
    again.load_config()
    assert again.config_data == data
    assert again["when"].utcoffset() == dt.timedelta(hours=5, minutes=30)
    assert again["local"].tzinfo is None
    # Insertion order is kept: tables in their order, and the entries of each table.
    assert list(again["task.template"]) == ["t_b", "t_a"]
    assert list(again["task.template.t_b"]) == ["name", "model"]
    nan_cfg = TomlConfigManager(str(tmp_path), "nan.toml")
    nan_cfg.config_data = {"x": float("nan")}
    nan_cfg.save_config()
    nan_cfg.load_config()
    assert nan_cfg["x"] != nan_cfg["x"]


def test_none_values_are_left_out(cfg, tmp_path):
    cfg.config_data = {"a": {"gone": None, "kept": 1}, "top": None, "list": [None, 2]}
    cfg["proxy.host"] = None
    cfg.save_config()
    cfg.load_config()
    assert cfg.config_data == {"a": {"kept": 1}, "list": [2], "proxy": {}}
    assert cfg.get("top", "default") == "default"


@pytest.mark.parametrize("value, message", [
    (object(), "Object of type object is not TOML serializable"),
    ({1, 2}, "Object of type set is not TOML serializable"),
    (b"raw", "Object of type bytes is not TOML serializable"),
    ({1: "x"}, "TOML keys must be str, not int"),
    (2**64, "int too large for a TOML integer"),
    (dt.time(1, tzinfo=dt.timezone.utc), "a TOML time cannot carry a time zone"),
])
def test_a_value_that_cannot_be_written_logs_and_keeps_the_file(cfg, tmp_path, caplog, value,
                                                                message):
    cfg.load_config({"kept": "old"})
    before = (tmp_path / "config.toml").read_bytes()
    cfg["bad.value"] = value
    cfg.save_config()
    assert gui_records(caplog) == [(logging.ERROR, SAVE_FAILED + message)]
    assert (tmp_path / "config.toml").read_bytes() == before
    assert cfg["bad.value"] is value  # the change stays in memory
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.toml"]


def test_self_containing_value_is_refused_not_crashed(cfg, tmp_path, caplog):
    loop = {}
    loop["self"] = loop
    cfg.config_data = {"loop": loop}
    cfg.save_config()
    [(level, message)] = gui_records(caplog)
    assert level == logging.ERROR and message.startswith(SAVE_FAILED + "maximum recursion depth")
    assert not (tmp_path / "config.toml").exists()


INTERRUPTED_SAVE = textwrap.dedent("""
    import logging, resource, signal, sys
    from velmora_gui.settings_store import TomlConfigManager
    logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(levelname)s %(message)s")
    cfg = TomlConfigManager(sys.argv[1])
    cfg.load_config()
    assert cfg["proxy.port"] == 7890, cfg.config_data
    cfg["notes.long"] = "x" * 200_000
    # Files may grow to 64 KiB only: the write stops with EFBIG part-way through.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
    cfg.save_config()
    print("returned normally")
""")


def test_a_save_interrupted_midway_leaves_the_previous_file_intact(tmp_path):
    path = tmp_path / "config.toml"
    first = TomlConfigManager(str(tmp_path))
    first.load_config(defaults())
    before = path.read_bytes()
    result = subprocess.run([sys.executable, "-c", INTERRUPTED_SAVE, str(tmp_path)],
                            capture_output=True, text=True, cwd=tmp_path,
                            env={**os.environ, "PYTHONPATH": PACKAGE_ROOT})
    assert result.returncode == 0, result.stderr
    assert "ERROR " + SAVE_FAILED + "[Errno 27] File too large" in result.stdout
    assert result.stdout.rstrip().endswith("returned normally")
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.toml"]  # no temporary left


def test_dotted_read(cfg):
    cfg.config_data = {"a": "text", "t": {"": {"b": 2}, "x": {"y": 0}}, "f": False, "e": "",
                       "z": 0, "m": {}}
    assert cfg["a.b"] is None
    assert cfg.get("a.b", 5) == 5
    assert cfg["t..b"] == 2
    assert cfg["t.x.y"] == 0
    assert cfg["missing.deeper"] is None
    assert cfg["."] is None
    for key in ("f", "e", "z", "m"):
        assert cfg.get(key, "default") == cfg.config_data[key]
    # The stored object itself, so a caller's change to it is seen by the store.
    assert cfg["t.x"] is cfg.config_data["t"]["x"]


def test_dotted_write(cfg):
    cfg.config_data = {"a": "text", "theme": {"old": {"size": 1}, "keep": 1}}
    cfg["a.b"] = 1
    assert cfg.config_data["a"] == {"b": 1}
    cfg["theme"] = {"new": {"size": 2}}
    assert cfg.config_data["theme"] == {"new": {"size": 2}}
    cfg["x..y"] = "v"
    assert cfg.config_data["x"] == {"": {"y": "v"}}
    cfg["deep.er.est"] = []
    assert cfg.config_data["deep"] == {"er": {"est": []}}


def test_writes_stay_in_memory_until_saved(cfg, tmp_path):
    cfg.load_config({"a": 1})
    cfg["a"] = 2
    assert tomllib.loads((tmp_path / "config.toml").read_text())["a"] == 1
    cfg.save_config()
    assert tomllib.loads((tmp_path / "config.toml").read_text())["a"] == 2


DEEP = 19_000


@pytest.mark.parametrize("document", [
    "[" + ".".join(["a"] * DEEP) + "]\nx = 1\n",  # nested table headers
    ".".join(["a"] * DEEP) + " = 1\n",  # one dotted key
    "[" + ".".join(["a"] * 500_000) + "]\n",  # deeper than any thread stack holds
], ids=["headers", "dotted-key", "very-deep"])
def test_deeply_nested_document_is_a_load_failure_not_a_crash(document, tmp_path):
    (tmp_path / "config.toml").write_text(document)
    script = textwrap.dedent("""
        import logging, sys, threading
        from velmora_gui.settings_store import TomlConfigManager
        logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(levelname)s %(message)s")
        cfg = TomlConfigManager(sys.argv[1])
        # On a worker thread too, whose stack is the platform's default.
        t = threading.Thread(target=cfg.load_config, args=({"d": 1},))
        t.start(); t.join()
        print(cfg.config_data)
    """)
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True,
                            text=True, env={**os.environ, "PYTHONPATH": PACKAGE_ROOT})
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == [
        "WARNING " + LOAD_FAILED + "nesting deeper than 256 levels, 将使用默认配置", "{'d': 1}"]


def test_the_deepest_configuration_that_loads_also_saves(cfg, tmp_path, caplog):
    doc = "[" + ".".join(["t"] * 255) + "]\nlist = [1]\n"  # the list is level 256
    (tmp_path / "config.toml").write_text(doc)
    cfg.load_config()
    assert gui_records(caplog) == []
    cfg["t.extra"] = 2
    cfg.save_config()
    assert gui_records(caplog) == []
    again = TomlConfigManager(str(tmp_path))
    again.load_config()
    assert again.config_data == cfg.config_data
    # One level more is refused by the save as by the load, and the file stays as it was.
    before = (tmp_path / "config.toml").read_bytes()
    cfg["." * 257 + "x"] = 1  # 257 nested tables
    cfg.save_config()
    [(level, message)] = gui_records(caplog)
    assert (level, message) == (logging.ERROR, SAVE_FAILED + "nesting deeper than 256 levels")
    assert (tmp_path / "config.toml").read_bytes() == before


def test_a_linked_configuration_is_saved_through_the_link(tmp_path):
    real_dir = tmp_path / "dotfiles"
    real_dir.mkdir()
    target = real_dir / "velmora.toml"
    target.write_text("[a]\nb = 1\n")
    target.chmod(0o640)
    conf = tmp_path / "conf"
    conf.mkdir()
    (conf / "config.toml").symlink_to(os.path.relpath(target, conf))
    cfg = TomlConfigManager(str(conf))
    cfg.load_config()
    cfg["a.b"] = 2
    cfg.save_config()
    assert (conf / "config.toml").is_symlink()
    assert tomllib.loads(target.read_text()) == {"a": {"b": 2}}
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(p.name for p in real_dir.iterdir()) == ["velmora.toml"]


def test_temporary_files_of_killed_saves_are_swept_by_the_next(cfg, tmp_path):
    cfg.load_config({"a": 1})
    orphans = [tmp_path / f".config.toml.{i:012x}.tmp" for i in range(3)]
    for orphan in orphans:
        orphan.write_text("partial")
    unrelated = [tmp_path / ".other.toml.000000000000.tmp", tmp_path / ".config.toml.x.tmp"]
    for path in unrelated:
        path.write_text("not ours")
    # A save in progress elsewhere holds its temporary file locked: it is left alone.
    import fcntl
    live = tmp_path / ".config.toml.ffffffffffff.tmp"
    with open(live, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        cfg.save_config()
        assert live.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["config.toml", live.name] + [p.name for p in unrelated])
