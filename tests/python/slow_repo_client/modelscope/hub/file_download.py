import os
import time

import modelscope
from modelscope.hub.api import HubApi, repo_files

CHUNK = 4096
PAUSE = 0.001


def create_temporary_directory_and_cache(model_id, local_dir=None, cache_dir=None,
                                         repo_type="model"):
    temporary = os.path.join(local_dir or cache_dir or ".", "._____temp")
    os.makedirs(temporary, exist_ok=True)
    return temporary, None


def get_file_download_url(model_id, file_path, revision, endpoint=None):
    return f"{endpoint}/api/v1/models/{model_id}/repo?Revision={revision}&FilePath={file_path}"


def slow_write(path, size, progress_callbacks):
    """Writes `size` bytes to `path` a chunk at a time, reporting every chunk."""
    callbacks = [callback(os.path.basename(path), size) for callback in progress_callbacks or []]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        done = 0
        while done < size:
            chunk = b"\0" * min(CHUNK, size - done)
            f.write(chunk)
            done += len(chunk)
            for callback in callbacks:
                callback.update(len(chunk))
            modelscope.downloading.set()
            time.sleep(PAUSE)
    for callback in callbacks:
        callback.end()
    return path


def download_file(url, file_meta, temporary_cache_dir, cache, headers, cookies,
                  disable_tqdm=False, progress_callbacks=None):
    return slow_write(os.path.join(temporary_cache_dir, file_meta["Path"]), file_meta["Size"],
                      progress_callbacks)


def model_file_download(model_id, file_path, revision=None, cache_dir=None, local_dir=None,
                        progress_callbacks=None, **kwargs):
    size = repo_files(model_id)[file_path]
    return slow_write(os.path.join(local_dir or cache_dir or ".", file_path), size,
                      progress_callbacks)
