"""Benchmarks of the publishing tool over a managed tree with a 1 GiB payload.

  PYTHONPATH=build/python python bench/repo_publisher_bench.py [--workdir DIR] [--rounds N]

The tree (generated in a temporary folder, removed afterwards) holds two distributions of one
model: a single 1 GiB file, and a 1 GiB snapshot of eight 128 MiB files.

1. Inspecting a payload and normalising its distribution entry (`inspect_payload`, then
   `_normalize_distribution_data`, which computes the digest and size the entry records)
   against Python's `hashlib.sha256` reading the same bytes in 1 MiB blocks (for the snapshot,
   each file's relative path and then its content, in path order, as the folder digest is
   defined). Throughput is reported as hashlib's time over ours (at least 0.9 wanted).
2. Exporting the catalog with debug metadata over the same tree (`export_model_catalog`).
For each operation the bytes the process read (/proc/self/io "rchar") are given as a multiple
of the payload size (1.0 means every file was read once), and the peak RSS before and after.
Sides alternate in paired rounds after a warm-up (bench/paired.py); the median ratio and its
spread are reported.
"""

import argparse
import hashlib
import json
import pathlib
import resource
import shutil
import statistics
import tempfile

from bench_files import write_random
from paired import compare
from quarlo_whisper.models import repo_publisher as rp

MiB = 1 << 20
GiB = 1 << 30


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def bytes_read():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise RuntimeError("no rchar in /proc/self/io")


def hashlib_files(files):
    """hashlib.sha256 over (relative path, path) pairs: the path's UTF-8 bytes (when given) and
    the content in 1 MiB blocks."""
    digest = hashlib.sha256()
    buffer = bytearray(MiB)
    view = memoryview(buffer)
    for rel, path in files:
        if rel is not None:
            digest.update(rel.encode("utf-8"))
        with open(path, "rb", buffering=0) as f:
            while n := f.readinto(buffer):
                digest.update(view[:n])
    return digest.hexdigest()


def entry(dist_id, kind, remote_path, target):
    return {
        "id": dist_id, "engine": "pywhispercpp", "loader": "demo", "format": "bin",
        "artifact": {"kind": kind, "size": None, "sha256": None},
        "source": {"provider": "modelscope", "repo_id": "team/bench", "revision": "main",
                   "remote_path": remote_path, "include_patterns": []},
        "install": {"target_relpath": target},
        "runtime": {"entry_relpath": target, "files": {}, "required_files": [], "defaults": {}},
    }


def build_tree(base):
    managed, catalog = base / "managed", base / "catalog"
    dists = [entry("file", "file", "model.bin", "payload/model.bin"),
             entry("snap", "snapshot", None, "payload")]
    doc = {"model_id": "m", "kind": "asr", "family": "bench", "variant": "x",
           "display_name": "Bench", "description": "", "languages": ["en"],
           "tasks": ["transcribe"], "default_distribution": "file", "tags": [],
           "distributions": dists}
    write_random(managed / "m" / "file" / "payload" / "model.bin", GiB)
    for i in range(8):
        write_random(managed / "m" / "snap" / "payload" / f"part-{i}" / "weights.bin", GiB // 8)
    for folder in (managed / "m" / "file", managed / "m" / "snap", catalog):
        folder.mkdir(parents=True, exist_ok=True)
    for path in (managed / "m" / "file" / "quarlo_model.json",
                 managed / "m" / "snap" / "quarlo_model.json", catalog / "m.json"):
        path.write_text(json.dumps(doc), encoding="utf-8")
    return managed, catalog, dists


def read_multiple(fn, payload_bytes):
    before = bytes_read()
    fn()
    return (bytes_read() - before) / payload_bytes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    base = pathlib.Path(args.workdir or tempfile.mkdtemp(prefix="repo-publisher-bench-"))
    base.mkdir(parents=True, exist_ok=True)
    try:
        managed, catalog, dists = build_tree(base)
        for dist in dists:
            payload = managed / "m" / dist["id"] / "payload"

            def ours(payload=payload, dist=dist):
                info = rp.inspect_payload(payload)
                return rp._normalize_distribution_data(dist, info, repo_id="team/bench",
                                                       revision="main")["artifact"]["sha256"]

            info = rp.inspect_payload(payload)
            if info.artifact_kind == "file":
                files = [(None, info.artifact_path)]
            else:
                files = [(rel, payload / rel) for rel in info.file_paths]
            assert ours() == hashlib_files(files)  # also warms the page cache
            rss_before = peak_rss_mib()
            result = compare(ours, lambda files=files: hashlib_files(files), args.rounds)
            rss_after = peak_rss_mib()
            lo, hi = result.spread()
            result.report(f"inspect + normalise, {dist['id']} payload of 1 GiB", "hashlib", 1, "s")
            print(f"  throughput vs hashlib: {1 / result.ratio:.3f}x "
                  f"(spread {1 / hi:.3f}-{1 / lo:.3f}); payload read "
                  f"{read_multiple(ours, GiB):.3f}x per operation; "
                  f"peak RSS {rss_before:.1f} -> {rss_after:.1f} MiB")

        def export():
            return rp.export_model_catalog(catalog_dir=catalog, managed_root=managed,
                                           include_undownloadable=True,
                                           include_debug_metadata=True)

        rss_before = peak_rss_mib()
        median_ms = statistics.median(compare(export, lambda: None, args.rounds).ours) * 1e3
        print(f"export_model_catalog over the tree: {median_ms:.2f} ms (median); payload read "
              f"{read_multiple(export, 2 * GiB):.6f}x of the tree; "
              f"peak RSS {rss_before:.1f} -> {peak_rss_mib():.1f} MiB")
    finally:
        if not args.workdir:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
