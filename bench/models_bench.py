"""Benchmarks of the model store's offline half.

  PYTHONPATH=build/python python bench/models_bench.py [--workdir DIR] [--repeat N]

1. `_path_sha256` of a 1 GiB file against `sha256sum` on the same (cached) file, in the same
   run, with the process's peak memory before and after.
2. `_extract_zip` against `zipfile.ZipFile.extractall` on the same archives: 2,000 small files,
   and one 500 MiB file.
The best of N runs is reported for each side.
"""

import argparse
import os
import pathlib
import resource
import shutil
import subprocess
import tempfile
import time
import zipfile

from quarlo_whisper.models import installation as ins

MiB = 1 << 20


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def write_random(path, size):
    block = os.urandom(16 * MiB)
    with open(path, "wb") as out:
        left = size
        while left > 0:
            out.write(block[: min(left, len(block))])
            left -= len(block)


def bench_digest(work, repeat):
    path = work / "one-gib.bin"
    write_random(path, 1024 * MiB)
    # Warm the page cache so both sides read from memory.
    subprocess.run(["sha256sum", str(path)], check=True, capture_output=True)
    rss_before = peak_rss_mib()
    ours = best_of(repeat, lambda: ins._path_sha256(path))
    rss_after = peak_rss_mib()
    theirs = best_of(repeat, lambda: subprocess.run(["sha256sum", str(path)], check=True,
                                                    capture_output=True))
    ours_digest = ins._path_sha256(path)
    their_digest = subprocess.run(["sha256sum", str(path)], check=True, capture_output=True,
                                  text=True).stdout.split()[0]
    assert ours_digest == their_digest
    gib = 1024 * MiB / (1 << 30)
    print(f"_path_sha256 1 GiB: {ours:.3f} s ({gib / ours:.2f} GiB/s)")
    print(f"sha256sum   1 GiB: {theirs:.3f} s ({gib / theirs:.2f} GiB/s)")
    print(f"throughput ratio (ours / sha256sum): {theirs / ours:.3f}")
    print(f"peak RSS before/after hashing: {rss_before:.1f} / {rss_after:.1f} MiB")
    path.unlink()


def bench_zip(work, label, archive, repeat):
    def ours():
        target = work / "ours"
        shutil.rmtree(target, ignore_errors=True)
        target.mkdir()
        ins._extract_zip(archive, target, strip_top_level=False)

    def python():
        target = work / "python"
        shutil.rmtree(target, ignore_errors=True)
        target.mkdir()
        with zipfile.ZipFile(archive) as z:
            z.extractall(target)

    t_ours = best_of(repeat, ours)
    t_python = best_of(repeat, python)
    print(f"{label}: _extract_zip {t_ours:.3f} s, zipfile.extractall {t_python:.3f} s, "
          f"speed-up {t_python / t_ours:.2f}x")
    shutil.rmtree(work / "ours", ignore_errors=True)
    shutil.rmtree(work / "python", ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    base = pathlib.Path(args.workdir or tempfile.mkdtemp(prefix="models-bench-"))
    base.mkdir(parents=True, exist_ok=True)
    try:
        bench_digest(base, args.repeat)

        small = base / "small-files.zip"
        with zipfile.ZipFile(small, "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(2000):
                data = (f"file {i} ".encode() * 200) + os.urandom(512)
                z.writestr(f"pkg/dir{i % 40:02d}/file{i:04d}.txt", data)
        bench_zip(base, "2,000 small files", small, args.repeat)

        big_source = base / "big.bin"
        # Half random, half repetitive: a model-like mix that deflate shrinks somewhat.
        with open(big_source, "wb") as out:
            pattern = bytes(range(256)) * 4096
            for _ in range(250):
                out.write(os.urandom(MiB))
                out.write(pattern[:MiB])
        big = base / "one-big-file.zip"
        with zipfile.ZipFile(big, "w", zipfile.ZIP_DEFLATED) as z:
            z.write(big_source, "model.bin")
        big_source.unlink()
        bench_zip(base, "one 500 MiB file", big, args.repeat)
    finally:
        if not args.workdir:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
