"""The live view's computations over arrays: the sample ring, envelopes that hide no peak, spectra, gap counting."""

import numpy as np
import pytest

from daq_sdk.view.analysis import GapCounter, envelope, features, spectrum
from daq_sdk.view.store import BLOCK, ChannelStore


def test_ring_keeps_the_newest_samples_across_its_wrap():
    store = ChannelStore(4 * BLOCK)
    values = np.arange(10 * BLOCK + 17, dtype=np.int32)
    for part in np.array_split(values, 7):
        store.append(part)
    assert store.total == len(values)
    assert store.oldest() == len(values) - 4 * BLOCK
    np.testing.assert_array_equal(store.samples(0, store.total), values[store.oldest():])
    np.testing.assert_array_equal(store.samples(store.total - 5, store.total + 100), values[-5:])
    # The blocks still held, whole ones only, across the wrap as well.
    mins, maxs = store.blocks(0, 10 ** 9)
    first = -(-store.oldest() // BLOCK)
    whole = values[first * BLOCK:(store.total // BLOCK) * BLOCK].reshape(-1, BLOCK)
    np.testing.assert_array_equal(mins, whole.min(axis=1))
    np.testing.assert_array_equal(maxs, whole.max(axis=1))


@pytest.mark.parametrize("count, columns", [(500, 800), (6400, 800), (400000, 800), (400000, 333)])
def test_envelope_keeps_every_peak_of_the_span(count, columns):
    # Small spans come from the samples, long ones from the blocks' minima and maxima: one spike each way.
    rng = np.random.default_rng(count)
    values = rng.integers(-1000, 1000, size=count + 1000).astype(np.int32)
    values[1000 + count // 3] = 7_000_000
    values[1000 + 2 * count // 3] = -6_000_000
    store = ChannelStore(len(values))
    store.append(values)
    low, high, first = envelope(store, store.total, count, columns, scale=2.0, offset=1.0)
    assert len(low) == len(high) == min(columns, count)
    shown = values[first:]
    assert high.max() == 2.0 * shown.max() + 1.0 and low.min() == 2.0 * shown.min() + 1.0
    assert high.max() == 14_000_001.0 and low.min() == -11_999_999.0
    assert np.all(low <= high)


def test_features_of_the_span_in_units():
    n = np.arange(10000)
    values = (1000 * np.sin(2 * np.pi * n / 100) + 200).astype(np.int32)
    store = ChannelStore.from_array(values)
    found = features(store, store.total, 5000, scale=0.5, offset=-100.0)
    expected = values[-5000:] * 0.5 - 100.0
    assert found.rms == pytest.approx(np.sqrt(np.mean(expected ** 2)), rel=1e-9)
    assert found.peak == pytest.approx(np.max(np.abs(expected)))
    assert found.mean == pytest.approx(expected.mean(), abs=1e-9)


@pytest.mark.parametrize("hz, rate, length", [(10.0, 10000, 8192), (123.4, 8000, 4096), (997.0, 128000, 16384)])
def test_spectrum_peak_frequency_and_amplitude(hz, rate, length):
    n = np.arange(length * 4)
    values = np.round(2_000_000 * np.sin(2 * np.pi * hz * n / rate) + 50_000).astype(np.int32)
    store = ChannelStore.from_array(values)
    amplitudes, peak_hz, level, segments = spectrum(store, store.total, length, 4, rate)
    assert segments == 4 and len(amplitudes) == length // 2 + 1
    assert peak_hz == pytest.approx(hz, abs=0.1 * rate / length)
    # Between bins a Hann window reads at most 1.42 dB (16 %) low; on a bin it reads the amplitude.
    assert 0.84 * 2_000_000 <= level <= 1.001 * 2_000_000


def test_spectrum_waits_for_a_whole_segment():
    store = ChannelStore.from_array(np.zeros(1000, dtype=np.int32))
    assert spectrum(store, store.total, 2048, 4, 1000) is None


MARK = 0xFFFF
GAP_CASES = [
    ("steady, step 2", [[0, 2, 4, 6, 8]], [[1] * 5], 0),
    ("two records missing", [[0, 2, 4, 10, 12]], [[1] * 5], 2),
    ("missing across batches", [[0, 2, 4], [8, 10]], [[1] * 3, [1] * 2], 1),
    ("a run marker restarts the count", [[0, 2, 4, 0, 2, 4]], [[MARK] * 3 + [0xFFFE] * 3], 0),
    ("frame counter wraps at 28 bits", [[0x0FFFFFFC, 0x0FFFFFFE, 0, 2]], [[1] * 4], 0),
    ("a gap after a restart", [[0, 2], [0, 2, 8]], [[MARK] * 2, [0xFFFE] * 3], 2),
]


@pytest.mark.parametrize("name, heads, sequences, missing", GAP_CASES, ids=[c[0] for c in GAP_CASES])
def test_gap_counter(name, heads, sequences, missing):
    counter = GapCounter()
    for head, sequence in zip(heads, sequences):
        counter.add(np.array(head, dtype=np.uint32), np.array(sequence, dtype=np.uint32))
    assert counter.missing == missing
