"""What the Qt modules give without PyQt6 (as on an interpreter that has none): they import,
their constants are there, and a window built without a QApplication raises instead of
aborting the process."""

import subprocess
import sys


def test_modules_import_with_their_constants():
    from velmora_gui.core import caption_styles, caption_window
    assert caption_window.DEFAULT_WIDTH == 800 and caption_window.QWIDGETSIZE_MAX == 16777215
    assert caption_window.CaptionWindow.MODE_BILINGUAL == "bilingual"
    assert list(caption_styles.DEFAULT_THEME)[0] == "name"


def test_window_without_qapplication_raises_instead_of_aborting():
    code = ("from velmora_gui.core.caption_window import CaptionWindow\n"
            "try:\n    CaptionWindow()\nexcept RuntimeError as e:\n    print(e)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "CaptionWindow needs a QApplication" in run.stdout
