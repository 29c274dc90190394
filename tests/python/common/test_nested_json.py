"""JSON nested far deeper than any real file, read from disk or a service or handed in as a
Python value: every reader and writer refuses it with its own error for a bad document, where
unbounded recursion would overflow the stack. Each case runs in a child process, so a crash
shows as a failure of that case."""

import os
import subprocess
import sys
import textwrap

import pytest

# Each case defines case(depth, folder): it builds a document (or value) nested `depth` levels
# below its top, passes it to one reader or writer, and returns what came of it.
CASES = {
    "session.json in a rebuild": ("""
        from velmora_gui.core.history_index import HistoryIndex
        def case(depth, folder):
            out = folder / "output"
            (out / "t").mkdir(parents=True)
            (out / "t" / "session.json").write_text(
                '{"task_id": "t", "description": ' + nested_text(depth) + "}")
            warnings = watch_log("velmora.gui")
            index = HistoryIndex(folder / "tasks.db", out)
            index.rebuild()
            skipped = any(m.startswith("重建任务索引时跳过任务 t: ") for m in warnings)
            return "skipped" if skipped else "indexed %d" % task_count(index)
    """, "indexed 1", "skipped"),
    "upsert_task value": ("""
        from velmora_gui.core.history_index import HistoryIndex
        def case(depth, folder):
            index = HistoryIndex(folder / "tasks.db", folder / "output")
            index.upsert_task({"task_id": "t", "config": {"x": nested_value(depth)}})
            return "indexed %d" % task_count(index)
    """, "indexed 1", "RecursionError"),
    "model_state.json": ("""
        os.environ["XDG_DATA_HOME"] = str(TOP / "xdg")
        from velmora_engine.utils import model_service as ms
        def case(depth, folder):
            root = str(folder / "models")
            state = pathlib.Path(ms.get_model_state_path())
            state.parent.mkdir(parents=True, exist_ok=True)
            state.write_text(
                '{"schema_version": 1, "models_root": ' + json.dumps(root) + ', "entries": '
                '{"m/d": {"last_error": {"detail": ' + nested_text(depth) + "}}}}")
            ms._get_state_entry(root, "m", "d")
            return "loaded"
    """, "loaded", "ValueError"),
    "Qt slot value": ("""
        import sqlite3
        os.environ["VELMORA_CONFIG_DIR"] = str(TOP / "config")
        import velmora_gui.utils.deploy_env as deploy_env
        from velmora_gui.core.task_browser import TaskBrowser
        def case(depth, folder):
            (folder / "output").mkdir()
            deploy_env.get_runtime_output_dir = lambda: folder / "output"
            deploy_env.get_runtime_file = lambda name: folder / name
            TaskBrowser().onTaskSaved({"task_id": "t", "config": {"x": nested_value(depth)}})
            with sqlite3.connect(folder / "tasks.db") as db:
                return "indexed %d" % db.execute("SELECT COUNT(*) FROM tasks").fetchone()[0]
    """, "indexed 1", "RecursionError"),
    "state updater value": ("""
        os.environ["XDG_DATA_HOME"] = str(TOP / "xdg")
        from velmora_engine.utils import model_service as ms
        def case(depth, folder):
            deep = nested_value(depth)
            ms._update_state_entry(str(folder / "models"), "m", "d",
                                   lambda entry: entry.update(extra=deep))
            return "saved"
    """, "saved", "RecursionError"),
    "model_catalog.json": ("""
        os.environ["XDG_DATA_HOME"] = str(TOP / "xdg")
        from velmora_engine.utils import model_service as ms
        def case(depth, folder):
            source = folder / "catalog.json"
            source.write_text('{"models": [], "x": ' + nested_text(depth) + "}")
            ms.refresh_model_catalog(str(source))
            ms.load_model_catalog()
            return "loaded"
    """, "loaded", "ValueError"),
    "blacklist.json": ("""
        from velmora_engine.false_text_filter import FalseTextFilter
        def case(depth, folder):
            path = folder / "blacklist.json"
            path.write_text('{"partial_match": {"phrases": ["own phrase"]}, "ignored": '
                            + nested_text(depth) + "}")
            loaded = "own phrase" in FalseTextFilter(str(path)).partial_match_phrases
            return "loaded" if loaded else "not loaded"
    """, "loaded", "not loaded"),
    "publisher manifest": ("""
        from quarlo_whisper.models import repo_publisher as rp
        def case(depth, folder):
            path = folder / "quarlo_model.json"
            path.write_text('{"x": ' + nested_text(depth) + "}")
            rp._read_json(path)
            return "loaded"
    """, "loaded", "ValueError"),
    "_write_json value": ("""
        from quarlo_whisper.models import repo_publisher as rp
        def case(depth, folder):
            rp._write_json(folder / "out.json", {"x": nested_value(depth)})
            return "saved"
    """, "saved", "RecursionError"),
    "translator answer": ("""
        from tindra import RetryConfig, TranslatorConfig
        from tindra.translators.microsoft import MicrosoftTranslator, Response
        def case(depth, folder):
            translator = MicrosoftTranslator(TranslatorConfig(
                translator_type="microsoft", source_lang="auto", target_lang="zh",
                retry=RetryConfig(max_retries=0)))
            translator._json_or_raise(Response(200, nested_text(depth).encode()))
            return "loaded"
    """, "loaded", "APIError"),
}

RUN = """
import json, logging, os, pathlib, sys
TOP = pathlib.Path(sys.argv[1])

def nested_text(depth):
    return "[" * depth + "]" * depth

def nested_value(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value

def task_count(index):
    import sqlite3
    with sqlite3.connect(index._db_path) as db:
        return db.execute("SELECT COUNT(*) FROM tasks").fetchone()[0]

def watch_log(name):
    seen = []
    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())
    logging.getLogger(name).addHandler(Keep())
    return seen

{setup}

for depth in (200, 100_000):
    folder = TOP / str(depth)
    folder.mkdir()
    try:
        outcome = case(depth, folder)
    except Exception as error:
        outcome = type(error).__name__
    print(outcome, flush=True)
"""


@pytest.mark.parametrize("name", list(CASES))
def test_deep_nesting_is_refused_and_normal_nesting_kept(name, tmp_path):
    setup, normal, refused = CASES[name]
    script = RUN.format(setup=textwrap.dedent(setup))
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], env=os.environ,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.split("\n")[:2]) == (0, [normal, refused]), done.stderr
