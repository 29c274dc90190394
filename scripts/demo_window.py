"""The demo's subtitle window (scripts/demo --window, --screenshot FILE, --translate TYPE).

The live road runs on a worker thread while the GUI thread runs Qt's event loop; each result
goes to the window through ``set_text`` (safe from any thread), translated first when a
translator type is given. With ``--screenshot`` the window is grabbed after the last result, or
after Ctrl-C ended the road (this works offscreen, so CI can run it); with ``--window`` on a
display the window stays after a completed run until it is closed (or Ctrl-C), while a signal
during the run or the wait for the task index ends the demo after its summary. Closing the
window during the run ends the road as Ctrl-C does. When the X display goes away, Qt ends the
process itself; from the Qt application's start on, the demo ends it first, with one line
`demo: ...` and after its clean-up: before the window is up, with status 1 (`start_qt`); while it
is up, after stopping the road and saving its task (`run_with_window`). The picture's path is
checked before the run (`screenshot_problem`); a save that still fails at the end is a
`ScreenshotNotSaved`. The demo's lines go through demo_output's `put`, as live_demo's do.
"""

import contextlib
import os
import pathlib
import stat
import sys
import threading
import time

from demo_ending import (DISPLAY_GONE, PICTURE_FAILED, REFUSED, ROAD,
                         WINDOW_CLOSED, Cause, DemoError, Stop, ending, record)
from demo_made import made, write_whole
# The demo's lines: a stream found failing there stops the demo.
from demo_output import last_lines, put, say


KNOWN_TYPES = "microsoft, deepl, llm:<template id>"


def config_file():
    """The configuration file that the host's configuration reads (and writes with its defaults
    when it is missing): config.toml in $VELMORA_CONFIG_DIR, else in $XDG_CONFIG_HOME/velmora."""
    folder = os.environ.get("VELMORA_CONFIG_DIR")
    if not folder:
        base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"),
                                                                 ".config")
        folder = os.path.join(base, "velmora")
    return pathlib.Path(folder) / "config.toml"


def translator_problem(translator_type):
    """What keeps the configuration from giving a translator of this type, in words, or None."""
    from tindra.registry import get_translator_class
    from velmora_gui.config import cfg
    from velmora_gui.utils.translator_setup import (get_actual_translator_type,
                                                     get_translator_kwargs)

    actual = get_actual_translator_type(translator_type)
    try:
        get_translator_class(actual)
    except ValueError:
        return f"unknown translator type ({KNOWN_TYPES})"
    except Exception as error:  # the translator's module or its client cannot be loaded
        return f"the {actual} translator cannot be loaded ({error})"
    kwargs = get_translator_kwargs(translator_type)
    if actual == "deepl" and "api_key" not in kwargs:
        return f"no API key configured in {cfg.config_path} (translator.deepl.api_key)"
    if actual == "llm" and "llm_provider" not in kwargs:
        template = translator_type.partition(":")[2]
        if not template:
            return f"give the LLM template as llm:<template id> ({KNOWN_TYPES})"
        return (f"no LLM template {template!r} configured in {cfg.config_path} "
                f"(table translate.template.{template})")
    return None


class Translation:
    """Translates result texts with the translator that the configuration gives for
    ``translator_type`` (a built-in type or "llm:" and a template id), through the translation
    library, as the host does. A failure is reported once and the source text stays alone."""

    def __init__(self, translator_type, target_lang="zh"):
        import tindra
        from velmora_gui.utils.translator_setup import (get_actual_translator_type,
                                                         get_proxy_url, get_translator_kwargs)
        kwargs = get_translator_kwargs(translator_type)
        fields = {"translator_type": get_actual_translator_type(translator_type),
                  "source_lang": "auto", "target_lang": target_lang, "proxy": get_proxy_url()}
        if "api_key" in kwargs:
            fields["api_key"] = kwargs["api_key"]
        if "llm_provider" in kwargs:
            llm = tindra.LLMConfig(provider=kwargs["llm_provider"], model=kwargs["llm_model"],
                                   api_key=kwargs["llm_key"],
                                   openai_append=kwargs["openai_append"])
            if kwargs.get("llm_base"):
                llm.base_url = kwargs["llm_base"]
            fields["llm"] = llm
        self.type = translator_type
        self.target_lang = target_lang
        self.facade = tindra.Tindra(tindra.TranslatorConfig(**fields))
        self.failed = False
        self.translated = 0  # texts translated

    def __call__(self, text):
        if self.failed:
            return ""
        try:
            translated = self.facade.translate([text]).texts[0]
        except Exception as error:  # any translator failure: show the source only
            self.failed = True
            say(f"translation: the {self.type!r} translator failed ({error}); "
                "the window shows the source text only")
            return ""
        self.translated += 1
        return translated


class WindowSink:
    """A result sink of the live demo: shows each result in the subtitle window."""

    def __init__(self, window, translate=None):
        self.window, self.translate = window, translate
        self.shown = 0

    def result(self, span, result, latency):
        text = result["text"]
        translated = self.translate(text) if self.translate else ""
        if translated:
            say(f"    -> {translated}")
        self.window.set_text(text, translated)
        self.shown += 1

    def dropped(self, span, text):
        pass

    def engine_error(self, span, message):
        pass

    def close(self, outcome):
        pass


def _font_family():
    from PyQt6.QtGui import QFontDatabase
    families = QFontDatabase.families()
    for name in ("WenQuanYi Micro Hei", "Noto Sans CJK SC", "Microsoft YaHei"):
        if name in families:
            return name
    return "Sans Serif"


# Qt's X11 platform reports this when its connection to the display breaks, then ends the process
# with exit(1) (no Python clean-up runs). Its message handler is called first, on the thread that
# met the break.
DISPLAY_LOST = "The X11 connection broke"
# From start_qt on: called with that message, it ends the demo itself (it never returns).
_on_display_lost = None


def _qt_words(message):
    """Qt's message about the broken connection, up to its first sentence's end."""
    return message.partition(". ")[0]


def _end(status):
    """Ends the process at once, as Qt would, once the demo's lines are out."""
    for stream in (sys.stdout, sys.stderr):
        # A stream that fails, or is not open (None): what it held is dropped.
        with contextlib.suppress(OSError, AttributeError):
            stream.flush()
    os._exit(status)


def _lost_before_the_window(cleanup):
    """What a display gone before the window is up does: `cleanup` (true when it stopped
    something), then the record's last line (the display's, when it came first) and status."""
    def lost(message):
        stopped = ", and stopped what it had started for the models" if cleanup() else ""
        record.note(Cause(DISPLAY_GONE, text=f"{stopped} (Qt: {_qt_words(message)})"))
        made.take_back()  # no task saved
        _end(last_lines(*ending(record)))
    return lost


def _quiet_qt_notices():
    """Keeps out Qt's notices that the user cannot act on (the offscreen platform's, once per
    subtitle; the X11 window's shared-memory drawing, which Qt does without when it fails, as
    it does when the display is going away); every other Qt message is printed as Qt would, but
    the display's loss, which `_on_display_lost` handles."""
    from PyQt6.QtCore import qInstallMessageHandler

    def handler(kind, context, message):
        if "This plugin does not support" in message or "XDG_RUNTIME_DIR not set" in message:
            return
        if "xcb_shm" in message or "QXcbShmImage" in message:
            return
        if message.startswith(DISPLAY_LOST) and _on_display_lost is not None:
            _on_display_lost(message)
        put(2, message)

    qInstallMessageHandler(handler)


_app = None


def _display_named():
    """The display that the environment names, as NAME=value, or None."""
    for name in ("WAYLAND_DISPLAY", "DISPLAY"):
        if os.environ.get(name):
            return f"{name}={os.environ[name]}"
    return None


def _without_window(problem):
    return (f"--window: {problem}; without --window the subtitle window is drawn off-screen "
            "(--screenshot FILE saves a picture of it)")


def start_qt(args, cleanup=lambda: None):
    """Makes the Qt application of the subtitle window, before the run. Qt tries its platforms
    and then the off-screen one, so that a display that does not answer (a DISPLAY left from a
    session that is gone) gives the off-screen window instead of Qt's abort; with --window, which
    is there to be seen, it is a problem instead, as is --window with no display named (and no
    platform set): Qt would draw it off-screen. Returns the problem in words, or None. From here
    until the window is up, a display that goes away runs `cleanup` (which stops what the demo
    started for the run, and is true when there was something) and ends the demo with status
    1."""
    display = _display_named()
    if args.window and display is None and not os.environ.get("QT_QPA_PLATFORM"):
        return _without_window("no display is named in DISPLAY or WAYLAND_DISPLAY; run the "
                               "demo in a desktop session to see the window")
    if args.screenshot and not args.window and not os.environ.get("QT_QPA_PLATFORM"):
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
    if display is None:
        os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    # Qt's own choice when none is set: Wayland in a Wayland session, else X11.
    wayland = os.environ.get("XDG_SESSION_TYPE") == "wayland" and os.environ.get("WAYLAND_DISPLAY")
    wanted = os.environ.get("QT_QPA_PLATFORM") or ("wayland;xcb" if wayland else "xcb")
    if "offscreen" not in wanted.split(";"):
        os.environ["QT_QPA_PLATFORM"] = wanted + ";offscreen"
    from PyQt6.QtCore import qInstallMessageHandler
    from PyQt6.QtWidgets import QApplication

    # What Qt says while it looks for a platform is about the platforms it could not use.
    notices = []
    qInstallMessageHandler(lambda kind, context, message: notices.append(message))
    global _app, _on_display_lost  # the application lives as long as the process
    try:
        app = _app = QApplication.instance() or QApplication(["velmora-demo"])
    finally:
        _quiet_qt_notices()
    _on_display_lost = _lost_before_the_window(cleanup)
    if app.platformName() == "offscreen" and "offscreen" not in wanted.split(";"):
        reason = notices[0] if notices else f"Qt could not use {wanted}"
        problem = (f"the display {display} does not answer ({reason})" if display
                   else f"no display is named in DISPLAY or WAYLAND_DISPLAY ({reason})")
        if args.window:
            return _without_window(problem)
        say(f"{problem}: the subtitle window is drawn off-screen")
    return None


def screenshot_problem(path):
    """What keeps a picture of the window from being saved at `path` (a path with `~` expanded,
    taken as the system takes it), in words, or None; the caller checks that its folder can be
    written. The picture's format is the one that Qt names by the path's extension."""
    given = os.fspath(path)
    if given.endswith(os.sep):  # a folder's name: no file can be written there
        try:
            os.stat(given)
        except OSError as error:
            return f"cannot be reached ({error.strerror or error})"
        return "a folder, not a picture file"
    path = pathlib.Path(given)
    from PyQt6.QtGui import QImageWriter

    try:
        mode = path.stat().st_mode
    except (FileNotFoundError, NotADirectoryError):
        mode = None  # a new file; its folder is the caller's to check
    except OSError as error:
        return f"cannot be reached ({error.strerror or error})"
    if mode is not None and stat.S_ISDIR(mode):
        return "a folder, not a picture file"
    if mode is not None and not stat.S_ISREG(mode):
        return "not a regular file"
    formats = sorted({bytes(name).decode() for name in QImageWriter.supportedImageFormats()})
    written = ", ".join(f".{name}" for name in formats)
    if not path.suffix:
        return f"no extension to name the picture's format (Qt writes {written})"
    if path.suffix[1:].lower() not in formats:
        return f"Qt cannot write {path.suffix} pictures (it writes {written})"
    if mode is not None and not os.access(path, os.W_OK):
        return "a read-only file"
    return None


class ScreenshotNotSaved(Exception):
    """The picture of the window could not be written at the end of the run; the text says
    why, naming the path as given."""


def save_screenshot(window, given):
    """Writes a picture of the window at the path `given`, through a temporary file beside it
    that replaces the file only once written whole, so that a failed save leaves no part of a
    picture and an older one stays. A ScreenshotNotSaved when it cannot."""
    from PyQt6.QtCore import QBuffer, QByteArray, QIODevice

    path = given.expanduser()
    # The path was checked before the run; what happened to it meanwhile is said the same way.
    problem = screenshot_problem(path)
    if problem:
        raise ScreenshotNotSaved(f"--screenshot {given}: the picture was not saved ({problem})")
    data = QByteArray()
    buffer = QBuffer(data)
    buffer.open(QIODevice.OpenModeFlag.WriteOnly)
    if not window.grab().save(buffer, path.suffix[1:].lower()):
        raise ScreenshotNotSaved(f"--screenshot {given}: the picture was not saved (Qt could "
                                 f"not encode it as {path.suffix})")
    try:
        write_whole(path.resolve(), bytes(data))
    except OSError as error:
        raise ScreenshotNotSaved(f"--screenshot {given}: the picture was not saved "
                                 f"({error.strerror or error})") from None


def what_the_picture_shows(shown):
    """The picture's content in words, from the number of subtitles the window was given."""
    if shown == 0:
        return "no subtitle arrived: it shows the window's waiting text"
    if shown == 1:
        return "it shows the run's one subtitle"
    return f"it shows the last of the run's {shown} subtitles"


def run_with_window(args, run_road, sinks, translate, cleanup=lambda: None):
    """Runs ``run_road(sinks + [window sink])`` on a worker thread under the window and returns
    its outcome (re-raising its error). Ctrl-C ends the road, as without the window, and so
    does closing the window; the screenshot shows what the window showed then. After the road,
    closing the window, Ctrl-C, SIGTERM or a hang-up ends the wait for the close, which does not
    begin once the run's record holds a cause (a signal during the run or the wait for the task
    index, say). When the X display goes away, the road is stopped and its task saved, `cleanup`
    runs and the process ends here (Qt would end it): status 1 when that stopped the road or kept
    the picture asked for from being saved, else the run's status. `start_qt` has made the Qt
    application. A picture that cannot be saved is noted in the record, after the run."""
    from PyQt6.QtCore import QCoreApplication, QTimer
    from PyQt6.QtWidgets import QApplication

    from velmora_gui.core.caption_window import CaptionWindow

    global _on_display_lost
    app = QApplication.instance()
    before_the_window = _on_display_lost or _lost_before_the_window(cleanup)
    window = CaptionWindow(font_family=_font_family(), font_size=22,
                           display_mode="bilingual" if translate else "source")
    window.show()
    sink = WindowSink(window, translate)
    outcome = {}
    ended = threading.Event()  # the window was closed, or the wait for the close was ended
    saved = threading.Event()  # the picture asked for was written

    def road():
        try:
            outcome["value"] = run_road(sinks + [sink])
        except BaseException as error:  # handed to the main thread
            outcome["error"] = error

    worker = threading.Thread(target=road, name="demo-road", daemon=True)

    def closed():
        ended.set()
        if worker.is_alive() and record.phase == ROAD and record.note(Cause(WINDOW_CLOSED)):
            say("subtitle window closed: stopping")

    def display_lost(message):
        if worker.ident is None:  # the road never started
            before_the_window(message)
        no_picture = "; no picture of the window was saved" if args.screenshot else ""
        # Noted first, so that the road stops at its next chunk.
        gone = Cause(DISPLAY_GONE, text=f"{no_picture} (Qt: {_qt_words(message)})")
        if (worker.is_alive() and record.phase == ROAD
                and threading.current_thread() is not worker and record.note(gone)):
            say("the display went away: stopping")
        if worker.is_alive() and threading.current_thread() is not worker:
            worker.join()  # the road ends at its next chunk and saves the task
        cleanup()
        error = outcome.get("error")
        if error is not None and not isinstance(error, Stop):
            if not isinstance(error, DemoError):  # a DemoError was noted as it was raised
                record.note(Cause(REFUSED, text=str(error)))
        elif args.screenshot and not saved.is_set() and error is None:
            record.note(Cause(PICTURE_FAILED, text=(
                f"--screenshot {args.screenshot}: the picture was not saved (the display went "
                f"away after the run; Qt: {_qt_words(message)})")))
        elif record.first is None or record.first.kind != DISPLAY_GONE:
            say("the display went away, and the subtitle window with it")
        if outcome.get("value") is None:
            made.take_back()  # no task saved
        _end(last_lines(*ending(record, outcome.get("value"))))

    window.closed.connect(closed)
    _on_display_lost = display_lost
    try:
        worker.start()
        while worker.is_alive():
            QCoreApplication.processEvents()
            time.sleep(0.02)
        for _ in range(10):  # the last queued text update
            QCoreApplication.processEvents()
            time.sleep(0.01)
        if "error" in outcome:
            window.close()
            raise outcome["error"]
        if args.screenshot:
            try:
                save_screenshot(window, args.screenshot)
                saved.set()
                say(f"screenshot of the subtitle window: {args.screenshot} "
                    f"({what_the_picture_shows(sink.shown)})")
            except ScreenshotNotSaved as error:  # the task is saved and said so
                record.note(Cause(PICTURE_FAILED, text=str(error)))
        # A cause during the run or the wait for the task index (a signal, the output found
        # closed) ends the demo after its summary, as without the window.
        if (args.window and app.platformName() not in ("offscreen", "minimal")
                and record.first is None and not ended.is_set()):
            say("close the subtitle window (or press Esc in it, or Ctrl-C here) to finish")
            # Qt's loop runs no Python: a timer looks at the record (a signal, say).
            timer = QTimer()
            timer.timeout.connect(
                lambda: (ended.is_set() or record.first is not None) and app.quit())
            timer.start(100)
            app.exec()
            timer.stop()
        window.close()
    finally:
        _on_display_lost = None  # the window is closed, and the run over
    return outcome["value"]
