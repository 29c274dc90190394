"""Two installs of one distribution in two child processes, each held at "downloading_started"
(past its look-up of the install folder, before its download) until the test lets it go on:
either one after the other, so the second finds the first's install folder when it moves its
own into place, or both at once."""

import json
import os
import subprocess
import sys
import threading

# `setup` imports what `call` needs; `call` is an expression that takes `callback` as its
# progress callback. The last line printed is the outcome as JSON.
CHILD = """
import json, sys
{setup}
events = []


def callback(status, payload):
    events.append(status)
    if status == "downloading_started":
        print("paused", flush=True)
        sys.stdin.readline()


try:
    outcome = {{"returned": str({call})}}
except Exception as error:
    cause = error.__cause__
    outcome = {{"raised": [type(error).__name__, str(error)],
               "cause": None if cause is None else [type(cause).__name__, str(cause)]}}
outcome["events"] = events
print(json.dumps(outcome, ensure_ascii=False))
"""

ORDERS = ["one after the other", "both at once"]


def _start(script, env):
    child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    # A child that never gets to its pause must not hold the test for ever.
    watchdog = threading.Timer(120, child.kill)
    watchdog.daemon = True
    watchdog.start()
    for line in child.stdout:  # the repository client may print lines of its own
        if line == "paused\n":
            return child, watchdog
    child.kill()
    watchdog.cancel()
    raise AssertionError("install child ended before its download: "
                         + child.stderr.read()[-2000:])


def _release(child):
    child.stdin.write("go\n")
    child.stdin.flush()


def _outcome(child, watchdog):
    out, err = child.communicate(timeout=120)
    watchdog.cancel()
    assert child.returncode == 0, err[-2000:]
    return json.loads(out.splitlines()[-1])


def run_two_installs(setup, call, order, folder, env=None):
    """Runs `call` in two child processes paused at their download and let go in `order`;
    returns the two outcomes, first child first. Each child has a cache folder of
    its own below `folder` for the repository client."""
    script = CHILD.format(setup=setup, call=call)
    base = dict(os.environ if env is None else env,
                PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    children = []
    try:
        for n in range(2):
            children.append(_start(script, dict(
                base, MODELSCOPE_CACHE=str(folder / f"client-cache-{n}"))))
        outcomes = []
        for child, watchdog in children:
            _release(child)
            if order == "one after the other":
                outcomes.append(_outcome(child, watchdog))
        if order == "both at once":
            outcomes = [_outcome(*child) for child in children]
        return outcomes
    finally:
        for child, watchdog in children:
            if child.poll() is None:
                child.kill()
                child.wait()
            watchdog.cancel()
