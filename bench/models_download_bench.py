"""Benchmark of the model store's download half against the local repository service.

  PYTHONPATH=build/python python bench/models_download_bench.py [--size-mib 200] [--rounds 5]

Downloads one fixture file over HTTPS from the local stand-in of the repository service (on
127.0.0.1) twice per round: through `ModelScopeDownloader.download` with a progress callback
that counts its calls, and through the client's own `snapshot_download` of the same file with
no callback. The sides alternate in paired rounds after a warm-up (bench/paired.py); the median
ratio with its spread and the number of progress calls are reported.
"""

import argparse
import os
import pathlib
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

from model_repo_service import ModelRepoService  # noqa: E402
from paired import compare  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="models-download-bench-"))
    service = None
    try:
        payload = work / "payload.bin"
        with open(payload, "wb") as out:
            for _ in range(args.size_mib):
                out.write(os.urandom(1 << 20))
        service = ModelRepoService(work).start()
        service.add_repo("bench/model", {"model.bin": payload})
        os.environ["MODELSCOPE_DOMAIN"] = service.domain
        os.environ["REQUESTS_CA_BUNDLE"] = str(service.cert)
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1"
        os.environ["MODELSCOPE_CACHE"] = str(work / "cache")
        for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
            os.environ.pop(name, None)
        from modelscope.hub import api
        from modelscope.hub.snapshot_download import snapshot_download
        api.ModelScopeConfig.path_credential = str(work / "credentials")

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
    finally:
        if service:
            service.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
