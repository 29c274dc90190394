"""Runs the subtitle window on a real X server (Xvfb) and reports what the screen shows.

Run as a child process by test_caption_window_xvfb.py with DISPLAY set and the platform xcb;
argv[1] is the folder for the screenshots. Prints one JSON object."""

import json
import sys
import threading
import time

from PyQt6.QtCore import QCoreApplication
from PyQt6.QtWidgets import QApplication

from velmora_gui.core.caption_window import CaptionWindow

out_dir = sys.argv[1]
app = QApplication(sys.argv[:1])
report = {"platform": app.platformName()}


def pump(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        QCoreApplication.processEvents()
        time.sleep(0.01)


def shot(window, name):
    pump(0.3)
    g = window.frameGeometry()
    image = app.primaryScreen().grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage()
    image.save(f"{out_dir}/{name}.png")
    return image


def colours(image):
    """Share of pixels near white and the colour of the pixel at (4, 4)."""
    white = total = 0
    for y in range(0, image.height(), 2):
        for x in range(0, image.width(), 2):
            c = image.pixelColor(x, y)
            total += 1
            white += c.red() > 200 and c.green() > 200 and c.blue() > 200
    c = image.pixelColor(4, 4)
    return {"white": white / total, "corner": [c.red(), c.green(), c.blue()]}


window = CaptionWindow(font_family="WenQuanYi Micro Hei", font_size=26,
                       background_color="#102030", background_opacity=1.0)
window.show()
window.set_position(100, 100)
worker = threading.Thread(target=window.set_text, args=("Ask not what your country", "不要问国家"))
worker.start()
worker.join()
pump(0.5)
report["label"] = window._label.text()
for mode in ("source", "target", "bilingual"):
    window.set_display_mode(mode)
    report[mode] = colours(shot(window, f"xvfb_{mode}"))
    report[mode]["height"] = window.height()
window.set_frameless(False)
report["framed"] = colours(shot(window, "xvfb_framed"))
report["framed"]["visible"] = window.isVisible()
report["framed"]["position"] = list(window.get_position())
window.set_frameless(True)
report["frameless_again"] = {"visible": window.isVisible(), "position": list(window.get_position())}
print(json.dumps(report))
window.close()
