"""demo_ending.ending as the table it is: every kind of first cause, in every phase, with every
outcome of the road and with or without a later failed save or picture, checked against the
rules of the demo's last lines and status."""

import itertools
import signal
import types

import pytest

from test_live_demo import SCRIPT

FAILED_SAVE = "--output-dir /place/output: the task could not be saved there (File too large)"
FAILED_PICTURE = "--screenshot shot.png: the picture could not be saved there (Not a directory)"
OUTCOMES = (None, "completed", "interrupted", "failed")
LATER_FAILURES = (None, "save", "picture")


@pytest.fixture
def ending_module(monkeypatch):
    monkeypatch.syspath_prepend(str(SCRIPT.parent))
    import demo_ending
    return demo_ending


def first_causes(m):
    """(id, Cause without its phase) for every kind of first cause."""
    texts = {m.STDOUT_FAILED: "No space left on device",
             m.ROAD_ERROR: "the speech engine failed: out of memory",
             m.DISPLAY_GONE: "; Qt: could not connect to display :9",
             m.SAVE_FAILED: FAILED_SAVE,
             m.PICTURE_FAILED: FAILED_PICTURE,
             m.REFUSED: "--wav nowhere.wav: no such file"}
    causes = [(f"signal {signum.name}", m.Cause(m.SIGNAL, signum=signum))
              for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
    for kind in (m.CLOSED, m.STDOUT_FAILED, m.WINDOW_CLOSED, m.DISPLAY_GONE, m.ROAD_ERROR,
                 m.SAVE_FAILED, m.PICTURE_FAILED, m.REFUSED):
        causes.append((kind, m.Cause(kind, text=texts.get(kind, ""))))
    return causes


FIRST_IDS = ["signal SIGINT", "signal SIGTERM", "signal SIGHUP", "closed", "stdout failed",
             "window closed", "display gone", "road error", "save failed", "picture failed",
             "refused"]


def later_failure(m, which):
    if which == "save":
        return m.Cause(m.SAVE_FAILED, text=FAILED_SAVE, phase=m.AFTER)
    if which == "picture":
        return m.Cause(m.PICTURE_FAILED, text=FAILED_PICTURE, phase=m.AFTER)
    return None


def cases(m, first_id):
    """Every (phase, outcome, later failure) for the first cause `first_id`, as
    (description, first cause, outcome, later failure cause or None)."""
    [base] = [cause for name, cause in first_causes(m) if name == first_id]
    for phase, status, which in itertools.product((m.PREPARE, m.ROAD, m.AFTER, m.OVER),
                                                  OUTCOMES, LATER_FAILURES):
        if which is not None and base.kind == {"save": m.SAVE_FAILED,
                                               "picture": m.PICTURE_FAILED}[which]:
            continue  # a task (a picture) is saved once
        first = m.Cause(base.kind, signum=base.signum, text=base.text, phase=phase)
        outcome = None if status is None else types.SimpleNamespace(status=status,
                                                                    audio_seconds=3.25)
        yield (f"{first_id} in {phase}, outcome {status}, later failure {which}", first,
               outcome, later_failure(m, which))


def end(m, causes, outcome):
    record = m.Record()
    for cause in causes:
        record.note(cause)
    return m.ending(record, outcome)


def expected_status(m, first, outcome, failed):
    """The status the rules give; `failed`: the task or the picture could not be saved."""
    if first.kind == m.SIGNAL:
        ended_a_wait = outcome is not None and (
            first.phase == m.OVER or (first.phase == m.ROAD and outcome.status == "completed"))
        if not ended_a_wait:
            return 128 + first.signum
        status = {"completed": 0, "interrupted": 130, "failed": 1}[outcome.status]
    elif first.kind == m.WINDOW_CLOSED:  # stops the road as Ctrl-C does
        status = 130 if outcome is None else {"completed": 0, "interrupted": 130,
                                              "failed": 1}[outcome.status]
    elif first.kind == m.CLOSED:
        return 141
    else:
        return 1
    return 1 if status == 0 and failed else status


@pytest.mark.parametrize("first_id", FIRST_IDS)
def test_status_follows_the_first_cause(ending_module, first_id):
    m = ending_module
    wrong = []
    for what, first, outcome, later in cases(m, first_id):
        causes = [first] + ([later] if later else [])
        failed = any(c.kind in (m.SAVE_FAILED, m.PICTURE_FAILED) for c in causes)
        lines, status = end(m, causes, outcome)
        want = expected_status(m, first, outcome, failed)
        if status != want:
            wrong.append(f"{what}: status {status}, not {want} ({lines})")
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize("first_id", FIRST_IDS)
def test_failed_save_or_picture_is_said_whatever_came_first(ending_module, first_id):
    m = ending_module
    wrong = []
    for what, first, outcome, later in cases(m, first_id):
        causes = [first] + ([later] if later else [])
        lines, _ = end(m, causes, outcome)
        if [line for line in lines if not line.startswith("demo: ")]:
            wrong.append(f"{what}: a line without 'demo: ' ({lines})")
        for kind, text in ((m.SAVE_FAILED, FAILED_SAVE), (m.PICTURE_FAILED, FAILED_PICTURE)):
            if not any(c.kind == kind for c in causes):
                continue
            mentioning = [line for line in lines if text in line]
            if kind == m.SAVE_FAILED and first.kind == m.ROAD_ERROR:
                # Folded into the road error's own line.
                good = len(mentioning) == 1 and first.text in mentioning[0]
            else:
                good = mentioning == [f"demo: {text}"]
            if not good:
                wrong.append(f"{what}: {kind} said as {mentioning} ({lines})")
        if first.kind in (m.STDOUT_FAILED, m.ROAD_ERROR, m.DISPLAY_GONE, m.SAVE_FAILED,
                          m.PICTURE_FAILED, m.REFUSED) and not (lines and first.text in lines[0]):
            wrong.append(f"{what}: the first line does not say {first.text!r} ({lines})")
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize("first_id", FIRST_IDS)
def test_later_signal_or_closed_stream_changes_neither_line_nor_status(ending_module, first_id):
    m = ending_module
    wrong = []
    for what, first, outcome, later in cases(m, first_id):
        alone = end(m, [first] + ([later] if later else []), outcome)
        for stop, phase in itertools.product(
                [m.Cause(m.SIGNAL, signum=s) for s in (signal.SIGINT, signal.SIGTERM,
                                                       signal.SIGHUP)] + [m.Cause(m.CLOSED)],
                sorted({first.phase, m.AFTER, m.OVER})):
            stop = m.Cause(stop.kind, signum=stop.signum, phase=phase)
            orders = [[first, stop]] if later is None else [[first, stop, later],
                                                            [first, later, stop]]
            for causes in orders:
                if end(m, causes, outcome) != alone:
                    wrong.append(f"{what}, then {stop.kind} {stop.signum} in {phase}: "
                                 f"{end(m, causes, outcome)}, not {alone}")
    assert not wrong, "\n".join(wrong)
