"""`plot`: a PNG of a run's channels (time series, Welch power spectrum or spectrogram), drawn with Agg."""

from pathlib import Path

import numpy as np

KINDS = ("time", "psd", "spectrogram")
DEFAULT_SIZE = (1600, 1200)
_DPI = 100


def default_output(run, kind):
    source = Path(run.path)
    if source.is_dir():
        return source / f"plot-{kind}.png"
    return source.with_name(f"{source.stem}-{kind}.png")


def _envelope(x, y, bins):
    """Minimum and maximum of y per bin, interleaved: every peak stays visible, the line stays short."""
    per = len(y) // bins
    whole = per * bins
    blocks = y[:whole].reshape(bins, per)
    lows, highs = blocks.min(axis=1), blocks.max(axis=1)
    xs = x[:whole].reshape(bins, per)[:, 0]
    if whole < len(y):
        lows = np.append(lows, y[whole:].min())
        highs = np.append(highs, y[whole:].max())
        xs = np.append(xs, x[whole])
    return np.repeat(xs, 2), np.column_stack([lows, highs]).reshape(-1)


def _time(ax, data, rate, first, width_px):
    index = np.arange(first, first + len(data))
    x = index / rate if rate else index
    if len(data) > 4 * width_px:
        x, data = _envelope(x, data, 2 * width_px)
    ax.plot(x, data, linewidth=0.6)


def _psd(ax, data, rate):
    from scipy import signal

    frequencies, power = signal.welch(data.astype(np.float64), fs=rate or 1.0, nperseg=min(len(data), 8192))
    ax.semilogy(frequencies[1:], power[1:], linewidth=0.7)


def _spectrogram(ax, data, rate, first, width_px):
    from scipy import signal

    segment = 256
    while segment < 8192 and len(data) // segment > 2 * width_px:
        segment *= 2
    segment = min(segment, len(data))
    frequencies, times, power = signal.spectrogram(data.astype(np.float64), fs=rate or 1.0, nperseg=segment)
    columns = power.shape[1]
    if columns > 2 * width_px:  # average neighbouring segments down to what the picture can show
        group = columns // (2 * width_px)
        whole = (columns // group) * group
        power = power[:, :whole].reshape(power.shape[0], -1, group).mean(axis=2)
        times = times[:whole].reshape(-1, group).mean(axis=1)
    offset = first / rate if rate else first
    level = 10.0 * np.log10(np.maximum(power, 1e-12))
    ax.imshow(
        level,
        vmin=level.max() - 100.0,  # 100 dB below the strongest component: the noise floor does not own the scale
        aspect="auto",
        origin="lower",
        interpolation="nearest",
        extent=(offset + times[0], offset + times[-1], frequencies[0], frequencies[-1]),
    )


def plot(run, kind="time", output=None, size=DEFAULT_SIZE, title=None):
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
    figure = Figure(figsize=(width / _DPI, height / _DPI), dpi=_DPI)
    FigureCanvasAgg(figure)
    count = len(run.channels)
    axes = figure.subplots(count, 1, sharex=True, squeeze=False)[:, 0]
    figure.subplots_adjust(left=0.08, right=0.99, top=1.0 - 36.0 / height, bottom=50.0 / height, hspace=0.12)
    for ax, (channel, data) in zip(axes, run.channels.items()):
        data = np.asarray(data)
        ax.set_ylabel(f"ch {channel}", rotation=0, ha="right", va="center", fontsize=8)
        ax.tick_params(labelsize=7)
        # Fixed tick sides and few ticks: most of the drawing time goes into tick layout.
        ax.xaxis.set_ticks_position("bottom")
        ax.yaxis.set_major_locator(MaxNLocator(4))
        ax.xaxis.set_major_locator(MaxNLocator(10))
        if kind == "time":
            ax.yaxis.set_major_formatter(EngFormatter(sep=""))
        ax.margins(x=0)
        if len(data) < 2 or (kind != "time" and len(data) < 16):
            ax.text(0.5, 0.5, f"{len(data)} samples", transform=ax.transAxes, ha="center", va="center")
        elif kind == "time":
            _time(ax, data, rate, run.first_sample, width)
        elif kind == "psd":
            _psd(ax, data, rate)
        else:
            _spectrogram(ax, data, rate, run.first_sample, width)
    for ax in axes[:-1]:
        ax.tick_params(axis="x", labelbottom=False)
    if kind == "psd":
        axes[-1].set_xlabel("frequency (Hz)" if rate else "frequency (cycles per sample; sample rate unknown)")
    else:
        axes[-1].set_xlabel("time (s)" if rate else "sample (sample rate unknown)")
    names = {"time": "samples (signed 24-bit counts)", "psd": "power spectral density (Welch)",
             "spectrogram": "spectrogram (dB)"}
    figure.suptitle(title or f"{Path(run.path).name}: {names[kind]}", fontsize=10)
    temporary = output.with_name(output.name + ".part")
    try:
        figure.savefig(temporary, format="png", dpi=_DPI, pil_kwargs={"compress_level": 1})
        temporary.replace(output)
    finally:
        if temporary.exists():
            temporary.unlink()
    return output
