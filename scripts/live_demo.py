"""The main job, run as a small host would run it: a recording (or the microphone) goes chunk by
chunk through the speech segmenter, the segments through the real-time transcriber with its
hallucination filter, and every result is printed as it arrives, with the filter's drops and a
summary line at the end.

Models go into the demo's models root; with no model options the demo works offline (see
demo_models.py).

The run's phases each have a module beside this one: the recording read (demo_recording.py),
the models and the first install (demo_models.py), the road (demo_road.py), the task's save
with its indexing step (demo_task.py, demo_index.py); with `--window`, `--screenshot` or
`--translate` the subtitle window of demo_window.py is one more sink of the road, translating
first where a translator is given. This file holds the options, the checks before the run,
`demo` (the run's steps) and `main`. The demo's lines go through demo_output.py, which knows
what became of the standard streams and what a stream that cannot be written does to the run;
what the run made before it saved a task is known by demo_made.py, and taken back when it
saves none.

How the run ends is decided in one place, the run's record (demo_ending.py): the first cause of
a stop, from any thread or a signal, becomes the last line and the status there, and every
phase asks it whether to stop. A problem the user can act on (a file that cannot be read, a
folder that cannot be written, a model that cannot be had, an engine library that is not
installed, a language code that the engine does not know, a translator that is not configured)
ends the demo with one line `demo: ...` and status 1, after stopping what was started and taking
back what it made; a run that ends before any audio flowed saves no task. An engine error during
the run stops the road and saves the task as "failed" (status 1). Ctrl-C stops the road at the
next chunk and saves the task as "interrupted" (status 130). SIGTERM does the same, with status
143, and so does a hang-up (SIGHUP, or a write to the terminal that fails: the terminal closed),
with status 129 (under nohup, which ignores it, it stays ignored). For the microphone each of
them is the normal end of the capture (status 0, or 1 when the task could not be saved). After
the road the saved task is indexed (demo_index.py): the whole step takes 5 s at most, and a
signal ends it within a second (one that came during the save keeps it from beginning); its one
line says whether tasks.db holds the task and names the signal, and the status is the
signal's. A task that cannot be saved is one line `demo:
--output-dir ...` after the summary. The demo's stdout or stderr found closed (`scripts/demo |
head`) stops the run as Ctrl-C does, with status 141 and nothing more on that stream; a stdout
that cannot be written otherwise, with one line `demo: standard output: cannot be written
(REASON)` and status 1; during the first install either stops the install at once. A line that
stderr cannot take otherwise is dropped, and changes nothing else. Whatever came first keeps
its line and status; what comes after it changes neither, and the clean-up runs whole. Once the
run has said its summary, a signal changes no status.
"""

from __future__ import annotations

import signal

# Until the run's record watches the signals (main), Ctrl-C ends the demo as it ends any command
# it stops: at once and without a word (the shell's status 130), not with a traceback of the
# import under way. A Ctrl-C that is ignored (a background job of a script) stays ignored.
if __name__ == "__main__" and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    signal.signal(signal.SIGINT, signal.SIG_DFL)

import argparse  # noqa: E402
import contextlib  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
from typing import Callable, List, Optional  # noqa: E402

# The demo's other modules lie beside this file: on the import path when it runs as a script,
# not when it is run through runpy.
if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import demo_ending  # noqa: E402
import demo_output  # noqa: E402
from demo_ending import ROAD, SIGNAL, SIGNAL_WORDS, Cause, DemoError, Stop, fail, record  # noqa: E402,E501
from demo_made import made  # noqa: E402
from demo_models import prepare_models, stop_started  # noqa: E402
from demo_output import one_line, put, shown  # noqa: E402
from demo_recording import ROOT, read_wav, test_data_file  # noqa: E402,F401
from demo_road import ConsoleSink, Outcome, check_microphone, run  # noqa: E402
from demo_task import TaskSink  # noqa: E402


# --- options ---------------------------------------------------------------------------------

class Parser(argparse.ArgumentParser):
    """The demo's options; their help, usage and errors are lines of the demo's (demo_output),
    under the rules of its streams from the first line."""

    def print_help(self, file=None):
        self._put(file, self.format_help())

    def print_usage(self, file=None):
        self._put(file, self.format_usage())

    def exit(self, status=0, message=None):
        if message:
            self._put(sys.stderr, message)
        raise SystemExit(status)

    @staticmethod
    def _put(file, text):
        put(2 if file is sys.stderr else 1, text.rstrip("\n"))


def build_parser() -> argparse.ArgumentParser:
    p = Parser(
        prog="scripts/demo",
        description="Live transcription of a recording (or the microphone) through the "
                    "segmenter, the transcriber and the hallucination filter. Paths are taken "
                    "from the current folder; the defaults are in the checkout.")
    # The recording's and the picture's paths are kept as given: a name that ends with / is a
    # folder's, as the system takes it.
    p.add_argument("--wav",
                   help="WAV recording to stream (16-, 24- or 32-bit PCM or 32-bit float, also "
                        "with a WAVE_FORMAT_EXTENSIBLE header), converted to 16 kHz mono as the "
                        "audio input converts device audio (default: the bundled jfk.wav)")
    p.add_argument("--fast", action="store_true", help="stream without real-time pacing")
    p.add_argument("--microphone", action="store_true",
                   help="capture the default microphone instead of a recording (Ctrl-C ends)")
    p.add_argument("--language", default=None,
                   help="source language code given to the engine, checked against the code "
                        "table of faster-whisper or pywhispercpp (sherpa-onnx keeps none: its "
                        "models check the code) (default: en for the bundled model, which "
                        "knows no other, else zh as the transcriber's default)")
    p.add_argument("--model", help="catalog model id of a model installed in the models root "
                                   "(default: the bundled English model)")
    p.add_argument("--distribution", help="distribution id of the model")
    p.add_argument("--engine", help="engine name (pywhispercpp, sherpa-onnx, faster-whisper)")
    p.add_argument("--output-dir", type=pathlib.Path, default=ROOT / "build" / "demo-output",
                   help="output folder where the run is saved as a task (its session.json) "
                        "(default: build/demo-output)")
    p.add_argument("--models-root", type=pathlib.Path, default=ROOT / "build" / "demo-models",
                   help="the demo's models root (default: build/demo-models)")
    p.add_argument("--window", action="store_true",
                   help="show the results in the subtitle window as they arrive; on a "
                        "display the demo ends when the window is closed (during the run that "
                        "stops it as Ctrl-C does, with the same status; after the run at once)")
    p.add_argument("--screenshot", metavar="FILE",
                   help="save a picture of the subtitle window with the last subtitle (works "
                        "without a display)")
    p.add_argument("--translate", metavar="TYPE",
                   help="translate the results shown in the window with this translator type "
                        "of the configuration (microsoft, deepl, llm:<template id>)")
    return p


# --- checks before the run ---------------------------------------------------------------------

def check_folder(path: pathlib.Path, option: str) -> pathlib.Path:
    """The folder, made when missing (each folder made noted as the run's), once a file could be
    written in it; else a DemoError."""
    path = path.expanduser()
    if path.exists() and not path.is_dir():
        fail(f"{option} {path}: cannot write there (a file, not a folder)")
    try:
        made.folder(path)
        with tempfile.TemporaryFile(dir=path):
            pass
    except OSError as error:
        fail(f"{option} {path}: cannot write there ({error.strerror or one_line(error)})")
    return path.resolve()


def check_screenshot(given: str) -> pathlib.Path:
    """The picture's path (`given` with `~` expanded), once a picture could be saved there; else
    a DemoError naming the path as given."""
    from demo_window import screenshot_problem

    path = os.path.expanduser(given)
    problem = screenshot_problem(path)
    if problem:
        fail(f"--screenshot {given}: {problem}")
    check_folder(pathlib.Path(path).resolve().parent, "--screenshot")
    return pathlib.Path(given)


def check_translator(translator_type: str):
    """The translation of the results with this translator type of the configuration, whose
    first use writes the configuration's defaults when it has no file: that file, where none was
    before, and the folders made for it are the run's (taken back while unchanged). A translator
    that the configuration cannot give is a DemoError."""
    from demo_window import Translation, config_file, translator_problem

    config = config_file()
    first_use = not os.path.lexists(config)
    if first_use:
        with contextlib.suppress(OSError):  # else the configuration says why it cannot write
            made.folder(config.parent)
    try:
        problem = translator_problem(translator_type)
        if problem:
            fail(f"--translate {translator_type}: {problem}")
        try:
            return Translation(translator_type)
        except Exception as error:
            fail(f"--translate {translator_type}: cannot set up the translator "
                 f"({one_line(error)})")
    finally:
        if first_use:
            made.found(config)


def demo(args) -> Optional[Outcome]:
    """The whole run: its outcome, or None when the road gave none (stopped before any audio
    flowed). A DemoError for a problem the user can act on (noted as it is raised); Stop for a
    stop before the road, raised where the run asks the record between its steps."""
    if args.microphone and args.wav:
        fail("--wav and --microphone exclude each other")
    if not args.model and (args.distribution or args.engine):
        given = " and ".join(f"{option} {value}" for option, value in (
            ("--distribution", args.distribution), ("--engine", args.engine)) if value)
        fail(f"{given} without --model: name the catalog model too (--model ID; "
             "scripts/demo --help)")
    root = check_folder(args.models_root, "--models-root")
    output_dir = check_folder(args.output_dir, "--output-dir")
    if args.screenshot:
        args.screenshot = check_screenshot(args.screenshot)
    record.check()
    recording = None if args.microphone else read_wav(args.wav or test_data_file("jfk.wav"))
    if args.microphone:
        check_microphone()
    record.check()
    translate = check_translator(args.translate) if args.translate else None
    record.check()

    # What is started for the run (the repository service of a first install), stopped on every
    # way out: also when the display goes away and Qt would end the process.
    started: List[Callable[[], None]] = []
    if args.window or args.screenshot or args.translate:
        from demo_window import start_qt

        problem = start_qt(args, cleanup=lambda: stop_started(started))
        if problem:
            fail(problem)
        record.check()  # a stream found failing in Qt's start

    models = prepare_models(args, root, started)
    try:
        record.check()
        record.phase = ROAD
        source = "microphone" if args.microphone else "recording"
        name = "microphone" if args.microphone else shown(recording.path)
        sinks = [ConsoleSink(), TaskSink(output_dir, models, source, name, translate)]
        if args.window or args.screenshot or args.translate:
            from demo_window import run_with_window

            return run_with_window(
                args, lambda all_sinks: run(args, models, recording, all_sinks), sinks,
                translate, cleanup=models.close)
        return run(args, models, recording, sinks)
    finally:
        models.close()


def set_engine_base_folder() -> None:
    """Gives the engine its base folder, as a host does with its own folder before any path is
    asked for: without one, the engine's data folder (where the hallucination filter looks for
    a user's blacklist.json) would be made in the folder the demo is started from. The demo's
    is the build tree: build/data."""
    from velmora_engine.utils import app_paths

    # set_basedir takes a file, as a host gives its entry script: the base is the file's folder.
    app_paths.set_basedir(str(ROOT / "build" / "live_demo.py"))


def announce_stop(cause: Cause) -> None:
    """A signal that stops the road says so on stdout as it comes (the summary follows)."""
    if cause.kind == SIGNAL and cause.phase == ROAD:
        put(1, f"{SIGNAL_WORDS[cause.signum]}: stopping", raw=True)  # it may cut into a print


def main(argv=None) -> int:
    """The demo from its first line to its status, which the run's record decides
    (demo_ending.ending) however the run ends."""
    # First: a file (the record's own descriptors too) opened before would take a closed stream.
    demo_output.check_streams()
    record.watch_signals()
    record.listeners.append(announce_stop)
    outcome = None
    try:
        record.check()
        try:
            args = build_parser().parse_args(argv)
        except SystemExit as done:  # --help, or an option error, printed by argparse
            demo_output.flush_all()
            if record.first is None:  # else a stream that could not take them stops the demo
                record.ignore_signals()
                return demo_output.last_lines([], done.code if isinstance(done.code, int) else 0)
            raise Stop() from None
        set_engine_base_folder()
        outcome = demo(args)
    except (DemoError, Stop):
        pass  # noted in the record where it was raised
    record.settle()
    if outcome is None:
        made.take_back()  # no task saved: what the run made before is taken back
    lines, status = demo_ending.ending(record, outcome)
    record.ignore_signals()
    return demo_output.last_lines(lines, status)


if __name__ == "__main__":
    sys.exit(main())
