"""Payload files for the benchmarks."""

import os

MiB = 1 << 20


def write_random(path, size):
    """Writes `size` bytes of random data to `path` (its folder made first), in 16 MiB blocks of
    one random block repeated."""
    path.parent.mkdir(parents=True, exist_ok=True)
    block = os.urandom(16 * MiB)
    with open(path, "wb") as out:
        left = size
        while left > 0:
            out.write(block[: min(left, len(block))])
            left -= len(block)
