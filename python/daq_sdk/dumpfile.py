"""Reading dump files (six hex digits per sample and line) and run directories with their run.json."""

import json
import logging
import math
import os
import re
import stat
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .records import CHANNELS, signed_24

LOGGER = logging.getLogger("daq_sdk")

# data_ch<channel>_<seconds>.txt, or data_ch<channel>_<seconds>_<n>.txt for a later file of the same second;
# channels 0 to 11, written without leading zeros.
DUMP_NAME = re.compile(r"^data_ch(1[01]|\d)_(\d+)(?:_(\d+))?\.txt$")
RUN_METADATA = "run.json"
# run.json is a flat record with a few lists of objects; anything nested deeper is not one.
MAX_METADATA_DEPTH = 64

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
            raise _bad_line(
                path,
                count + 1,
                f"the file ends in the middle of a line ({rest} bytes): it is incomplete; "
                "--allow-partial (allow_partial=True) uses its complete lines",
            )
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


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _find_rate(metadata, where):
    """The sample rate a run.json states (top level or one level down), or None; DumpFileError for a rate
    that is not a positive finite number."""
    levels = [metadata] + [v for v in metadata.values() if isinstance(v, dict)]
    for level in levels:
        for key in _RATE_KEYS:
            if level.get(key) is None:  # absent, or null: not declared
                continue
            value = level[key]
            if not _is_number(value) or not math.isfinite(value) or value <= 0:
                raise DumpFileError(f"{where}: {key} is {_shown(value)}, not a positive finite number")
            return float(value)
    return None


def _shown(value, limit=40):
    text = json.dumps(value) if not isinstance(value, float) else repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _kind(value):
    return {dict: "an object", list: "a list", str: "a string", bool: "a boolean", type(None): "null"}.get(
        type(value), "a number"
    )


def _listed_files(metadata, where):
    """{channel: [(file name, samples or None)]} from run.json's per-channel results, or None when it lists none.

    Only plain dump file names of the entry's own channel are taken: a name cannot lead outside the
    run directory. Anything of another shape is a DumpFileError naming the file and the field.
    """
    results = metadata.get("results")
    if results is None:
        return None
    if not isinstance(results, list):
        raise DumpFileError(f"{where}: results is {_kind(results)}, not a list")
    listed = {}
    for number, entry in enumerate(results):
        if not isinstance(entry, dict):
            raise DumpFileError(f"{where}: results[{number}] is {_kind(entry)}, not an object")
        channel = entry.get("channel")
        if not isinstance(channel, int) or isinstance(channel, bool) or not 0 <= channel < CHANNELS:
            raise DumpFileError(f"{where}: results[{number}].channel is {_shown(channel)}, not a channel 0 to 11")
        files = entry.get("dump_files")
        if files is None:  # the tool could not match its files to its reads
            continue
        if not isinstance(files, list):
            raise DumpFileError(f"{where}: dump_files of channel {channel} is {_kind(files)}, not a list")
        for item in files:
            name = item.get("name") if isinstance(item, dict) else item
            match = DUMP_NAME.match(name) if isinstance(name, str) else None
            if not match or int(match.group(1)) != channel:
                raise DumpFileError(f"{where}: run.json lists {_shown(name)} as a dump file of channel {channel}")
            samples = item.get("samples") if isinstance(item, dict) else None
            if not isinstance(samples, int) or isinstance(samples, bool) or samples < 0:
                samples = None
            listed.setdefault(channel, []).append((name, samples))
    return listed or None


def _reject_constant(name):
    raise ValueError(f"{name} is not a JSON number")


def _depth_beyond(value, limit):
    """True when value nests containers more than limit levels deep (checked without recursion)."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, (dict, list)):
            if depth > limit:
                return True
            children = item.values() if isinstance(item, dict) else item
            stack.extend((child, depth + 1) for child in children if isinstance(child, (dict, list)))
    return False


def _regular_file(path):
    """True for a regular file itself (not a symbolic link to one)."""
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def read_metadata(meta_path):
    """A run.json as a dict; DumpFileError, naming the file and the problem, for anything else."""
    if not _regular_file(meta_path):
        raise DumpFileError(f"{meta_path}: not a regular file (a symbolic link or a directory)")
    try:
        text = Path(meta_path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise DumpFileError(f"{meta_path}: cannot be read ({error})") from None
    try:
        metadata = json.loads(text, parse_constant=_reject_constant)
    except RecursionError:
        raise DumpFileError(f"{meta_path}: nested more than {MAX_METADATA_DEPTH} levels deep") from None
    except ValueError as error:
        raise DumpFileError(f"{meta_path}: not readable as JSON ({error})") from None
    if not isinstance(metadata, dict):
        raise DumpFileError(f"{meta_path}: holds {_kind(metadata)}, not an object {{...}} describing a run")
    if _depth_beyond(metadata, MAX_METADATA_DEPTH):
        raise DumpFileError(f"{meta_path}: nested more than {MAX_METADATA_DEPTH} levels deep")
    return metadata


# A run that ends so still counts as complete when nothing was lost.
_NORMAL_ENDS = ("time limit reached", "record limit reached", "interrupted")
_LOSSES = (("frame_counter_gaps", "missing by the frame counter"), ("records_dropped", "dropped (queue full)"),
           ("records_not_saved", "not saved"), ("records_left_in_queue", "left in the queue"))


def incomplete_reason(metadata):
    """Why a run.json says its run is not complete: the records lost, by kind, and a stop reason that is not
    a normal end."""
    totals = {key: 0 for key, _ in _LOSSES}
    dump_errors = 0
    results = metadata.get("results")
    for entry in results if isinstance(results, list) else []:
        if not isinstance(entry, dict):
            continue
        for key in totals:
            if _is_number(entry.get(key)):
                totals[key] += int(entry[key])
        if _is_number(entry.get("dump_errors")):
            dump_errors += int(entry["dump_errors"])
    parts = [f"{totals[key]} record(s) {what}" for key, what in _LOSSES if totals[key]]
    if dump_errors:
        parts.append(f"{dump_errors} dump error(s)")
    gaps = metadata.get("gaps") if isinstance(metadata.get("gaps"), list) else []
    away = [g for g in gaps if isinstance(g, dict) and g.get("cause") == "reconnect"]
    if away:
        missing = sum(int(g["missing_records"]) for g in away if _is_number(g.get("missing_records")))
        parts.append(f"about {missing} record(s) missing while the connection was lost")
    if not parts and len(gaps) > len(away):
        parts.append(f"{len(gaps) - len(away)} gap(s) by the frame counter")
    stop = metadata.get("stop_reason")
    if stop not in _NORMAL_ENDS or not parts:
        parts.append(f"stop reason: {_shown(stop if stop is not None else 'not given')}")
    return ", ".join(parts)


@dataclass
class RunData:
    """A run directory: the samples per channel, the files they came from, and run.json (if any)."""

    path: Path
    channels: dict = field(default_factory=dict)  # channel -> int32 samples
    files: dict = field(default_factory=dict)  # channel -> [Path] in writing order
    metadata: dict = field(default_factory=dict)  # run.json as read ({} when absent)
    sample_rate: float = None  # samples per second per channel, when run.json states it
    first_sample: int = 0  # index of the first sample held, when a part was selected
    setup: object = None  # channel_setup.ChannelSetup: names and units, when the run has one
    gaps: list = field(default_factory=list)  # [(channel, sample_index, missing_records)] by the frame counter
    source_format: str = "hex"  # what the samples were read from: "hex" (dump files) or "h5"
    rate_source: str = ""  # where sample_rate came from: "declared", "measured", "given"


def load_run(path, allow_partial=False):
    """Every channel of a run directory: its dump files in the order they were begun, joined.

    Only regular files in the directory itself are read: a symbolic link named like a dump file is left out.
    """
    path = Path(path)
    run = RunData(path=path)
    meta_path = path / RUN_METADATA
    if os.path.lexists(meta_path):
        run.metadata = read_metadata(meta_path)
        run.sample_rate = _find_rate(run.metadata, meta_path)
        run.rate_source = "declared" if run.sample_rate else ""
        measured = run.metadata.get("measured_sample_rate")
        if not run.sample_rate and _is_number(measured) and math.isfinite(measured) and measured > 0:
            run.sample_rate, run.rate_source = float(measured), "measured"
        _read_setup_and_gaps(run, meta_path)
    if run.metadata.get("complete") is False:
        LOGGER.warning("%s: run.json says the run is not complete: %s", path, incomplete_reason(run.metadata))
    # The files run.json names, in its order; without such a list every dump file here, in the order begun.
    listed = _listed_files(run.metadata, meta_path)
    expected = {}
    if listed:
        for channel, entries in listed.items():
            for name, samples in entries:
                if not os.path.lexists(path / name):
                    raise DumpFileError(f"{path}: run.json lists {name}, which is missing")
                if not _regular_file(path / name):
                    raise DumpFileError(f"{path}: run.json lists {name}, which is not a regular file in the run "
                                        "directory (a symbolic link or a directory)")
                run.files.setdefault(channel, []).append(path / name)
                expected[path / name] = samples
    else:
        names = []
        for p in path.iterdir():
            if not DUMP_NAME.match(p.name):
                continue
            if _regular_file(p):
                names.append(p)
            else:
                LOGGER.warning("%s: left out: not a regular file in the run directory", p)
        for p in sorted(names, key=_file_order):
            run.files.setdefault(dump_file_channel(p), []).append(p)
    if not run.files:
        from .recording import RecordingError, load_recording, recording_files, sound_files

        try:
            if recording_files(path, run.metadata) or sound_files(path, run.metadata):
                return load_recording(path, run)
        except RecordingError as error:
            raise DumpFileError(str(error)) from None
        raise DumpFileError(f"{path}: no dump files (data_ch<N>_<time>.txt, N from 0 to 11) and no recording "
                            "(recording.h5, recording_chNN.rf64 or .w64) in this directory")
    for channel in sorted(run.files):
        parts = []
        for p in run.files[channel]:
            parts.append(load_file(p, allow_partial=allow_partial))
            if expected.get(p) is not None and expected[p] != len(parts[-1]):
                LOGGER.warning("%s: %d samples, run.json says %d", p, len(parts[-1]), expected[p])
        run.channels[channel] = np.concatenate(parts) if len(parts) > 1 else parts[0]
    return run


def _read_setup_and_gaps(run, meta_path):
    """The channel setup and the gap table that daq-acquire keeps in run.json."""
    from .channel_setup import ChannelSetup
    from .recording import read_gaps

    setup = run.metadata.get("channel_setup")
    if setup is not None:
        try:
            run.setup = ChannelSetup.from_json(setup)
        except ValueError as error:
            raise DumpFileError(f"{meta_path}: {error}") from None
    try:
        run.gaps = read_gaps(run.metadata, meta_path)
    except ValueError as error:
        raise DumpFileError(str(error)) from None


def load(path, allow_partial=False):
    """A dump file's samples (int32 array), or a run directory's channels (RunData), or an HDF5 recording
    (RunData; a file still being written reads up to its last flush)."""
    path = Path(path)
    if path.is_dir():
        return load_run(path, allow_partial=allow_partial)
    if path.suffix == ".h5":
        from .recording import RecordingError, load_recording

        try:
            return load_recording(path)
        except RecordingError as error:
            raise DumpFileError(str(error)) from None
    return load_file(path, allow_partial=allow_partial)
