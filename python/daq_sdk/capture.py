"""Triggered capture: the library's capture (daq_capture_*) as a generator of events with numpy windows.

The detector, the history and the alignment of the channels all live in the C library; this module
converts units, lays the windows out as arrays and keeps Ctrl-C working during the waits.
"""

import ctypes
import math
import re
import time
from dataclasses import dataclass

import numpy as np

from . import _cstructs, _library, errors
from .records import CHANNELS

_lib = _library.lib

# The longest single wait inside the library: Python runs its signal handlers (Ctrl-C) only between calls.
_SLICE_MS = 200

SLOPES = {"rising": 0, "falling": 1, "either": 2}

FLAG_NAMES = {
    0x01: "short_pre",
    0x02: "dropped",
    0x04: "run_changed",
    0x08: "cut",
    0x10: "software",
}

MAX_WINDOW = 1048576


def flag_names(flags):
    """The names of the flags set in a capture flag word, in bit order."""
    return [name for bit, name in FLAG_NAMES.items() if flags & bit]


@dataclass(frozen=True)
class Trigger:
    """Where and how the capture triggers. level is in counts, or in `unit` (converted through a channel setup)."""

    channel: int
    level: float
    slope: str = "rising"
    unit: str = ""


_TRIGGER = re.compile(r"^\s*(\d+)\s*:\s*(rising|falling|either)\s*:\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*(\S*)\s*$")


def parse_trigger(text):
    """A trigger as daq-acquire writes it, "CH:rising|falling|either:LEVEL[unit]", as a Trigger."""
    match = _TRIGGER.match(str(text))
    if not match:
        raise ValueError(
            f"trigger {text!r}: write CHANNEL:SLOPE:LEVEL[unit], for example 0:rising:0.5g or 3:falling:-20000"
        )
    channel, slope, level, unit = match.groups()
    return Trigger(channel=int(channel), level=float(level), slope=slope, unit=unit)


_DURATION = re.compile(r"^\s*(\d+\.?\d*|\.\d+)\s*(s|ms|us|samples?|)\s*$")


def samples_of(length, rate, what):
    """A window length as samples: an int counts samples; a float, or a text such as "50ms", is time and needs rate."""
    if isinstance(length, bool):
        raise TypeError(f"{what} must be a number of samples or a duration")
    if isinstance(length, (int, np.integer)):
        count = int(length)
    else:
        if isinstance(length, str):
            match = _DURATION.match(length)
            if not match:
                raise ValueError(f"{what} {length!r}: write samples (400) or a time (50ms, 0.2s)")
            value, unit = float(match.group(1)), match.group(2)
            if unit.startswith("sample"):
                count = int(value)
                if count != value:
                    raise ValueError(f"{what} {length!r}: a whole number of samples")
                return _checked(count, what)
            seconds = value * {"s": 1.0, "": 1.0, "ms": 1e-3, "us": 1e-6}[unit]
        else:
            seconds = float(length)
        if not rate or not rate > 0:
            raise ValueError(f"{what} given as a time needs rate= (samples per second per channel)")
        count = int(round(seconds * float(rate)))
    return _checked(count, what)


def _checked(count, what):
    if count < 0 or count > MAX_WINDOW:
        raise ValueError(f"{what} of {count} samples: 0 to {MAX_WINDOW}")
    return count


@dataclass
class Window:
    """One channel's samples around a trigger."""

    channel: int
    first_index: int  # index since the run began of data[0]
    flags: int
    data: np.ndarray  # int32 counts, or float64 in the unit of the channel setup
    unit: str = "counts"

    @property
    def flag_names(self):
        return flag_names(self.flags)


@dataclass
class CaptureEvent:
    """One event: the trigger and a window of every captured channel."""

    number: int         # 1 for the first event of the capture
    trigger_index: int  # index of the trigger sample since the run began
    run: int            # run-start packets since the connection was opened
    flags: int          # every window's flags, plus "software"
    detected: float     # time.time() when the library found the trigger
    events_lost: int    # events the library dropped because they were not taken in time
    pre: int            # samples asked for before the trigger
    windows: dict       # channel -> Window

    @property
    def flag_names(self):
        return flag_names(self.flags)

    def __getitem__(self, channel):
        return self.windows[channel].data


def _level_in_counts(trigger, setup):
    if not trigger.unit or trigger.unit == "counts":
        counts = trigger.level
    else:
        if setup is None:
            raise ValueError(
                f"trigger level {trigger.level:g}{trigger.unit}: a level in units needs setup= (a channel setup)"
            )
        spec = setup.channel(trigger.channel)
        if not spec.in_units or spec.output_unit != trigger.unit:
            raise ValueError(
                f"trigger level in {trigger.unit}, but channel {trigger.channel} is in {spec.output_unit} in the setup"
            )
        counts = (trigger.level - spec.offset) / spec.scale
    if not math.isfinite(counts) or not -(2**23) <= round(counts) < 2**23:
        raise ValueError(f"trigger level {trigger.level:g}{trigger.unit} is outside the 24-bit range of counts")
    return int(round(counts))


def _hysteresis_in_counts(hysteresis, trigger, setup):
    """Hysteresis as counts: a number in the trigger's unit, or counts when the trigger is in counts."""
    if hysteresis is None:
        return 0
    value = float(hysteresis)
    if trigger.unit and trigger.unit != "counts":
        value = abs(value / setup.channel(trigger.channel).scale)
    if not math.isfinite(value) or not 0 <= value < 2**24:
        raise ValueError(f"hysteresis {hysteresis}: 0 to 16777215 counts")
    return int(round(value))


def _setup_of(setup):
    if setup is None:
        return None
    if isinstance(setup, (str, bytes)) or hasattr(setup, "__fspath__"):
        from .channel_setup import load_channel_setup

        return load_channel_setup(setup)
    return setup


def capture(device, trigger, pre, post, events=1, channels=range(CHANNELS), hysteresis=0, holdoff=0, setup=None,
            rate=None, queue=0, timeout=None):
    """Arms the library's capture and yields a CaptureEvent per trigger; see Device.capture."""
    if not isinstance(trigger, Trigger):
        trigger = parse_trigger(trigger)
    if trigger.slope not in SLOPES:
        raise ValueError(f"slope {trigger.slope!r}: rising, falling or either")
    if not 0 <= trigger.channel < CHANNELS:
        raise errors.ChannelError(errors.DAQ_ERR_CHANNEL, context=f"trigger channel {trigger.channel}")
    setup = _setup_of(setup)
    channels = sorted({int(c) for c in channels})
    if not channels or channels[0] < 0 or channels[-1] >= CHANNELS:
        raise errors.ChannelError(errors.DAQ_ERR_CHANNEL, context=f"channels {channels}: 0 to 11, at least one")
    config = _cstructs.CaptureConfig()
    config.size = ctypes.sizeof(config)
    config.channel_mask = sum(1 << c for c in channels)
    config.trigger_channel = trigger.channel
    config.slope = SLOPES[trigger.slope]
    config.level = _level_in_counts(trigger, setup)
    config.hysteresis = _hysteresis_in_counts(hysteresis, trigger, setup)
    config.pre_samples = samples_of(pre, rate, "pre")
    config.post_samples = samples_of(post, rate, "post")
    config.holdoff_samples = samples_of(holdoff, rate, "holdoff")
    if config.post_samples < 1:
        raise ValueError("post must be at least one sample: the trigger sample itself")
    if config.pre_samples + config.post_samples > MAX_WINDOW:
        raise ValueError(f"pre + post of {config.pre_samples + config.post_samples} samples: at most {MAX_WINDOW}")
    events = 0 if events is None else int(events)
    if events < 0:
        raise ValueError("events: 1 or more, or 0 (or None) for every trigger until stopped")
    config.events = events
    config.queue_events = int(queue)
    return _events(device, config, channels, setup, timeout)


def _events(device, config, channels, setup, timeout):
    window_length = config.pre_samples + config.post_samples
    samples = np.empty(len(channels) * window_length, dtype=np.int32)
    info = _cstructs.CaptureEvent()
    handle = device._handle_ref
    # None while the arm's status is unknown: Python raises a pending KeyboardInterrupt as a call returns,
    # before its result is stored, so a Ctrl-C then leaves the capture armed with no status to tell.
    status = None
    another_holds_it = device._capture_armed
    try:
        device._enter()
        try:
            status = _lib.daq_capture_arm(ctypes.byref(config), handle)
        finally:
            device._leave()
        if status != errors.DAQ_OK:
            raise errors.error_for(status, "arming the capture")
        device._capture_armed = True
        while True:
            event = _next_event(device, info, samples, timeout)
            if event is None:
                return
            yield _to_event(info, samples, channels, setup, config.pre_samples)
    finally:
        # Also on Ctrl-C and when the caller stops iterating: the channels are the application's again.
        # An interrupted arm may have armed: disarm then too, unless another generator holds the capture.
        ours = status == errors.DAQ_OK or (status is None and not another_holds_it)
        if ours:
            if not device._closing:
                _lib.daq_capture_disarm(handle)
            device._capture_armed = False


def _next_event(device, info, samples, timeout):
    """Waits for the next event in slices (so that Ctrl-C is seen); None when the capture has made all its events."""
    deadline = None if timeout is None else time.monotonic() + float(timeout)
    while True:
        if deadline is None:
            wait_ms = _SLICE_MS
        else:
            wait_ms = min(_SLICE_MS, max(0, math.ceil((deadline - time.monotonic()) * 1000.0)))
        info.size = ctypes.sizeof(info)
        device._enter()
        try:
            status = _lib.daq_capture_wait(wait_ms, ctypes.byref(info), samples.ctypes.data, len(samples),
                                           device._handle_ref)
        finally:
            device._leave()
        if status == errors.DAQ_OK:
            return info
        if status == errors.DAQ_ERR_DISARMED:
            return None
        if status == errors.DAQ_ERR_NO_DATA:
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError(f"no capture event within {timeout} s")
            continue
        raise errors.error_for(status, "waiting for a capture event")


def _to_event(info, samples, channels, setup, pre):
    windows = {}
    for i in range(info.window_count):
        w = info.window[i]
        counts = samples[w.offset:w.offset + w.count].copy()
        unit = "counts"
        data = counts
        if setup is not None:
            spec = setup.channel(w.channel)
            if spec.in_units:
                data = spec.to_units(counts.astype(np.float64))
                unit = spec.output_unit
        windows[w.channel] = Window(channel=w.channel, first_index=w.first_index, flags=w.flags, data=data, unit=unit)
    return CaptureEvent(number=info.number, trigger_index=info.trigger_index, run=info.run, flags=info.flags,
                        detected=info.detected_us / 1e6, events_lost=info.events_lost, pre=pre, windows=windows)
