"""Reading dump files (six hex digits per sample and line) and run directories with their run.json."""

import json
import logging
import re
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .records import signed_24

LOGGER = logging.getLogger("daq_sdk")

# data_ch<channel>_<seconds>.txt, or data_ch<channel>_<seconds>_<n>.txt for a later file of the same second.
DUMP_NAME = re.compile(r"^data_ch(\d+)_(\d+)(?:_(\d+))?\.txt$")
RUN_METADATA = "run.json"

_HEX = np.full(256, 255, dtype=np.uint8)
for _i, _c in enumerate(b"0123456789abcdef"):
    _HEX[_c] = _i
for _i, _c in enumerate(b"ABCDEF"):
    _HEX[_c] = 10 + _i


class DumpFileError(ValueError):
    """A dump file that does not have the dump format."""


def _bad_line(path, line, why):
    return DumpFileError(f"{path}: line {line}: {why}")


def load_file(path, allow_partial=False):
    """The samples of one dump file as int32 (signed 24-bit values).

    A file that ends in the middle of a line (a full disk, a killed writer) raises DumpFileError,
    unless allow_partial is set: then its complete lines are returned and a warning is logged.
    """
    path = Path(path)
    data = np.fromfile(path, dtype=np.uint8)
    if data.size == 0:
        return np.empty(0, dtype=np.int32)
    newlines = np.flatnonzero(data[:16] == ord("\n"))
    crlf = newlines.size > 0 and newlines[0] == 7 and data[6] == ord("\r")
    width = 8 if crlf else 7
    count, rest = divmod(data.size, width)
    lines = data[: count * width].reshape(count, width)
    ends_ok = lines[:, width - 1] == ord("\n")
    if crlf:
        ends_ok &= lines[:, 6] == ord("\r")
    digits = _HEX[lines[:, :6]]
    good = ends_ok & np.all(digits != 255, axis=1)
    if not good.all():
        first = int(np.flatnonzero(~good)[0])
        raise _bad_line(path, first + 1, f"expected six hexadecimal digits and a line end, got {bytes(lines[first])!r}")
    if rest:
        if not allow_partial:
            raise _bad_line(path, count + 1, f"the file ends in the middle of a line ({rest} bytes): it is incomplete")
        LOGGER.warning("%s: incomplete last line (%d bytes) left out; %d samples loaded", path, rest, count)
    values = np.zeros(count, dtype=np.uint32)
    for k in range(6):
        values = (values << np.uint32(4)) | digits[:, k]
    return signed_24(values)


def dump_file_channel(path):
    """The channel a dump file's name gives, or None."""
    match = DUMP_NAME.match(Path(path).name)
    return int(match.group(1)) if match else None


def _file_order(path):
    match = DUMP_NAME.match(path.name)
    return (int(match.group(2)), int(match.group(3) or 0), path.name)


_RATE_KEYS = ("sample_rate_hz", "sample_rate", "sampling_rate_hz", "sampling_rate")


def _find_rate(metadata):
    """The sample rate a run.json states (top level or one level down), or None."""
    if not isinstance(metadata, dict):
        return None
    levels = [metadata] + [v for v in metadata.values() if isinstance(v, dict)]
    for level in levels:
        for key in _RATE_KEYS:
            value = level.get(key)
            if isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0:
                return float(value)
    return None


def _listed_files(metadata):
    """{channel: [(file name, samples or None)]} from run.json's per-channel results, or None when it lists none.

    Only plain dump file names are taken: a name cannot lead outside the run directory.
    """
    results = metadata.get("results") if isinstance(metadata, dict) else None
    if not isinstance(results, list):
        return None
    listed = {}
    for entry in results:
        if not isinstance(entry, dict) or not isinstance(entry.get("channel"), int):
            continue
        for item in entry.get("dump_files") or []:
            name = item.get("name") if isinstance(item, dict) else item
            if not isinstance(name, str) or not DUMP_NAME.match(name):
                raise DumpFileError(f"run.json lists {name!r} as a dump file of channel {entry['channel']}")
            samples = item.get("samples") if isinstance(item, dict) else None
            listed.setdefault(entry["channel"], []).append((name, samples if isinstance(samples, int) else None))
    return listed or None


@dataclass
class RunData:
    """A run directory: the samples per channel, the files they came from, and run.json (if any)."""

    path: Path
    channels: dict = field(default_factory=dict)  # channel -> int32 samples
    files: dict = field(default_factory=dict)  # channel -> [Path] in writing order
    metadata: dict = field(default_factory=dict)  # run.json as read ({} when absent)
    sample_rate: float = None  # samples per second per channel, when run.json states it
    first_sample: int = 0  # index of the first sample held, when a part was selected


def load_run(path, allow_partial=False):
    """Every channel of a run directory: its dump files in the order they were begun, joined."""
    path = Path(path)
    run = RunData(path=path)
    meta_path = path / RUN_METADATA
    if meta_path.is_file():
        try:
            run.metadata = json.loads(meta_path.read_text(encoding="utf-8"))
        except (OSError, ValueError) as error:
            raise DumpFileError(f"{meta_path}: not readable as JSON ({error})") from None
        run.sample_rate = _find_rate(run.metadata)
    if run.metadata.get("complete") is False:
        LOGGER.warning("%s: run.json says the run is not complete (stop reason: %s)", path,
                       run.metadata.get("stop_reason", "not given"))
    # The files run.json names, in its order; without such a list every dump file here, in the order begun.
    listed = _listed_files(run.metadata)
    expected = {}
    if listed:
        for channel, entries in listed.items():
            for name, samples in entries:
                if not (path / name).is_file():
                    raise DumpFileError(f"{path}: run.json lists {name}, which is missing")
                run.files.setdefault(channel, []).append(path / name)
                expected[path / name] = samples
    else:
        names = sorted((p for p in path.iterdir() if DUMP_NAME.match(p.name) and p.is_file()), key=_file_order)
        for p in names:
            run.files.setdefault(dump_file_channel(p), []).append(p)
    if not run.files:
        raise DumpFileError(f"{path}: no dump files (data_ch<N>_<time>.txt) in this directory")
    for channel in sorted(run.files):
        parts = []
        for p in run.files[channel]:
            parts.append(load_file(p, allow_partial=allow_partial))
            if expected.get(p) is not None and expected[p] != len(parts[-1]):
                LOGGER.warning("%s: %d samples, run.json says %d", p, len(parts[-1]), expected[p])
        run.channels[channel] = np.concatenate(parts) if len(parts) > 1 else parts[0]
    return run


def load(path, allow_partial=False):
    """A dump file's samples (int32 array), or a run directory's channels (RunData)."""
    path = Path(path)
    if path.is_dir():
        return load_run(path, allow_partial=allow_partial)
    return load_file(path, allow_partial=allow_partial)
