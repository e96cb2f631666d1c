"""daq-acquire's HDF5 recordings read as runs, and the time line of a run with gaps.

A recording is recording.h5 (or recording_0001.h5, recording_0002.h5, ... when
rotated), one group chNN per channel with the int32 counts in ``samples`` (units:
``samples * scale_factor + add_offset``), the head words of each record in
``records`` and a ``gaps`` table. A file still being written reads up to its last
flush (at most about a second old).
"""

import json
import re
import time
from pathlib import Path

import numpy as np

from .channel_setup import CHANNELS, ChannelSetup, ChannelSpec

SAMPLES_PER_RECORD = 16
RECORDING_NAME = re.compile(r"^recording(?:_(\d{4,}))?\.h5$")


class RecordingError(ValueError):
    """A recording that cannot be read; the message names the file and the problem."""


def _text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def _number(value, default=None):
    try:
        value = float(value)
    except (TypeError, ValueError):
        return default
    return value if np.isfinite(value) else default


def _open(path, attempts=5):
    """The file opened for reading; a reader of a growing file may catch a flush half done, so it tries again."""
    import h5py

    for attempt in range(attempts):
        try:
            return h5py.File(path, "r", locking=False)
        except OSError as error:
            if attempt == attempts - 1:
                raise RecordingError(f"{path}: not readable as HDF5 ({error})") from None
            time.sleep(0.05)


def _read_file(path):
    """{channel: (samples, attrs)}, gaps [(channel, sample_index, missing_records)] and the file's attributes."""
    channels, gaps = {}, []
    with _open(path) as f:
        attrs = {k: f.attrs[k] for k in f.attrs}
        for name in f:
            match = re.fullmatch(r"ch(\d\d)", name)
            if not match or int(match.group(1)) >= CHANNELS:
                continue
            group = f[name]
            if "samples" not in group:
                raise RecordingError(f"{path}: {name} has no samples")
            dataset = group["samples"]
            channels[int(match.group(1))] = (np.asarray(dataset[:], dtype=np.int32),
                                             {k: dataset.attrs[k] for k in dataset.attrs})
        if "gaps" in f:
            for row in f["gaps"][:]:
                gaps.append((int(row["channel"]), int(row["sample_index"]), int(row["missing_records"])))
    if not channels:
        raise RecordingError(f"{path}: no channel groups (chNN) in this file: not a daq-acquire recording")
    return channels, gaps, attrs


def _spec_from_attributes(channel, attrs):
    spec = ChannelSpec(channel=channel)
    unit = _text(attrs.get("units", "counts"))
    scale = _number(attrs.get("scale_factor"), 1.0)
    if unit != "counts" and scale:
        spec.listed = True
        spec.unit = unit
        spec.scale = scale
        spec.offset = _number(attrs.get("add_offset"), 0.0)
        spec.volts_per_count = _number(attrs.get("volts_per_count"), scale)
        spec.sensitivity = _number(attrs.get("sensitivity"))
    spec.name = _text(attrs.get("name", ""))
    if spec.name == f"ch{channel}":
        spec.name = ""
    spec.quantity = _text(attrs.get("quantity", ""))
    spec.listed = spec.listed or bool(spec.name)
    return spec


def recording_files(directory, metadata=None):
    """The HDF5 files of a run directory in writing order: those run.json lists, else recording*.h5 by number."""
    directory = Path(directory)
    listed = []
    for entry in (metadata or {}).get("recordings") or []:
        if not isinstance(entry, dict) or entry.get("format") != "h5":
            continue
        for segment in entry.get("segments") or []:
            for name in (segment.get("files") or []) if isinstance(segment, dict) else []:
                if not isinstance(name, str) or not RECORDING_NAME.match(name):
                    raise RecordingError(f"run.json lists {name!r} as an HDF5 recording")
                listed.append(directory / name)
    if listed:
        return listed
    found = [p for p in directory.iterdir() if RECORDING_NAME.match(p.name) and p.is_file()]
    return sorted(found, key=lambda p: int(RECORDING_NAME.match(p.name).group(1) or 0))


def load_recording(path, run=None):
    """An HDF5 recording (one file, or the files of a run directory) into run (a dumpfile.RunData), in counts."""
    from .dumpfile import RunData

    path = Path(path)
    run = run if run is not None else RunData(path=path)
    files = recording_files(path, run.metadata) if path.is_dir() else [path]
    if not files:
        raise RecordingError(f"{path}: no HDF5 recording (recording.h5) in this directory")
    parts, specs, gaps = {}, {}, set()
    attrs = {}
    for file in files:
        if not file.is_file():
            raise RecordingError(f"{path}: run.json lists {file.name}, which is missing")
        channels, file_gaps, attrs = _read_file(file)
        for channel, (samples, channel_attrs) in channels.items():
            parts.setdefault(channel, []).append(samples)
            specs.setdefault(channel, _spec_from_attributes(channel, channel_attrs))
            run.files.setdefault(channel, []).append(file)
        gaps.update(file_gaps)
    run.channels = {c: (np.concatenate(p) if len(p) > 1 else p[0]) for c, p in sorted(parts.items())}
    if run.setup is None:
        setup = ChannelSetup(source=str(files[0]))
        for channel, spec in specs.items():
            setup.channels[channel] = spec
        run.setup = setup
    if not run.gaps:
        run.gaps = sorted(gaps)
    if not run.sample_rate:
        run.sample_rate = _number(attrs.get("sample_rate")) or _number(attrs.get("measured_sample_rate"))
    run.source_format = "h5"
    return run


def read_gaps(metadata, source):
    """run.json's gap table as [(channel, sample_index, missing_records)]; ValueError naming source when malformed."""
    gaps = metadata.get("gaps") if isinstance(metadata, dict) else None
    if gaps is None:
        return []
    if not isinstance(gaps, list):
        raise ValueError(f"{source}: 'gaps' is not a list")
    out = []
    for entry in gaps:
        values = [entry.get(k) if isinstance(entry, dict) else None for k in ("channel", "sample_index", "missing_records")]
        if not all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in values) or values[0] >= CHANNELS:
            raise ValueError(f"{source}: a 'gaps' entry is not {{channel 0-11, sample_index, missing_records}}: {json.dumps(entry)[:80]}")
        out.append(tuple(values))
    return sorted(out)


def sample_positions(run, channel):
    """Where each sample of the channel belongs on the device's time line, in samples: its index in the run
    plus the samples of the records missing before it (gaps)."""
    count = len(run.channels[channel])
    index = np.arange(run.first_sample, run.first_sample + count, dtype=np.int64)
    gaps = [(s, m) for c, s, m in run.gaps if c == channel]
    if not gaps:
        return index
    starts = np.array([s for s, _ in gaps], dtype=np.int64)
    missing = np.cumsum(np.array([m for _, m in gaps], dtype=np.int64) * SAMPLES_PER_RECORD)
    before = np.searchsorted(starts, index, side="right")
    return index + np.where(before > 0, missing[np.maximum(before - 1, 0)], 0)


def channel_spec(run, channel):
    """The channel's setup (names, unit, scale), counts when the run has none."""
    if run.setup is not None:
        return run.setup.channel(channel)
    return ChannelSpec(channel=channel)


def in_units(run, channel):
    """The channel's samples in its unit (float64) and that unit ("counts" without a setup)."""
    spec = channel_spec(run, channel)
    return spec.to_units(np.asarray(run.channels[channel], dtype=np.float64)), spec.output_unit
