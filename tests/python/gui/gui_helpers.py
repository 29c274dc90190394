"""Event-loop helpers of the Qt front-end tests."""

import time

import pytest


def wait_until(predicate, timeout=5.0):
    """Runs the Qt event loop until predicate() is true; fails after `timeout` seconds."""
    from PyQt6.QtCore import QCoreApplication, QEvent, QEventLoop
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail("condition not reached within %.1f s" % timeout)
        QCoreApplication.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 20)
        # deleteLater() runs only here: a plain processEvents() leaves deferred deletions.
        QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete.value)
        time.sleep(0.005)


def process_events(seconds):
    from PyQt6.QtCore import QCoreApplication
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        QCoreApplication.processEvents()
        time.sleep(0.005)


def qml_value(obj, name):
    """A QML property as a Python value (a `var` property arrives as a QJSValue)."""
    value = obj.property(name)
    return value.toVariant() if hasattr(value, "toVariant") else value
