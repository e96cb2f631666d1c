"""daq_sdk for Python: the 12-channel acquisition device through libdaq_sdk, with numpy arrays out.

    import daq_sdk
    with daq_sdk.connect("192.168.1.10", 25556, "user", password) as device:
        device.power(True)
        records = device.read(0, 1000, min_records=1000, timeout=5.0)
    samples = daq_sdk.samples(records)        # int32, signed 24-bit values

The C library is loaded on first use of what needs it (connect, Device, stats,
version ...), so daq_sdk.dumpfile and the command line work without it.
"""

import sys

try:
    import numpy
except ImportError as error:  # the usual cause: a python3 other than Debian's, earlier on PATH
    raise ImportError(
        f"daq_sdk needs numpy, which {sys.executable} cannot import ({error}). Debian's python3-numpy "
        "serves /usr/bin/python3: run that one (scripts/setup.sh installs the packages)."
    ) from error
del numpy

from .errors import (
    ArgumentError,
    BusyError,
    CapturingError,
    ClearedError,
    DisarmedError,
    EndedError,
    ChannelError,
    CommandError,
    ConnectError,
    DaqError,
    HandleError,
    LinkError,
    LoginError,
    NoDataError,
    ThreadError,
)
from .records import CHANNELS, RECORD_DTYPE, SAMPLES_PER_RECORD, empty_records, samples, signed_24

__version__ = "1.0.0"

# Names that need the C library: loaded from daq_sdk.device on first access.
_LIBRARY_NAMES = {
    "connect",
    "Device",
    "ChannelData",
    "AcquisitionEnded",
    "AcquisitionInterrupted",
    "AcquisitionOutOfMemory",
    "Stats",
    "ChannelStats",
    "stats",
    "set_buffer_size",
    "version",
}

__all__ = [
    "ArgumentError", "BusyError", "ChannelError", "CommandError", "ConnectError", "DaqError", "HandleError",
    "LinkError", "LoginError", "NoDataError", "ThreadError", "CapturingError", "ClearedError", "DisarmedError",
    "EndedError", "CHANNELS", "RECORD_DTYPE", "SAMPLES_PER_RECORD",
    "empty_records", "samples", "signed_24", "connect", "Device", "ChannelData", "AcquisitionEnded",
    "AcquisitionInterrupted", "AcquisitionOutOfMemory", "Stats", "ChannelStats", "stats", "set_buffer_size", "version",
]


def __getattr__(name):
    if name in _LIBRARY_NAMES:
        from . import device

        return getattr(device, name)
    raise AttributeError(f"module 'daq_sdk' has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | _LIBRARY_NAMES)
