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


def open_hdf5(path, attempts=5):
    """The file opened for reading, as a reader of HDF5's single-writer/multiple-reader mode where the file allows
    it: the only way into a recording being written (every read sees a consistent file, up to the last flush), and
    into one whose run was killed with its write flags left set. Another file being written (an older recording)
    may be caught in a flush half done, so the open is tried again."""
    import h5py

    for attempt in range(attempts):
        try:
            try:
                return h5py.File(path, "r", locking=False, swmr=True)
            except OSError:
                return h5py.File(path, "r", locking=False)
        except OSError as error:
            if attempt == attempts - 1:
                raise RecordingError(f"{path}: not readable as HDF5 ({error})") from None
            time.sleep(0.05)


def _retried(read, path, attempts=5, reset=None):
    """read() again when a file being written is caught mid-flush (after reset(), which lets go of what the
    failed read saw); RecordingError naming path at the end."""
    for attempt in range(attempts):
        try:
            return read()
        except (OSError, RuntimeError, KeyError) as error:
            if attempt == attempts - 1:
                raise RecordingError(f"{path}: a read failed ({error})") from None
            if reset is not None:
                reset()
            time.sleep(0.05)


class _Hdf5Part:
    """One channel's samples in one HDF5 file, read on demand; the length is the one seen when opened."""

    def __init__(self, path, channel, length, envelope_levels):
        self.path, self.channel, self.length = path, channel, length
        self.envelope_levels = envelope_levels  # {samples per bucket: bucket count}
        self._file = None

    def _dataset(self, name):
        if self._file is None:
            self._file = open_hdf5(self.path)
        dataset = self._file[f"ch{self.channel:02d}/{name}"]
        if hasattr(dataset, "refresh"):
            try:
                dataset.refresh()
            except (OSError, RuntimeError, ValueError):
                pass
        return dataset

    def read(self, start, stop):
        return _retried(lambda: np.asarray(self._dataset("samples")[start:stop], dtype=np.int32), self.path,
                        reset=self.close)

    def envelope(self, factor, first_bucket, stop_bucket):
        """(minima, maxima) int32 of buckets first_bucket .. stop_bucket - 1 of the level `factor`."""
        rows = _retried(lambda: np.asarray(self._dataset(f"envelope/{factor}")[first_bucket:stop_bucket]), self.path,
                        reset=self.close)
        return rows[:, 0].astype(np.int32), rows[:, 1].astype(np.int32)

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None


class _SoundPart:
    """One channel's 24-bit PCM file (RF64 or W64), read on demand through libsndfile."""

    envelope_levels = {}

    def __init__(self, path, length):
        self.path, self.length = path, length
        self._file = None

    def read(self, start, stop):
        import soundfile

        def read():
            if self._file is None:
                self._file = soundfile.SoundFile(str(self.path))
            self._file.seek(start)
            return self._file.read(stop - start, dtype="int32", always_2d=False) >> 8

        return _retried(read, self.path, reset=self.close)

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None


class ChannelData:
    """One channel's samples across the files of a run, read from them only when asked for.

    Behaves as a read-only 1-D int32 array where it matters: len(), slicing (gives another ChannelData, nothing
    is read), an index, and numpy conversion (np.asarray reads the whole part). read(start, stop) and
    chunks(size) read a part in bounded memory.
    """

    dtype = np.dtype(np.int32)
    ndim = 1

    def __init__(self, parts, start=0, stop=None):
        self.parts = list(parts)
        self._ends = np.cumsum([p.length for p in self.parts], dtype=np.int64)
        total = int(self._ends[-1]) if len(self.parts) else 0
        self.start = max(0, min(int(start), total))
        self.stop = total if stop is None else max(self.start, min(int(stop), total))

    def __len__(self):
        return self.stop - self.start

    @property
    def shape(self):
        return (len(self),)

    @property
    def size(self):
        return len(self)

    def _view(self, start, stop):
        view = ChannelData.__new__(ChannelData)
        view.parts, view._ends = self.parts, self._ends
        view.start, view.stop = self.start + start, self.start + max(start, stop)
        return view

    def __getitem__(self, key):
        if isinstance(key, slice):
            first, last, step = key.indices(len(self))
            if step == 1:
                return self._view(first, last)
            return self.read()[key]
        if isinstance(key, (int, np.integer)):
            index = int(key) + (len(self) if key < 0 else 0)
            if not 0 <= index < len(self):
                raise IndexError(f"index {key} is outside the {len(self)} samples")
            return self.read(index, index + 1)[0]
        return self.read()[key]

    def read(self, start=0, stop=None):
        """The samples start .. stop - 1 of this part (int32), from the files they are in."""
        stop = len(self) if stop is None else min(int(stop), len(self))
        start = max(0, int(start))
        if stop <= start:
            return np.empty(0, dtype=np.int32)
        first, last = self.start + start, self.start + stop
        out = np.empty(last - first, dtype=np.int32)
        part = int(np.searchsorted(self._ends, first, side="right"))
        at = first
        while at < last:
            begin = int(self._ends[part - 1]) if part else 0
            end = min(last, int(self._ends[part]))
            out[at - first:end - first] = self.parts[part].read(at - begin, end - begin)
            at = end
            part += 1
        return out

    def chunks(self, size=1 << 20):
        """(offset, samples) of consecutive pieces of at most `size` samples."""
        for offset in range(0, len(self), size):
            yield offset, self.read(offset, offset + size)

    def __array__(self, dtype=None, copy=None):
        values = self.read()
        return values if dtype is None else values.astype(dtype)

    def tolist(self):
        return self.read().tolist()

    def envelope_level(self, samples_per_bucket_at_least):
        """The coarsest stored min/max level no coarser than asked, as its samples per bucket, or None when a
        file of this part keeps none."""
        levels = None
        for part in self.parts:
            own = set(getattr(part, "envelope_levels", {}) or {})
            levels = own if levels is None else levels & own
        usable = sorted(f for f in levels or () if f <= samples_per_bucket_at_least)
        return usable[-1] if usable else None

    def envelope(self, factor):
        """(first_samples, minima, maxima) of the stored level `factor` over this part: each bucket's first
        sample (relative to this part) and its extremes. Buckets cut by the part's ends are whole."""
        firsts, lows, highs = [], [], []
        begin = 0
        for part, end in zip(self.parts, self._ends):
            end = int(end)
            lo, hi = max(self.start, begin), min(self.stop, end)
            if lo < hi:
                first_bucket, stop_bucket = (lo - begin) // factor, -(-(hi - begin) // factor)
                # A file still being written (or cut off by a kill) keeps fewer rows than its samples need: the
                # buckets after its last row are taken from the samples.
                stored = min(stop_bucket, part.envelope_levels.get(factor, 0))
                if first_bucket < stored:
                    low, high = part.envelope(factor, first_bucket, stored)
                    firsts.append(begin + (first_bucket + np.arange(len(low), dtype=np.int64)) * factor - self.start)
                    lows.append(low)
                    highs.append(high)
                    first_bucket += len(low)
                if first_bucket < stop_bucket:
                    tail_first = max(lo, begin + first_bucket * factor)
                    values = part.read(tail_first - begin, hi - begin)
                    buckets = (tail_first - begin + np.arange(len(values))) // factor
                    starts = np.concatenate([[0], np.flatnonzero(np.diff(buckets)) + 1])
                    firsts.append(begin + buckets[starts] * factor - self.start)
                    lows.append(np.minimum.reduceat(values, starts))
                    highs.append(np.maximum.reduceat(values, starts))
            begin = end
        if not firsts:
            empty = np.empty(0, dtype=np.int32)
            return np.empty(0, dtype=np.int64), empty, empty
        firsts = np.maximum(np.concatenate(firsts), 0)
        return firsts, np.concatenate(lows), np.concatenate(highs)

    def close(self):
        for part in self.parts:
            part.close()


def read_part(data, start=0, stop=None):
    """Samples start .. stop - 1 of an array or a ChannelData, as an int32 array."""
    if isinstance(data, ChannelData):
        return data.read(start, stop)
    return np.asarray(data[start:stop], dtype=np.int32)


def chunks(data, size=1 << 20):
    """(offset, samples) pieces of an array or a ChannelData, at most `size` samples each."""
    if isinstance(data, ChannelData):
        yield from data.chunks(size)
        return
    for offset in range(0, len(data), size):
        yield offset, np.asarray(data[offset:offset + size], dtype=np.int32)


def _read_file(path, attempts=5):
    """{channel: (_Hdf5Part, attrs)}, gaps [(channel, sample_index, missing_records)] and the file's attributes;
    no samples are read. A file just created may not show its channels yet, or be caught mid-flush: tried
    again."""
    for attempt in range(attempts):
        try:
            return _read_structure(path)
        except (RecordingError, OSError, KeyError, RuntimeError) as error:
            if attempt == attempts - 1:
                if isinstance(error, RecordingError):
                    raise
                raise RecordingError(f"{path}: not readable as a recording ({error})") from None
            time.sleep(0.05)


def _read_structure(path):
    channels, gaps = {}, []
    with open_hdf5(path) as f:
        attrs = {k: f.attrs[k] for k in f.attrs}
        for name in f:
            match = re.fullmatch(r"ch(\d\d)", name)
            if not match or int(match.group(1)) >= CHANNELS:
                continue
            group = f[name]
            if "samples" not in group:
                raise RecordingError(f"{path}: {name} has no samples")
            dataset = group["samples"]
            levels = {}
            if "envelope" in group:
                for level in group["envelope"]:
                    if level.isdigit() and int(level) > 0:
                        levels[int(level)] = group["envelope"][level].shape[0]
            channel = int(match.group(1))
            channels[channel] = (_Hdf5Part(path, channel, int(dataset.shape[0]), levels),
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


def recording_sets(metadata, fmt):
    """The file sets run.json lists for a format, in order: [{"index", "files", "channels": [...]}].

    run.json keeps ``recordings`` as {format: [sets]}; an older shape, [{"format", "segments": [sets]}], is read
    as well.
    """
    recordings = (metadata or {}).get("recordings")
    if isinstance(recordings, dict):
        sets = recordings.get(fmt)
        return [s for s in sets if isinstance(s, dict)] if isinstance(sets, list) else []
    for entry in recordings if isinstance(recordings, list) else []:
        if isinstance(entry, dict) and entry.get("format") == fmt:
            return [s for s in entry.get("segments") or [] if isinstance(s, dict)]
    return []


def recording_files(directory, metadata=None):
    """The HDF5 files of a run directory in writing order: those run.json lists, else recording*.h5 by number."""
    directory = Path(directory)
    listed = []
    for segment in recording_sets(metadata, "h5"):
        for name in segment.get("files") or []:
            if not isinstance(name, str) or not RECORDING_NAME.match(name):
                raise RecordingError(f"run.json lists {name!r} as an HDF5 recording")
            listed.append(directory / name)
    if listed:
        return listed
    found = [p for p in directory.iterdir() if RECORDING_NAME.match(p.name) and p.is_file()]
    return sorted(found, key=lambda p: int(RECORDING_NAME.match(p.name).group(1) or 0))


SOUND_NAME = re.compile(r"^recording(?:_(\d{4,}))?_ch(\d\d)\.(rf64|w64)$")


def sound_files(directory, metadata=None):
    """{channel: [path]} of a run directory's RF64 (else W64) files in writing order, or {} when it has none."""
    directory = Path(directory)
    for fmt in ("rf64", "w64"):
        listed = {}
        for segment in recording_sets(metadata, fmt):
            for entry in segment.get("channels") or []:
                name = entry.get("file") if isinstance(entry, dict) else None
                match = SOUND_NAME.match(name) if isinstance(name, str) else None
                if not match or match.group(3) != fmt or int(match.group(2)) != entry.get("channel"):
                    raise RecordingError(f"run.json lists {name!r} as a {fmt} recording")
                listed.setdefault(int(match.group(2)), []).append(directory / name)
        if not listed and directory.is_dir():
            for p in directory.iterdir():
                match = SOUND_NAME.match(p.name)
                if match and match.group(3) == fmt and p.is_file() and int(match.group(2)) < CHANNELS:
                    listed.setdefault(int(match.group(2)), []).append(p)
            for paths in listed.values():
                paths.sort(key=lambda p: int(SOUND_NAME.match(p.name).group(1) or 0))
        if listed:
            return dict(sorted(listed.items()))
    return {}


def load_recording(path, run=None):
    """An HDF5 recording (one file, or the files of a run directory) into run (a dumpfile.RunData), in counts.

    Nothing but the files' structure is read here: each channel is a ChannelData that reads what is asked of it.
    A run directory without HDF5 files is read from its RF64 (or W64) files.
    """
    from .dumpfile import RunData

    path = Path(path)
    run = run if run is not None else RunData(path=path)
    if path.is_dir() and path.suffix != ".h5":
        files = recording_files(path, run.metadata)
        if not files and sound_files(path, run.metadata):
            return load_sound_recording(path, run)
    else:
        files = [path]
    if not files:
        raise RecordingError(f"{path}: no HDF5 recording (recording.h5) in this directory")
    parts, specs, gaps = {}, {}, set()
    attrs = {}
    for file in files:
        if not file.is_file():
            raise RecordingError(f"{path}: run.json lists {file.name}, which is missing")
        channels, file_gaps, attrs = _read_file(file)
        for channel, (part, channel_attrs) in channels.items():
            parts.setdefault(channel, []).append(part)
            specs.setdefault(channel, _spec_from_attributes(channel, channel_attrs))
            run.files.setdefault(channel, []).append(file)
        gaps.update(file_gaps)
    run.channels = {c: ChannelData(p) for c, p in sorted(parts.items())}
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


def load_sound_recording(path, run):
    """A run directory's RF64 or W64 files (one per channel and set) into run, read on demand; units from the
    setup in run.json, gaps from its gap table."""
    import soundfile

    listed = sound_files(path, run.metadata)
    setup = ChannelSetup(source=str(path)) if run.setup is None else None
    for channel, paths in listed.items():
        sidecar = paths[0].with_name(paths[0].name + ".json")
        if setup is not None and sidecar.is_file():
            try:
                described = json.loads(sidecar.read_text(encoding="utf-8"))
            except (OSError, ValueError) as error:
                raise RecordingError(f"{sidecar}: not readable as JSON ({error})") from None
            setup.channels[channel] = _spec_from_attributes(channel, {
                "units": described.get("unit", "counts"), "scale_factor": described.get("scale"),
                "add_offset": described.get("offset"), "name": described.get("name", ""),
                "quantity": described.get("quantity", "")})
        parts = []
        for file in paths:
            if not file.is_file():
                raise RecordingError(f"{path}: run.json lists {file.name}, which is missing")
            try:
                info = soundfile.info(str(file))
            except RuntimeError as error:
                raise RecordingError(f"{file}: not readable as RF64/W64 ({error})") from None
            if not run.sample_rate:
                run.sample_rate, run.rate_source = float(info.samplerate), "declared"
            parts.append(_SoundPart(file, int(info.frames)))
            run.files.setdefault(channel, []).append(file)
        run.channels[channel] = ChannelData(parts)
    if setup is not None:
        run.setup = setup
    run.source_format = paths[0].suffix.lstrip(".") if listed else "rf64"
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


def _gap_table(run, channel):
    """(gap starts as sample indices, samples missing up to and including each gap), int64 arrays."""
    gaps = sorted((s, m) for c, s, m in run.gaps if c == channel)
    starts = np.array([s for s, _ in gaps], dtype=np.int64)
    missing = np.cumsum(np.array([m for _, m in gaps], dtype=np.int64) * SAMPLES_PER_RECORD)
    return starts, missing


def sample_positions(run, channel, start=0, stop=None):
    """Where samples start .. stop - 1 of the channel (as held) belong on the device's time line, in samples:
    their index in the run plus the samples of the records missing before them (gaps)."""
    count = len(run.channels[channel])
    stop = count if stop is None else min(stop, count)
    start = min(start, stop)
    index = np.arange(run.first_sample + start, run.first_sample + stop, dtype=np.int64)
    starts, missing = _gap_table(run, channel)
    if not len(starts):
        return index
    before = np.searchsorted(starts, index, side="right")
    return index + np.where(before > 0, missing[np.maximum(before - 1, 0)], 0)


def contiguous_pieces(run, channel, count=None):
    """[(first, stop, position)]: the runs of the channel's held samples (the first `count`) with no gap inside,
    as held indices, and where each begins on the time line."""
    count = len(run.channels[channel]) if count is None else count
    starts, missing = _gap_table(run, channel)
    cuts = [int(s) - run.first_sample for s in starts if 0 < int(s) - run.first_sample < count]
    bounds = [0] + sorted(set(cuts)) + [count]
    pieces = []
    for first, stop in zip(bounds, bounds[1:]):
        if stop > first:
            pieces.append((first, stop, int(sample_positions(run, channel, first, first + 1)[0])))
    return pieces


def held_gaps(run, channel, count=None):
    """[(position, missing samples)] of the gaps among the held samples (the first `count`), on the time line."""
    count = len(run.channels[channel]) if count is None else count
    out = []
    for c, s, m in sorted(run.gaps):
        index = s - run.first_sample
        if c != channel or not (0 < index < count or (index == 0 and run.first_sample == 0 and count)):
            continue
        position = int(sample_positions(run, channel, index, index + 1)[0]) - m * SAMPLES_PER_RECORD
        out.append((position, m * SAMPLES_PER_RECORD))
    return out


def channel_spec(run, channel):
    """The channel's setup (names, unit, scale), counts when the run has none."""
    if run.setup is not None:
        return run.setup.channel(channel)
    return ChannelSpec(channel=channel)


def in_units(run, channel):
    """The channel's samples in its unit (float64) and that unit ("counts" without a setup)."""
    spec = channel_spec(run, channel)
    return spec.to_units(np.asarray(run.channels[channel], dtype=np.float64)), spec.output_unit


CHUNK_SAMPLES = 1 << 20  # what one read takes at most, per channel: 4 MiB of int32


def merge_envelope(data, first, stop, position, origin, span, lows, highs):
    """Merges the extremes of held samples first .. stop - 1 of data (an array or a ChannelData), which lie at
    time-line positions position .. position + (stop - first) - 1, into the buckets lows/highs (float64, NaN
    where empty) that divide the time line [origin, origin + span) evenly. Reads in bounded pieces; where the
    files keep a min/max envelope fine enough, reads that instead of the samples."""
    buckets = len(lows)
    if stop <= first or span <= 0:
        return
    part = data[first:stop]
    level = part.envelope_level(span / buckets / 2) if isinstance(part, ChannelData) else None
    if level:
        firsts, minima, maxima = part.envelope(level)
        pieces = [(firsts, minima, maxima)]
    else:
        pieces = ((offset + np.arange(len(values), dtype=np.int64), values, values)
                  for offset, values in chunks(part, CHUNK_SAMPLES))
    for offsets, minima, maxima in pieces:
        if len(offsets) == 0:
            continue
        ids = ((position + offsets - origin) * buckets) // span
        inside = (ids >= 0) & (ids < buckets)
        if not inside.all():
            ids, minima, maxima = ids[inside], minima[inside], maxima[inside]
            if len(ids) == 0:
                continue
        starts = np.concatenate([[0], np.flatnonzero(np.diff(ids)) + 1])
        at = ids[starts]
        lows[at] = np.fmin(lows[at], np.minimum.reduceat(minima, starts))
        highs[at] = np.fmax(highs[at], np.maximum.reduceat(maxima, starts))
