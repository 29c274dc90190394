"""The Qt layer's rules, shown on the real backends: PyQt6 views and signals, QML calling
slots that call Python, worker threads emitting while the GUI thread waits, ownership and
key order."""

import gc
import pathlib
import threading

import pytest

from gui_helpers import qml_value, wait_until

pytestmark = pytest.mark.needs_pyqt6

QML_DIR = pathlib.Path(__file__).parent / "qml"


@pytest.fixture
def styles_module(config, monkeypatch):
    from velmora_gui.core import caption_styles
    monkeypatch.setattr(caption_styles, "cfg", config)
    return caption_styles


def load_qml(name, **context):
    from PyQt6.QtCore import QUrl
    from PyQt6.QtQml import QQmlApplicationEngine
    engine = QQmlApplicationEngine()
    errors = []
    engine.warnings.connect(lambda ws: errors.extend(w.toString() for w in ws))
    for key, value in context.items():
        engine.rootContext().setContextProperty(key, value)
    # PyQt6 releases the interpreter lock here: slots called from QML take it themselves.
    engine.load(QUrl.fromLocalFile(str(QML_DIR / name)))
    assert engine.rootObjects(), errors
    return engine, engine.rootObjects()[0]


def test_qml_calls_slots_that_call_python(qapp, styles_module, config, monkeypatch):
    calls = []
    monkeypatch.setattr(styles_module, "generate_id",
                        lambda name: calls.append(name) or f"id-{len(calls)}")
    styles = styles_module.CaptionStyles()
    engine, root = load_qml("styles_client.qml", styles=styles.qobject())

    assert calls == ["默认主题", "QML"]  # both ids came from the Python host function
    assert root.property("created") == "id-2"
    themes = qml_value(root, "themes")
    assert [t["id"] for t in themes] == ["id-1", "id-2"]
    assert themes[1]["font_size"] == 40
    # QML saw the signal with its argument, and the same values Python gets.
    assert qml_value(root, "changed") == qml_value(root, "current")
    assert qml_value(root, "current") == styles.getCurrentTheme()
    assert root.property("listChanges") == 1
    assert config.get("subtitle.current")["position_x"] == 12
    del engine


def test_python_gets_fixed_key_order_qml_gets_the_same_values(qapp, styles_module):
    styles = styles_module.CaptionStyles()
    theme = styles.getCurrentTheme()
    assert list(theme) == ["id", "name", "font_family", "font_size", "font_color",
                           "font_opacity", "background_color", "background_opacity",
                           "frameless", "display_mode"]
    assert list(styles.getOverlayPosition()) == ["x", "y"]
    # The PyQt6 view calls the Qt slot, which hands QML its (sorted) map of the same values.
    view = styles.qobject()
    assert view.getCurrentTheme() == theme
    assert list(view.getCurrentTheme()) == sorted(theme)


def test_values_cross_the_layer_and_keep_their_kinds(qapp, styles_module, config):
    styles = styles_module.CaptionStyles()
    value = {"b": [1, 2.5, True, None, "文字"], "a": {"z": 1, "y": {"x": False}}}
    styles.saveCurrentConfig("extra", value)
    stored = styles.getCurrentConfig()["extra"]
    assert stored == {"b": [1, 2.5, True, "文字"], "a": {"z": 1, "y": {"x": False}}} or \
        stored == value
    assert list(stored) == ["b", "a"] and list(stored["a"]) == ["z", "y"]
    assert type(stored["b"][0]) is int and type(stored["b"][2]) is bool


@pytest.mark.parametrize("bad, error", [
    (object(), TypeError),
    (2 ** 70, ValueError),
    ({1: "x"}, TypeError),
])
def test_values_qt_cannot_hold_are_refused(qapp, styles_module, bad, error):
    styles = styles_module.CaptionStyles()
    with pytest.raises(error):
        styles.saveCurrentConfig("extra", bad)


def test_signal_from_worker_reaches_python_and_qml_on_the_gui_thread(qapp):
    from PyQt6.QtCore import QObject, pyqtSlot
    from velmora_gui.core.caption_window import CaptionWindow
    window = CaptionWindow()
    threads = []

    class Receiver(QObject):
        @pyqtSlot(str, str)
        def on_text(self, original, translated):
            threads.append(threading.current_thread())

    receiver = Receiver()
    window._updateTextSignal.connect(receiver.on_text)
    worker = threading.Thread(target=lambda: [window.set_text(f"t{i}", "") for i in range(50)])
    worker.start()
    worker.join()  # the GUI thread waits; the worker's emissions must not need it
    assert window._label.text() == "等待字幕中..."  # queued, not yet delivered
    wait_until(lambda: window._label.text() == "t49")
    assert len(threads) == 50 and set(threads) == {threading.main_thread()}


def test_last_reference_dropped_on_a_worker_while_it_emits(qapp):
    from velmora_gui.core.caption_window import CaptionWindow
    window = CaptionWindow()
    destroyed = []
    window.qobject().destroyed.connect(lambda: destroyed.append(True))
    started = threading.Event()
    holder = [window]

    def work():
        w = holder.pop()
        started.set()
        for i in range(200):
            w.set_text(str(i), "")
        # The worker drops the last reference: the window goes on the GUI thread, later.

    del window
    t = threading.Thread(target=work)
    t.start()
    started.wait()
    t.join()
    gc.collect()
    wait_until(lambda: destroyed)


def test_qt_parent_owns_a_backend_with_a_parent(qapp, styles_module):
    from PyQt6.QtCore import QObject
    parent = QObject()
    styles = styles_module.CaptionStyles(parent)
    assert styles.qobject().parent() is parent
    parent.deleteLater()
    del parent
    wait_until(lambda: _deleted(styles))
    with pytest.raises(RuntimeError, match="has been deleted"):
        styles.getThemeList()


def _deleted(obj):
    try:
        obj.getOpacityOptions() and obj.getThemeList()
    except RuntimeError:
        return True
    return False


def test_unknown_attribute_is_an_attribute_error(qapp, styles_module):
    styles = styles_module.CaptionStyles()
    with pytest.raises(AttributeError, match="noSuchSignal"):
        styles.noSuchSignal
