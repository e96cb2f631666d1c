"""`convert`: a run's channels as HDF5, 24-bit PCM in W64 or RF64, .npy files or CSV."""

import json
import math
import os
from pathlib import Path

import numpy as np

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
                data=np.asarray(data, dtype=np.int32),
                chunks=(min(max(len(data), 1), 1 << 16),),
                maxshape=(None,),
            )
            dataset.attrs["channel"] = channel
            names = [p.name for p in run.files.get(channel, [])]
            dataset.attrs["files"] = np.array(names, dtype=h5py.string_dtype())
            if run.sample_rate:
                dataset.attrs["sample_rate"] = float(run.sample_rate)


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


def _write_pcm(data, path, rate, fmt):
    import soundfile

    # A 24-bit subtype keeps the top 24 bits of each int32: shifted left by 8, no bit is lost.
    shifted = np.asarray(data, dtype=np.int32) << 8
    soundfile.write(str(path), shifted, rate, subtype="PCM_24", format=fmt.upper())


def _write_csv(run, path):
    channels = list(run.channels)
    longest = max((len(d) for d in run.channels.values()), default=0)
    start = run.first_sample
    columns = [np.arange(start, start + longest).astype(str)]
    header = ["sample"]
    if run.sample_rate:
        header.append("time_s")
        columns.append(np.char.mod("%.9g", np.arange(start, start + longest) / run.sample_rate))
    for channel in channels:
        data = run.channels[channel]
        column = np.full(longest, "", dtype=object)
        column[: len(data)] = data.astype(str)
        columns.append(column)
        header.append(f"channel_{channel:02d}")
    with open(path, "w", encoding="ascii", newline="\n") as out:
        out.write(",".join(header) + "\n")
        for row in zip(*columns):
            out.write(",".join(row) + "\n")


def convert(run, fmt, output=None, force=False):
    """Writes run (a dumpfile.RunData) in fmt and returns the paths written.

    Each file is written under a temporary name and renamed when complete. Existing files are
    replaced only with force.
    """
    if fmt not in FORMATS:
        raise ValueError(f"unknown format {fmt!r}: one of {', '.join(FORMATS)}")
    paths = output_paths(run, fmt, output)
    existing = [str(p) for p in paths if p.exists()]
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
                with open(temporary, "wb") as out:
                    np.save(out, np.asarray(run.channels[channel], dtype=np.int32))
            else:
                _write_pcm(run.channels[channel], temporary, rate, fmt)
            os.replace(temporary, path)
        finally:
            if temporary.exists():
                temporary.unlink()
    return paths
