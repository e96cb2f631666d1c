"""`convert`: a run's channels as HDF5, 24-bit PCM in W64 or RF64, .npy files or CSV.

Every format is written piece by piece from what the run reads on demand, so memory does not grow with the run.
"""

import json
import math
import os
from pathlib import Path

import numpy as np

from . import recording
from .recording import channel_spec, chunks, read_part, sample_positions

FORMATS = ("h5", "w64", "rf64", "npy", "csv")
# Formats that give one file per channel (the output is a directory).
PER_CHANNEL = {"w64": ".w64", "rf64": ".rf64", "npy": ".npy"}


def channel_file_name(channel, extension):
    return f"channel_{channel:02d}{extension}"


def output_paths(run, fmt, output=None):
    """The files convert() writes for run (a dumpfile.RunData) in fmt."""
    source = Path(run.path)
    base = source if source.is_dir() else source.parent
    if fmt in PER_CHANNEL:
        directory = Path(output) if output is not None else base
        return [directory / channel_file_name(c, PER_CHANNEL[fmt]) for c in run.channels]
    if output is not None:
        return [Path(output)]
    return [source / f"run.{fmt}" if source.is_dir() else source.with_suffix(f".{fmt}")]


def _temporary(path):
    return path.with_name(path.name + ".part")


def _write_h5(run, path):
    import h5py

    with h5py.File(path, "w") as out:
        out.attrs["source"] = str(run.path)
        out.attrs["sample_format"] = "signed 24-bit values in int32"
        out.attrs["first_sample"] = run.first_sample
        if run.sample_rate:
            out.attrs["sample_rate"] = float(run.sample_rate)
        if run.metadata:
            out.attrs["run_json"] = json.dumps(run.metadata)
            for key, value in run.metadata.items():
                if key not in out.attrs and _plain_attribute(value):
                    out.attrs[key] = value
        for channel, data in run.channels.items():
            dataset = out.create_dataset(
                f"channel_{channel:02d}",
                shape=(len(data),),
                dtype=np.int32,
                chunks=(min(max(len(data), 1), 1 << 16),),
                maxshape=(None,),
            )
            for offset, values in chunks(data, recording.CHUNK_SAMPLES):
                dataset[offset:offset + len(values)] = values
            dataset.attrs["channel"] = channel
            spec = channel_spec(run, channel)
            dataset.attrs["name"] = spec.display_name
            dataset.attrs["quantity"] = spec.quantity
            dataset.attrs["units"] = spec.output_unit
            dataset.attrs["scale_factor"] = spec.scale if spec.in_units else 1.0
            dataset.attrs["add_offset"] = spec.offset if spec.in_units else 0.0
            names = [p.name for p in run.files.get(channel, [])]
            dataset.attrs["files"] = np.array(names, dtype=h5py.string_dtype())
            if run.sample_rate:
                dataset.attrs["sample_rate"] = float(run.sample_rate)
        gaps = np.array([g for g in run.gaps if g[0] in run.channels],
                        dtype=[("channel", "<u4"), ("sample_index", "<u8"), ("missing_records", "<u8")])
        out.create_dataset("gaps", data=gaps, maxshape=(None,))
        out["gaps"].attrs["meaning"] = ("records missing (by the frame counter, or while the connection to the "
                                        "device was lost): missing_records records of 16 samples belong before "
                                        "sample sample_index of the channel")


def _plain_attribute(value):
    """A run.json value HDF5 keeps as an attribute of its own (the whole run.json is in run_json anyway)."""
    if isinstance(value, bool) or isinstance(value, float):
        return True
    if isinstance(value, int):
        return -(2**63) <= value < 2**63
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return False
        return "\0" not in value
    return False


# The sample rate field of W64 and RF64 is a 32-bit number (libsndfile takes a C int).
_PCM_RATE_MAX = 2**31 - 1


def _pcm_rate(run):
    if not run.sample_rate:
        raise ValueError("the sample rate is unknown (no run.json states it): give it with --rate")
    if not math.isfinite(run.sample_rate) or not 1 <= run.sample_rate <= _PCM_RATE_MAX:
        raise ValueError(f"W64/RF64 store rates from 1 to {_PCM_RATE_MAX} samples per second, not {run.sample_rate:g}")
    rate = int(round(run.sample_rate))
    if abs(rate - run.sample_rate) > 1e-6 * run.sample_rate:
        raise ValueError(f"W64/RF64 need a whole number of samples per second, not {run.sample_rate}")
    return rate


def sidecar_path(path):
    return path.with_name(path.name + ".json")


def _pcm_sidecar(run, channel, path, rate):
    """What turns the file's counts into units, and where its gaps are: JSON beside the sound file."""
    spec = channel_spec(run, channel)
    return {
        "file": path.name,
        "channel": channel,
        "name": spec.display_name,
        "quantity": spec.quantity,
        "unit": spec.output_unit,
        "values": "24-bit PCM counts; value = counts * scale + offset in unit",
        "scale": spec.scale if spec.in_units else 1.0,
        "offset": spec.offset if spec.in_units else 0.0,
        "sample_rate": rate,
        "first_sample": run.first_sample,
        "gaps": [{"sample_index": s, "missing_records": m} for c, s, m in run.gaps if c == channel],
    }


def _write_pcm(data, path, rate, fmt):
    import soundfile

    # A 24-bit subtype keeps the top 24 bits of each int32: shifted left by 8, no bit is lost.
    with soundfile.SoundFile(str(path), "w", samplerate=rate, channels=1, subtype="PCM_24",
                             format=fmt.upper()) as out:
        for _, values in chunks(data, recording.CHUNK_SAMPLES):
            out.write(values.astype(np.int32) << 8)


def _write_npy(data, path):
    with open(path, "wb") as out:
        np.lib.format.write_array_header_1_0(out, {"descr": "<i4", "fortran_order": False, "shape": (len(data),)})
        for _, values in chunks(data, recording.CHUNK_SAMPLES):
            out.write(values.astype("<i4").tobytes())


def first_at_or_after(run, channel, position):
    """The first held sample of the channel at or after `position` on the time line (its count when none is)."""
    low, high = 0, len(run.channels[channel])
    while low < high:
        middle = (low + high) // 2
        if sample_positions(run, channel, middle, middle + 1)[0] < position:
            low = middle + 1
        else:
            high = middle
    return low


def _texts(values, blank):
    """values as CSV fields: nine significant digits, NaN for a missing sample, nothing where `blank`."""
    texts = [f"{v:.9g}" for v in values.tolist()]
    for i in np.flatnonzero(np.isnan(values) | blank):
        texts[i] = "" if blank[i] else "NaN"
    return texts


# Rows of the CSV made at a time.
CSV_ROWS = 1 << 18


def _write_csv(run, path):
    """Values in units (a header names each channel and unit), one row per sample of the device's time line:
    the samples of records missing by the frame counter are NaN rows, marked in the gap column. Written a piece
    of the time line at a time."""
    channels = list(run.channels)
    spans = {}
    for channel in channels:
        count = len(run.channels[channel])
        if count:
            spans[channel] = (int(sample_positions(run, channel, 0, 1)[0]),
                              int(sample_positions(run, channel, count - 1, count)[0]) + 1)
    base = min((a for a, _ in spans.values()), default=run.first_sample)
    end = max((b for _, b in spans.values()), default=base)
    header = ["sample"] + (["time_s"] if run.sample_rate else [])
    for channel in channels:
        spec = channel_spec(run, channel)
        header.append(f"{spec.display_name} ({spec.output_unit})".replace(",", ";"))
    header.append("gap")
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(",".join(header) + "\n")
        for first in range(base, end, CSV_ROWS):
            stop = min(end, first + CSV_ROWS)
            index = np.arange(first, stop, dtype=np.int64)
            columns = [[str(i) for i in index.tolist()]]
            if run.sample_rate:
                columns.append([f"{t:.9g}" for t in (index / run.sample_rate).tolist()])
            gap = np.zeros(stop - first, dtype=bool)
            for channel in channels:
                values = np.full(stop - first, np.nan)
                lo, hi = spans.get(channel, (0, 0))
                inside = (index >= lo) & (index < hi)
                held_first = first_at_or_after(run, channel, first)
                held_stop = first_at_or_after(run, channel, stop)
                if held_stop > held_first:
                    at = sample_positions(run, channel, held_first, held_stop) - first
                    counts = read_part(run.channels[channel], held_first, held_stop)
                    values[at] = channel_spec(run, channel).to_units(counts.astype(np.float64))
                gap |= inside & np.isnan(values)
                columns.append(_texts(values, ~inside))
            columns.append(["1" if g else "0" for g in gap.tolist()])
            out.write("".join(",".join(row) + "\n" for row in zip(*columns)))


def convert(run, fmt, output=None, force=False):
    """Writes run (a dumpfile.RunData) in fmt and returns the paths written.

    Each file is written under a temporary name and renamed when complete. Existing files are
    replaced only with force.
    """
    if fmt not in FORMATS:
        raise ValueError(f"unknown format {fmt!r}: one of {', '.join(FORMATS)}")
    paths = output_paths(run, fmt, output)
    sidecars = [sidecar_path(p) for p in paths] if fmt in ("w64", "rf64") else []
    existing = [str(p) for p in paths + sidecars if p.exists()]
    if existing and not force:
        raise FileExistsError(f"would replace {', '.join(existing)}: use --force, or -o elsewhere")
    rate = _pcm_rate(run) if fmt in ("w64", "rf64") else None
    if fmt in PER_CHANNEL:
        paths[0].parent.mkdir(parents=True, exist_ok=True)
    for channel, path in zip(run.channels, paths) if fmt in PER_CHANNEL else [(None, paths[0])]:
        temporary = _temporary(path)
        try:
            if fmt == "h5":
                _write_h5(run, temporary)
            elif fmt == "csv":
                _write_csv(run, temporary)
            elif fmt == "npy":
                _write_npy(run.channels[channel], temporary)
            else:
                _write_pcm(run.channels[channel], temporary, rate, fmt)
                sidecar = sidecar_path(path)
                sidecar.write_text(json.dumps(_pcm_sidecar(run, channel, path, rate), indent=2) + "\n",
                                   encoding="utf-8")
            os.replace(temporary, path)
        finally:
            if temporary.exists():
                temporary.unlink()
    return paths + sidecars
