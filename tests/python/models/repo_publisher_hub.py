"""Test helpers of the publishing tool: a write side of the repository client that keeps its
repositories in a folder (which the local repository service serves to the real client), and a
builder of managed trees with their catalog folder."""

import json
import pathlib
import shutil


def folder_hub_class(store, *, fail=None):
    """A subclass of the real client whose writes (create, upload, delete) go to `store`:
    <store>/<namespace>/<name>/<revision>/<files>. Reads stay the real client's, over HTTP.

    `fail` maps a method name to an exception raised when it is called (at any revision), to a
    {revision: exception} map, or to a callable run before the write (which may raise). Every
    write is recorded in the class's `calls` list as (name, keyword arguments)."""
    from modelscope.hub.api import HubApi
    from modelscope.hub.errors import NotExistError

    store = pathlib.Path(store)
    failures = fail if fail is not None else {}

    class FolderHubApi(HubApi):
        calls = []
        constructed = []

        def __init__(self, endpoint=None, token=None, **kwargs):
            type(self).constructed.append({"endpoint": endpoint, "token": token})
            super().__init__(endpoint=endpoint, token=token, **kwargs)

        def _record(self, name, kwargs):
            type(self).calls.append((name, dict(kwargs)))
            reason = failures.get(name)
            if isinstance(reason, dict):
                reason = reason.get(kwargs.get("revision"))
            if callable(reason) and not isinstance(reason, BaseException):
                reason()
            elif reason is not None:
                raise reason

        def _revision_dir(self, repo_id, revision):
            folder = store / repo_id / revision
            if not folder.is_dir():
                raise NotExistError(f"The model: {repo_id} has no revision: {revision}")
            return folder

        def create_repo(self, **kwargs):
            self._record("create_repo", kwargs)
            folder = store / kwargs["repo_id"]
            if not folder.exists():
                (folder / "master").mkdir(parents=True)  # a new repository has "master" only
            return f"https://127.0.0.1/models/{kwargs['repo_id']}"

        def upload_file(self, **kwargs):
            self._record("upload_file", kwargs)
            target = self._revision_dir(kwargs["repo_id"], kwargs["revision"])
            target = target / kwargs["path_in_repo"]
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(kwargs["path_or_fileobj"], target)

        def upload_folder(self, **kwargs):
            self._record("upload_folder", kwargs)
            target = self._revision_dir(kwargs["repo_id"], kwargs["revision"])
            shutil.copytree(kwargs["folder_path"], target / kwargs["path_in_repo"],
                            dirs_exist_ok=True)

        def delete_files(self, **kwargs):
            self._record("delete_files", kwargs)
            base = self._revision_dir(kwargs["repo_id"], kwargs["revision"])
            deleted = []
            for path in kwargs["delete_patterns"]:
                if (base / path).is_file():
                    (base / path).unlink()
                    deleted.append(path)
            return {"deleted_files": list(reversed(deleted))} if deleted else {}

    return FolderHubApi


def put_repo(store, repo_id, revision, files):
    """Lays out one stored revision: files maps a repository path to bytes."""
    base = pathlib.Path(store) / repo_id / revision
    base.mkdir(parents=True, exist_ok=True)
    for path, data in files.items():
        (base / path).parent.mkdir(parents=True, exist_ok=True)
        (base / path).write_bytes(data)
    return base


def write_doc(path, doc):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")


class ManagedTree:
    """A managed root and its catalog folder under `folder`."""

    def __init__(self, folder, manifests):
        self.root = pathlib.Path(folder) / "managed"
        self.catalog = pathlib.Path(folder) / "catalog"
        self.catalog.mkdir(parents=True, exist_ok=True)
        self.manifests = manifests

    def add(self, model_id, dist_id, payload, *, repo_id="team/__replace_me__", revision=None,
            **dist_options):
        """One distribution whose payload holds `payload` (relative path -> bytes), with the
        same manifest in the managed folder and the catalog. A single top-level file gives a
        file entry, anything else a snapshot entry."""
        single = len(payload) == 1 and "/" not in next(iter(payload))
        name = next(iter(payload))
        if single:
            entry_rel = f"payload/{name}"
            options = dict(kind="file", remote_path=name, target_relpath=entry_rel,
                           entry_relpath=entry_rel)
        else:
            entry_rel = f"payload/{name}"
            options = dict(kind="snapshot", remote_path=None, target_relpath="payload",
                           entry_relpath=entry_rel)
        options.update(dist_options)
        entry = self.manifests.distribution_dict(dist_id, repo_id=repo_id, **options)
        if revision is None:
            del entry["source"]["revision"]
        else:
            entry["source"]["revision"] = revision
        doc = self.manifests.manifest_dict(model_id, [entry])
        folder = self.root / model_id / dist_id
        for rel, data in payload.items():
            (folder / "payload" / rel).parent.mkdir(parents=True, exist_ok=True)
            (folder / "payload" / rel).write_bytes(data)
        write_doc(folder / "quarlo_model.json", doc)
        write_doc(self.catalog / f"{model_id}.json", doc)
        return folder

    def managed_entry(self, model_id, dist_id):
        doc = json.loads((self.root / model_id / dist_id / "quarlo_model.json").read_text("utf-8"))
        return [d for d in doc["distributions"] if d["id"] == dist_id][0]

    def catalog_entry(self, model_id, dist_id):
        doc = json.loads((self.catalog / f"{model_id}.json").read_text("utf-8"))
        return [d for d in doc["distributions"] if d["id"] == dist_id][0]

    def snapshot(self):
        """Bytes of every manifest file, to see that nothing was written."""
        return {p: p.read_bytes() for p in [*self.root.rglob("quarlo_model.json"),
                                            *self.catalog.glob("*.json")]}
