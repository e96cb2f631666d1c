"""dev.capture() against daq-sim's bursts: one event per tap at its exact sample on all twelve channels,
windows in units through a channel setup, the refusal of the application's own reads, Ctrl-C."""

import math
import queue
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from conftest import package_environment

import daq_sdk
from daq_sdk import errors
from daq_sdk.capture import parse_trigger, samples_of

RATE = 8000
EVERY_MS = 300
PERIOD = EVERY_MS * RATE // 1000
AMPLITUDE = 1000000
OFFSET_0 = -110000  # daq-sim's offset of channel 0: (2 * 0 - 11) * 10000
# A ring at a quarter of the rate decaying over 8 samples: burst sample 1 is +1e6 * exp(-1/8).
BURST = ("--rate", RATE, "--frames-per-packet", 4, "--noise", 1000, "--burst-every", EVERY_MS,
         "--burst-amplitude", AMPLITUDE, "--burst-channel", 0, "--burst-frequency", RATE // 4, "--burst-decay", 1,
         "--keepalive-interval", 0)


def open_device(sim):
    device = daq_sdk.connect(sim.address, sim.port, sim.user, sim.password)
    for c in range(12):
        device.enable_channel(c)
    return device


def test_every_tap_gives_one_event_at_its_sample_with_50_ms_before_and_200_ms_after_on_all_channels(simulator):
    sim = simulator(*BURST)
    with open_device(sim) as device:
        device.power(True)
        events = list(device.capture(f"0:rising:{OFFSET_0 + 100000}", pre="50ms", post="200ms", rate=RATE,
                                     events=3, timeout=20))
        device.power(False)
    assert [e.trigger_index for e in events] == [PERIOD * (m + 1) + 1 for m in range(3)]
    assert [e.number for e in events] == [1, 2, 3]
    for event in events:
        assert event.flags == 0 and event.run == 1
        assert sorted(event.windows) == list(range(12))
        for window in event.windows.values():
            assert window.first_index == event.trigger_index - 400
            assert window.data.dtype == np.int32 and len(window.data) == 400 + 1600
            assert window.unit == "counts"
        tap = event[0]
        assert tap[400] == pytest.approx(OFFSET_0 + AMPLITUDE * math.exp(-1 / 8), abs=1001)
        assert abs(tap[399] - OFFSET_0) <= 1000, "the sample before the trigger is the quiet signal"


def test_windows_are_in_units_through_a_channel_setup(simulator, tmp_path):
    setup = tmp_path / "setup.toml"
    setup.write_text('volts_per_count = 1e-6\n[[channel]]\nchannel = 0\nunit = "V"\n')
    sim = simulator(*BURST)
    with open_device(sim) as device:
        device.power(True)
        # -10000 counts: the offset of channel 0 plus 100000.
        (event,) = device.capture("0:rising:-0.01V", pre=8, post=16, channels=[0, 5], setup=str(setup), events=1,
                                  timeout=20)
    assert event.trigger_index == PERIOD + 1
    assert sorted(event.windows) == [0, 5]
    volts = event.windows[0]
    assert volts.unit == "V" and volts.data.dtype == np.float64
    assert volts.data[8] == pytest.approx((OFFSET_0 + AMPLITUDE * math.exp(-1 / 8)) * 1e-6, abs=1.001e-3)
    assert event.windows[5].unit == "counts", "a channel the setup leaves out stays in counts"


def test_the_applications_own_read_of_a_captured_channel_is_refused(simulator):
    sim = simulator(*BURST)
    with open_device(sim) as device:
        device.power(True)
        events = device.capture(f"0:rising:{OFFSET_0 + 100000}", pre=8, post=16, channels=[3], events=2, timeout=20)
        next(events)
        with pytest.raises(daq_sdk.CapturingError):
            device.read(3, 10, timeout=0)
        with pytest.raises(daq_sdk.CapturingError):
            device.read(0, 10, timeout=0)  # the trigger channel is the capture's too
        assert len(device.read(4, 10, timeout=5)) > 0
        events.close()  # disarms
        assert len(device.read(3, 10, timeout=5)) > 0


@pytest.mark.parametrize(
    "text, expected",
    [("0:rising:1000", (0, 1000.0, "rising", "")), ("11:either:-0.5g", (11, -0.5, "either", "g")),
     ("3:falling:2e3", (3, 2000.0, "falling", ""))],
)
def test_trigger_texts(text, expected):
    trigger = parse_trigger(text)
    assert (trigger.channel, trigger.level, trigger.slope, trigger.unit) == expected


@pytest.mark.parametrize("text", ["0:up:1", "rising:1", "0:rising:", "x:rising:1"])
def test_trigger_texts_that_are_refused(text):
    with pytest.raises(ValueError, match="CHANNEL:SLOPE:LEVEL"):
        parse_trigger(text)


def test_lengths_in_samples_or_time():
    assert samples_of(400, None, "pre") == 400
    assert samples_of("50ms", 8000, "pre") == 400
    assert samples_of(0.2, 8000, "post") == 1600
    assert samples_of("16 samples", None, "post") == 16
    with pytest.raises(ValueError, match="rate="):
        samples_of("50ms", None, "pre")


CTRL_C_CHILD = textwrap.dedent(
    """
    import os, signal, threading
    import daq_sdk
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def report_once_armed(device):
        # The capture holds channel 0 from the moment it is armed: the first refused read tells.
        while True:
            try:
                device.read(0, 1, timeout=0.05)
            except daq_sdk.CapturingError:
                print("capturing", flush=True)
                return

    with daq_sdk.connect(os.environ["SIM_ADDRESS"], 25556, "daq", os.environ["SIM_PASSWORD"]) as device:
        device.enable_channel(0)
        device.power(True)
        reporter = threading.Thread(target=report_once_armed, args=(device,))
        reporter.start()
        try:
            for event in device.capture("0:rising:8000000", pre=8, post=8, events=0):  # no crossing ever
                print("event", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        reporter.join()
        print("read", len(device.read(0, 10, timeout=5)) > 0, flush=True)
    print("disconnected", flush=True)
    """
)


def test_ctrl_c_ends_a_capture_as_it_ends_a_read(simulator):
    sim = simulator(*BURST)
    env = {**package_environment(), "SIM_ADDRESS": sim.address, "SIM_PASSWORD": sim.password}
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        output = queue.Queue()
        reader = threading.Thread(target=lambda: [output.put(line.strip()) for line in child.stdout], daemon=True)
        reader.start()
        assert output.get(timeout=20) == "capturing"  # the limit only keeps a broken test from hanging
        child.send_signal(signal.SIGINT)
        child.wait(timeout=20)
        reader.join(timeout=20)
        lines = ["capturing"] + list(output.queue)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, child.stderr.read()
    assert lines == ["capturing", "interrupted", "read True", "disconnected"]
