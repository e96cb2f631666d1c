"""The package against daq-sim: connecting and configuring, reads with each kind of timeout, acquire, exceptions, Ctrl-C."""

import logging
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from conftest import package_environment

import daq_sdk
from daq_sdk import errors

CHANNELS = 12
SIM_RATE = 10000  # daq-sim's default samples per second per channel


def connect(sim, **options):
    return daq_sdk.connect(sim.address, sim.port, sim.user, sim.password, **options)


def test_connect_configure_and_log_to_logging(simulator, tmp_path, caplog, capfd):
    sim = simulator("--io-ports", 4)
    caplog.set_level(logging.INFO, logger="daq_sdk")
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    with connect(sim, dump_dir=dumps) as device:
        assert device.connected
        device.basic_config(8, 1)
        device.buffer_config(16)
        device.sample_config(3, 1)
        device.enable_channel(3, True)
        device.enable_channel(4, enabled=False)
        device.iepe_coupling(3, iepe=True, coupling_mode=2)
        device.voltage_current(3, 1)
        device.mode_config(sample_a=1, sample_b=0)
        device.io_config(1, 1)
        device.io_set(port=2, value=1)
        assert device.io_get(2) == 1
        device.io_set(2, 0)
        assert device.io_get(2) == 0
        device.trigger_fpga(1)
        device.trigger_io_set(line=4, active_value=1)
        device.power(True)
        records = device.read(3, 8, min_records=8, timeout=None)
        device.power(False)
        assert device.stats().commands_sent == 17
        assert device.stats().channels[3].records_read == 8
        assert device.stats().command_connected
    assert not device.connected
    assert not daq_sdk.stats().data_connected
    assert not daq_sdk.stats().command_connected
    assert set(records["channel_num"]) == {3}
    # The batch went to a dump file in the directory asked for, the library's log lines to logging only.
    assert [p.name.startswith("data_ch3_") for p in dumps.iterdir()] == [True]
    assert any(r.name == "daq_sdk" and "new......" in r.getMessage() for r in caplog.records)
    assert "new......" not in capfd.readouterr().out


def test_overflow_drops_are_counted_and_their_log_lines_thinned(simulator, caplog):
    sim = simulator("--fast", "--max-frames", 4000)  # 2000 records per channel
    caplog.set_level(logging.INFO, logger="daq_sdk")
    daq_sdk.set_buffer_size(100)
    with connect(sim, dump=False) as device:
        device.read(0, 1, timeout=0)  # the library logs drops of the channel read last
        device.power(True)
        while device.stats().data_frames < 4000:
            time.sleep(0.05)
        dropped = device.stats().channels[0].records_dropped
        assert len(device.read(0, 1000, timeout=0)) == 100
    assert dropped >= 1900
    lines = [r for r in caplog.records if "buffer full" in r.getMessage()]
    assert 1 <= len(lines) <= 5 and all(r.levelno == logging.WARNING for r in lines)


def test_reads_with_each_kind_of_timeout(simulator):
    # 32 frames of twelve channels: 16 records per channel, then the simulator sends nothing more.
    sim = simulator("--fast", "--max-frames", 32)
    with connect(sim, dump=False) as device:
        device.power(True)
        # No limit: waits until all 16 of channel 11 (the last block of the last frame) are there.
        last = device.read(11, 100, min_records=16, timeout=None)
        assert len(last) == 16 and set(last["channel_num"]) == {11}
        assert last["frame_head0"].tolist() == list(range(1, 32, 2))

        # No wait: what is queued, here everything, into a buffer of the caller's.
        buffer = daq_sdk.empty_records(40)
        assert device.read_into(0, buffer, timeout=0) == 16
        assert buffer["frame_head0"][:16].tolist() == list(range(0, 32, 2))
        assert len(device.read(0, 100, timeout=0)) == 0

        # A time limit: fewer than min_records are queued, so the read returns them at its end.
        started = time.monotonic()
        partial = device.read(1, 100, min_records=50, timeout=0.4)
        assert time.monotonic() - started >= 0.35
        assert len(partial) == 16 and set(partial["channel_num"]) == {1}


def test_acquire_all_channels_gives_each_channels_sine(simulator):
    records = 512  # 8192 samples per channel: 0.8 s of signal, 1.2 Hz per frequency bin
    sim = simulator("--fast", "--max-frames", 2 * records)
    with connect(sim, dump=False) as device:
        device.power(True)
        data = device.acquire(range(CHANNELS), records=records)
        device.power(False)
    assert sorted(data) == list(range(CHANNELS))
    for channel, channel_data in data.items():
        samples = channel_data.samples
        assert samples.dtype == np.int32 and len(samples) == 16 * records
        # Frame head word 0 counts frames; a group of two frames carries 16 samples of every channel.
        assert channel_data.frame_head0.tolist() == list(range(channel // 6, 2 * records, 2))
        spectrum = np.abs(np.fft.rfft((samples - samples.mean()) * np.hanning(len(samples))))
        peak = np.argmax(spectrum) * SIM_RATE / len(samples)
        assert abs(peak - 10 * (channel + 1)) < 1.5, (channel, peak)
        # Signed values: the sine swings well below zero.
        assert samples.min() < -1_000_000


def _connected(sim):
    return connect(sim, dump=False)


ERROR_CASES = [
    # (name, daq-sim options or None for no simulator, action, exception class, status)
    ("connect", None, lambda sim, unused: daq_sdk.connect(unused, 25556, "daq", "pw"), "ConnectError", -1),
    ("link", ["--fault-close-command-after", 0], lambda sim, unused: _connected(sim), "LinkError", -2),
    (
        "login",
        [],
        lambda sim, unused: daq_sdk.connect(sim.address, sim.port, sim.user, sim.password + "x"),
        "LoginError",
        -3,
    ),
    ("busy", [], lambda sim, unused: (_connected(sim), _connected(sim)), "BusyError", -4),
    ("channel", [], lambda sim, unused: _connected(sim).sample_config(12, 1), "ChannelError", -6),
    (
        "command connection lost",
        ["--fault-close-command-after", 1],
        lambda sim, unused: _once_the_command_connection_has_ended(lambda: _connected(sim)).power(True),
        "HandleError",
        -8,
    ),
    ("command refused", ["--io-ports", 2], lambda sim, unused: _connected(sim).io_set(5, 1), "CommandError", -9),
    (
        "command unanswered",
        ["--fault-stall-command-after", 1],
        lambda sim, unused: _connected(sim).power(True),
        "CommandError",
        -9,
    ),
    ("dump directory", [], lambda sim, unused: connect(sim, dump_dir=sim.log_path), "ArgumentError", -10),
    ("I/O port 0", [], lambda sim, unused: _connected(sim).io_set(0, 1), "ArgumentError", -10),
    ("I/O config port 0", [], lambda sim, unused: _connected(sim).io_config(0, 1), "ArgumentError", -10),
    ("I/O get port -1", [], lambda sim, unused: _connected(sim).io_get(-1), "ArgumentError", -10),
    ("trigger line 0", [], lambda sim, unused: _connected(sim).trigger_io_set(0, 1), "ArgumentError", -10),
]


class _LineSeen(logging.Handler):
    def __init__(self, text):
        super().__init__(logging.DEBUG)
        self.text, self.seen = text, threading.Event()

    def emit(self, record):
        if self.text in record.getMessage():
            self.seen.set()


def _once_the_command_connection_has_ended(connecting):
    # The simulator closes the command connection right after the login reply; the library's
    # command receiver notices it once its 200 ms start delay is over, and says so.
    ended = _LineSeen("hps command recv func close")
    logger = logging.getLogger("daq_sdk")
    logger.addHandler(ended)
    try:
        device = connecting()
        assert ended.seen.wait(60), "the library never noticed the end of the command connection"
    finally:
        logger.removeHandler(ended)
    return device


@pytest.mark.parametrize("name, options, action, exception, status", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_each_failure_raises_its_exception(
    simulator, unused_address, caplog, name, options, action, exception, status
):
    caplog.set_level(logging.DEBUG, logger="daq_sdk")
    sim = simulator(*options) if options is not None else None
    with pytest.raises(getattr(errors, exception)) as raised:
        action(sim, unused_address)
    assert raised.value.status == status
    assert errors.STATUS_NAMES[status] in str(raised.value)
    if exception in ("ChannelError", "ArgumentError"):
        assert isinstance(raised.value, ValueError)
    if "port" in name or "line" in name:
        # Refused before anything is sent: the device saw the login and no command.
        assert "login accepted" in sim.log() and "daq-sim: command " not in sim.log()
        assert "numbered from 1" in str(raised.value)
    # What the exception says is not repeated as a warning of the library's ("Connect error!").
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    if name == "connect":
        assert any("Connect error!" in r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG)


def test_dump_files_only_when_asked_for_and_a_missing_dump_dir_is_created(simulator, tmp_path):
    # 16 frames: 8 records per channel.
    sim = simulator("--fast", "--max-frames", 16)
    with connect(sim) as device:
        device.power(True)
        assert len(device.read(0, 8, min_records=8, timeout=None)) == 8
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("data_ch")) == []

    dumps = tmp_path / "new" / "dumps"
    with connect(sim, dump_dir=dumps) as device:
        device.power(True)
        assert len(device.read(2, 8, min_records=8, timeout=None)) == 8
    assert [p.name.startswith("data_ch2_") for p in dumps.iterdir()] == [True]

    blocker = tmp_path / "a-file"
    blocker.write_text("")
    with pytest.raises(errors.ArgumentError, match="cannot be created") as raised:
        connect(sim, dump_dir=blocker / "dumps")
    assert str(blocker / "dumps") in str(raised.value)
    with pytest.raises(ValueError, match="dump=False"):
        connect(sim, dump_dir=dumps, dump=False)


def test_a_read_asking_for_more_than_the_queue_capacity_is_refused_at_once_naming_it(simulator):
    sim = simulator()
    daq_sdk.set_buffer_size(16)
    try:
        with connect(sim, dump=False) as device:
            for timeout in (None, 30.0):
                with pytest.raises(errors.ArgumentError, match="capacity of 16 records"):
                    device.read(2, 100, min_records=17, timeout=timeout)
            assert len(device.read(2, 100, min_records=16, timeout=0)) == 0
    finally:
        daq_sdk.set_buffer_size(500000)


def test_records_queued_when_the_device_ends_the_connection_are_read_then_handle_error(simulator):
    # Two packets of 16 frames (16 records per channel), then the simulator closes the data connection.
    sim = simulator("--fast", "--fault-close-data-after", 2)
    with connect(sim, dump=False) as device:
        device.power(True)
        got = 0
        with pytest.raises(errors.HandleError):
            while True:
                got += len(device.read(7, 5, min_records=5, timeout=None))
        assert got == 16
        assert not device.connected


OUT_OF_MEMORY_CHILD = textwrap.dedent(
    """
    import os, resource
    import daq_sdk
    daq_sdk.set_buffer_size(2000)
    with daq_sdk.connect(os.environ["SIM_ADDRESS"], 25556, "daq", os.environ["SIM_PASSWORD"]) as device:
        device.power(True)
        with open("/proc/self/status") as status:
            size_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        # Room for about 100 MB more: acquire() runs out long before its 600 s.
        resource.setrlimit(resource.RLIMIT_AS, ((size_kb + 100 * 1024) * 1024, resource.RLIM_INFINITY))
        try:
            device.acquire(seconds=600)
            print("no MemoryError")
        except daq_sdk.AcquisitionOutOfMemory as error:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            stats = device.stats()
            for channel, data in sorted(error.partial.items()):
                print(channel, stats.channels[channel].records_read, len(data.frame_head0), len(data.samples),
                      int(data.sample_count.sum()), bool((data.frame_head0[1:] > data.frame_head0[:-1]).all()))
    """
)


def test_acquire_out_of_memory_keeps_every_record_it_read(simulator):
    sim = simulator("--fast")
    env = {**package_environment(), "SIM_ADDRESS": sim.address, "SIM_PASSWORD": sim.password}
    child = subprocess.run(
        [sys.executable, "-c", OUT_OF_MEMORY_CHILD], env=env, capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr
    rows = [line.split() for line in child.stdout.splitlines()]
    assert [int(row[0]) for row in rows] == list(range(CHANNELS)), child.stdout
    for channel, read, kept, sample_total, counted, ordered in rows:
        # Every record taken from the library is in .partial, with all its samples, in order.
        assert int(read) == int(kept) > 0 and int(sample_total) == int(counted) == 16 * int(kept)
        assert ordered == "True"


CTRL_C_CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import daq_sdk
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def report_once_acquiring(channels):
        # Two different positive counts of records handed out mean acquire() has made a second read of
        # each channel, so the first one's records are kept: a Ctrl-C from then on leaves some.
        for c in channels:
            seen = set()
            while len(seen) < 2:
                read = daq_sdk.stats().channels[c].records_read
                if read > 0:
                    seen.add(read)
                time.sleep(0.01)
        print("acquiring", flush=True)
    with daq_sdk.connect(os.environ["SIM_ADDRESS"], 25556, "daq", os.environ["SIM_PASSWORD"], dump=False) as device:
        print("reading", flush=True)
        try:
            device.read(0, 10, timeout=None)  # nothing is sent: only Ctrl-C ends this
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        device.power(True)
        reporter = threading.Thread(target=report_once_acquiring, args=((0, 1),))
        reporter.start()
        try:
            device.acquire([0, 1], records=10**9)  # ends only with Ctrl-C
        except daq_sdk.AcquisitionInterrupted as interrupted:
            print("kept", min(len(interrupted.partial[c].samples) for c in (0, 1)) > 0, flush=True)
        reporter.join()
    print("disconnected", flush=True)
    """
)


def test_ctrl_c_interrupts_a_blocking_read_and_acquire(simulator):
    sim = simulator()
    env = {**package_environment(), "SIM_ADDRESS": sim.address, "SIM_PASSWORD": sim.password}
    child = subprocess.Popen(
        [sys.executable, "-c", CTRL_C_CHILD], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        output = queue.Queue()
        reader = threading.Thread(target=lambda: [output.put(line.strip()) for line in child.stdout], daemon=True)
        reader.start()
        lines = []
        for phase in ("reading", "acquiring"):
            while not lines or lines[-1] != phase:
                lines.append(output.get(timeout=20))  # the limit only keeps a broken test from hanging
            if phase == "reading":
                time.sleep(0.5)  # most likely inside the read; a Ctrl-C just before it ends the same way
            child.send_signal(signal.SIGINT)
        child.wait(timeout=20)
        reader.join(timeout=20)
        lines += list(output.queue)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, child.stderr.read()
    assert lines == ["reading", "interrupted", "acquiring", "kept True", "disconnected"]
