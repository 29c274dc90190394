"""Catalog export files for the model service tests, written from small model entries."""

import json
import pathlib


def write_catalog(path, models):
    """A catalog export file with the given model entries."""
    path = pathlib.Path(path)
    path.write_text(json.dumps({"schema_version": 1, "generated_at": "2026-01-01T00:00:00",
                                "model_count": len(models),
                                "downloadable_distribution_count": 0, "models": models},
                               ensure_ascii=False), encoding="utf-8")
    return path


def catalog_distribution(dist_id, engine="pywhispercpp", *, downloadable=True, size=100,
                         entry_relpath="payload/model.bin", **extra):
    entry = {"id": dist_id, "engine": engine, "loader": engine, "format": "bin",
             "downloadable": downloadable,
             "artifact": {"kind": "file", "size": size, "sha256": "ab" * 32},
             "source": {"provider": "modelscope", "repo_id": f"demo/{dist_id}",
                        "revision": "master", "remote_path": "model.bin",
                        "include_patterns": []},
             "runtime": {"path_type": "file", "entry_relpath": entry_relpath,
                         "required_files": [entry_relpath], "defaults": {}},
             "supports": {"platforms": ["linux"], "providers": ["cpu"]},
             "language_support": None}
    entry.update(extra)
    return entry


def catalog_model(model_id, distributions, kind="asr", default=None):
    return {"model_id": model_id, "kind": kind, "family": "demo", "variant": "x",
            "display_name": model_id.title(), "description": "演示", "languages": [],
            "tasks": [],
            "default_distribution": default or (distributions[0]["id"] if distributions else None),
            "tags": [], "distributions": distributions}
