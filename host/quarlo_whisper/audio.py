"""Stand-in for the speech-engine library's audio loader ``load_audio``.

Reads WAV files (PCM 8/16/24/32-bit and IEEE float, any channel count) or takes a sample array,
and returns mono float32 samples with their rate. File audio at another rate is resampled with
libsoxr (the ``soxr`` package). Only regular files are read (a FIFO or a device is refused at
once), and only rates that a recording can have are resampled.
"""

from __future__ import annotations

import errno
import os
import stat
import struct
from typing import Optional, Tuple, Union

import numpy as np

__all__ = ["DEFAULT_SAMPLE_RATE", "load_audio"]

DEFAULT_SAMPLE_RATE = 16000

# The sample rates a recording can have, in Hz. A rate outside them is a broken header (or a
# caller's slip): resampling from 1 Hz would turn each sample into thousands.
MIN_RECORDING_RATE = 1000
MAX_RECORDING_RATE = 768000

_PCM = 1
_IEEE_FLOAT = 3
_EXTENSIBLE = 0xFFFE


def load_audio(audio: Union[str, os.PathLike, np.ndarray],
               sample_rate: Optional[int] = None) -> Tuple[np.ndarray, int]:
    """Returns ``(waveform, rate)``: a one-dimensional float32 array of mono samples and its
    rate in Hz.

    ``audio`` is a WAV file path or a sample array. For a file, ``sample_rate`` is the rate
    wanted (16000 when None) and the file is resampled when its own rate differs. For an array,
    ``sample_rate`` is the array's own rate (16000 when None); the samples are returned as they
    are, as float32 (16-bit integer arrays are scaled to [-1.0, 1.0)).
    """
    if sample_rate is not None:
        sample_rate = int(sample_rate)
    if isinstance(audio, (str, os.PathLike)):
        samples, file_rate = _read_wav(os.fspath(audio))
        rate = DEFAULT_SAMPLE_RATE if sample_rate is None else sample_rate
        if rate <= 0:
            raise ValueError(f"sample rate must be positive, not {rate}")
        if not MIN_RECORDING_RATE <= rate <= MAX_RECORDING_RATE:
            raise ValueError(f"sample rate {rate} Hz is outside the rates of recordings "
                             f"({MIN_RECORDING_RATE} to {MAX_RECORDING_RATE} Hz)")
        if file_rate != rate and samples.size:
            import soxr
            samples = soxr.resample(samples, file_rate, rate).astype(np.float32, copy=False)
        return samples, rate

    rate = DEFAULT_SAMPLE_RATE if sample_rate is None else sample_rate
    array = np.asarray(audio)
    if array.ndim != 1:
        raise ValueError(f"audio array must be one-dimensional, got shape {array.shape}")
    if array.dtype == np.int16:
        return array.astype(np.float32) / np.float32(32768.0), rate
    if array.dtype.kind not in "fiu":
        raise TypeError(f"audio array must hold numbers, not {array.dtype}")
    return array.astype(np.float32, copy=False), rate


def _read_regular_file(path: str) -> bytes:
    """The whole file, when it is a regular file (after following links). A FIFO, socket or
    device may never end or never answer: OSError EINVAL "Not a regular file", raised at once;
    a folder is IsADirectoryError."""
    # Opened without blocking, so that a FIFO without a writer cannot hold the open.
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    with open(fd, "rb") as f:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            raise OSError(errno.EINVAL, "Not a regular file", path)
        return f.read()


def _read_wav(path: str) -> Tuple[np.ndarray, int]:
    data = _read_regular_file(path)
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"not a WAV file: {path}")
    fmt = None
    pcm = None
    pos = 12
    while pos + 8 <= len(data):
        chunk_id = data[pos:pos + 4]
        (size,) = struct.unpack_from("<I", data, pos + 4)
        body = data[pos + 8:pos + 8 + size]
        if chunk_id == b"fmt ":
            fmt = body
        elif chunk_id == b"data":
            pcm = body
        pos += 8 + size + (size & 1)
    if fmt is None or len(fmt) < 16 or pcm is None:
        raise ValueError(f"WAV file without a format or data chunk: {path}")
    tag, channels, rate, _, block_align, bits = struct.unpack_from("<HHIIHH", fmt)
    if tag == _EXTENSIBLE and len(fmt) >= 26:
        (tag,) = struct.unpack_from("<H", fmt, 24)
    if channels < 1 or rate < 1 or block_align < 1:
        raise ValueError(f"WAV file with a broken format chunk: {path}")
    if not MIN_RECORDING_RATE <= rate <= MAX_RECORDING_RATE:
        raise ValueError(f"WAV file with a sample rate no recording has ({rate} Hz; recordings "
                         f"have {MIN_RECORDING_RATE} to {MAX_RECORDING_RATE} Hz): {path}")
    width = block_align // channels
    pcm = pcm[:len(pcm) - len(pcm) % block_align]
    if tag == _PCM and width == 1:
        samples = (np.frombuffer(pcm, np.uint8).astype(np.float32) - 128.0) / 128.0
    elif tag == _PCM and width == 2:
        samples = np.frombuffer(pcm, "<i2").astype(np.float32) / 32768.0
    elif tag == _PCM and width == 3:
        raw = np.frombuffer(pcm, np.uint8).reshape(-1, 3).astype(np.int32)
        value = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
        value = np.where(value >= 1 << 23, value - (1 << 24), value)
        samples = value.astype(np.float32) / float(1 << 23)
    elif tag == _PCM and width == 4:
        samples = (np.frombuffer(pcm, "<i4").astype(np.float64) / float(1 << 31)).astype(np.float32)
    elif tag == _IEEE_FLOAT and width in (4, 8):
        samples = np.frombuffer(pcm, "<f4" if width == 4 else "<f8").astype(np.float32)
    else:
        raise ValueError(f"unsupported WAV encoding (format {tag}, {bits} bits): {path}")
    if channels > 1:
        samples = samples.reshape(-1, channels).mean(axis=1, dtype=np.float32)
    return np.ascontiguousarray(samples, dtype=np.float32), rate
