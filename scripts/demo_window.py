"""The demo's subtitle window (scripts/demo --window, --screenshot FILE, --translate TYPE).

The live road runs on a worker thread while the GUI thread runs Qt's event loop; each result
goes to the window through ``set_text`` (safe from any thread), translated first when a
translator type is given. With ``--screenshot`` the window is grabbed after the last result
(this works offscreen, so CI can run it); with ``--window`` on a display the window stays
until it is closed.
"""

import os
import threading
import time


def say(*parts):
    print(*parts, flush=True)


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
        self.facade = tindra.Tindra(tindra.TranslatorConfig(**fields))
        self.failed = False

    def __call__(self, text):
        if self.failed:
            return ""
        try:
            return self.facade.translate([text]).texts[0]
        except Exception as error:  # any translator failure: show the source only
            self.failed = True
            say(f"translation: the {self.type!r} translator is not reachable ({error}); "
                "the window shows the source text only")
            return ""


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

    def close(self):
        pass


def _font_family():
    from PyQt6.QtGui import QFontDatabase
    families = QFontDatabase.families()
    for name in ("WenQuanYi Micro Hei", "Noto Sans CJK SC", "Microsoft YaHei"):
        if name in families:
            return name
    return "Sans Serif"


def run_with_window(args, run_road, sinks):
    """Runs ``run_road(sinks + [window sink])`` on a worker thread under the window; returns its
    exit code."""
    if args.screenshot and not args.window and not os.environ.get("QT_QPA_PLATFORM"):
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    from PyQt6.QtCore import QCoreApplication
    from PyQt6.QtWidgets import QApplication

    from velmora_gui.core.caption_window import CaptionWindow

    app = QApplication.instance() or QApplication(["velmora-demo"])
    translate = None
    if args.translate:
        try:
            translate = Translation(args.translate)
        except Exception as error:
            say(f"translation: cannot set up the {args.translate!r} translator ({error}); "
                "the window shows the source text only")
    window = CaptionWindow(font_family=_font_family(), font_size=22,
                           display_mode="bilingual" if translate else "source")
    window.show()
    sink = WindowSink(window, translate)
    outcome = {}
    worker = threading.Thread(target=lambda: outcome.update(code=run_road(sinks + [sink])),
                              name="demo-road")
    worker.start()
    while worker.is_alive():
        QCoreApplication.processEvents()
        time.sleep(0.02)
    for _ in range(10):  # the last queued text update
        QCoreApplication.processEvents()
        time.sleep(0.01)
    if args.screenshot:
        window.grab().save(str(args.screenshot))
        say(f"screenshot of the subtitle window: {args.screenshot} ({sink.shown} subtitles shown)")
    if args.window and app.platformName() not in ("offscreen", "minimal"):
        say("close the subtitle window (or press Esc in it) to finish")
        window.closed.connect(app.quit)
        app.exec()
    window.close()
    return outcome.get("code", 1)
