import fnmatch
import os

from modelscope.hub.api import repo_files
from modelscope.hub.file_download import slow_write


def snapshot_download(model_id, revision=None, cache_dir=None, local_dir=None,
                      ignore_patterns=None, allow_patterns=None, progress_callbacks=None,
                      **kwargs):
    folder = local_dir or cache_dir or "."
    for path, size in repo_files(model_id).items():
        if allow_patterns and not any(fnmatch.fnmatch(path, p) for p in allow_patterns):
            continue
        if ignore_patterns and any(fnmatch.fnmatch(path, p) for p in ignore_patterns):
            continue
        slow_write(os.path.join(folder, path), size, progress_callbacks)
    return folder
