"""The record layout as a numpy dtype and the conversion of records to signed samples."""

import numpy as np

CHANNELS = 12
SAMPLES_PER_RECORD = 16

# daq_channel_record of daq_sdk.h: 21 native uint32 words, 84 bytes, no gaps.
RECORD_DTYPE = np.dtype(
    [
        ("sequence_num", np.uint32),
        ("channel_num", np.uint32),
        ("sample_count", np.uint32),
        ("samples", np.uint32, (SAMPLES_PER_RECORD,)),
        ("frame_head0", np.uint32),
        ("frame_head1", np.uint32),
    ]
)
assert RECORD_DTYPE.itemsize == 84


def empty_records(count):
    """An uninitialised record array of count records, for read_into."""
    return np.empty(count, dtype=RECORD_DTYPE)


def signed_24(values):
    """Unsigned 24-bit values (in the low bits of any integer array) as int32, two's complement."""
    words = np.asarray(values).astype(np.uint32, copy=False)
    return ((words << np.uint32(8)).view(np.int32)) >> 8


def samples(records):
    """The signed samples of records, in order: the first sample_count of each record, as int32."""
    records = np.asarray(records)
    if records.dtype != RECORD_DTYPE:
        raise TypeError(f"expected records of daq_sdk.RECORD_DTYPE, got dtype {records.dtype}")
    records = records.reshape(-1)
    if records.size == 0:
        return np.empty(0, dtype=np.int32)
    raw = records["samples"]
    counts = np.minimum(records["sample_count"], SAMPLES_PER_RECORD)
    if np.all(counts == SAMPLES_PER_RECORD):
        words = raw.reshape(-1)
    else:
        words = raw[np.arange(SAMPLES_PER_RECORD) < counts[:, None]]
    return signed_24(words)
