"""Fixtures: the build tree's programs, the generated sample datasets and
variants of them made by editing header words and pixels in place.

MARIVUE_BUILD_DIR names the build tree (default: build/ of this checkout);
the package under test is the one on sys.path (the build tree's stage
under ctest, else the installed one)."""
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MARIVUE_BUILD_DIR", ROOT / "build")).resolve()

# Header words used below: byte offsets of big-endian 16-bit words.
SATELLITE_TYPE = 2
ROWS = 34
COLUMNS = 36
CALIBRATION_TYPE = 44
ORBIT_START_DAY = 114


def program(name):
    for path in BUILD.glob(f"*/{name}"):
        return str(path)
    pytest.fail(f"{name} not built in {BUILD}")


def convert(source, target, *options):
    """mv2cdf source target; returns the completed process."""
    return subprocess.run([program("mv2cdf"), *options, str(source), str(target)],
                          capture_output=True, text=True)


def set_word(path, offset, value):
    with open(path, "r+b") as stream:
        stream.seek(offset)
        stream.write(int(value).to_bytes(2, "big", signed=value < 0))


def get_word(path, offset):
    with open(path, "rb") as stream:
        stream.seek(offset)
        return int.from_bytes(stream.read(2), "big", signed=True)


def pixel_words(path, pixel_bytes=2):
    """The data area of a plain dataset as a writable memory map of
    big-endian words (bytes for cloud data), rows x columns; the first row
    of the file holds the header."""
    columns = get_word(path, COLUMNS)
    dtype = ">u2" if pixel_bytes == 2 else "u1"
    area = np.memmap(path, dtype=dtype, mode="r+")
    return area[columns:].reshape(-1, columns)


def make_scene(source, target, seed, day):
    """A plain infrared scene unlike the source: every pixel's magnitude
    (bits 14 to 4) moved by up to +-30, one pixel in 50 made bad (raw 0),
    graphics bits kept, the orbit start day set."""
    shutil.copyfile(source, target)
    words = pixel_words(target)
    rng = np.random.default_rng(seed)
    magnitude = (words >> 4) & 0x7FF
    moved = np.clip(magnitude.astype(int) + rng.integers(-30, 31, words.shape), 1, 2047)
    moved = np.where(magnitude == 0, 0, moved)
    moved[rng.random(words.shape) < 0.02] = 0
    words[:] = (words & 0x800F) | (moved.astype(np.uint16) << 4)
    words.flush()
    del words
    set_word(target, ORBIT_START_DAY, day)
    return target


@pytest.fixture(scope="session")
def samples(tmp_path_factory):
    """The generated samples by kind, plus variants: raw counts, a text code
    without text, cloud bytes above 127."""
    folder = tmp_path_factory.mktemp("samples")
    subprocess.run([program("make_samples"), str(folder)], check=True)
    files = {
        "infrared_compressed": folder / "gulf_stream_ir.mvd",
        "infrared_plain": folder / "gulf_stream_ir_plain.mvd",
        "visible": folder / "gulf_stream_vis.mvd",
        "solar_zenith": folder / "gulf_stream_solzen.mvd",
        "scan_time": folder / "gulf_stream_scantime.mvd",
        "cloud": folder / "gulf_stream_cloud.mvd",
    }
    raw = folder / "raw_counts.mvd"
    shutil.copyfile(files["visible"], raw)
    set_word(raw, CALIBRATION_TYPE, 0)
    files["raw_counts"] = raw

    undefined = folder / "undefined_text.mvd"
    shutil.copyfile(files["infrared_compressed"], undefined)
    set_word(undefined, SATELLITE_TYPE, 7)  # no text for code 7
    files["undefined_text"] = undefined

    high = folder / "cloud_high.mvd"
    shutil.copyfile(files["cloud"], high)
    data = pixel_words(high, pixel_bytes=1)
    data[::3, ::2] = 128 + (np.arange(data[::3, ::2].size) % 128).reshape(data[::3, ::2].shape)
    data.flush()
    del data
    files["cloud_high"] = high
    return files


@pytest.fixture(scope="session")
def satpy_scenes(tmp_path_factory):
    """The satpy reader's small scenes (see satpy_fixtures.cpp), by file
    name without the suffix."""
    folder = tmp_path_factory.mktemp("satpy_scenes")
    subprocess.run([program("satpy_fixtures"), str(folder)], check=True)
    return {path.stem: path for path in sorted(folder.glob("*.mvd"))}
