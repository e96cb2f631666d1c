"""daq_sdk.features against the definitions computed with numpy: every dtype, 2-D blocks, gaps, refusals."""

import numpy as np
import pytest

from daq_sdk import errors, features


def reference(values):
    """The features of already scaled values, from their definitions."""
    finite = values[np.isfinite(values)]
    rms = np.sqrt(np.mean(finite**2))
    peak = np.max(np.abs(finite))
    return dict(rms=rms, ac_rms=np.std(finite), peak=peak, crest_factor=peak / rms, mean=np.mean(finite),
                minimum=np.min(finite), maximum=np.max(finite), count=finite.size)


def check(found, expected, rel):
    for name, value in expected.items():
        if name == "count":
            assert found.count == value
        else:
            assert getattr(found, name) == pytest.approx(value, rel=rel, abs=1e-9), name


RNG = np.random.default_rng(7)
COUNTS = (RNG.normal(0, 300000, 5000) + 1200).round().astype(np.int64)


@pytest.mark.parametrize(
    "name, samples, scale, offset, rel",
    [
        ("int32 counts", COUNTS.astype(np.int32), 1.0, 0.0, 1e-12),
        ("int32 in volts", COUNTS.astype(np.int32), 2.384e-7, -0.01, 1e-12),
        ("negative scale", COUNTS.astype(np.int32), -3.0, 5.0, 1e-12),
        ("int16 converted", (COUNTS // 100).astype(np.int16), 1.0, 0.0, 1e-12),
        ("int64 within int32", COUNTS, 0.5, 0.0, 1e-12),
        ("float32", COUNTS.astype(np.float32), 1.0, 0.0, 1e-12),
        ("float64 in units", COUNTS * 1e-6, 1.0, 0.0, 1e-12),
        ("every other sample (not contiguous)", COUNTS.astype(np.int32)[::2], 1.0, 0.0, 1e-12),
        ("a list of numbers", [3, -4, 5], 1.0, 0.0, 1e-12),
    ],
)
def test_features_match_their_definitions(name, samples, scale, offset, rel):
    values = np.asarray(samples, dtype=np.float64) * scale + offset
    check(features.features(samples, scale=scale, offset=offset), reference(values), rel)


def test_sine_rms_and_crest_factor():
    amplitude = 4_000_000
    samples = np.round(amplitude * np.sin(2 * np.pi * np.arange(12800) / 128)).astype(np.int32)
    found = features.features(samples)
    assert found.rms == pytest.approx(amplitude / np.sqrt(2), rel=1e-6)
    assert found.peak == amplitude
    assert found.crest_factor == pytest.approx(np.sqrt(2), rel=1e-6)
    assert abs(found.mean) < 1e-6 * amplitude


def test_rows_of_a_block_each_with_its_scale():
    block = np.stack([COUNTS.astype(np.int32), -COUNTS.astype(np.int32), np.full(5000, 7, dtype=np.int32)])
    scales = [1.0, 1e-3, 2.0]
    found = features.features(block, scale=scales, offset=1.0)
    assert len(found) == 3
    for row, scale, result in zip(block, scales, found):
        check(result, reference(row * scale + 1.0), 1e-12)


def test_gaps_marked_nan_are_left_out():
    samples = np.array([1.0, np.nan, -1.0, np.inf, 3.0, -3.0])
    found = features.features(samples)
    check(found, reference(np.array([1.0, -1.0, 3.0, -3.0])), 1e-12)
    empty = features.features(np.array([np.nan, np.nan], dtype=np.float32))
    assert empty == features.Features(0, 0, 0, 0, 0, 0, 0, 0)


def envelope_reference(values, buckets):
    starts = np.arange(buckets) * values.size // buckets
    return np.minimum.reduceat(values, starts), np.maximum.reduceat(values, starts)


@pytest.mark.parametrize("dtype", [np.int32, np.float32, np.float64])
@pytest.mark.parametrize("size, buckets", [(5000, 1), (5000, 7), (5000, 5000), (12800, 800), (10, 3)])
def test_envelope_matches_its_definition(dtype, size, buckets):
    samples = COUNTS[:size].astype(dtype) if size <= COUNTS.size else np.tile(COUNTS, 3)[:size].astype(dtype)
    minima, maxima = features.envelope(samples, buckets, scale=0.25, offset=2.0)
    want_min, want_max = envelope_reference(samples.astype(np.float64) * 0.25 + 2.0, buckets)
    assert minima.dtype == np.float64 and minima.shape == (buckets,)
    np.testing.assert_array_equal(minima, want_min)
    np.testing.assert_array_equal(maxima, want_max)


def test_envelope_of_a_block_and_a_negative_scale():
    block = np.stack([COUNTS.astype(np.int32), COUNTS.astype(np.int32)])
    minima, maxima = features.envelope(block, 50, scale=[1.0, -1.0])
    want_min, want_max = envelope_reference(COUNTS.astype(np.float64), 50)
    np.testing.assert_array_equal(minima[0], want_min)
    np.testing.assert_array_equal(maxima[0], want_max)
    np.testing.assert_array_equal(minima[1], -want_max)
    np.testing.assert_array_equal(maxima[1], -want_min)


def test_envelope_bucket_of_gaps_is_nan():
    minima, maxima = features.envelope(np.array([1.0, 2.0, np.nan, np.nan, 5.0, np.nan]), 3)
    np.testing.assert_array_equal(minima, [1.0, np.nan, 5.0])
    np.testing.assert_array_equal(maxima, [2.0, np.nan, 5.0])


@pytest.mark.parametrize(
    "call",
    [
        lambda: features.envelope(np.arange(10, dtype=np.int32), 0),
        lambda: features.envelope(np.arange(10, dtype=np.int32), 11),
        lambda: features.envelope(np.zeros((2, 2, 2)), 1),
        lambda: features.features(np.zeros((2, 2, 2))),
        lambda: features.features(np.array([2**40, 0])),
        lambda: features.features(np.array(["a", "b"])),
        lambda: features.features(np.arange(4), scale=np.nan),
        lambda: features.envelope(np.arange(4), 2, offset=np.inf),
        lambda: features.features(np.zeros((2, 4)), scale=[1.0, 2.0, 3.0]),
    ],
    ids=["buckets 0", "buckets above the samples", "3-D envelope", "3-D features", "beyond int32", "text",
         "NaN scale", "infinite offset", "three scales for two rows"],
)
def test_unusable_input_is_refused(call):
    with pytest.raises((errors.ArgumentError, ValueError)):
        call()
