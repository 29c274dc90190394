"""Script text for child processes that re-transcribe through the task browser."""

# A task browser over one saved task "t1" in the folder sys.argv[1] and a template "tpl", whose
# re-transcription runs the script's own `Engine` class (defined before this text) on the
# browser's daemon worker. Needs PyQt6.
RETRANSCRIBE_T1 = """
import json, pathlib
from PyQt6.QtCore import QCoreApplication
app = QCoreApplication([])
out = pathlib.Path(sys.argv[1], "output")
(out / "t1").mkdir(parents=True)
(out / "t1" / "session.json").write_text(json.dumps({"task_id": "t1"}))
import velmora_gui.utils.deploy_env as deploy_env
deploy_env.get_runtime_output_dir = lambda: out
deploy_env.get_runtime_file = lambda name: out.parent / "rt" / name
from velmora_gui.settings_store import TomlConfigManager
from velmora_gui.core import task_browser
task_browser.cfg = TomlConfigManager(sys.argv[1])
task_browser.cfg.load_config({})
task_browser.cfg["task.template.tpl"] = {"name": "T", "model_id": "m", "distribution": "d",
                                         "engine": "e"}
browser = task_browser.TaskBrowser()
browser._engine = Engine()
browser.retranscribe("t1", False, "tpl")
"""
