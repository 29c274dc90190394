"""Benchmark of the model store's download half against the local repository service.

  PYTHONPATH=build/python python bench/models_download_bench.py [--size-mib 200] [--rounds 5]

Downloads one fixture file over HTTPS from the local stand-in of the repository service (on
127.0.0.1) twice per round: through `ModelScopeDownloader.download` with a progress callback
that counts its calls, and through the client's own `snapshot_download` of the same file with
no callback. The sides alternate in paired rounds after a warm-up (bench/paired.py); the median
ratio with its spread and the number of progress calls are reported.
"""

import argparse
import pathlib
import shutil
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

from paired import compare  # noqa: E402
from served_repo import served_file  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with served_file("models-download-bench-", "bench/model", "model.bin", args.size_mib) as work:
        from modelscope.hub.snapshot_download import snapshot_download

        from quarlo_whisper.models.manifest import DistributionManifest
        from quarlo_whisper.models.repo_fetcher import ModelScopeDownloader
        dist = DistributionManifest.from_dict({
            "id": "bench", "engine": "x",
            "artifact": {"kind": "file", "size": args.size_mib << 20},
            "source": {"provider": "modelscope", "repo_id": "bench/model",
                       "revision": "master", "remote_path": "model.bin"},
            "runtime": {"entry_relpath": "model.bin"}})

        counts = []

        def ours():
            calls = []
            target = work / "ours"
            path = ModelScopeDownloader().download(dist, target,
                                                   lambda d, t, m: calls.append(d))
            assert path.stat().st_size == args.size_mib << 20 and calls[-1] == path.stat().st_size
            counts.append(len(calls))
            shutil.rmtree(target)

        def theirs():
            target = work / "theirs"
            snapshot_download(model_id="bench/model", revision="master", local_dir=str(target),
                              allow_patterns=["model.bin"])
            assert (target / "model.bin").stat().st_size == args.size_mib << 20
            shutil.rmtree(target)

        result = compare(ours, theirs, args.rounds)
        print(f"{args.size_mib} MiB over HTTPS from 127.0.0.1:")
        result.report("  ModelScopeDownloader.download", "snapshot_download", 1, "s")
        print(f"  progress calls per download: {counts} "
              f"(throttle bound: 2 forced + one per 0.2 s = "
              f"{2 + int(max(result.ours) / 0.2) + 1})")


if __name__ == "__main__":
    main()
