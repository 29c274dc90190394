"""Helpers shared by the live transcription tests and the benchmark."""

import numpy as np

CHUNK = 512  # samples per microphone chunk


def chunks_of(samples, size=CHUNK):
    """16-bit little-endian chunks of `size` samples (the last one may be shorter)."""
    data = np.asarray(samples, dtype="<i2").tobytes()
    step = size * 2
    return [data[i:i + step] for i in range(0, len(data), step)]
