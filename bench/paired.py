"""Paired, alternating timing of two sides of a benchmark.

Both sides run once to warm up, then in rounds that alternate which side goes first, so run
order and slow drift of the machine weigh on both alike. Each round gives one ratio (ours over
the anchor); the median ratio and its spread over the rounds are what a benchmark reports.

    from paired import compare
    result = compare(lambda: ours(path), lambda: anchor(path), rounds=11)
    result.report("sha256 of 1 GiB", "hashlib.sha256")
"""

import statistics
import time
from dataclasses import dataclass


@dataclass
class Paired:
    ours: list      # seconds per call, one entry per round
    theirs: list    # seconds per call, one entry per round

    @property
    def ratios(self):
        return [o / t for o, t in zip(self.ours, self.theirs)]

    @property
    def ratio(self):
        """Median of the per-round ratios (ours / anchor): below 1 means we are faster."""
        return statistics.median(self.ratios)

    def spread(self):
        """Lowest and highest per-round ratio."""
        return min(self.ratios), max(self.ratios)

    def report(self, label, anchor, unit=1e3, unit_name="ms"):
        lo, hi = self.spread()
        print(f"{label}: ours {statistics.median(self.ours) * unit:.3f} {unit_name}, "
              f"{anchor} {statistics.median(self.theirs) * unit:.3f} {unit_name} (medians); "
              f"ratio ours/{anchor} {self.ratio:.3f} (spread {lo:.3f}-{hi:.3f}, "
              f"{len(self.ours)} rounds)")


def _timed(fn, inner):
    start = time.perf_counter()
    for _ in range(inner):
        fn()
    return (time.perf_counter() - start) / inner


def compare(ours, theirs, rounds=11, warmup=1, inner=1):
    """Times `ours` against `theirs` in alternating paired rounds after `warmup` calls of each.
    `inner` calls per side and round are averaged (for calls too short to time alone)."""
    for _ in range(warmup):
        ours()
        theirs()
    result = Paired([], [])
    for i in range(rounds):
        if i % 2 == 0:
            result.ours.append(_timed(ours, inner))
            result.theirs.append(_timed(theirs, inner))
        else:
            result.theirs.append(_timed(theirs, inner))
            result.ours.append(_timed(ours, inner))
    return result
