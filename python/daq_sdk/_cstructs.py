"""The C structures of daq_sdk.h and daq_sdk_ext.h that the package passes to the library, as ctypes types."""

import ctypes

from .records import CHANNELS


class Handle(ctypes.Structure):
    _fields_ = [("data_socket", ctypes.c_uint64), ("cmd_socket", ctypes.c_uint64)]


class ChannelStats(ctypes.Structure):
    _fields_ = [
        ("records_queued", ctypes.c_uint64),
        ("records_read", ctypes.c_uint64),
        ("records_dropped", ctypes.c_uint64),
        ("records_lost", ctypes.c_uint64),
        ("dump_samples", ctypes.c_uint64),
        ("dump_errors", ctypes.c_uint64),
        ("queued", ctypes.c_uint32),
        ("queued_peak", ctypes.c_uint32),
    ]


class Stats(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("data_connected", ctypes.c_uint32),
        ("data_bytes", ctypes.c_uint64),
        ("data_packets", ctypes.c_uint64),
        ("data_frames", ctypes.c_uint64),
        ("runs", ctypes.c_uint64),
        ("bytes_skipped", ctypes.c_uint64),
        ("packets_skipped", ctypes.c_uint64),
        ("commands_sent", ctypes.c_uint64),
        ("commands_refused", ctypes.c_uint64),
        ("commands_unanswered", ctypes.c_uint64),
        ("keepalives_answered", ctypes.c_uint64),
        ("data_idle_ms", ctypes.c_uint64),
        ("channel", ChannelStats * CHANNELS),
        ("records_cleared", ctypes.c_uint64 * CHANNELS),
        ("packets_truncated", ctypes.c_uint64),
        ("command_connected", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


LOG_FUNCTION = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)


class Features(ctypes.Structure):
    _fields_ = [
        ("rms", ctypes.c_double),
        ("ac_rms", ctypes.c_double),
        ("peak", ctypes.c_double),
        ("crest_factor", ctypes.c_double),
        ("mean", ctypes.c_double),
        ("minimum", ctypes.c_double),
        ("maximum", ctypes.c_double),
        ("count", ctypes.c_uint64),
    ]


class StreamGap(ctypes.Structure):
    _fields_ = [
        ("record", ctypes.c_uint32),
        ("frame_head0_before", ctypes.c_uint32),
        ("frame_head0_after", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("sample_index", ctypes.c_uint64),
        ("missing_records", ctypes.c_uint64),
    ]


class StreamFacts(ctypes.Structure):
    _fields_ = [
        ("first_sample", ctypes.c_uint64),
        ("samples", ctypes.c_uint64),
        ("missing_records", ctypes.c_uint64),
        ("gaps", ctypes.c_uint32),
        ("run_starts", ctypes.c_uint32),
        ("total_records", ctypes.c_uint64),
        ("total_samples", ctypes.c_uint64),
        ("total_missing_records", ctypes.c_uint64),
        ("total_run_starts", ctypes.c_uint64),
        ("step", ctypes.c_uint32),
        ("rate_basis", ctypes.c_int32),
        ("rate", ctypes.c_double),
    ]


class CaptureConfig(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("channel_mask", ctypes.c_uint32),
        ("trigger_channel", ctypes.c_uint32),
        ("slope", ctypes.c_uint32),
        ("level", ctypes.c_int32),
        ("hysteresis", ctypes.c_uint32),
        ("pre_samples", ctypes.c_uint32),
        ("post_samples", ctypes.c_uint32),
        ("holdoff_samples", ctypes.c_uint32),
        ("events", ctypes.c_uint32),
        ("queue_events", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


class CaptureWindow(ctypes.Structure):
    _fields_ = [
        ("channel", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("trigger_index", ctypes.c_uint64),
        ("first_index", ctypes.c_uint64),
        ("count", ctypes.c_uint32),
        ("offset", ctypes.c_uint32),
    ]


class CaptureEvent(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("number", ctypes.c_uint64),
        ("trigger_index", ctypes.c_uint64),
        ("run", ctypes.c_uint64),
        ("detected_us", ctypes.c_int64),
        ("events_lost", ctypes.c_uint64),
        ("window_count", ctypes.c_uint32),
        ("window_length", ctypes.c_uint32),
        ("window", CaptureWindow * CHANNELS),
    ]


class BandsConfig(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("fraction", ctypes.c_uint32),
        ("rate", ctypes.c_double),
        ("low_hz", ctypes.c_double),
        ("high_hz", ctypes.c_double),
        ("time_constant_s", ctypes.c_double),
    ]


class BandInfo(ctypes.Structure):
    _fields_ = [
        ("number", ctypes.c_int32),
        ("decimation", ctypes.c_uint32),
        ("exact_hz", ctypes.c_double),
        ("nominal_hz", ctypes.c_double),
        ("lower_hz", ctypes.c_double),
        ("upper_hz", ctypes.c_double),
    ]


class SoundLevels(ctypes.Structure):
    _fields_ = [
        ("leq", ctypes.c_double),
        ("fast", ctypes.c_double),
        ("slow", ctypes.c_double),
        ("fast_max", ctypes.c_double),
        ("fast_min", ctypes.c_double),
        ("slow_max", ctypes.c_double),
        ("slow_min", ctypes.c_double),
        ("peak_c", ctypes.c_double),
        ("seconds", ctypes.c_double),
        ("count", ctypes.c_uint64),
        ("fast_settled", ctypes.c_uint32),
        ("slow_settled", ctypes.c_uint32),
    ]


class SeverityConfig(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("input", ctypes.c_uint32),
        ("rate", ctypes.c_double),
        ("low_hz", ctypes.c_double),
        ("high_hz", ctypes.c_double),
        ("velocity_scale", ctypes.c_double),
        ("boundaries", ctypes.c_double * 3),
    ]


class SeverityResult(ctypes.Structure):
    _fields_ = [
        ("rms", ctypes.c_double),
        ("zone", ctypes.c_uint32),
        ("previous_zone", ctypes.c_uint32),
        ("changed", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("count", ctypes.c_uint64),
    ]
