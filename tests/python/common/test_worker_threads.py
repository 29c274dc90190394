"""Worker threads of the helper layer: Python threads running C++ bodies."""

import threading
import weakref

import pytest

import velmora_testing


class Probe:
    def __init__(self):
        self.thread = None

    def __call__(self):
        self.thread = threading.current_thread()


@pytest.mark.parametrize("daemon", [True, False])
def test_worker_is_a_named_python_thread_running_the_body(daemon):
    probe = Probe()
    worker = velmora_testing.make_worker(probe, "worker-x", daemon, "")
    thread = worker.thread
    assert isinstance(thread, threading.Thread)
    assert (thread.name, thread.daemon, thread.is_alive()) == ("worker-x", daemon, False)
    worker.start()
    assert worker.join_for(5.0)
    assert probe.thread is thread
    assert not worker.is_alive() and worker.error() is None


def test_body_releases_what_it_holds_before_join_returns():
    probe = Probe()
    gone = weakref.ref(probe)
    worker = velmora_testing.make_worker(probe, "w", True, "")
    del probe
    worker.start()
    worker.thread.join(5.0)  # Python's own join, as a host would call it
    assert gone() is None


def test_error_of_the_body_is_stored_not_raised_in_the_thread(monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", seen.append)
    errors = [velmora_testing.make_worker(lambda: None, "w", True, "body failed"),
              velmora_testing.make_worker(lambda: 1 / 0, "w", True, "")]
    for worker in errors:
        worker.start()
        assert worker.join_for(5.0)
    assert seen == []
    assert errors[0].error() == "body failed"
    assert "ZeroDivisionError" in errors[1].error()


def test_join_before_start_and_second_start():
    worker = velmora_testing.make_worker(lambda: None, "w", True, "")
    assert worker.join_for(0.0)
    worker.start()
    with pytest.raises(RuntimeError):
        worker.start()
    assert worker.join_for(5.0)
