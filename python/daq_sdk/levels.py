"""The levels daq-acquire kept of a run: ``chNN/levels`` of its HDF5 recording, one row per period.

daq-acquire works them out as it records, for each channel whose channel setup asks for them
(``bands``, ``weighting``, ``severity``): the band levels in dB re the channel's reference, the sound
levels (``LAeq`` and ``LAFmax`` for A weighting with F), the velocity RMS in mm/s and its zone A to D.

    from daq_sdk.levels import read_levels
    tables = read_levels("run-001")            # {channel: LevelsTable}
    t = tables[2]
    t.nominal_hz, t.bands[-1]                   # the last period's band levels
    t.run_band_levels()                         # each band's level over the whole run (energy mean)
"""

import math
import re
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

ZONES = "ABCD"


@dataclass
class LevelsTable:
    channel: int
    name: str = ""
    unit: str = ""            # of the band RMS (mm/s, um or the channel's unit)
    reference: float = 1.0    # 0 dB, in unit
    period: float = 1.0
    fraction: int = 0         # 1 octave, 3 third-octave, 0 no bands
    nominal_hz: np.ndarray = field(default_factory=lambda: np.empty(0))
    exact_hz: np.ndarray = field(default_factory=lambda: np.empty(0))
    weighting: str = ""
    time_weighting: str = "F"
    limits: list = field(default_factory=list)  # severity A/B, B/C, C/D in mm/s
    preset: str = ""
    time: np.ndarray = field(default_factory=lambda: np.empty(0))     # s from the channel's first sample
    seconds: np.ndarray = field(default_factory=lambda: np.empty(0))  # what each row covers
    bands: np.ndarray = field(default_factory=lambda: np.empty((0, 0)))  # rows x bands, dB
    leq: np.ndarray | None = None
    lmax: np.ndarray | None = None
    velocity_rms: np.ndarray | None = None  # mm/s
    zone: np.ndarray | None = None          # 0 to 3 for A to D

    @property
    def leq_name(self):
        return f"L{self.weighting}eq"

    @property
    def lmax_name(self):
        return f"L{self.weighting}{self.time_weighting}max"

    @property
    def db_label(self):
        return f"dB re {self.reference:g} {self.unit}"

    def run_band_levels(self):
        """Each band's level over the whole run: the energy mean of its rows, weighted by their length."""
        if not len(self.time) or not self.fraction:
            return np.full(len(self.nominal_hz), -np.inf)
        with np.errstate(divide="ignore"):
            energy = (10.0 ** (self.bands / 10.0) * self.seconds[:, None]).sum(axis=0) / self.seconds.sum()
            return 10 * np.log10(energy)

    def run_leq(self):
        if self.leq is None or not len(self.time):
            return None
        finite = np.isfinite(self.leq)
        energy = (10.0 ** (self.leq[finite] / 10.0) * self.seconds[finite]).sum() / self.seconds.sum()
        return 10 * math.log10(energy) if energy > 0 else -math.inf


def _text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def _recordings(path):
    path = Path(path)
    if path.is_file():
        return [path]
    pattern = re.compile(r"^recording(?:_(\d{4,}))?\.h5$")
    files = sorted((p for p in path.iterdir() if pattern.match(p.name)), key=lambda p: p.name)
    if not files:
        raise FileNotFoundError(f"{path}: no HDF5 recording (recording.h5): levels are kept in the HDF5 recording "
                                "of a run acquired with --format h5 and a channel setup that asks for them")
    return files


def read_levels(path):
    """{channel: LevelsTable} of a run directory (every recording_NNNN.h5 of it, in order) or one .h5 file."""
    from .recording import open_hdf5

    tables = {}
    for file in _recordings(path):
        with open_hdf5(file) as f:
            for group in sorted(f):
                match = re.fullmatch(r"ch(\d\d)", group)
                if not match or "levels" not in f[group]:
                    continue
                channel = int(match.group(1))
                dataset = f[group]["levels"]
                rows = dataset[()]
                table = tables.get(channel)
                if table is None:
                    attrs = dataset.attrs
                    table = LevelsTable(channel=channel, unit=_text(attrs.get("units", "")),
                                        reference=float(attrs.get("reference", 1.0)),
                                        period=float(attrs.get("period", 1.0)),
                                        fraction=int(attrs.get("fraction", 0)),
                                        nominal_hz=np.asarray(attrs.get("band_nominal_hz", []), dtype=float),
                                        exact_hz=np.asarray(attrs.get("band_exact_hz", []), dtype=float),
                                        weighting=_text(attrs.get("weighting", "")),
                                        time_weighting=_text(attrs.get("time_weighting", "F")),
                                        limits=[float(v) for v in attrs.get("severity_limits", [])],
                                        preset=_text(attrs.get("severity_preset", "")))
                    table.name = _text(f[group]["samples"].attrs.get("name", f"ch{channel}")) \
                        if "samples" in f[group] else f"ch{channel}"
                    table.bands = np.empty((0, len(table.nominal_hz)))
                    tables[channel] = table
                names = rows.dtype.names or ()
                table.time = np.concatenate([table.time, rows["time"]])
                table.seconds = np.concatenate([table.seconds, rows["seconds"]])
                if "bands" in names:
                    table.bands = np.concatenate([table.bands,
                                                  rows["bands"].reshape(len(rows), len(table.nominal_hz))])
                for attribute, column in (("leq", table.leq_name), ("lmax", table.lmax_name),
                                          ("velocity_rms", "velocity_rms"), ("zone", "zone")):
                    if column in names:
                        before = getattr(table, attribute)
                        values = np.asarray(rows[column], dtype=float if attribute != "zone" else np.int8)
                        setattr(table, attribute, values if before is None else np.concatenate([before, values]))
    return tables


def _cell(value):
    return "" if value is None or (isinstance(value, float) and not math.isfinite(value)) else f"{value:.9g}"


def write_csv(table, path):
    """One row per period: time, length, each band's level, the sound levels, the velocity RMS and zone."""
    header = ["time_s", "seconds"]
    header += [f"{nominal:g} Hz ({table.db_label})" for nominal in table.nominal_hz]
    columns = [table.time, table.seconds] + [table.bands[:, b] for b in range(len(table.nominal_hz))]
    if table.leq is not None:
        header += [f"{table.leq_name} ({table.db_label})", f"{table.lmax_name} ({table.db_label})"]
        columns += [table.leq, table.lmax]
    if table.velocity_rms is not None:
        header.append("velocity_rms (mm/s)")
        columns.append(table.velocity_rms)
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(",".join(h.replace(",", ";") for h in header + (["zone"] if table.zone is not None else [])) + "\n")
        for row in range(len(table.time)):
            cells = [_cell(float(column[row])) for column in columns]
            if table.zone is not None:
                cells.append(ZONES[int(table.zone[row])])
            out.write(",".join(cells) + "\n")


def describe(table):
    """Lines of text: the levels over the run, band by band, and the sound and severity figures."""
    lines = [f"channel {table.channel} ({table.name}): {len(table.time)} periods of {table.period:g} s, "
             f"levels in {table.db_label}"]
    if table.fraction:
        run = table.run_band_levels()
        kind = "octave" if table.fraction == 1 else "third-octave"
        lines.append(f"  {kind} bands over the run (max of a period):")
        for nominal, level, peak in zip(table.nominal_hz, run, table.bands.max(axis=0) if len(table.time) else run):
            lines.append(f"    {nominal:>8g} Hz  {level:7.1f} dB  ({peak:.1f})")
    if table.leq is not None and len(table.time):
        lines.append(f"  {table.leq_name} {table.run_leq():.1f} dB over the run, "
                     f"{table.lmax_name} {np.nanmax(table.lmax):.1f} dB")
    if table.velocity_rms is not None and len(table.time):
        worst = int(table.zone.max())
        first = float(table.time[int(np.argmax(table.zone == worst))])
        rms = math.sqrt((table.velocity_rms ** 2 * table.seconds).sum() / table.seconds.sum())
        lines.append(f"  velocity {rms:.3g} mm/s RMS over the run, at most {table.velocity_rms.max():.3g} mm/s; "
                     f"worst zone {ZONES[worst]} from {first:g} s (limits {', '.join(f'{v:g}' for v in table.limits)}"
                     f" mm/s{', ' + table.preset if table.preset else ''})")
    return lines


ZONE_COLOURS = ("#2e9d4a", "#c8b400", "#e07b00", "#c62828")


def _steps(table, values):
    """Times and values for a step line that holds each row's value over its whole period."""
    if not len(table.time):
        return table.time, values
    return (np.append(table.time, table.time[-1] + table.seconds[-1]), np.append(values, values[-1]))


def plot_levels(tables, path, size=(1600, 1200)):
    """Per channel a bar chart of the run's band levels and a trend of its levels, the zone coloured."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    channels = sorted(tables)
    figure, axes = plt.subplots(len(channels), 2, figsize=(size[0] / 100, size[1] / 100), dpi=100, squeeze=False)
    for row, channel in enumerate(channels):
        table = tables[channel]
        bars, trend = axes[row]
        if table.fraction:
            levels = table.run_band_levels()
            positions = np.arange(len(table.nominal_hz))
            bars.bar(positions, np.where(np.isfinite(levels), levels, np.nan), color="#3b6fb6")
            step = 1 if table.fraction == 1 else 3
            bars.set_xticks(positions[::step], [f"{n:g}" for n in table.nominal_hz[::step]], rotation=45)
            bars.set_xlabel("band (Hz)")
            bars.set_ylabel(table.db_label)
            finite = levels[np.isfinite(levels)]
            if len(finite):
                bars.set_ylim(max(finite.min(), finite.max() - 80) - 5, finite.max() + 5)
        else:
            bars.set_axis_off()
        kind = {1: "octave", 3: "third-octave"}.get(table.fraction, "")
        bars.set_title(f"ch{channel} {table.name}: {kind} band levels over the run".replace("  ", " "))
        drawn = [trend]
        if table.leq is not None:
            trend.step(*_steps(table, table.leq), where="post", label=table.leq_name, color="#3b6fb6")
            trend.step(*_steps(table, table.lmax), where="post", label=table.lmax_name, color="#7a3bb6")
            trend.set_ylabel(table.db_label)
            trend.ticklabel_format(axis="y", useOffset=False)
            finite = np.concatenate([table.leq[np.isfinite(table.leq)], table.lmax[np.isfinite(table.lmax)]])
            if len(finite):
                middle = (finite.min() + finite.max()) / 2
                half = max(10.0, (finite.max() - finite.min()) / 2 + 2)
                trend.set_ylim(middle - half, middle + half)
        if table.velocity_rms is not None:
            axis = trend.twinx() if table.leq is not None else trend
            drawn.append(axis)
            axis.step(*_steps(table, table.velocity_rms), where="post", label="velocity RMS", color="black")
            axis.set_ylabel("velocity RMS (mm/s)")
            # A logarithmic axis, so that the zones' limits (a factor of about 1.6 apart) all show.
            axis.set_yscale("log")
            positive = table.velocity_rms[table.velocity_rms > 0]
            low = min(table.limits[0] / 3, float(positive.min()) / 1.5 if len(positive) else table.limits[0] / 3)
            high = max(table.limits[-1] * 2, float(positive.max()) * 1.5 if len(positive) else 0)
            bounds = [low] + list(table.limits) + [high]
            for zone in range(4):
                axis.axhspan(bounds[zone], bounds[zone + 1], color=ZONE_COLOURS[zone], alpha=0.15)
                axis.text(1.0, math.sqrt(bounds[zone] * bounds[zone + 1]), f" {ZONES[zone]}", va="center",
                          color=ZONE_COLOURS[zone], transform=axis.get_yaxis_transform(), fontweight="bold")
            axis.set_ylim(low, high)
            for t, z in zip(table.time, table.zone):
                trend.axvspan(t, t + table.period, ymin=0, ymax=0.03, color=ZONE_COLOURS[int(z)])
        trend.set_xlabel("time (s)")
        trend.set_title(f"ch{channel} {table.name}: levels every {table.period:g} s")
        handles = [h for a in set(drawn) for h in a.get_legend_handles_labels()[0]]
        if handles:
            trend.legend(handles=handles, loc="upper left")
        trend.grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
    return path
