"""Python children started as a user's interpreter runs: buffered standard streams (no
PYTHONUNBUFFERED, whatever the runner has set) and Ctrl-C at its default action (a background
job of a shell script inherits SIGINT ignored, and a child would inherit that in turn).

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


def as_users_run():
    """Every child of this process starts with buffered streams and Ctrl-C at its default: the
    variable leaves this process's environment, and an ignored SIGINT gets Python's own handler
    here, which a child's exec turns back into the default action."""
    os.environ.pop("PYTHONUNBUFFERED", None)
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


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
