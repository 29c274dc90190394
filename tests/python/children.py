"""Python children started as a user's interpreter runs: buffered standard streams (no
PYTHONUNBUFFERED, whatever the runner has set), and the signals the tests send (Ctrl-C,
SIGTERM, the hang-up) at their default actions. An ignored signal survives exec: a background
job of a shell script inherits SIGINT ignored, `nohup` ignores SIGHUP, and a child would inherit
that in turn. A child that is to ignore one (a run under nohup) sets SIG_IGN itself, in its
preexec_fn, which wins.

as_users_run() makes the test process itself pass that on to every child it starts (conftest.py
calls it once); run_python and start_python are the one way the tests start a Python child."""

import os
import signal
import subprocess
import sys

import pytest


def user_env(env=None):
    """`env` (os.environ by default) as a user's shell gives it: without PYTHONUNBUFFERED."""
    out = dict(os.environ if env is None else env)
    out.pop("PYTHONUNBUFFERED", None)
    return out


# The signals that the tests send to their children, bar SIGKILL, which nothing can ignore.
SENT_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _ignore(signum, frame):
    """Stands for SIG_IGN in the test process: the signal still does nothing to it."""


def as_users_run():
    """Every child of this process starts with buffered streams and the signals of SENT_SIGNALS
    at their defaults: the variable leaves this process's environment, and a signal that this
    process ignores gets a Python handler here instead (Python's own for SIGINT, which raises
    KeyboardInterrupt as in a user's interpreter; one that does nothing for the others, so that
    the runner still outlives a hang-up under nohup). A child's exec turns a handler, unlike
    SIG_IGN, back into the default action."""
    os.environ.pop("PYTHONUNBUFFERED", None)
    for signum in SENT_SIGNALS:
        if signal.getsignal(signum) is signal.SIG_IGN:
            signal.signal(signum, signal.default_int_handler if signum == signal.SIGINT
                          else _ignore)


def _command(argv):
    return [sys.executable, *map(str, argv)]


def run_python(*argv, timeout=90, env=None, **options):
    """`python argv...` (a script file, or "-c" and the code, then its arguments) run to its
    end, its output captured as text; a run that does not end within `timeout` seconds fails the
    test with what it printed to stderr."""
    as_users_run()
    options.setdefault("capture_output", True)
    options.setdefault("text", True)
    try:
        return subprocess.run(_command(argv), env=user_env(env), timeout=timeout,
                              **options)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"the process did not end within {timeout} s: {hung.stderr!r}")


def start_python(*argv, env=None, **options):
    """`python argv...` started (subprocess.Popen), its output piped as text."""
    as_users_run()
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.PIPE)
    options.setdefault("text", True)
    return subprocess.Popen(_command(argv), env=user_env(env), **options)
