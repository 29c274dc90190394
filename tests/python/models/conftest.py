"""Fixtures of the model store tests: manifests, catalog folders, install folders, zips."""

import copy
import json
import pathlib
import zipfile

import pytest


@pytest.fixture(autouse=True)
def models_root_env(tmp_path, monkeypatch):
    """Every test's default models root lies in its own temporary folder."""
    root = tmp_path / "default-root"
    monkeypatch.setenv("QUARLO_WHISPER_MODELS_ROOT", str(root))
    return root


def distribution_dict(dist_id="main", *, kind="file", size=None, sha256=None, provider="modelscope",
                      repo_id="orvane/demo", remote_path="model.bin", include_patterns=(),
                      target_relpath="payload/model.bin", strip_top_level=False,
                      entry_relpath="payload/model.bin", files=None, required_files=None,
                      engine="pywhispercpp"):
    return {
        "id": dist_id, "engine": engine, "loader": "demo", "format": "bin",
        "artifact": {"kind": kind, "size": size, "sha256": sha256},
        "source": {"provider": provider, "repo_id": repo_id, "revision": "master",
                   "remote_path": remote_path, "include_patterns": list(include_patterns)},
        "install": {"target_relpath": target_relpath, "strip_top_level": strip_top_level},
        "runtime": {"entry_relpath": entry_relpath,
                    "files": {"model": entry_relpath} if files is None else files,
                    "required_files": [entry_relpath] if required_files is None
                    else list(required_files),
                    "defaults": {}},
    }


def manifest_dict(model_id="demo-model", distributions=None, kind="asr", default=None):
    distributions = distributions or [distribution_dict()]
    return {
        "model_id": model_id, "kind": kind, "family": "demo", "variant": "x",
        "display_name": "Demo", "description": "演示模型", "languages": ["zh"],
        "tasks": ["transcribe"], "default_distribution": default or distributions[0]["id"],
        "tags": [], "distributions": distributions,
    }


@pytest.fixture
def manifests():
    """Builders of manifest documents and records."""
    from quarlo_whisper.models.manifest import DistributionManifest, ModelManifest

    class Builders:
        distribution_dict = staticmethod(distribution_dict)
        manifest_dict = staticmethod(manifest_dict)

        @staticmethod
        def distribution(**kw):
            return DistributionManifest.from_dict(distribution_dict(**kw))

        @staticmethod
        def manifest(model_id="demo-model", distributions=None, **kw):
            return ModelManifest.from_dict(manifest_dict(model_id, distributions, **kw))

        @staticmethod
        def resolved(manifest, dist_id=None):
            from quarlo_whisper.models.resolver import ResolvedDistribution
            dist = manifest.get_distribution(dist_id or manifest.distributions[0].id)
            return ResolvedDistribution(manifest=manifest, distribution=dist)

    return Builders


@pytest.fixture
def catalog_dir(tmp_path):
    """A catalog folder; `write(doc, name=None)` adds one manifest file."""
    folder = tmp_path / "catalog"
    folder.mkdir()

    class Catalog:
        path = folder

        @staticmethod
        def write(doc, name=None):
            target = folder / (name or f"{doc['model_id']}.json")
            target.write_text(json.dumps(doc, ensure_ascii=False, indent=2), encoding="utf-8")
            return target

    return Catalog


@pytest.fixture
def installed(tmp_path, manifests):
    """Lays out a complete install folder by hand: `make(root, manifest_doc, dist_id)`."""
    from quarlo_whisper.models import installation
    from quarlo_whisper.models.manifest import ModelManifest

    def make(root, doc=None, dist_id=None, *, payload=b"weights", model_id=None):
        doc = copy.deepcopy(doc or manifest_dict())
        manifest = ModelManifest.from_dict(doc)
        dist = manifest.get_distribution(dist_id or manifest.distributions[0].id)
        folder = pathlib.Path(root) / (model_id or manifest.model_id) / dist.id
        folder.mkdir(parents=True)
        for rel in {dist.runtime.entry_relpath, *dist.runtime.required_files}:
            (folder / rel).parent.mkdir(parents=True, exist_ok=True)
            (folder / rel).write_bytes(payload)
        (folder / "quarlo_model.json").write_text(manifest.to_json(), encoding="utf-8")
        installation._write_install_state(folder, manifests.resolved(manifest, dist.id))
        return folder

    return make


@pytest.fixture
def make_zip(tmp_path):
    """`make_zip(members, name)`: members map a name to bytes (a name ending in / is a folder)."""
    def make(members, name="archive.zip", compression=zipfile.ZIP_DEFLATED):
        path = tmp_path / name
        with zipfile.ZipFile(path, "w", compression) as archive:
            for member, data in members.items():
                if member.endswith("/"):
                    archive.writestr(zipfile.ZipInfo(member), b"")
                else:
                    archive.writestr(zipfile.ZipInfo(member), data, compress_type=compression)
        return path
    return make


@pytest.fixture
def hub(repo_service, monkeypatch, tmp_path):
    """Points the real repository client at the local service (and nowhere else)."""
    repo_service.reset()
    repo_service.point_client(monkeypatch, tmp_path)
    from modelscope.hub import file_download
    # A failed transfer fails at once instead of after the client's back-off retries.
    monkeypatch.setattr(file_download, "API_FILE_DOWNLOAD_RETRY_TIMES", 0)
    return repo_service


@pytest.fixture
def publisher_env(hub, tmp_path, manifests, monkeypatch):
    """For the publishing tool: a managed tree with its catalog, the repository folder that the
    local service serves, `use_hub(fail)`, which puts a client whose writes land in that folder
    in place of the client type (its reads stay the real client's), `use_real_hub()`, and
    `upload(**options)` over the tree."""
    from modelscope.hub import api
    from repo_publisher_hub import ManagedTree, folder_hub_class

    real = api.HubApi

    class Env:
        store = tmp_path / "store"
        tree = ManagedTree(tmp_path, manifests)

        @staticmethod
        def use_hub(fail=None):
            cls = folder_hub_class(Env.store, fail=fail)
            monkeypatch.setattr(api, "HubApi", cls)
            return cls

        @staticmethod
        def use_real_hub():
            monkeypatch.setattr(api, "HubApi", real)

        @staticmethod
        def upload(**options):
            from quarlo_whisper.models import repo_publisher
            return repo_publisher.upload_managed_distributions(
                Env.tree.root, catalog_dir=Env.tree.catalog, **options)

    Env.store.mkdir()
    hub.serve_store(Env.store)
    return Env
