"""A slow pure-Python stand-in of the model repository's client (the `modelscope` package),
for tests that must catch a download in the middle: the calls the repository downloader makes,
with a download that writes its file in small chunks with pauses and reports each chunk to the
progress callbacks as the real client does.

The repositories are those of the JSON map in $SLOW_REPO_FILES: repo id -> {path: size}.
`downloading` is set once a download has written its first chunk.
"""

import threading

__version__ = "0.0-stand-in"

downloading = threading.Event()
