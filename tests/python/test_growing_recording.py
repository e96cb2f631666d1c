"""daq-acquire's HDF5 recording read while it grows, and after the tool was killed.

A reader of HDF5's single-writer/multiple-reader mode (h5py's swmr=True) reads the file while it is written and
never fails; a run killed by SIGKILL leaves files that plain h5py and h5dump open with nothing run first (the
guardian cleared their write flags); a file whose flags stayed set opens in our reader and after h5clear -s.
The simulator runs without noise, so that every sample it sends is known here.
"""

import os
import signal
import subprocess
import time
import zlib
from pathlib import Path

import h5py
import numpy as np
import pytest

from conftest import REPOSITORY
from h5_guardian import guardian_of, wait_until_gone

ACQUIRE = Path(os.environ.get("DAQ_ACQUIRE", REPOSITORY / "build" / "tools" / "daq-acquire" / "daq-acquire"))
RATE = 10000
CHANNELS = (0, 5)
ALL_CHANNELS = tuple(range(12))
TIMEOUT = 60  # keeps a broken run from hanging the test; nothing waits for it to pass


@pytest.fixture(autouse=True)
def _tool_is_built():
    if not ACQUIRE.is_file():
        pytest.skip(f"daq-acquire is not built ({ACQUIRE}); set DAQ_ACQUIRE")


def simulated(channel, n):
    """Samples n (an array of indices) of the channel as daq-sim sends them without noise: its offset plus its
    sine (rounded half away from zero, as the simulator does)."""
    index = (10 * (channel + 1) * (n % RATE)) % RATE
    wave = round(8388608.0 * (0.30 + 0.04 * channel)) * np.sin(2 * np.pi * index / RATE)
    return ((2 * channel - 11) * 10000 + np.sign(wave) * np.floor(np.abs(wave) + 0.5)).astype(np.int64)


def sent(channel, records, frames_per_record=1):
    """What the simulator sent in these records: each begins at sample 16 × its frame counter over the frames a
    record of every channel takes (one frame holds six channels), so a record the tool did not keep leaves no
    doubt about the ones after it."""
    counts = records["sample_count"].astype(np.int64)
    starts = 16 * (records["frame_head0"].astype(np.int64) // frames_per_record)
    return simulated(channel, np.repeat(starts - np.cumsum(counts) + counts, counts) + np.arange(counts.sum()))


def holds_what_was_sent(samples, records, channel, frames_per_record=1):
    """The samples are those of the records, as sent; the records' indices follow each other."""
    counts = records["sample_count"].astype(np.int64)
    return (len(samples) == counts.sum() and np.array_equal(samples, sent(channel, records, frames_per_record)) and
            np.array_equal(records["first_sample"][1:] - records["first_sample"][:-1], counts[:-1]))


def start_acquire(sim, out, *args, channels=CHANNELS):
    channels = ",".join(map(str, channels))
    return subprocess.Popen(
        [str(ACQUIRE), "--host", sim.address, "--output", str(out), "--no-progress", "--format", "h5",
         "--channels", channels, "--rate", str(RATE), "--seconds", "600", *map(str, args)],
        env={**os.environ, "DAQ_PASSWORD": sim.password}, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True)


def wait_for(condition, process, what):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if condition():
            return
        assert process.poll() is None, f"daq-acquire ended before {what}: {process.stderr.read()}"
        time.sleep(0.01)
    raise AssertionError(f"no {what} within {TIMEOUT} s")


def swmr_lengths(path):
    """Samples per channel, as a single-writer-mode reader finds the file; None while it cannot be read."""
    try:
        with h5py.File(path, "r", swmr=True) as f:
            return [f[f"ch{c:02d}/samples"].shape[0] for c in CHANNELS]
    except (OSError, KeyError):
        return None


def read_file_plainly(path, channels=CHANNELS):
    """{channel: (samples, records, first sample)} through plain h5py (no single-writer mode), and h5dump -H."""
    with h5py.File(path, "r") as f:
        held = {c: (f[f"ch{c:02d}/samples"][:], f[f"ch{c:02d}/records"][:],
                    int(f[f"ch{c:02d}/samples"].attrs["first_sample"])) for c in channels}
    dump = subprocess.run(["h5dump", "-H", str(path)], capture_output=True, text=True)
    assert dump.returncode == 0, f"h5dump -H {path.name}: {dump.stderr}"
    return held


@pytest.fixture
def quiet_simulator(simulator):
    return simulator("--rate", RATE, "--noise", 0)


@pytest.mark.parametrize("rotate", [[], ["--rotate", "1s"]], ids=["one file", "a new set every second"])
def test_two_hundred_reads_while_the_file_grows_all_succeed_with_what_was_sent(quiet_simulator, tmp_path, rotate):
    """Every channel, so that a flush writes much metadata: a file written without the single-writer mode
    failed such reads about once in 30, mostly while it was being laid out. Rotated, the reads take the newest
    two sets, so that they meet sets as they are closed (their closing attributes written) too."""
    out = tmp_path / "run"
    process = start_acquire(quiet_simulator, out, *rotate, channels=ALL_CHANNELS)
    try:
        wait_for(lambda: list(out.glob("recording*.h5")), process, "a recording")
        reads, failures, lengths, seen = 0, [], set(), []

        def enough():  # over three flushes, or three closes, whatever the machine's speed
            return reads >= 200 and (len(list(out.glob("recording_*.h5"))) >= 4 if rotate else len(lengths) >= 3)

        deadline = time.monotonic() + TIMEOUT
        while not enough() and time.monotonic() < deadline:
            for path in sorted(out.glob("recording*.h5"))[-2:]:
                reads += 1
                try:
                    with h5py.File(path, "r", swmr=True) as f:
                        f.attrs["measured_rate_basis"], f.attrs["measured_sample_rate"]
                        for c in ALL_CHANNELS:
                            samples = f[f"ch{c:02d}/samples"][:]
                            records = f[f"ch{c:02d}/records"][:]
                            # Either may show a flush the other does not yet: their common part agrees.
                            common = min(len(samples), int(records["sample_count"].sum()))
                            if not np.array_equal(samples[:common], sent(c, records, 2)[:common]):
                                failures.append(f"read {reads}: {path.name} ch{c:02d} differs from what was sent")
                            seen.append((path.name, c, len(samples), zlib.crc32(samples.tobytes())))
                            lengths.add(len(samples))
                except Exception as error:  # every kind of failure counts
                    failures.append(f"read {reads}: {path.name}: {type(error).__name__}: {error}")
        assert enough(), f"{reads} reads saw {sorted(lengths)} in {TIMEOUT} s"
        assert failures == [], f"{len(failures)} of {reads} reads failed: {failures[:5]}"
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=TIMEOUT) == 0, process.stderr.read()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    # Closed: plain readers open every set as before; each holds what was sent, and every read saw a beginning
    # of it.
    held, next_first = {}, dict.fromkeys(ALL_CHANNELS, 0)
    for path in sorted(out.glob("recording*.h5")):
        held[path.name] = read_file_plainly(path, ALL_CHANNELS)
        for c, (samples, records, first) in held[path.name].items():
            assert first == next_first[c] and holds_what_was_sent(samples, records, c, 2), (path.name, c)
            next_first[c] += len(samples)
        with h5py.File(path, "r") as f:
            assert f.attrs["measured_sample_rate"] == pytest.approx(RATE, rel=0.02)
    for name, c, length, crc in seen:
        samples = held[name][c][0]
        assert length <= len(samples) and zlib.crc32(samples[:length].tobytes()) == crc, (name, c, length)
    assert not list(out.glob("*.new"))


def _laid_out(out):
    return lambda: (out / "recording.h5").exists()


def _a_second_in(out):
    return lambda: (swmr_lengths(out / "recording.h5") or [0])[0] >= RATE


def _second_set_begun(out):
    return lambda: (out / "recording_0002.h5").exists()


# When the kill comes: the file just laid out (before its first flush), a second into the run between
# flushes, the same with compression, and just as a rotation closed one set and began the next.
KILLS = [
    ("laid out", _laid_out, []),
    ("a second in", _a_second_in, []),
    ("compressed", _a_second_in, ["--compress"]),
    ("at a rotation", _second_set_begun, ["--rotate", "1s"]),
]


@pytest.mark.parametrize("moment, reached, options", KILLS, ids=[k[0] for k in KILLS])
def test_after_a_sigkill_every_file_opens_plainly_with_what_was_sent(quiet_simulator, tmp_path, moment, reached,
                                                                      options):
    out = tmp_path / "run"
    process = start_acquire(quiet_simulator, out, *options)
    try:
        wait_for(reached(out), process, moment)
        guardian = guardian_of(process.pid)
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=TIMEOUT)
        wait_until_gone(guardian)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    files = sorted(out.glob("recording*.h5"))
    assert files, "no recording left"
    assert not list(out.glob("*.new")), "a file left half created"
    expected_first = dict.fromkeys(CHANNELS, 0)
    for path in files:
        for c, (samples, records, first) in read_file_plainly(path).items():
            assert first == expected_first[c], (path.name, c, first)
            assert holds_what_was_sent(samples, records, c), (path.name, c)
            expected_first[c] += len(samples)
    with h5py.File(files[-1], "r") as f:  # never closed: its closing facts are not there
        assert np.isnan(f.attrs["measured_sample_rate"])
        assert f.attrs["measured_rate_basis"].startswith("not measured")
    if moment == "at a rotation":
        with h5py.File(files[0], "r") as f:
            assert f.attrs["measured_sample_rate"] == pytest.approx(RATE, rel=0.05)
            assert len(f["ch00/samples"]) > 0


def test_a_file_whose_flags_stayed_set_opens_in_our_reader_and_after_h5clear(quiet_simulator, tmp_path):
    """The guardian killed with the tool, as a kill of every process at once would: the file still says it is
    written."""
    from daq_sdk.recording import load_recording

    out = tmp_path / "run"
    path = out / "recording.h5"
    process = start_acquire(quiet_simulator, out)
    try:
        wait_for(_a_second_in(out), process, "a second of samples")
        guardian = guardian_of(process.pid)
        os.kill(guardian, signal.SIGKILL)
        wait_until_gone(guardian)
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    with pytest.raises(OSError, match="already open for write"):
        h5py.File(path, "r")
    run = load_recording(path)
    with h5py.File(path, "r", swmr=True) as f:
        records = {c: f[f"ch{c:02d}/records"][:] for c in CHANNELS}
    for c in CHANNELS:
        samples = np.asarray(run.channels[c])
        assert len(samples) >= RATE and holds_what_was_sent(samples, records[c], c)
        run.channels[c].close()
    subprocess.run(["h5clear", "-s", str(path)], capture_output=True, check=True)
    for c, (samples, records, _) in read_file_plainly(path).items():
        assert len(samples) >= RATE and holds_what_was_sent(samples, records, c)
