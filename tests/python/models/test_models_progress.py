"""Download progress aggregation: counts, totals, the throttle and the lock."""

import threading
import time

import pytest

from quarlo_whisper.models.repo_fetcher import _DownloadProgressReporter as Reporter

NEVER = 1e9  # an interval no test outlives: only forced calls pass


class Calls(list):
    def __call__(self, done, total, details):
        self.append((done, total, details))


def test_without_a_callback_only_counts_change():
    r = Reporter(target_size=None, progress_callback=None)
    r.register_file("a", 10)
    r.update("a", 4)
    r.finish("a")
    assert r._file_sizes == {"a": 10} and r._file_progress == {"a": 10}
    assert r._last_emit_at == 0.0
    assert r._target_size == 0 and r._emit_interval_seconds == 0.2


def test_declared_total_caps_bytes_done():
    calls = Calls()
    r = Reporter(target_size=5000, progress_callback=calls, emit_interval_seconds=NEVER)
    r.register_file("a", 3000)
    r.register_file("b", 4000)
    r.finish("a")
    r.finish("b")
    assert [(d, t) for d, t, _ in calls] == [(0, 5000), (0, 5000), (3000, 5000), (5000, 5000)]
    assert [c[2] for c in calls] == [{"filename": n} for n in "abab"]


@pytest.mark.parametrize("target", [None, 0, -7])
def test_without_a_declared_total_the_announced_sizes_add_up(target):
    calls = Calls()
    r = Reporter(target_size=target, progress_callback=calls, emit_interval_seconds=0)
    r.update("early", 50)
    r.register_file("a", 100)
    r.register_file("b", 200)
    r.update("a", 150)
    r.finish("a")
    assert [(d, t) for d, t, _ in calls] == [(50, 0), (50, 100), (50, 300), (200, 300),
                                             (150, 300)]


def test_increments_are_throttled_and_forced_calls_reset_the_clock():
    calls = Calls()
    r = Reporter(target_size=100, progress_callback=calls, emit_interval_seconds=0.3)
    before = time.monotonic()
    r.register_file("a", 100)
    stamp = r._last_emit_at
    assert before <= stamp <= time.monotonic()
    r.update("a", 10)  # within the interval after a forced call: held back
    assert len(calls) == 1
    r.finish("a")      # completion always passes
    assert len(calls) == 2
    time.sleep(0.35)
    r.update("a", 0)
    assert len(calls) == 3


def test_first_increment_passes_and_zero_interval_passes_all():
    calls = Calls()
    r = Reporter(target_size=None, progress_callback=calls, emit_interval_seconds=-1)
    for _ in range(5):
        r.update("x", 1)
    assert [d for d, _, _ in calls] == [1, 2, 3, 4, 5]


def test_negative_values_count_as_zero_and_reannouncement_keeps_bytes():
    calls = Calls()
    r = Reporter(target_size=None, progress_callback=calls, emit_interval_seconds=0)
    r.register_file("a", -5)
    r.update("a", -3)
    r.update("a", 30)
    r.register_file("a", 20)
    r.finish("a")
    assert [(d, t) for d, t, _ in calls] == [(0, 0), (0, 0), (30, 0), (20, 20), (20, 20)]
    r.finish("never-announced")
    assert calls[-1] == (20, 20, {"filename": "never-announced"})


def test_maps_are_new_on_every_call():
    calls = Calls()
    r = Reporter(target_size=None, progress_callback=calls, emit_interval_seconds=0)
    r.register_file("a", 1)
    r.finish("a")
    assert calls[0][2] is not calls[1][2]


def test_a_failing_callback_keeps_the_counts_and_the_last_good_time():
    def failing(done, total, details):
        raise RuntimeError("callback failed")
    r = Reporter(target_size=None, progress_callback=failing, emit_interval_seconds=NEVER)
    with pytest.raises(RuntimeError, match="^callback failed$"):
        r.register_file("a", 10)
    assert r._file_sizes == {"a": 10}
    assert r._last_emit_at == 0.0
    # The lock was released on the way out.
    with r._lock:
        assert r._current_size_locked() == 0 and r._target_size_locked() == 10


def test_arguments_are_checked_before_anything_changes():
    r = Reporter(target_size=None, progress_callback=None)
    with pytest.raises(TypeError, match="filename must be str"):
        r.register_file(1, 1)
    with pytest.raises(TypeError, match="delta_size must be a number"):
        r.update("a", "1")
    r.update("a", 2.9)
    assert r._file_progress == {"a": 2}
    with pytest.raises(TypeError):
        Reporter(100, None)


def test_reports_from_many_threads_are_serialised_and_callbacks_may_take_other_locks():
    state_lock = threading.RLock()
    seen, active = [], [0]

    def callback(done, total, details):
        with state_lock:  # the model service takes its own lock inside the callback
            active[0] += 1
            assert active[0] == 1
            seen.append(done)
            active[0] -= 1

    r = Reporter(target_size=None, progress_callback=callback, emit_interval_seconds=0)

    def worker(name):
        r.register_file(name, 1000)
        for _ in range(100):
            r.update(name, 10)
        r.finish(name)

    def contender():
        # Holds the other lock while reporting, the order the model service never uses in
        # reverse; with the reporter lock taken without the GIL nothing blocks for good.
        for _ in range(50):
            with state_lock:
                pass

    threads = [threading.Thread(target=worker, args=(f"f{i}",)) for i in range(4)]
    threads.append(threading.Thread(target=contender))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
        assert not t.is_alive()
    assert seen[-1] == 4000
    assert r._file_progress == {f"f{i}": 1000 for i in range(4)}


def test_huge_byte_counts_never_wrap_negative():
    """Sums past the 64-bit range stay at its top; counts within it stay exact."""
    top = 2**63 - 1
    calls = Calls()
    r = Reporter(target_size=None, progress_callback=calls, emit_interval_seconds=0)
    r.register_file("a", 2**62)
    r.register_file("b", 2**62 - 1)
    assert calls[-1][:2] == (0, top)  # exact: 2**63 - 1
    r.register_file("c", 2**62)
    r.update("a", 2**62)
    r.update("b", 2**62)
    r.update("b", 2**62)
    assert calls[-1][:2] == (top, top)
    assert r._file_progress["b"] == top
    assert all(done >= 0 and total >= 0 for done, total, _ in calls)
