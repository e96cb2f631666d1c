"""What the view shows of a channel, computed from its store: the min/max envelope of a span, the features
of that span, the averaged Hann spectrum and its peak, and frame-counter gaps of the records read."""

import numpy as np

from .store import BLOCK

# Below this many samples per column the envelope is taken from the samples, above it from block summaries.
_SAMPLES_PER_COLUMN_FOR_BLOCKS = 2 * BLOCK
FFT_LENGTHS = (256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536)
MAX_AVERAGES = 32
# Spectra are sent with at most this many bins, each the largest of the bins it stands for.
MAX_SPECTRUM_BINS = 2048


def _column_edges(count, columns):
    return np.linspace(0, count, columns + 1).astype(np.int64)[:-1]


def envelope(store, end, count, columns):
    """(mins, maxs, first) of the count samples before absolute index end, as at most `columns` columns.

    Each column holds the smallest and largest sample of its part of the span, so no peak is hidden.
    first is the absolute index of the first sample covered. Fewer samples than columns give one column each.
    """
    first = max(end - count, store.oldest())
    count = max(0, end - first)
    if count == 0:
        empty = np.empty(0, dtype=np.int32)
        return empty, empty, first
    if count <= columns * _SAMPLES_PER_COLUMN_FOR_BLOCKS:
        values = store.samples(first, end)
        if len(values) <= columns:
            return values, values, first
        edges = _column_edges(len(values), columns)
        return np.minimum.reduceat(values, edges), np.maximum.reduceat(values, edges), first
    first_block, stop_block = -(-first // BLOCK), end // BLOCK
    mins, maxs, _, _ = store.blocks(first_block, stop_block)
    if len(mins) == 0:
        return mins, maxs, first
    edges = _column_edges(len(mins), min(columns, len(mins)))
    return np.minimum.reduceat(mins, edges), np.maximum.reduceat(maxs, edges), first_block * BLOCK


def features(store, end, count):
    """dict of mean, rms, peak (largest magnitude) and crest factor of the span, in counts; None when empty.

    Long spans use whole blocks only (their summaries), short ones the samples.
    """
    first = max(end - count, store.oldest())
    if end - first <= 0:
        return None
    if end - first < 4 * BLOCK:
        values = store.samples(first, end).astype(np.float64)
        n, total, squares = len(values), values.sum(), float(values @ values)
        low, high = values.min(), values.max()
    else:
        mins, maxs, sums, squares_ = store.blocks(-(-first // BLOCK), end // BLOCK)
        if len(mins) == 0:
            return None
        n, total, squares = len(mins) * BLOCK, sums.sum(), squares_.sum()
        low, high = mins.min(), maxs.max()
    rms = float(np.sqrt(squares / n))
    peak = float(max(abs(float(low)), abs(float(high))))
    return {"mean": float(total / n), "rms": rms, "peak": peak, "crest": peak / rms if rms > 0 else None}


def spectrum(store, end, length, averages, rate):
    """Averaged amplitude spectrum of the newest samples before end: Hann window, segments overlapping by half.

    Returns (amplitudes, peak_hz, peak_amplitude, segments) with amplitudes scaled so that a sine of
    amplitude A shows A at its peak, bins 0 .. length/2; peak_hz is interpolated between bins. None when
    fewer than `length` samples are held.
    """
    hop = length // 2
    wanted = length + hop * (averages - 1)
    values = store.samples(max(end - wanted, store.oldest()), end)
    segments = 1 + (len(values) - length) // hop if len(values) >= length else 0
    if segments == 0:
        return None
    values = values[len(values) - (length + hop * (segments - 1)):].astype(np.float64)
    frames = np.lib.stride_tricks.sliding_window_view(values, length)[::hop]
    frames = frames - frames.mean(axis=1, keepdims=True)
    window = np.hanning(length)
    power = np.mean(np.abs(np.fft.rfft(frames * window, axis=1)) ** 2, axis=0)
    amplitudes = np.sqrt(power) * (2.0 / window.sum())
    peak_bin = int(np.argmax(amplitudes[1:])) + 1
    offset = 0.0
    if 1 <= peak_bin < len(amplitudes) - 1:
        a, b, c = np.log(amplitudes[peak_bin - 1:peak_bin + 2] + 1e-30)
        denominator = a - 2 * b + c
        if denominator < 0:
            offset = 0.5 * (a - c) / denominator
    peak_hz = (peak_bin + offset) * rate / length if rate else None
    return amplitudes, peak_hz, float(amplitudes[peak_bin]), segments


def pooled(values, bins):
    """values reduced to at most `bins` by the largest of each group (a spectrum's peaks stay)."""
    if len(values) <= bins:
        return values
    return np.maximum.reduceat(values, _column_edges(len(values), bins))


class GapCounter:
    """Records missing by the frame counter (frame head word 0) of one channel's records, as daq-acquire counts.

    The smallest advance seen between records is the channel's step; a larger advance means records missing.
    A run marker (sequence number 0xFFFF or 0xFFFE, on change) restarts the count.
    """

    def __init__(self):
        self.missing = 0
        self._step = 0
        self._last_head = None
        self._last_sequence = None

    def add(self, head0, sequence):
        head0 = np.asarray(head0, dtype=np.uint32)
        sequence = np.asarray(sequence, dtype=np.uint32)
        if len(head0) == 0:
            return
        previous_sequence = np.concatenate([[self._last_sequence if self._last_sequence is not None else -1],
                                            sequence[:-1].astype(np.int64)])
        marker = ((sequence == 0xFFFF) | (sequence == 0xFFFE)) & (sequence != previous_sequence)
        previous_head = np.concatenate([[self._last_head if self._last_head is not None else 0], head0[:-1]])
        advance = (head0 - previous_head.astype(np.uint32)) & np.uint32(0x0FFFFFFF)
        valid = ~marker
        if self._last_head is None:
            valid[0] = False
        advance = advance[valid & (advance > 0)]
        if len(advance):
            smallest = int(advance.min())
            self._step = smallest if self._step == 0 else min(self._step, smallest)
            self.missing += int(np.sum(advance // self._step - 1))
        self._last_head = int(head0[-1])
        self._last_sequence = int(sequence[-1])
