"""The device connection: connect(), Device with one method per configuration call, reads into numpy, acquire(), stats."""

import ctypes
import ipaddress
import math
import os
import socket
import threading
import time
from dataclasses import dataclass, fields

import numpy as np

from . import _cstructs, _library, errors
from .records import CHANNELS, RECORD_DTYPE, SAMPLES_PER_RECORD, samples

_lib = _library.lib

# The longest single wait inside the library: Python runs its signal handlers
# (Ctrl-C) only between library calls.
_SLICE_MS = 200
# A wait that ends this much before its time was ended by a clear or by the end of the connection.
_EARLY_FRACTION = 0.8


def _check(status, context):
    if status != errors.DAQ_OK:
        raise errors.error_for(status, context)


def _call_checked(function, arguments, context):
    """Calls a library function and raises for a failed status; the lines it logged on the way go to
    logging as warnings only when it succeeded (an exception already says what failed)."""
    with _library.held_log_lines() as lines:
        status = function(*arguments)
    for text in lines:
        _library.log_line(text, failed_call=status != errors.DAQ_OK)
    _check(status, context)


def _port_number(number, what):
    """An I/O port or trigger line number, counted from 1 (the library sends number - 1)."""
    number = int(number)
    if number < 1 or number > 2**31 - 1:
        raise errors.ArgumentError(
            errors.DAQ_ERR_ARGUMENT, context=f"{what} {number}: {what}s are numbered from 1 (to {2**31 - 1})"
        )
    return number


def _ipv4(host):
    try:
        return str(ipaddress.IPv4Address(host))
    except ValueError:
        pass
    try:
        return socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]
    except (socket.gaierror, IndexError) as error:
        raise errors.ConnectError(errors.DAQ_ERR_CONNECT, context=f"cannot resolve {host!r} to an IPv4 address ({error})")


def _encode(text, what):
    if isinstance(text, bytes):
        return text
    if not isinstance(text, str):
        raise TypeError(f"{what} must be str or bytes")
    return text.encode("utf-8")


def _channel(channel):
    channel = int(channel)
    if not 0 <= channel < CHANNELS:
        raise errors.ChannelError(errors.DAQ_ERR_CHANNEL, context=f"channel {channel}")
    return channel


def _timeout(timeout):
    if timeout is None:
        return None
    timeout = float(timeout)
    if not timeout >= 0:
        raise ValueError("timeout must be None (no limit) or a number of seconds >= 0")
    return timeout


def set_buffer_size(size):
    """The most records each channel queue keeps (oldest dropped beyond it); at most 500000."""
    _lib.daq_set_buffer_size(int(size))


def version():
    """The C library's version, "MAJOR.MINOR.PATCH"."""
    return _library.version()


@dataclass(frozen=True)
class ChannelStats:
    records_queued: int
    records_read: int
    records_dropped: int
    records_lost: int
    dump_samples: int
    dump_errors: int
    queued: int
    queued_peak: int
    records_cleared: int = 0  # thrown away by clear_buffer


@dataclass(frozen=True)
class Stats:
    """Counters of the current connection, or of the last one after it ended."""

    data_connected: bool
    data_bytes: int
    data_packets: int
    data_frames: int
    runs: int
    bytes_skipped: int
    packets_skipped: int
    commands_sent: int
    commands_refused: int
    commands_unanswered: int
    keepalives_answered: int
    data_idle_ms: int
    channels: tuple  # ChannelStats per channel 0 to 11
    packets_truncated: int = 0  # payloads the end of the data connection cut short
    command_connected: bool = False  # the command connection is live


def stats():
    """The library's counters as a Stats (works without a connection)."""
    raw = _cstructs.Stats()
    raw.size = ctypes.sizeof(raw)
    _check(_lib.daq_get_stats(ctypes.byref(raw)), "daq_get_stats")
    channel_names = [f.name for f in fields(ChannelStats) if f.name != "records_cleared"]
    channels = tuple(
        ChannelStats(*(getattr(c, n) for n in channel_names), records_cleared=raw.records_cleared[i])
        for i, c in enumerate(raw.channel)
    )
    values = {f.name: getattr(raw, f.name) for f in fields(Stats) if f.name != "channels"}
    values["data_connected"] = bool(values["data_connected"])
    values["command_connected"] = bool(values["command_connected"])
    return Stats(channels=channels, **values)


@dataclass
class ChannelData:
    """What acquire() read from one channel: the samples and, per record, its frame head words and sample count."""

    samples: np.ndarray       # int32, signed 24-bit values
    frame_head0: np.ndarray   # uint32 per record (frame counter of the device)
    frame_head1: np.ndarray   # uint32 per record (time stamp of the device)
    sample_count: np.ndarray  # uint32 per record


# The record words ChannelData keeps, besides the samples.
_RECORD_WORDS = ("frame_head0", "frame_head1", "sample_count")


class AcquisitionEnded(errors.HandleError):
    """The connection ended (by the device, or close() from another thread) before acquire() reached its limit.

    `partial` holds what was read, as acquire() would have returned it.
    """

    def __init__(self, partial, context):
        super().__init__(errors.DAQ_ERR_HANDLE, context=context)
        self.partial = partial


class AcquisitionOutOfMemory(MemoryError):
    """Memory ran out during acquire(): `partial` holds everything kept until then, as acquire() returns it."""

    def __init__(self, partial, message):
        super().__init__(message)
        self.partial = partial


class AcquisitionInterrupted(KeyboardInterrupt):
    """Ctrl-C during acquire(): still a KeyboardInterrupt, with what was read in `partial`."""

    def __init__(self, partial):
        super().__init__("acquire interrupted; the records read so far are in .partial")
        self.partial = partial


def _dump_directory(dump_dir):
    """dump_dir as the library takes it, created when missing; ArgumentError naming it when it cannot serve."""
    path = os.fspath(dump_dir)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if not path:
        raise errors.ArgumentError(errors.DAQ_ERR_ARGUMENT, context="dump_dir is empty: name a directory")
    if os.path.exists(path) and not os.path.isdir(path):
        raise errors.ArgumentError(errors.DAQ_ERR_ARGUMENT, context=f"dump_dir {path!r} exists and is not a directory")
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise errors.ArgumentError(
            errors.DAQ_ERR_ARGUMENT, context=f"dump_dir {path!r} does not exist and cannot be created ({error.strerror})"
        ) from None
    return path


def connect(host, port, user, password, dump_dir=None, dump=None):
    """Connects to the device at host (data port `port`, command port 25555) and returns a Device.

    The library writes no dump files unless asked: dump_dir names the directory for them (created
    when missing); dump=True without dump_dir writes them into the working directory. Both are
    process-wide settings of the library and apply from this call on.
    """
    if dump is None:
        dump = dump_dir is not None
    elif not dump and dump_dir is not None:
        raise ValueError("dump_dir given with dump=False: leave out one of them")
    _library.disconnect_orphans()
    if _library.open_devices:
        # Checked before the dump settings change: they would apply to the open connection.
        open_device = next(iter(_library.open_devices))
        raise errors.BusyError(errors.DAQ_ERR_BUSY, context=f"connecting to {host}: {open_device!r} is still open")
    address = _ipv4(host)
    if dump_dir is not None:
        directory = _dump_directory(dump_dir)
        _call_checked(_lib.daq_set_dump_directory, [os.fsencode(directory)], f"dump_dir {directory!r}")
    else:
        _lib.daq_set_dump_directory(None)
    _lib.daq_set_dump_enabled(1 if dump else 0)
    handle = _cstructs.Handle()
    arguments = [
        address.encode("ascii"), int(port), _encode(user, "user"), _encode(password, "password"), ctypes.byref(handle)
    ]
    _call_checked(_lib.daq_connect, arguments, f"connecting to {host} (data port {port})")
    return Device(handle, address, int(port))


class Device:
    """An open device connection. Use it in `with`, or call close()."""

    def __init__(self, handle, host, port):
        self._handle = handle
        self._handle_ref = ctypes.byref(handle)
        self.host = host
        self.port = port
        self._state = threading.Condition()
        self._users = 0
        self._closing = False
        self._closed = False
        self._capture_armed = False  # a capture generator of this device holds the library's capture
        _library.open_devices.add(self)

    # ---- life ----------------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        if getattr(self, "_closing", True):
            return
        if getattr(_library.logging_thread, "active", False):
            _library.orphaned_handles.append(self._handle)
            return
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self):
        state = "closed" if self._closed else "open"
        return f"<daq_sdk.Device {self.host}:{self.port} {state}>"

    def close(self):
        """Disconnects (waits for calls of other threads to end first). Closing twice does nothing."""
        with self._state:
            if self._closing:
                return
            self._closing = True
            while self._users > 0:
                self._state.wait()
            self._closed = True
        _lib.daq_disconnect(self._handle_ref)
        _library.open_devices.discard(self)
        _library.deliver_log_lines()  # the take-down's lines reach logging before close returns

    disconnect = close

    @property
    def connected(self):
        """True while the data connection is live."""
        if self._closed:
            return False
        return _lib.daq_get_connect_status(self._handle_ref) == errors.DAQ_OK

    def _enter(self):
        with self._state:
            if self._closing:
                raise errors.HandleError(errors.DAQ_ERR_HANDLE, context="the device connection is closed")
            self._users += 1

    def _leave(self):
        with self._state:
            self._users -= 1
            if self._users == 0:
                self._state.notify_all()

    def _command(self, name, *arguments):
        self._enter()
        try:
            _call_checked(getattr(_lib, name), [*arguments, self._handle_ref], name)
        finally:
            self._leave()

    # ---- configuration: one method per call ----------------------------

    def basic_config(self, buffer, mode):
        """daq_basic_config: buffer (sent as buffer * 0.125) and mode."""
        self._command("daq_basic_config", int(buffer), int(mode))

    def buffer_config(self, buffer):
        """daq_buffer_config: buffer (sent as buffer * 0.125)."""
        self._command("daq_buffer_config", int(buffer))

    def sample_config(self, channel, mode):
        """daq_sample_config: sample mode of a channel."""
        self._command("daq_sample_config", int(channel), int(mode))

    def power(self, on):
        """daq_power_config: True starts acquisition, False stops it."""
        self._command("daq_power_config", 1 if on else 0)

    def enable_channel(self, channel, enabled=True):
        """daq_channel_enable_config: switch a channel on or off."""
        self._command("daq_channel_enable_config", int(channel), 1 if enabled else 0)

    def iepe_coupling(self, channel, iepe, coupling_mode):
        """daq_iepe_coupling_config: IEPE on/off and coupling mode 0 to 3 of a channel."""
        self._command("daq_iepe_coupling_config", int(channel), 1 if iepe else 0, int(coupling_mode))

    def voltage_current(self, channel, voltage_current):
        """daq_collect_voltage_current_config: voltage/current selection of a channel."""
        self._command("daq_collect_voltage_current_config", int(channel), int(voltage_current))

    def mode_config(self, sample_a, sample_b):
        """daq_mode_config: sample modes A and B."""
        self._command("daq_mode_config", int(sample_a), int(sample_b))

    def io_config(self, port, value):
        """daq_io_config: I/O port (from 1) configuration."""
        self._command("daq_io_config", _port_number(port, "I/O port"), int(value))

    def io_set(self, port, value):
        """daq_io_set: set an I/O port (from 1)."""
        self._command("daq_io_set", _port_number(port, "I/O port"), int(value))

    def io_get(self, port):
        """daq_io_get: the value of an I/O port (from 1)."""
        value = ctypes.c_int32()
        self._command("daq_io_get", _port_number(port, "I/O port"), ctypes.byref(value))
        return value.value

    def trigger_fpga(self, value):
        """daq_trigger_fpga."""
        self._command("daq_trigger_fpga", int(value))

    def trigger_io_set(self, line, active_value):
        """daq_trigger_io_set: trigger line (from 1) and its active value."""
        self._command("daq_trigger_io_set", _port_number(line, "trigger line"), int(active_value))

    def clear_buffer(self, channel):
        """Empties a channel's queue (releases its waiting readers)."""
        self._command("daq_clear_buffer", int(channel))

    # ---- triggered capture -----------------------------------------------

    def capture(self, trigger, pre, post, events=1, channels=range(CHANNELS), hysteresis=0, holdoff=0,
                setup=None, rate=None, queue=0, timeout=None):
        """Yields a CaptureEvent for each trigger: a window of every channel in `channels` around it.

        trigger is "CH:rising|falling|either:LEVEL[unit]" (as daq-acquire --trigger) or a
        daq_sdk.capture.Trigger; a level in units (and hysteresis then in the same unit) is turned
        into counts through `setup` (a ChannelSetup or the path of a setup file), which also makes
        the windows float64 in units. pre and post are samples (int), or times ("50ms", 0.2) with
        rate= (samples per second per channel); post counts from the trigger sample on. holdoff
        (after each window) is the same. events: 1 single, N up to N, 0 or None every trigger.
        The capture is armed when iteration begins and disarmed when it ends (all events made,
        break, an exception, Ctrl-C: a KeyboardInterrupt as the reads raise it). While armed the
        library reads the captured channels itself: read() of them raises CapturingError.
        timeout bounds each wait for an event (None: no limit; TimeoutError when passed).
        """
        from .capture import capture

        return capture(self, trigger, pre, post, events=events, channels=channels, hysteresis=hysteresis,
                       holdoff=holdoff, setup=setup, rate=rate, queue=queue, timeout=timeout)

    def force_trigger(self):
        """Makes an event of the armed capture now: its trigger is the first sample of the trigger
        channel that the library receives after the call."""
        self._command("daq_capture_force")

    # ---- data ----------------------------------------------------------

    def stats(self):
        return stats()

    samples = staticmethod(samples)

    def _wait(self, mask, min_records, wait_ms, ready):
        """One bounded wait; True when it ended early without a ready channel (a clear or the end of the data)."""
        started = time.monotonic()
        status = _lib.daq_wait_channels(mask, min_records, wait_ms, ctypes.byref(ready), self._handle_ref)
        if status == errors.DAQ_OK:
            return False
        if status != errors.DAQ_ERR_NO_DATA:
            raise errors.error_for(status, "waiting for records")
        return time.monotonic() - started < _EARLY_FRACTION * wait_ms / 1000.0

    def _take(self, channel, address, space, taken):
        status = _lib.daq_read_channel(channel, 1, space, 0, address, ctypes.byref(taken), self._handle_ref)
        if status == errors.DAQ_OK:
            return taken.value
        if status == errors.DAQ_ERR_NO_DATA:
            return 0
        raise errors.error_for(status, f"reading channel {channel}")

    def _ended_error(self, what):
        return errors.HandleError(
            errors.DAQ_ERR_HANDLE, context=f"{what}: the data connection has ended and every queued record was read"
        )

    def read_into(self, channel, buffer, min_records=1, timeout=1.0):
        """Reads up to len(buffer) records of a channel into buffer (a RECORD_DTYPE array) and returns their number.

        Waits until min_records are queued (0 counts as 1) or timeout seconds have passed (None: no limit,
        0: no wait), then takes what is queued, oldest first, in one step. Returns early, with what is
        queued, when the channel's queue is cleared. Raises HandleError when nothing is left to read
        after the device ended the data connection. Ctrl-C interrupts the wait without taking records.
        """
        channel = _channel(channel)
        timeout = _timeout(timeout)
        if not isinstance(buffer, np.ndarray) or buffer.dtype != RECORD_DTYPE or buffer.ndim != 1:
            raise TypeError("buffer must be a one-dimensional numpy array of daq_sdk.RECORD_DTYPE")
        if not buffer.flags.c_contiguous or not buffer.flags.writeable:
            raise ValueError("buffer must be contiguous and writeable")
        space = len(buffer)
        min_records = max(1, int(min_records))
        if space == 0 or min_records > space:
            raise errors.ArgumentError(
                errors.DAQ_ERR_ARGUMENT, context=f"min_records {min_records} with room for {space} records"
            )
        capacity = _lib.daq_get_buffer_size()
        if min_records > capacity:
            raise errors.ArgumentError(
                errors.DAQ_ERR_ARGUMENT,
                context=f"min_records {min_records} above the queue capacity of {capacity} records, "
                "which no queue can ever hold",
            )
        ready = ctypes.c_uint32()
        taken = ctypes.c_uint32()
        self._enter()
        try:
            deadline = None if timeout is None else time.monotonic() + timeout
            while True:
                if deadline is None:
                    wait_ms = _SLICE_MS
                else:
                    wait_ms = min(_SLICE_MS, math.ceil(max(0.0, deadline - time.monotonic()) * 1000.0))
                if wait_ms <= 0:
                    break
                released = self._wait(1 << channel, min_records, wait_ms, ready)
                if ready.value or released or self._closing:
                    break
            got = self._take(channel, buffer.ctypes.data, space, taken)
            if got == 0 and not self.connected:
                raise self._ended_error(f"reading channel {channel}")
            return got
        finally:
            self._leave()

    def read(self, channel, max_records, min_records=1, timeout=1.0):
        """Reads up to max_records records of a channel (see read_into) and returns them as a RECORD_DTYPE array."""
        buffer = np.empty(int(max_records), dtype=RECORD_DTYPE)
        got = self.read_into(channel, buffer, min_records=min_records, timeout=timeout)
        return buffer[:got].copy() if got < len(buffer) // 2 else buffer[:got]

    def acquire(self, channels=range(CHANNELS), seconds=None, records=None):
        """Reads the listed channels on this one thread until `seconds` have passed or each channel has `records`.

        Start the acquisition first (power(True)). Returns {channel: ChannelData}. Records are turned into
        samples as they are read, so the call returns on time: memory is 76 bytes per record of 16
        samples (4.75 bytes per sample: int32 samples plus three words per record), for example
        12 channels at 128 kS/s take about 7.3 MB per second of acquisition; while acquiring, the
        arrays grow in steps and may hold up to half as much again.
        Raises AcquisitionEnded (a HandleError, with .partial) when the device ends the data connection
        first, on Ctrl-C AcquisitionInterrupted (a KeyboardInterrupt, with .partial), and when memory runs
        out AcquisitionOutOfMemory (a MemoryError, with .partial holding everything kept until then).
        """
        channels = sorted({_channel(c) for c in channels})
        if not channels:
            raise ValueError("no channels to acquire")
        if seconds is None and records is None:
            raise ValueError("give seconds, records or both")
        target = None if records is None else int(records)
        if target is not None and target <= 0:
            raise ValueError("records must be at least 1")
        if seconds is not None and not float(seconds) >= 0:
            raise ValueError("seconds must be a number >= 0")
        deadline = None if seconds is None else time.monotonic() + float(seconds)
        chunk = 4096 if target is None else min(target, 4096)
        scratch = np.empty(chunk, dtype=RECORD_DTYPE)
        kept = {c: _ChannelStore(target) for c in channels}
        pending = set(channels)
        ready = ctypes.c_uint32()
        taken = ctypes.c_uint32()
        ended = None
        interrupted = False
        out_of_memory = None
        self._enter()
        try:
            while pending:
                if self._closing:
                    ended = "the device connection was closed"
                    break
                if deadline is None:
                    wait_ms = _SLICE_MS
                else:
                    wait_ms = min(_SLICE_MS, math.ceil((deadline - time.monotonic()) * 1000.0))
                    if wait_ms <= 0:
                        break
                mask = sum(1 << c for c in pending)
                released = self._wait(mask, 1, wait_ms, ready)
                for c in sorted(pending):
                    if not ready.value & (1 << c):
                        continue
                    space = chunk if target is None else min(chunk, target - kept[c].records)
                    try:
                        # Room first: memory that runs out then costs no record taken from the library.
                        kept[c].reserve(space)
                    except MemoryError:
                        out_of_memory = (c, 0)
                        break
                    got = self._take(c, scratch.ctypes.data, space, taken)
                    try:
                        kept[c].append(scratch[:got])
                    except MemoryError:
                        out_of_memory = (c, got)
                        break
                    if target is not None and kept[c].records >= target:
                        pending.discard(c)
                if out_of_memory:
                    break
                if released and not ready.value and not self.connected:
                    ended = "the device ended the data connection"
                    break
        except KeyboardInterrupt:
            interrupted = True
        except MemoryError:
            out_of_memory = (None, 0)
        finally:
            self._leave()
        result = {c: kept[c].finish() for c in channels}
        counts = ", ".join(f"{c}: {kept[c].records}" for c in channels)
        if out_of_memory:
            channel, lost = out_of_memory
            unkept = f"; the {lost} records of channel {channel} read last could not be kept" if lost else ""
            raise AcquisitionOutOfMemory(
                result, f"acquire: out of memory; records kept per channel {counts} (in .partial){unkept}"
            )
        if interrupted:
            raise AcquisitionInterrupted(result)
        if ended:
            raise AcquisitionEnded(result, f"acquire: {ended} (records read per channel {counts})")
        return result


class _ChannelStore:
    """One channel's samples and record words, kept compactly in arrays that grow in place.

    Growth goes through ndarray.resize, which the allocator does without copying for large blocks, so
    neither the growth nor the final trim costs a second copy of everything read.
    """

    _FIRST_RECORDS = 4096

    def __init__(self, target):
        capacity = self._FIRST_RECORDS if target is None else min(target, self._FIRST_RECORDS)
        self.records = 0
        self.sample_total = 0
        self.samples = np.empty(capacity * SAMPLES_PER_RECORD, dtype=np.int32)
        self.words = {name: np.empty(capacity, dtype=np.uint32) for name in _RECORD_WORDS}

    @staticmethod
    def _ensure(array, needed):
        if needed <= len(array):
            return
        try:
            array.resize(max(needed, len(array) + len(array) // 2), refcheck=False)
        except MemoryError:
            array.resize(needed, refcheck=False)

    def reserve(self, records):
        """Room for that many more records of 16 samples each."""
        for array in self.words.values():
            self._ensure(array, self.records + records)
        self._ensure(self.samples, self.sample_total + records * SAMPLES_PER_RECORD)

    def append(self, batch):
        """Adds a batch of records; on MemoryError nothing of the batch is kept and the rest stays as it was."""
        count = len(batch)
        if count == 0:
            return
        counts = np.minimum(batch["sample_count"], SAMPLES_PER_RECORD)
        full = bool(np.all(counts == SAMPLES_PER_RECORD))
        added = count * SAMPLES_PER_RECORD if full else int(counts.sum())
        for array in self.words.values():
            self._ensure(array, self.records + count)
        self._ensure(self.samples, self.sample_total + added)
        into = self.samples[self.sample_total : self.sample_total + added]
        if full:
            words = into.view(np.uint32)
            words.reshape(count, SAMPLES_PER_RECORD)[...] = batch["samples"]
            # Sign extension from 24 bits in place: the low 24 bits up, then an arithmetic shift down.
            np.left_shift(words, np.uint32(8), out=words)
            np.right_shift(into, 8, out=into)
        else:
            into[...] = samples(batch)
        for name, array in self.words.items():
            array[self.records : self.records + count] = batch[name]
        self.records += count
        self.sample_total += added

    def finish(self):
        self.samples.resize(self.sample_total, refcheck=False)
        for array in self.words.values():
            array.resize(self.records, refcheck=False)
        return ChannelData(samples=self.samples, **self.words)
