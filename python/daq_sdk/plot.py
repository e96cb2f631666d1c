"""`plot`: a PNG of a run's channels in their units, drawn with Agg.

Kinds: ``time`` (a short window, every sample), ``overview`` (the whole run as its
min/max envelope, from the library's envelope call), ``psd`` (Welch, unit²/Hz, Hann
window) and ``spectrogram`` (Hann window, segment length from the rate and the
requested resolution, colour bar in dB). Records missing by the frame counter are
shaded and counted in the panel; the time axis keeps their place.
"""

from pathlib import Path

import numpy as np

from .recording import channel_spec, sample_positions

KINDS = ("time", "overview", "psd", "spectrogram")
DEFAULT_SIZE = (1600, 1200)
DEFAULT_WINDOW_S = 0.2  # the time plot's window when none is asked for
_DPI = 100
_GAP_COLOUR = "#d62728"


def default_output(run, kind):
    source = Path(run.path)
    if source.is_dir():
        return source / f"plot-{kind}.png"
    return source.with_name(f"{source.stem}-{kind}.png")


def _gaps_of(run, channel):
    return [(s, m) for c, s, m in run.gaps if c == channel]


def _positions(run, channel):
    return sample_positions(run, channel)


def _mark_gaps(ax, run, channel, positions, scale):
    """Shades where records are missing and says how many; gives the note for the panel."""
    gaps = _gaps_of(run, channel)
    if not gaps or len(positions) == 0:
        return ""
    jumps = np.flatnonzero(np.diff(positions) > 1)
    for j in jumps:
        ax.axvspan(positions[j] * scale, positions[j + 1] * scale, color=_GAP_COLOUR, alpha=0.35, linewidth=0)
    missing = sum(m for _, m in gaps)
    return f"{len(gaps)} gap{'s' if len(gaps) != 1 else ''}: {missing} record(s) missing"


def _on_time_line(positions, values):
    """The values on the device's time line: NaN where records are missing, so nothing bridges a gap."""
    if len(positions) == 0 or positions[-1] - positions[0] + 1 == len(positions):
        return positions, values
    full = np.full(int(positions[-1] - positions[0] + 1), np.nan)
    full[positions - positions[0]] = values
    return np.arange(positions[0], positions[-1] + 1), full


def _time(ax, run, channel, values, width_px):
    positions = _positions(run, channel)[:len(values)]
    scale = 1.0 / run.sample_rate if run.sample_rate else 1.0
    line, full = _on_time_line(positions, values)
    if len(full) > 4 * width_px:  # more samples than the picture shows: their envelope, drawn as a band
        from . import features

        buckets = 2 * width_px
        low, high = features.envelope(full, buckets)
        edges = line[(np.arange(buckets) * len(full)) // buckets] * scale
        ax.fill_between(edges, low, high, step="post", linewidth=0.5, color="C0")
    else:
        ax.plot(line * scale, full, linewidth=0.8, color="C0")
    return _mark_gaps(ax, run, channel, positions, scale)


def psd_segment(count):
    """Welch's segment: the largest power of two that still averages about eight segments (Hann, half overlap)."""
    segment = 256
    while segment * 2 <= count // 4 and segment < 262144:
        segment *= 2
    return min(segment, count)


def _psd(ax, run, channel, values, log_frequency):
    """Draws the channel's PSD; gives the panel's note and the highest frequency its peaks need."""
    from scipy import signal

    rate = run.sample_rate or 1.0
    frequencies, power = signal.welch(values, fs=rate, window="hann", nperseg=psd_segment(len(values)))
    keep = frequencies > 0
    frequencies, power = frequencies[keep], np.maximum(power[keep], 1e-300)
    ax.semilogy(frequencies, power, linewidth=0.8, color="C0")
    if log_frequency:
        ax.set_xscale("log")
    ax.set_ylim(power.max() * 1e-9, power.max() * 10)
    gaps = _gaps_of(run, channel)
    note = f"{len(gaps)} gap(s) in the data: the spectrum spans them" if gaps else ""
    return note, _peak_range(frequencies, power), frequencies[0]


def _peak_range(frequencies, power):
    """An upper frequency that shows the strong peaks: twice the highest one within 40 dB of the strongest,
    and at least 64 frequency bins."""
    from scipy import signal

    level = 10 * np.log10(power)
    peaks, _ = signal.find_peaks(level, prominence=10)
    strong = peaks[level[peaks] > level.max() - 40] if len(peaks) else peaks
    top = frequencies[-1]
    if len(strong) == 0:
        return top
    step = frequencies[1] - frequencies[0] if len(frequencies) > 1 else top
    return float(min(top, max(2.0 * frequencies[strong].max(), 64 * step)))


def _squared(unit):
    return f"({unit})²" if any(ch in unit for ch in "/^*") else f"{unit}²"


def spectrogram_segment(rate, count, resolution):
    """The segment length: rate / resolution rounded up to a power of two, from 16 samples to a sixteenth of the
    data (so that time still shows), or to the data's length when a resolution is asked for explicitly."""
    wanted = int(np.ceil((rate or 1.0) / resolution))
    segment = 16
    while segment < wanted and segment < 262144:
        segment *= 2
    return max(16, min(segment, count))


def _spectrogram(figure, ax, run, channel, values, unit, resolution, width_px, frequency_range):
    from scipy import signal

    rate = run.sample_rate or 1.0
    shown_range = frequency_range
    if not resolution:
        # The frequency range the peaks need (as the PSD finds it), in about 64 bins where the data allows it.
        frequencies, power = signal.welch(values, fs=rate, window="hann", nperseg=psd_segment(len(values)))
        top = _peak_range(frequencies[1:], np.maximum(power[1:], 1e-300)) if len(frequencies) > 2 else rate / 2
        if not (frequency_range and frequency_range[1]):
            shown_range = ((frequency_range or (None, None))[0], top)
        longest = 16
        while longest * 2 <= len(values) // 16:
            longest *= 2
        segment = min(spectrogram_segment(rate, len(values), top / 64), longest)
    else:
        segment = spectrogram_segment(rate, len(values), resolution)
    positions = _positions(run, channel)[:len(values)]
    _, full = _on_time_line(positions, values)
    # Segments that hold missing samples come out NaN: drawn blank rather than as the jump's splash.
    frequencies, times, power = signal.spectrogram(full, fs=rate, window="hann", nperseg=segment,
                                                   noverlap=segment // 2, scaling="density", mode="psd")
    columns = power.shape[1]
    if columns > 2 * width_px:  # average neighbouring segments down to what the picture can show
        group = columns // (2 * width_px)
        whole = (columns // group) * group
        power = power[:, :whole].reshape(power.shape[0], -1, group).mean(axis=2)
        times = times[:whole].reshape(-1, group).mean(axis=1)
    scale = 1.0 / rate
    offset = positions[0] * scale if len(positions) else 0.0
    with np.errstate(invalid="ignore"):
        level = 10.0 * np.log10(np.maximum(power, 1e-300))
    strongest = np.nanmax(level) if np.isfinite(level).any() else 0.0
    step = (times[1] - times[0]) if len(times) > 1 else segment / rate
    image = ax.imshow(
        level,
        vmin=strongest - 100.0,  # 100 dB below the strongest component: the noise floor does not own the scale
        vmax=strongest,
        aspect="auto",
        origin="lower",
        interpolation="nearest",
        cmap=_colour_map(),
        extent=(offset + times[0] - step / 2, offset + times[-1] + step / 2, frequencies[0], frequencies[-1]),
    )
    if shown_range:
        ax.set_ylim(shown_range[0] or 0.0, shown_range[1] or frequencies[-1])
    bar = figure.colorbar(image, ax=ax, pad=0.01, fraction=0.025, aspect=8)
    bar.set_label(f"dB re 1 {_squared(unit)}/Hz", fontsize=8)
    bar.ax.tick_params(labelsize=7)
    note = _mark_gaps(ax, run, channel, positions, scale)
    resolution_note = f"Hann, {segment} samples: {rate / segment:.3g} Hz per bin" if run.sample_rate else ""
    return "; ".join(n for n in (note, resolution_note) if n)


def _colour_map():
    from matplotlib import colormaps

    cmap = colormaps["viridis"].copy()
    cmap.set_bad("white")
    return cmap


def _label(run, channel, kind):
    spec = channel_spec(run, channel)
    unit = spec.output_unit
    what = {"time": unit, "overview": unit, "psd": f"{_squared(unit)}/Hz",
            "spectrogram": "Hz" if run.sample_rate else "cycles/sample"}[kind]
    if kind == "spectrogram":
        return f"{spec.display_name}\nfrequency ({what})"
    return f"{spec.display_name}\n{spec.quantity + ' ' if spec.quantity else ''}({what})"


def _window(run, kind, window_s, explicit_part):
    """The part of each channel the time plot shows: a short window from the start unless a part was chosen."""
    if kind != "time" or explicit_part:
        return run.channels
    rate = run.sample_rate
    count = int(round((window_s or DEFAULT_WINDOW_S) * rate)) if rate else 4096
    return {c: d[:max(count, 2)] for c, d in run.channels.items()}


def plot(run, kind="time", output=None, size=DEFAULT_SIZE, title=None, window_s=None, explicit_part=False,
         log_frequency=False, frequency_range=None, resolution=None):
    """Draws run's channels (a dumpfile.RunData) one under the other into a PNG of size (width, height) pixels."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import EngFormatter, MaxNLocator

    if kind not in KINDS:
        raise ValueError(f"unknown kind {kind!r}: one of {', '.join(KINDS)}")
    if not run.channels:
        raise ValueError("no channels to plot")
    output = Path(output) if output is not None else default_output(run, kind)
    width, height = size
    rate = run.sample_rate
    shown = _window(run, kind, window_s, explicit_part)
    figure = Figure(figsize=(width / _DPI, height / _DPI), dpi=_DPI)
    FigureCanvasAgg(figure)
    count = len(shown)
    axes = figure.subplots(count, 1, sharex=True, squeeze=False)[:, 0]
    longest = max(len(line) for c in shown for line in _label(run, c, kind).split("\n"))
    left = min(0.4, (6.0 * longest + 60.0) / width)
    figure.subplots_adjust(left=left, right=0.93 if kind == "spectrogram" else 0.98, top=1.0 - 60.0 / height,
                           bottom=60.0 / height, hspace=0.18)
    gap_warning = False
    psd_top, psd_bottom = [], []
    for ax, (channel, data) in zip(axes, shown.items()):
        spec = channel_spec(run, channel)
        unit = spec.output_unit
        values = spec.to_units(np.asarray(data, dtype=np.float64))
        ax.set_ylabel(_label(run, channel, kind), rotation=0, ha="right", va="center", fontsize=8)
        ax.tick_params(labelsize=8)
        ax.xaxis.set_ticks_position("bottom")
        ax.yaxis.set_major_locator(MaxNLocator(3 if count > 6 else 5))
        if kind in ("time", "overview"):
            ax.yaxis.set_major_formatter(EngFormatter(sep=""))
        if kind != "spectrogram":
            ax.grid(True, which="major", alpha=0.35, linewidth=0.5)
        ax.margins(x=0)
        note = ""
        if len(values) < 2 or (kind in ("psd", "spectrogram") and len(values) < 16):
            ax.text(0.5, 0.5, f"{len(values)} samples", transform=ax.transAxes, ha="center", va="center")
        elif kind in ("time", "overview"):
            note = _time(ax, run, channel, values, width)
        elif kind == "psd":
            note, top, bottom = _psd(ax, run, channel, values, log_frequency)
            psd_top.append(top)
            psd_bottom.append(bottom)
        else:
            note = _spectrogram(figure, ax, run, channel, values, unit, resolution, width, frequency_range)
        if note:
            gap_warning = gap_warning or "gap" in note
            ax.text(0.995, 0.92, note, transform=ax.transAxes, ha="right", va="top", fontsize=7,
                    color=_GAP_COLOUR if "gap" in note else "black",
                    bbox={"facecolor": "white", "alpha": 0.75, "linewidth": 0, "pad": 1})
    for ax in axes[:-1]:
        ax.tick_params(axis="x", labelbottom=False)
    if kind == "psd" and psd_top:
        low, high = frequency_range or (None, None)
        low = low if low is not None else (min(psd_bottom) if log_frequency else 0.0)
        axes[-1].set_xlim(low, high if high is not None else max(psd_top))
    if not (kind == "psd" and log_frequency):
        axes[-1].xaxis.set_major_locator(MaxNLocator(10))
    if kind == "psd":
        axes[-1].set_xlabel("frequency (Hz)" if rate else "frequency (cycles per sample; sample rate unknown)")
    else:
        axes[-1].set_xlabel("time (s)" if rate else "sample (sample rate unknown)")
    names = {
        "time": "time signal",
        "overview": "whole run (min/max envelope)",
        "psd": "power spectral density (Welch, Hann window)",
        "spectrogram": "spectrogram (Hann window)",
    }
    rate_text = f"{rate:g} samples/s{' (measured)' if run.rate_source == 'measured' else ''}" if rate else \
        "sample rate unknown"
    heading = title or f"{Path(run.path).name}: {names[kind]}, {rate_text}"
    if gap_warning:
        heading += " - records missing (shaded)"
    figure.suptitle(heading, fontsize=11, y=1.0 - 18.0 / height, va="top")
    temporary = output.with_name(output.name + ".part")
    try:
        figure.savefig(temporary, format="png", dpi=_DPI, pil_kwargs={"compress_level": 1})
        temporary.replace(output)
    finally:
        if temporary.exists():
            temporary.unlink()
    return output
