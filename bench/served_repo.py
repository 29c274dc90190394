"""One file of random bytes served by the local repository service, for the download benchmarks."""

import contextlib
import os
import pathlib
import shutil
import sys
import tempfile

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))

from model_repo_service import ModelRepoService  # noqa: E402


@contextlib.contextmanager
def served_file(prefix, repo_id, name, size_mib):
    """Yields a fresh work folder while the local repository service (127.0.0.1) serves
    `size_mib` MiB of random bytes as `name` of repository `repo_id`, with the real repository
    client pointed at it (its endpoint, certificate, cache and credentials in the work folder, no
    proxy). On exit the client's settings are restored, the service stops and the folder goes."""
    work = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    service = None
    try:
        with pytest.MonkeyPatch.context() as patch:
            payload = work / "payload.bin"
            with open(payload, "wb") as out:
                for _ in range(size_mib):
                    out.write(os.urandom(1 << 20))
            service = ModelRepoService(work).start()
            service.add_repo(repo_id, {name: payload})
            service.point_client(patch, work)
            yield work
    finally:
        if service:
            service.stop()
        shutil.rmtree(work, ignore_errors=True)
