"""The subtitle window: construction and styling, display modes, height rule, frame modes,
themes, mouse, wheel and keys, the width report, and what it draws."""

import logging
import re

import pytest

from gui_helpers import process_events, wait_until

pytestmark = pytest.mark.needs_pyqt6

WAITING = "等待字幕中..."


@pytest.fixture
def make_window(qapp):
    from velmora_gui.core.caption_window import CaptionWindow
    made = []

    def make(**kwargs):
        window = CaptionWindow(**kwargs)
        made.append(window)
        return window
    yield make
    for window in made:
        window.qobject().close()


def record(signal):
    got = []
    signal.connect(lambda *args: got.append(args if len(args) != 1 else args[0]))
    return got


def rgba_of(window):
    match = re.search(r"background-color: rgba\((\d+), (\d+), (\d+), (\d+)\);",
                      window._label.styleSheet())
    return tuple(int(v) for v in match.groups())


def test_construction_defaults(make_window, qapp):
    from PyQt6.QtCore import Qt
    from velmora_gui.core import caption_window as mod
    window = make_window()
    assert (mod.DEFAULT_WIDTH, mod.DEFAULT_HEIGHT, mod.BOTTOM_MARGIN, mod.QWIDGETSIZE_MAX) == \
        (800, 80, 50, 16777215)
    assert (window.MODE_SOURCE, window.MODE_TARGET, window.MODE_BILINGUAL) == \
        ("source", "target", "bilingual")
    assert window._label.text() == WAITING and not window.isVisible()
    assert (window.width(), window.height()) == (800, 80)
    screen = qapp.primaryScreen().geometry()
    assert window.get_position() == ((screen.width() - 800) // 2, screen.height() - 80 - 50)
    assert window._label.styleSheet() == \
        "color: #FFFFFF; background-color: rgba(64, 64, 64, 216);"
    flags = window.windowFlags()
    assert flags & Qt.WindowType.FramelessWindowHint and flags & Qt.WindowType.WindowStaysOnTopHint
    assert window.testAttribute(Qt.WidgetAttribute.WA_TranslucentBackground)
    assert window.testAttribute(Qt.WidgetAttribute.WA_ShowWithoutActivating)
    assert window.windowTitle() == "字幕小窗"
    assert not window._mode_combo.isVisibleTo(window.qobject())
    assert [window._mode_combo.itemText(i) for i in range(3)] == ["原文", "译文", "双语"]
    assert window._toggle_btn.text() == "无框"


def test_framed_construction(make_window):
    window = make_window(frameless=False, display_mode="odd", background_color="##102030")
    assert window._label.styleSheet() == \
        "color: #FFFFFF; background-color: rgba(16, 32, 48, 216); padding: 0 8px;"
    assert window._mode_combo.isVisibleTo(window.qobject())
    assert window._mode_combo.currentIndex() == 2 and window._display_mode == "odd"
    margins = window.layout().contentsMargins()
    assert (margins.top(), margins.bottom(), window.layout().spacing()) == (4, 4, 4)


@pytest.mark.parametrize("opacity, alpha", [(0.85, 216), (1.5, 255), (-0.2, 0), (0.5, 127)])
def test_constructor_opacity(make_window, opacity, alpha):
    assert rgba_of(make_window(background_opacity=opacity))[3] == alpha


@pytest.mark.parametrize("percent, alpha", [
    (0, 255), (10, 229), (15, 216), (50, 127), (80, 50), (100, 0),
    (None, 216),          # missing: 15 percent
    (150, 0), (-20, 255),  # kept inside 0..100
])
def test_theme_transparency(make_window, percent, alpha):
    window = make_window()
    theme = {"background_color": "#000000"}
    if percent is not None:
        theme["background_opacity"] = percent
    window.set_theme(theme)
    assert rgba_of(window) == (0, 0, 0, alpha)


def test_invalid_colours_fall_back_with_a_warning(make_window, caplog):
    window = make_window(background_color="#12")
    assert rgba_of(window)[:3] == (64, 64, 64)
    window.set_theme({"font_color": "red; font-size: 90px", "background_color": "#GG0000"})
    assert window._label.styleSheet().startswith("color: #FFFFFF; background-color: rgba(64, 64, 64")
    assert sum("无效的颜色" in r.message for r in caplog.records) >= 3


@pytest.mark.parametrize("mode, original, translated, shown", [
    ("bilingual", "S", "T", "S\nT"),
    ("bilingual", "S", "", "S"),
    ("bilingual", "", "T", "T"),
    ("bilingual", "", "", ""),
    ("source", "", "T", ""),
    ("source", "S", "T", "S"),
    ("target", "S", "T", "T"),
    ("unknown", "S", "T", "S\nT"),
])
def test_displayed_text(make_window, mode, original, translated, shown):
    window = make_window(display_mode=mode)
    window.set_text(original, translated)  # on the GUI thread: applied before it returns
    assert window._label.text() == shown


def test_set_text_with_only_the_source_clears_the_translation(make_window):
    window = make_window()
    window.set_text("one", "一")
    window.set_text("two")
    assert window._label.text() == "two" and window._translated_text == ""


def test_display_mode_emissions(make_window):
    window = make_window()
    got = record(window.displayModeChanged)
    window.set_display_mode("bilingual")
    assert got == ["bilingual"]
    window.set_display_mode("source")
    assert got == ["bilingual", "source", "source"]
    window.set_display_mode("Target")
    assert got == ["bilingual", "source", "source"] and window._display_mode == "source"
    window._mode_combo.setCurrentIndex(1)  # the toolbar's combo
    assert got[-1] == "target"


def test_height_rule(make_window):
    window = make_window()
    window.set_text("one line")
    assert window.height() == 80
    window.set_frameless(False)
    label_height = window._label.heightForWidth(window.width())
    assert window.height() == max(80, label_height + 80)
    window.set_text("\n".join(["line"] * 6))
    label_height = window._label.heightForWidth(window.width())
    assert window.height() == label_height + 80
    assert (window.minimumHeight(), window.maximumHeight()) == (window.height(), window.height())
    assert (window.minimumWidth(), window.maximumWidth()) == (400, 1600)


def test_frameless_toggling(make_window, caplog):
    from PyQt6.QtCore import Qt
    window = make_window()
    window.show()
    window.set_position(100, 200)
    got = record(window.framelessChanged)
    window.set_frameless(False)
    window.set_frameless(False)
    assert got == [False]
    assert window.isVisible() and window.get_position() == (100, 200) and window.width() == 800
    assert not window.windowFlags() & Qt.WindowType.FramelessWindowHint
    assert window._mode_combo.isVisible() and window._toggle_btn.isVisible()
    assert window._label.styleSheet().endswith("padding: 0 8px;")
    assert window.layout().contentsMargins().top() == 0  # margins chosen once, at construction
    window._toggle_btn.click()
    assert got == [False, True] and not window._mode_combo.isVisible()
    assert ["边框模式: 有边框", "边框模式: 无边框"] == \
        [r.message for r in caplog.records if r.message.startswith("边框模式")]


def test_theme_frame_change_keeps_a_visible_window_showing_in_place(make_window):
    window = make_window()
    window.show()
    window.set_position(50, 60)
    got = record(window.framelessChanged)
    modes = record(window.displayModeChanged)
    window.set_theme({"frameless": False, "display_mode": "target", "font_size": 30,
                      "font_family": "WenQuanYi Micro Hei", "id": "x", "name": "n"})
    assert window.isVisible() and window.get_position() == (50, 60)
    assert got == [] and modes == ["target"]
    assert (window._frameless, window._font_size, window._label.font().pointSize()) == \
        (False, 30, 30)
    hidden = make_window()
    hidden.set_theme({"frameless": False})
    assert not hidden.isVisible()


def wheel(window, dy, dx=0):
    from PyQt6.QtCore import QPoint, QPointF, Qt
    from PyQt6.QtGui import QWheelEvent
    from PyQt6.QtWidgets import QApplication
    event = QWheelEvent(QPointF(10, 10), QPointF(10, 10), QPoint(0, 0), QPoint(dx, dy),
                        Qt.MouseButton.NoButton, Qt.KeyboardModifier.NoModifier,
                        Qt.ScrollPhase.NoScrollPhase, False)
    QApplication.sendEvent(window.qobject(), event)
    return event.isAccepted()


@pytest.mark.parametrize("start, dy, size, emitted", [
    (24, 120, 26, True), (24, -120, 22, True), (24, 1, 26, True),
    (72, 120, 72, False), (12, -120, 12, False), (24, 0, 24, False),
    (100, 120, 72, True), (100, -120, 72, True), (10, 120, 12, True), (10, -120, 12, True),
])
def test_wheel_font_size(make_window, caplog, start, dy, size, emitted):
    window = make_window(font_size=start)
    got = record(window.fontSizeChanged)
    assert wheel(window, dy, dx=0 if dy else 120)
    assert window._font_size == size and window._label.font().pointSize() == size
    assert got == ([size] if emitted else [])
    assert (f"字体大小: {size}px" in caplog.text) == emitted


def key(window, code, modifier=None):
    from PyQt6.QtCore import Qt
    from PyQt6.QtTest import QTest
    QTest.keyClick(window.qobject(), code, modifier or Qt.KeyboardModifier.NoModifier)


def test_keys(make_window):
    from PyQt6.QtCore import Qt
    window = make_window()
    window.show()
    for code, mode in [(Qt.Key.Key_1, "source"), (Qt.Key.Key_2, "target"),
                       (Qt.Key.Key_3, "bilingual")]:
        key(window, code, Qt.KeyboardModifier.ControlModifier)
        assert window._display_mode == mode
    key(window, Qt.Key.Key_1, Qt.KeyboardModifier.KeypadModifier)
    assert window._display_mode == "source"
    key(window, Qt.Key.Key_0)
    assert window._frameless is False
    key(window, Qt.Key.Key_0)
    assert window._frameless is True
    closed = record(window.closed)
    key(window, Qt.Key.Key_A)
    assert closed == [] and window.isVisible()
    key(window, Qt.Key.Key_Escape)
    assert closed == [()] and not window.isVisible()


@pytest.mark.parametrize("width, x, code, new_width, new_x", [
    (1555, 500, "equal", 1600, 478),
    (445, 500, "minus", 400, 523),
    (1600, 500, "plus", 1600, 500),
    (400, 500, "minus", 400, 500),
    (800, 30, "equal", 900, 0),
])
def test_width_keys(make_window, caplog, width, x, code, new_width, new_x):
    from PyQt6.QtCore import Qt
    codes = {"equal": Qt.Key.Key_Equal, "plus": Qt.Key.Key_Plus, "minus": Qt.Key.Key_Minus}
    window = make_window(width=width)
    window.show()
    window.setGeometry(x, 100, width, window.height())
    caplog.clear()
    key(window, codes[code])
    assert (window.width(), window.x()) == (new_width, new_x)
    assert (f"窗口宽度: {new_width}px" in caplog.text) == (new_width != width)


def test_width_report_waits_for_the_last_change(make_window):
    import time
    from PyQt6.QtCore import Qt
    window = make_window()
    window.show()
    got = []
    window.widthChanged.connect(lambda width: got.append((width, time.monotonic())))
    for _ in range(3):
        key(window, Qt.Key.Key_Equal)
        last_change = time.monotonic()
        process_events(0.2)
    assert got == []
    wait_until(lambda: got)
    assert got[0][0] == 1100 and window._width == 1100
    assert got[0][1] - last_change >= 0.45  # one report, half a second after the last change
    process_events(0.6)
    assert len(got) == 1


def click(window, button, kind):
    from PyQt6.QtCore import QPoint, QPointF, Qt
    from PyQt6.QtGui import QMouseEvent
    from PyQt6.QtWidgets import QApplication
    event = QMouseEvent(kind, QPointF(20, 20), QPointF(window.mapToGlobal(QPoint(20, 20))),
                        button, button, Qt.KeyboardModifier.NoModifier)
    QApplication.sendEvent(window.qobject(), event)


@pytest.mark.parametrize("frameless, tooltip", [(True, True), (False, False)])
def test_mouse(make_window, frameless, tooltip):
    from PyQt6.QtCore import QEvent, Qt
    from PyQt6.QtWidgets import QToolTip
    window = make_window(frameless=frameless)
    window.show()
    window.set_position(30, 40)
    QToolTip.hideText()
    positions = record(window.positionChanged)
    click(window, Qt.MouseButton.RightButton, QEvent.Type.MouseButtonPress)
    assert QToolTip.isVisible() == tooltip
    if tooltip:
        assert QToolTip.text() == ("快捷键提示:\n0 - 切换有框/无框模式\n1/2/3 - 原文/译文/双语\n"
                                   "-/= - 减小/增大宽度\n滚轮 - 调整字体大小\nESC - 关闭小窗")
    click(window, Qt.MouseButton.RightButton, QEvent.Type.MouseButtonRelease)
    click(window, Qt.MouseButton.LeftButton, QEvent.Type.MouseButtonPress)
    click(window, Qt.MouseButton.LeftButton, QEvent.Type.MouseButtonRelease)
    assert positions == [(30, 40), (30, 40)]
    QToolTip.hideText()


def ink(image, colour, tolerance=40):
    """How many pixels of `image` are near `colour` (r, g, b)."""
    count = 0
    for y in range(0, image.height(), 2):
        for x in range(0, image.width(), 2):
            c = image.pixelColor(x, y)
            if all(abs(a - b) <= tolerance for a, b in zip((c.red(), c.green(), c.blue()), colour)):
                count += 1
    return count


def test_screenshot_shows_text_on_the_theme_background(make_window, artifacts_dir):
    from PyQt6.QtGui import QImage
    window = make_window(font_family="WenQuanYi Micro Hei", font_size=28,
                         background_color="#203040", background_opacity=0.5)
    window.show()
    window.set_text("Hello subtitles", "你好，字幕")
    image = window.grab().toImage().convertToFormat(QImage.Format.Format_ARGB32)
    image.save(str(artifacts_dir / "caption_window_bilingual.png"))
    corner = image.pixelColor(2, 2)
    assert (corner.red(), corner.green(), corner.blue(), corner.alpha()) == (0x20, 0x30, 0x40, 127)
    assert ink(image, (255, 255, 255)) > 50  # the text is drawn in the font colour


def test_chinese_text_renders_with_real_glyphs(make_window, artifacts_dir):
    window = make_window(font_family="WenQuanYi Micro Hei", display_mode="target")
    window.show()
    images = []
    for text in ("你好世界", "字幕小窗"):
        window.set_text("", text)
        image = window.grab().toImage()
        image.save(str(artifacts_dir / f"caption_window_{len(images)}.png"))
        images.append(image)
    # Missing glyphs would be drawn as identical boxes; real glyphs differ.
    assert ink(images[0], (255, 255, 255)) > 50 and images[0] != images[1]
