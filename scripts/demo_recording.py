"""The recording the demo streams: a WAV file read whole and converted to the road's format (16
kHz mono 16-bit samples), as the audio input converts device audio; a file that cannot be read
that way is refused in one line."""

from __future__ import annotations

import os
import pathlib
import stat
import struct
from dataclasses import dataclass

from demo_ending import fail
from demo_output import one_line, say

ROOT = pathlib.Path(__file__).resolve().parents[1]
RATE = 16000


def test_data_file(name: str) -> pathlib.Path:
    """A file of the repository's test data, or of $VELMORA_TEST_DATA."""
    for folder in (ROOT / "tests" / "data", os.environ.get("VELMORA_TEST_DATA")):
        if folder and (pathlib.Path(folder) / name).is_file():
            return pathlib.Path(folder) / name
    fail(f"{name} not found in tests/data or $VELMORA_TEST_DATA")


@dataclass
class Recording:
    path: pathlib.Path
    pcm: bytes  # 16 kHz mono 16-bit samples

    @property
    def seconds(self) -> float:
        return len(self.pcm) / 2 / RATE


# WAVE format tags; WAVE_FORMAT_EXTENSIBLE names the real one in its sub-format GUID, whose
# first two bytes are that tag and whose other fourteen are these.
WAVE_PCM, WAVE_FLOAT, WAVE_EXTENSIBLE = 0x0001, 0x0003, 0xFFFE
# The compressed formats a user is likely to meet, named in the refusal; others by their number.
COMPRESSED_FORMATS = {0x0002: "Microsoft ADPCM", 0x0006: "A-law", 0x0007: "µ-law",
                      0x0011: "IMA ADPCM"}
SUBFORMAT_TAIL = bytes.fromhex("000000001000800000aa00389b71")
READ_ENCODINGS = {(WAVE_PCM, 2): "16-bit PCM", (WAVE_PCM, 3): "24-bit PCM",
                  (WAVE_PCM, 4): "32-bit PCM", (WAVE_FLOAT, 4): "32-bit float"}
WHAT_IS_READ = "only 16-bit, 24-bit and 32-bit PCM and 32-bit float are read"
# Sample rates read: a rate far below speech rates would make the 16 kHz recording many times
# the file's size.
RATES_READ = (1000, 768000)


@dataclass
class WavFormat:
    tag: int        # WAVE_PCM or WAVE_FLOAT (the sub-format of an extensible header)
    channels: int
    rate: int
    width: int      # bytes per sample
    extensible: bool

    @property
    def encoding(self) -> str:
        return READ_ENCODINGS[(self.tag, self.width)]

    @property
    def is_road_format(self) -> bool:
        return (self.tag, self.width, self.rate, self.channels) == (WAVE_PCM, 2, RATE, 1)


def wav_chunks(path: pathlib.Path, data: bytes):
    """The RIFF chunks of a WAVE file as {id: body}, the first of each id; the data chunk's body
    is as much as the file holds. A file that is not RIFF WAVE, or ends inside a chunk header,
    is a DemoError."""
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        what = "it ends inside its header" if len(data) < 12 else "no RIFF WAVE header"
        fail(f"--wav {path}: not a WAV file that can be read ({what})")
    chunks, declared, pos = {}, {}, 12
    while pos < len(data):
        if pos + 8 > len(data):
            break  # padding or a cut chunk header after the chunks that matter
        chunk_id = data[pos:pos + 4]
        (size,) = struct.unpack_from("<I", data, pos + 4)
        chunks.setdefault(chunk_id, data[pos + 8:pos + 8 + size])
        declared.setdefault(chunk_id, size)
        pos += 8 + size + (size & 1)
    for chunk_id, name in ((b"fmt ", "format"), (b"data", "data")):
        if chunk_id not in chunks:
            fail(f"--wav {path}: not a WAV file that can be read (no {name} chunk)")
    if len(chunks[b"fmt "]) < 16:
        fail(f"--wav {path}: not a WAV file that can be read (its format chunk holds "
             f"{len(chunks[b'fmt '])} bytes)")
    return chunks, declared[b"data"]


def wav_format(path: pathlib.Path, fmt: bytes) -> WavFormat:
    """The format chunk read, as far as the demo reads it; else a DemoError naming the file's
    format."""
    tag, channels, rate, _, block_align, bits = struct.unpack_from("<HHIIHH", fmt)
    extensible = tag == WAVE_EXTENSIBLE
    if extensible:
        if len(fmt) < 40:
            fail(f"--wav {path}: not a WAV file that can be read (its extensible format chunk "
                 f"holds {len(fmt)} bytes, not 40)")
        guid = fmt[24:40]
        if guid[2:] != SUBFORMAT_TAIL:
            fail(f"--wav {path}: WAVE_FORMAT_EXTENSIBLE with the sub-format {guid.hex()}; "
                 f"{WHAT_IS_READ}")
        (tag,) = struct.unpack_from("<H", guid)
    # Before the frame checks: a compressed format's frames hold no whole samples.
    if tag not in (WAVE_PCM, WAVE_FLOAT):
        if tag in COMPRESSED_FORMATS:
            kind = f"{COMPRESSED_FORMATS[tag]} samples (format {tag}, {bits}-bit)"
        else:
            kind = f"samples of format {tag} ({bits}-bit)"
        fail(f"--wav {path}: {kind}, which is neither PCM nor float; {WHAT_IS_READ}")
    if channels < 1:
        fail(f"--wav {path}: its header gives {channels} channels")
    if not RATES_READ[0] <= rate <= RATES_READ[1]:
        fail(f"--wav {path}: its header gives a sample rate of {rate} Hz "
             f"(rates from {RATES_READ[0]} to {RATES_READ[1]} Hz are read)")
    if bits % 8 or block_align != channels * (bits // 8):
        fail(f"--wav {path}: not a WAV file that can be read ({bits}-bit samples in frames of "
             f"{block_align} bytes for {channels} channels)")
    found = WavFormat(tag, channels, rate, bits // 8, extensible)
    if (tag, found.width) not in READ_ENCODINGS:
        kind = "PCM" if tag == WAVE_PCM else "float"
        fail(f"--wav {path}: {bits}-bit {kind} samples; {WHAT_IS_READ}")
    return found


def convert_to_road_format(frames: bytes, fmt: WavFormat) -> bytes:
    """Frames of any format read to 16 kHz mono 16-bit samples, in the audio input's steps: the
    mean of the channels, soxr's polyphase resampling as one block, and values truncated toward
    zero and clipped to 16 bits. (numpy and soxr are the modules' own runtime dependencies; the
    audio input's anti-aliasing filter is soxr's 16-bit one, which soxr's Python package does
    not offer: its "HQ" filter, the nearest, is a little steeper.)"""
    import numpy as np
    import soxr

    if fmt.width == 3:
        raw = np.frombuffer(frames, np.uint8).reshape(-1, 3).astype(np.uint32)
        values = (raw[:, 0] << 8 | raw[:, 1] << 16 | raw[:, 2] << 24).view(np.int32)
        samples = values.astype(np.float64) / 2.0 ** 31  # as 32-bit samples, low byte zero
    elif fmt.tag == WAVE_FLOAT:
        samples = np.frombuffer(frames, "<f4").astype(np.float64)
    else:
        samples = np.frombuffer(frames, f"<i{fmt.width}").astype(np.float64) / 2.0 ** (
            8 * fmt.width - 1)
    mono = samples.reshape(-1, fmt.channels).mean(axis=1)
    if fmt.rate != RATE and mono.size:
        mono = soxr.resample(mono, fmt.rate, RATE, quality="HQ")
    scaled = np.nan_to_num(np.trunc(mono * 32768.0), nan=0.0)
    return np.clip(scaled, -32768, 32767).astype("<i2").tobytes()


def read_wav(path) -> Recording:
    """The recording as 16 kHz mono 16-bit samples; a file that cannot be read whole as a WAV
    file of the formats read is a DemoError. `path` is taken as the system takes it (a name
    that ends with / names a folder)."""
    given = os.fspath(path)
    try:
        if not stat.S_ISREG(os.stat(given).st_mode):  # a FIFO or a device would be read forever
            fail(f"--wav {given}: not a regular file")
        with open(given, "rb") as file:
            data = file.read()
    except FileNotFoundError:
        fail(f"--wav {given}: no such file")
    except OSError as error:
        fail(f"--wav {given}: cannot read it ({error.strerror or one_line(error)})")
    path = pathlib.Path(given)
    chunks, declared = wav_chunks(path, data)
    fmt = wav_format(path, chunks[b"fmt "])
    block = fmt.channels * fmt.width
    frames, pcm = declared // block, chunks[b"data"]
    if len(pcm) < frames * block:
        fail(f"--wav {path}: truncated (its header gives {frames} frames, the file holds "
             f"{len(pcm) // block})")
    pcm = pcm[:frames * block]
    if not frames:
        fail(f"--wav {path}: holds no audio (its data chunk has no frames)")
    if not fmt.is_road_format:
        header = " WAVE_FORMAT_EXTENSIBLE," if fmt.extensible else ""
        say(f"converting {path} ({fmt.encoding},{header} {fmt.rate} Hz, {fmt.channels} "
            f"channel{'s' * (fmt.channels > 1)}) to 16 kHz mono 16-bit, as the audio input "
            "converts device audio")
        pcm = convert_to_road_format(pcm, fmt)
        if not pcm:
            fail(f"--wav {path}: holds too little audio to give one sample at 16 kHz "
                 f"({frames} frame{'s' * (frames > 1)} at {fmt.rate} Hz)")
    return Recording(path.resolve(), pcm)

