"""Signal features (RMS, peak, crest factor, mean) and min/max envelopes of sample arrays, computed by libdaq_sdk.

    from daq_sdk import features
    f = features.features(samples, scale=2.5e-6)          # one channel: a Features
    table = features.features(block)                       # 2-D (channels, samples): a list, one per row
    low, high = features.envelope(samples, 800)           # float64 arrays of 800 buckets

Values are scale * sample + offset (counts with the defaults). int32 samples
(the package's signed 24-bit counts) go to the library as they are; float32
and float64 arrays as well, with NaN and infinite samples (gap marks) left
out; other integer arrays are converted when every value fits int32.
The computation is the library's (daq_features_* and daq_envelope_* in
daq_sdk_ext.h), the one the tools and the publisher use.
"""

import ctypes
from dataclasses import dataclass

import numpy as np

from . import errors
from ._cstructs import Features as _CFeatures


@dataclass(frozen=True)
class Features:
    rms: float           # root mean square of the values
    ac_rms: float        # root mean square about the mean (standard deviation)
    peak: float          # largest absolute value
    crest_factor: float  # peak / rms; 0 when rms is 0
    mean: float
    minimum: float
    maximum: float
    count: int           # samples that entered the figures (non-finite ones are left out)


def _library():
    from ._library import lib

    return lib


_KINDS = {np.dtype(np.int32): "int32", np.dtype(np.float32): "float", np.dtype(np.float64): "double"}


def _prepared(samples):
    """samples as a C-contiguous array of a type the library takes, and that type's name."""
    array = np.asarray(samples)
    if array.dtype not in _KINDS:
        if array.dtype.kind in "iub":
            if array.size and (array.min() < np.iinfo(np.int32).min or array.max() > np.iinfo(np.int32).max):
                raise errors.ArgumentError(errors.DAQ_ERR_ARGUMENT, context="integer samples outside the int32 range")
            array = array.astype(np.int32)
        elif array.dtype.kind == "f":
            array = array.astype(np.float64)
        else:
            raise errors.ArgumentError(errors.DAQ_ERR_ARGUMENT, context=f"samples of type {array.dtype} are not numbers")
    return np.ascontiguousarray(array), _KINDS[array.dtype]


def _per_row(value, rows, name):
    values = np.broadcast_to(np.asarray(value, dtype=np.float64), (rows,))
    if not np.all(np.isfinite(values)):
        raise errors.ArgumentError(errors.DAQ_ERR_ARGUMENT, context=f"{name} must be finite")
    return values


def _one_features(lib, kind, row, scale, offset):
    out = _CFeatures()
    status = getattr(lib, f"daq_features_{kind}")(row.ctypes.data, row.size, float(scale), float(offset),
                                                  ctypes.byref(out))
    if status not in (errors.DAQ_OK, errors.DAQ_ERR_NO_DATA):
        raise errors.error_for(status, f"daq_features_{kind}")
    return Features(out.rms, out.ac_rms, out.peak, out.crest_factor, out.mean, out.minimum, out.maximum, out.count)


def features(samples, scale=1.0, offset=0.0):
    """Features of a 1-D array (a Features), or of each row of a 2-D array (a list of them).

    scale and offset are numbers, or for 2-D input one per row. A row with
    no usable sample (empty, or only NaN) gives all zeros and count 0.
    """
    array, kind = _prepared(samples)
    if array.ndim not in (1, 2):
        raise errors.ArgumentError(errors.DAQ_ERR_ARGUMENT, context=f"samples must be 1-D or 2-D, not {array.ndim}-D")
    lib = _library()
    rows = array if array.ndim == 2 else array[np.newaxis, :]
    scales = _per_row(scale, rows.shape[0], "scale")
    offsets = _per_row(offset, rows.shape[0], "offset")
    found = [_one_features(lib, kind, row, s, o) for row, s, o in zip(rows, scales, offsets)]
    return found if array.ndim == 2 else found[0]


def envelope(samples, buckets, scale=1.0, offset=0.0):
    """The min/max envelope of a 1-D array in `buckets` buckets: (minima, maxima), float64 arrays.

    Bucket b covers samples b * n // buckets up to (b + 1) * n // buckets, so
    every sample is in one bucket and no peak is hidden. A bucket of only NaN
    samples gives NaN. 2-D input gives 2-D results, one row per input row.
    buckets must be between 1 and the number of samples.
    """
    array, kind = _prepared(samples)
    if array.ndim not in (1, 2):
        raise errors.ArgumentError(errors.DAQ_ERR_ARGUMENT, context=f"samples must be 1-D or 2-D, not {array.ndim}-D")
    buckets = int(buckets)
    if buckets < 1 or buckets > array.shape[-1]:
        raise errors.ArgumentError(
            errors.DAQ_ERR_ARGUMENT, context=f"buckets must be between 1 and the {array.shape[-1]} samples, not {buckets}"
        )
    lib = _library()
    rows = array if array.ndim == 2 else array[np.newaxis, :]
    scales = _per_row(scale, rows.shape[0], "scale")
    offsets = _per_row(offset, rows.shape[0], "offset")
    minima = np.empty((rows.shape[0], buckets), dtype=np.float64)
    maxima = np.empty_like(minima)
    call = getattr(lib, f"daq_envelope_{kind}")
    for index, row in enumerate(rows):
        status = call(row.ctypes.data, row.size, buckets, float(scales[index]), float(offsets[index]),
                      minima[index].ctypes.data, maxima[index].ctypes.data)
        if status != errors.DAQ_OK:
            raise errors.error_for(status, f"daq_envelope_{kind}")
    return (minima, maxima) if array.ndim == 2 else (minima[0], maxima[0])
