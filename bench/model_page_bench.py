"""Benchmark of a download through the model page against the model service's own download.

  PYTHONPATH=build/python QT_QPA_PLATFORM=offscreen python bench/model_page_bench.py \
      [--size-mib 200] [--rounds 3]

Serves one fixture file of whisper-small's ggml distribution over HTTPS from the local stand-in
of the repository service (127.0.0.1) and installs it into a temporary per-user data folder,
per round once through `ModelPage.downloadModel` (timed until the page's last signal,
modelCatalogChanged, has reached the GUI thread; every progress event costs the page a signal
and a full status row) and once through `download_model` of the model service with a progress
callback that does nothing; the install is removed after each side. The sides alternate in paired
rounds after a warm-up (bench/paired.py); the median ratio with its spread, and the number of
progress events the page relayed, are reported.
"""

import argparse
import json
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

from paired import compare  # noqa: E402
from served_repo import served_file  # noqa: E402

MODEL, DIST, ENGINE = "whisper-small", "pywhispercpp-ggml", "pywhispercpp"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with served_file("model-page-bench-", "orvane/whisper-small-ggml", "ggml-small.bin", args.size_mib) as work:
        os.environ["XDG_DATA_HOME"] = str(work / "xdg")
        os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

        from PyQt6.QtCore import QCoreApplication
        from PyQt6.QtWidgets import QApplication
        from velmora_engine.utils import model_service
        from velmora_gui.core.model_page import ModelPage
        app = QApplication.instance() or QApplication([])  # noqa: F841
        catalog = work / "catalog.json"
        catalog.write_text(json.dumps({"schema_version": 1, "models": [{
            "model_id": MODEL, "kind": "asr", "family": "whisper", "variant": "small",
            "display_name": "Whisper Small", "description": "", "languages": [], "tasks": [],
            "default_distribution": DIST, "tags": [], "distributions": [{
                "id": DIST, "engine": ENGINE, "loader": ENGINE, "format": "bin",
                "downloadable": True,
                "artifact": {"kind": "file", "size": args.size_mib << 20, "sha256": None},
                "source": {"provider": "modelscope", "repo_id": "orvane/whisper-small-ggml",
                           "revision": "master", "remote_path": "ggml-small.bin",
                           "include_patterns": []},
                "runtime": {"entry_relpath": "payload/ggml-small.bin", "path_type": "file",
                            "required_files": ["payload/ggml-small.bin"], "defaults": {}},
                "supports": {}, "language_support": {"mode": "multi"}}]}]}))
        model_service.refresh_model_catalog(str(catalog))
        page = ModelPage()
        events, finished, ends = [], [], []
        page.downloadProgress.connect(lambda *a: events.append(a[3]))
        page.downloadFinished.connect(lambda *a: finished.append(a[2:]))
        page.modelCatalogChanged.connect(lambda: ends.append(True))
        counts = []

        def ours():
            events.clear()
            ends.clear()
            page.downloadModel(MODEL, DIST, ENGINE)
            while not ends:
                QCoreApplication.processEvents()
                time.sleep(0.001)
            assert finished[-1][0] is True, finished[-1]
            counts.append(len(events))
            model_service.remove_model(MODEL, distribution=DIST, engine=ENGINE)

        def theirs():
            model_service.download_model(MODEL, distribution=DIST, engine=ENGINE,
                                         progress_callback=lambda status, payload: None)
            model_service.remove_model(MODEL, distribution=DIST, engine=ENGINE)

        result = compare(ours, theirs, args.rounds)
        print(f"{args.size_mib} MiB over HTTPS from 127.0.0.1:")
        result.report("  ModelPage.downloadModel", "download_model", 1, "s")
        print(f"  progress events relayed per download: {counts}")


if __name__ == "__main__":
    main()
