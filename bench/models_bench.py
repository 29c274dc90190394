"""Benchmarks of the model store's offline half, each side against the anchor a user would pick.

  PYTHONPATH=build/python python bench/models_bench.py [--workdir DIR] [--rounds N]

1. `_path_sha256` of a 1 GiB (page-cached) file against Python's `hashlib.sha256` reading the
   same file in 1 MiB blocks and against `openssl dgst -sha256`, with the process's peak memory
   before and after.
2. `_extract_zip` against `zipfile.ZipFile.extractall` on the same archives: 2,000 small files,
   and one 500 MiB file.
Sides alternate in paired rounds after a warm-up (bench/paired.py); the median ratio and its
spread are reported.
"""

import argparse
import hashlib
import os
import pathlib
import resource
import shutil
import subprocess
import tempfile
import zipfile

from bench_files import write_random
from paired import compare
from quarlo_whisper.models import installation as ins

MiB = 1 << 20


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def hashlib_sha256(path):
    digest = hashlib.sha256()
    buffer = bytearray(MiB)
    view = memoryview(buffer)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buffer):
            digest.update(view[:n])
    return digest.hexdigest()


def openssl_sha256(path):
    out = subprocess.run(["openssl", "dgst", "-sha256", "-r", str(path)], check=True,
                         capture_output=True, text=True).stdout
    return out.split()[0]


def bench_digest(work, rounds):
    path = work / "one-gib.bin"
    write_random(path, 1024 * MiB)
    ours_digest = ins._path_sha256(path)  # also warms the page cache
    assert ours_digest == hashlib_sha256(path) == openssl_sha256(path)
    rss_before = peak_rss_mib()
    vs_hashlib = compare(lambda: ins._path_sha256(path), lambda: hashlib_sha256(path), rounds)
    rss_after = peak_rss_mib()
    vs_openssl = compare(lambda: ins._path_sha256(path), lambda: openssl_sha256(path), rounds)
    vs_hashlib.report("_path_sha256 1 GiB", "hashlib", 1, "s")
    vs_openssl.report("_path_sha256 1 GiB", "openssl", 1, "s")
    print(f"peak RSS before/after hashing: {rss_before:.1f} / {rss_after:.1f} MiB")
    path.unlink()


def bench_zip(work, label, archive, rounds):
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

    compare(ours, python, rounds).report(f"{label}: _extract_zip", "zipfile", 1, "s")
    shutil.rmtree(work / "ours", ignore_errors=True)
    shutil.rmtree(work / "python", ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    base = pathlib.Path(args.workdir or tempfile.mkdtemp(prefix="models-bench-"))
    base.mkdir(parents=True, exist_ok=True)
    try:
        bench_digest(base, args.rounds)

        small = base / "small-files.zip"
        with zipfile.ZipFile(small, "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(2000):
                data = (f"file {i} ".encode() * 200) + os.urandom(512)
                z.writestr(f"pkg/dir{i % 40:02d}/file{i:04d}.txt", data)
        bench_zip(base, "2,000 small files", small, args.rounds)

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
        bench_zip(base, "one 500 MiB file", big, args.rounds)
    finally:
        if not args.workdir:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
