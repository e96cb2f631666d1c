"""Stand-ins with the signatures of daq_sdk.features (envelope, features), until the library's are built."""

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Features:
    rms: float
    ac_rms: float
    peak: float
    crest_factor: float
    mean: float
    minimum: float
    maximum: float
    count: int


def features(samples, scale=1.0, offset=0.0):
    values = np.asarray(samples, dtype=np.float64) * scale + offset
    if values.size == 0:
        return Features(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0)
    mean = float(values.mean())
    rms = float(np.sqrt(np.mean(values * values)))
    peak = float(np.max(np.abs(values)))
    return Features(rms, float(values.std()), peak, peak / rms if rms else 0.0, mean, float(values.min()),
                    float(values.max()), int(values.size))


def envelope(samples, buckets, scale=1.0, offset=0.0):
    values = np.asarray(samples)
    edges = (np.arange(buckets) * len(values)) // buckets
    low = np.minimum.reduceat(values, edges).astype(np.float64) * scale + offset
    high = np.maximum.reduceat(values, edges).astype(np.float64) * scale + offset
    return (low, high) if scale >= 0 else (high, low)
