"""daq-acquire's recordings read back with each format's own library and tools.

HDF5 through h5py and h5dump, RF64 and W64 through soundfile (libsndfile) and soxi,
each against the library's dump files (hex) of the same run; a run killed while
writing; rotated file sets against one unrotated run of the same signal; gaps;
and the tool's refusals of bad setup files and option combinations.
"""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import h5py
import numpy as np
import pytest
import soundfile

from conftest import REPOSITORY
from h5_guardian import guardian_of, wait_until_gone
from daq_sdk.channel_setup import load_channel_setup
from daq_sdk.dumpfile import load_file

ACQUIRE = Path(os.environ.get("DAQ_ACQUIRE", REPOSITORY / "build" / "tools" / "daq-acquire" / "daq-acquire"))
EXAMPLE_SETUP = REPOSITORY / "examples" / "channel_setup.toml"
RATE = 10000


@pytest.fixture(autouse=True)
def _tool_is_built():
    if not ACQUIRE.is_file():
        pytest.skip(f"daq-acquire is not built ({ACQUIRE}); set DAQ_ACQUIRE")


def _command(sim, out, *args):
    return [str(ACQUIRE), "--host", sim.address, "--output", str(out), "--no-progress", *map(str, args)]


def _acquire(sim, out, *args, timeout=60):
    return subprocess.run(_command(sim, out, *args), env={**os.environ, "DAQ_PASSWORD": sim.password},
                          capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


@contextlib.contextmanager
def _acquiring(sim, out, *args, stderr=subprocess.DEVNULL):
    """daq-acquire running in the background for the block; killed at its end if still running."""
    process = subprocess.Popen(_command(sim, out, *args), env={**os.environ, "DAQ_PASSWORD": sim.password},
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def _stop_with_sigterm(process):
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=30) == 0, process.stderr.read()


def _hex_channels(out):
    run = json.loads((out / "run.json").read_text())
    channels = {}
    for result in run["results"]:
        parts = [load_file(out / f["name"]) for f in result["dump_files"]]
        channels[result["channel"]] = np.concatenate(parts) if parts else np.empty(0, np.int32)
    return channels


def _h5_channels(path):
    with h5py.File(path, "r") as f:
        return {int(name[2:]): f[name]["samples"][:] for name in f if name.startswith("ch")}


def test_every_format_reads_back_bit_exact_against_the_hex_of_the_same_run(simulator, tmp_path):
    sim = simulator("--rate", RATE)
    out = tmp_path / "run"
    done = _acquire(sim, out, "--seconds", 1.5, "--format", "hex,h5,rf64,w64", "--rate", RATE,
                    "--setup", EXAMPLE_SETUP)
    assert done.returncode == 0, done.stderr
    hex_channels = _hex_channels(out)
    assert sorted(hex_channels) == list(range(12))
    assert all(len(v) > RATE // 2 for v in hex_channels.values())
    setup = load_channel_setup(EXAMPLE_SETUP)
    run = json.loads((out / "run.json").read_text())
    assert run["complete"] is True
    assert run["sample_rate"] == RATE
    assert run["measured_sample_rate"] == pytest.approx(RATE, rel=0.01)
    assert run["rate_warning"] is None
    assert [r["format"] for r in run["recordings"]] == ["h5", "rf64", "w64"]

    h5 = _h5_channels(out / "recording.h5")
    with h5py.File(out / "recording.h5", "r") as f:
        assert f.attrs["sample_rate"] == RATE
        for channel in range(12):
            attrs = f[f"ch{channel:02d}/samples"].attrs
            spec = setup.channel(channel)
            assert attrs["units"] == spec.output_unit
            assert attrs["scale_factor"] == spec.scale
            assert attrs["add_offset"] == (spec.offset if spec.in_units else 0.0)
            records = f[f"ch{channel:02d}/records"][:]
            assert records["sample_count"].sum() == len(hex_channels[channel])
            assert np.array_equal(records["first_sample"][1:], np.cumsum(records["sample_count"])[:-1])
    text_out = tmp_path / "ch03.txt"
    subprocess.run(["h5dump", "-d", "/ch03/samples", "-y", "-w", "0", "-o", str(text_out), str(out / "recording.h5")],
                   capture_output=True, check=True)
    values = text_out.read_text().replace(",", " ").split()
    assert np.array_equal(np.array([int(v) for v in values]), hex_channels[3])

    for fmt in ("rf64", "w64"):
        for channel in range(12):
            path = out / f"recording_ch{channel:02d}.{fmt}"
            samples, rate = soundfile.read(path, dtype="int32")
            assert rate == RATE
            assert soundfile.info(path).subtype == "PCM_24"
            assert np.array_equal(samples >> 8, hex_channels[channel]), (fmt, channel)
            assert np.array_equal(samples & 0xFF, np.zeros_like(samples))
        soxi = subprocess.run(["soxi", "-s", str(out / f"recording_ch05.{fmt}")], capture_output=True, text=True,
                              check=True)
        assert int(soxi.stdout) == len(hex_channels[5])
    for channel in range(12):
        assert np.array_equal(h5[channel], hex_channels[channel]), channel


def test_a_run_killed_while_writing_leaves_readable_files(simulator, tmp_path):
    sim = simulator("--rate", RATE)
    out = tmp_path / "run"
    with _acquiring(sim, out, "--seconds", 60, "--format", "h5,rf64", "--rate", RATE) as process:
        # Until a flush has put whole seconds of samples in the file, as a reader of a growing file sees it.
        deadline = time.monotonic() + 30
        seen = 0
        seen_by_channel = [0] * 12  # each channel is written by its own reader, so each has its own count
        rf64_seen = [0] * 12
        while time.monotonic() < deadline and seen < 2 * RATE:
            time.sleep(0.1)
            try:
                with h5py.File(out / "recording.h5", "r", swmr=True) as f:
                    seen_now = [f[f"ch{c:02d}/samples"].shape[0] for c in range(12)]
            except (OSError, KeyError):
                continue
            seen_by_channel = seen_now
            seen = seen_now[0]
            for c in range(12):  # the rf64 files are flushed at times of their own
                try:
                    rf64_seen[c] = max(rf64_seen[c], soundfile.info(str(out / f"recording_ch{c:02d}.rf64")).frames)
                except RuntimeError:
                    pass
        assert seen >= 2 * RATE, "the file being written never showed two seconds of samples"
        time.sleep(0.37)
        guardian = guardian_of(process.pid)
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=10)
        wait_until_gone(guardian)
    run = json.loads((out / "run.json").read_text())
    assert run["finished"] is False
    h5 = _h5_channels(out / "recording.h5")
    subprocess.run(["h5dump", "-H", str(out / "recording.h5")], capture_output=True, check=True)
    for channel in range(12):
        samples = h5[channel]
        assert len(samples) >= seen_by_channel[channel]
        sound, _ = soundfile.read(out / f"recording_ch{channel:02d}.rf64", dtype="int32")
        assert len(sound) >= rf64_seen[channel]
        common = min(len(sound), len(samples))
        assert np.array_equal(sound[:common] >> 8, samples[:common]), channel
        soxi = subprocess.run(["soxi", "-s", str(out / f"recording_ch{channel:02d}.rf64")], capture_output=True,
                              text=True, check=True)
        assert int(soxi.stdout) == len(sound)
    with h5py.File(out / "recording.h5", "r") as f:
        records = f["ch00/records"][:]
        assert records["sample_count"].sum() == len(h5[0])
        assert np.all(np.diff(records["frame_head0"].astype(np.int64)) == 2)
        # The envelope kept up with the samples to the last flush: its whole rows are right.
        for level in (256, 4096):
            rows = f[f"ch00/envelope/{level}"][:]
            whole = len(h5[0]) // level
            assert whole - 8 <= len(rows) <= whole
            blocks = h5[0][:len(rows) * level].reshape(-1, level)
            assert np.array_equal(rows, np.stack([blocks.min(axis=1), blocks.max(axis=1)], axis=1))


@pytest.mark.parametrize("rotate", [[], ["--rotate", "1s"]], ids=["one set", "rotated"])
def test_each_set_keeps_a_min_max_envelope_of_its_samples(simulator, tmp_path, rotate):
    sim = simulator("--rate", RATE)
    out = tmp_path / "run"
    done = _acquire(sim, out, "--seconds", 2.5, "--channels", "0,5", "--format", "h5", "--rate", RATE, *rotate)
    assert done.returncode == 0, done.stderr
    files = sorted(out.glob("recording*.h5"))
    assert len(files) == 1 if not rotate else len(files) >= 2
    for path in files:
        with h5py.File(path, "r") as f:
            for channel in (0, 5):
                samples = f[f"ch{channel:02d}/samples"][:]
                for level in (256, 4096, 65536):
                    rows = f[f"ch{channel:02d}/envelope/{level}"][:]
                    assert len(rows) == -(-len(samples) // level), (path.name, level)
                    padded = np.concatenate([samples, np.repeat(samples[-1:], len(rows) * level - len(samples))])
                    blocks = padded.reshape(-1, level)
                    assert np.array_equal(rows, np.stack([blocks.min(axis=1), blocks.max(axis=1)], axis=1))


def test_rotated_file_sets_joined_equal_one_unrotated_run(simulator, tmp_path):
    # Every run of this simulator sends the same 3.2 s of signal, then nothing.
    frames = 2 * RATE * 32 // 160  # two frames per 16 samples of 12 channels
    sim = simulator("--rate", RATE, "--max-frames", frames)
    whole, rotated = tmp_path / "whole", tmp_path / "rotated"
    done = _acquire(sim, whole, "--seconds", 4.2, "--format", "h5,w64", "--rate", RATE)
    assert done.returncode == 0, done.stderr
    done = _acquire(sim, rotated, "--seconds", 4.2, "--format", "h5,w64", "--rate", RATE, "--rotate", "1s")
    assert done.returncode == 0, done.stderr
    expected = _h5_channels(whole / "recording.h5")
    assert all(len(v) == RATE * 32 // 10 for v in expected.values())
    run = json.loads((rotated / "run.json").read_text())
    for recording in run["recordings"]:
        segments = recording["segments"]
        assert len(segments) >= 3, recording["format"]
        assert [s["index"] for s in segments] == list(range(1, len(segments) + 1))
        assert all(a["start_time"] <= b["start_time"] for a, b in zip(segments, segments[1:]))
        for channel in range(12):
            parts, first = [], 0
            for segment in segments:
                entry = next(c for c in segment["channels"] if c["channel"] == channel)
                assert entry["first_sample"] == first
                if recording["format"] == "h5":
                    with h5py.File(rotated / entry["file"], "r") as f:
                        part = f[f"ch{channel:02d}/samples"][:]
                        assert f[f"ch{channel:02d}/samples"].attrs["first_sample"] == first
                else:
                    part = soundfile.read(rotated / entry["file"], dtype="int32")[0] >> 8
                assert len(part) == entry["samples"]
                parts.append(part)
                first += len(part)
            assert np.array_equal(np.concatenate(parts), expected[channel]), (recording["format"], channel)


def test_every_formats_sets_begin_at_the_same_samples_and_the_tail_joins_the_last(simulator, tmp_path):
    # 4.4 s of signal rotated every second: sets of 1 s each begin at samples k * rate in every format, the
    # last 0.4 s stays in the fourth set instead of a fifth, and every set names the rate measured.
    frames = 44000 // 8  # two frames per 16 samples of 12 channels
    sim = simulator("--rate", RATE, "--max-frames", frames)
    out = tmp_path / "run"
    done = _acquire(sim, out, "--seconds", 5.4, "--format", "h5,rf64,w64", "--rate", RATE, "--rotate", "1s")
    assert done.returncode == 0, done.stderr
    run = json.loads((out / "run.json").read_text())
    assert [r["format"] for r in run["recordings"]] == ["h5", "rf64", "w64"]
    for recording in run["recordings"]:
        segments = recording["segments"]
        for channel in range(12):
            entries = [next(c for c in s["channels"] if c["channel"] == channel) for s in segments]
            assert [(e["first_sample"], e["samples"]) for e in entries] == \
                [(0, RATE), (RATE, RATE), (2 * RATE, RATE), (3 * RATE, 14000)], recording["format"]
            for entry in entries:
                if recording["format"] == "h5":
                    with h5py.File(out / entry["file"], "r") as f:
                        assert len(f[f"ch{channel:02d}/samples"]) == entry["samples"]
                        measured = f.attrs["measured_sample_rate"]
                else:
                    assert soundfile.info(str(out / entry["file"])).frames == entry["samples"]
                    sidecar = json.loads((out / (entry["file"] + ".json")).read_text())
                    assert sidecar["first_sample"] == entry["first_sample"]
                    measured = sidecar["measured_sample_rate"]
                assert measured == pytest.approx(RATE, rel=0.05), (recording["format"], entry["file"])


def test_trigger_events_are_also_written_in_the_setups_units_with_the_scale_beside_them(simulator, tmp_path):
    sim = simulator("--rate", 8000, "--frames-per-packet", 4, "--burst-every", 300, "--burst-amplitude", 1000000,
                    "--burst-channel", 0, "--keepalive-interval", 0)
    setup = tmp_path / "setup.toml"
    setup.write_text('[[channel]]\nchannel = 0\nunit = "V"\nvolts_per_count = 2e-6\n')
    out = tmp_path / "run"
    done = _acquire(sim, out, "--setup", setup, "--trigger", "0:rising:0.1V", "--pre", 8, "--post", 16,
                    "--events", 2, "--channels", "0,1", "--rate", 8000)
    assert done.returncode == 0, done.stderr
    events = json.loads((out / "run.json").read_text())["capture"]["events"]
    assert len(events) == 2
    for event in events:
        counts = np.load(out / event["file"])
        units = np.load(out / event["units_file"])
        scale = json.loads((out / event["scale_file"]).read_text())
        assert counts.dtype == np.int32 and units.dtype == np.float32 and units.shape == counts.shape == (2, 24)
        assert scale["counts_file"] == event["file"] and scale["units_file"] == event["units_file"]
        assert [(r["channel"], r["unit"], r["scale"]) for r in scale["rows"]] == [(0, "V", 2e-6), (1, "counts", 1)]
        missing = counts == np.iinfo(np.int32).min
        assert np.array_equal(np.isnan(units), missing)
        for row, r in enumerate(scale["rows"]):
            expected = counts[row] * r["scale"] + r["offset"]
            assert np.allclose(units[row][~missing[row]], expected[~missing[row]], rtol=1e-6)
        assert units[0][8] >= 0.1, "the trigger sample is at or above the level in volts"


def test_gaps_by_the_frame_counter_are_kept_in_the_file_and_run_json(simulator, tmp_path):
    sim = simulator("--rate", RATE, "--fault-skip-data-every", 7)
    out = tmp_path / "run"
    done = _acquire(sim, out, "--seconds", 1.5, "--format", "h5", "--channels", "0-5", "--rate", RATE)
    assert "missing by the device's frame counter" in done.stderr
    run = json.loads((out / "run.json").read_text())
    with h5py.File(out / "recording.h5", "r") as f:
        table = f["gaps"][:]
        assert len(table) > 0
        for row in table:
            records = f[f"ch{row['channel']:02d}/records"][:]
            after = np.flatnonzero(records["first_sample"] == row["sample_index"])
            assert len(after) == 1
            step = int(np.diff(records["frame_head0"].astype(np.int64)).min())
            advance = int(records[after[0]]["frame_head0"]) - int(records[after[0] - 1]["frame_head0"])
            assert advance // step - 1 == row["missing_records"]
    listed = [(g["channel"], g["sample_index"], g["missing_records"]) for g in run["gaps"]]
    assert sorted(listed) == sorted((int(r["channel"]), int(r["sample_index"]), int(r["missing_records"]))
                                    for r in table)
    per_channel = {r["channel"]: r["frame_counter_gaps"] for r in run["results"]}
    for channel in range(6):
        assert per_channel[channel] == sum(g[2] for g in listed if g[0] == channel)


def test_rf64_and_w64_files_carry_their_scale_and_gaps_in_a_sidecar(simulator, tmp_path):
    from daq_sdk import dumpfile

    sim = simulator("--rate", RATE, "--fault-skip-data-every", 9)
    out = tmp_path / "run"
    done = _acquire(sim, out, "--seconds", 1.2, "--channels", "0-2", "--format", "rf64,w64", "--rate", RATE,
                    "--setup", EXAMPLE_SETUP)
    assert done.returncode == 0 or "missing by the device's frame counter" in done.stderr, done.stderr
    setup = load_channel_setup(EXAMPLE_SETUP)
    run = json.loads((out / "run.json").read_text())
    for fmt in ("rf64", "w64"):
        for channel in range(3):
            sidecar = json.loads((out / f"recording_ch{channel:02d}.{fmt}.json").read_text())
            spec = setup.channel(channel)
            assert (sidecar["unit"], sidecar["scale"], sidecar["sample_rate"], sidecar["first_sample"]) == \
                (spec.output_unit, spec.scale if spec.in_units else 1.0, RATE, 0)
            assert [(g["sample_index"], g["missing_records"]) for g in sidecar["gaps"]] == \
                [(g["sample_index"], g["missing_records"]) for g in run["gaps"] if g["channel"] == channel]
    assert any(g["channel"] == 0 for g in run["gaps"])
    # Without run.json the files and their sidecars still give the values in units.
    (out / "run.json").unlink()
    loaded = dumpfile.load(out)
    assert loaded.source_format == "rf64" and loaded.setup.channel(0).output_unit == setup.channel(0).output_unit


def test_compressed_recording_reads_back_bit_exact_in_fewer_bytes(simulator, tmp_path):
    sim = simulator("--rate", RATE)
    sizes = {}
    for name, extra in (("plain", []), ("compressed", ["--compress"])):
        out = tmp_path / name
        done = _acquire(sim, out, "--seconds", 1.5, "--format", "hex,h5", "--rate", RATE, *extra)
        assert done.returncode == 0, done.stderr
        hex_channels = _hex_channels(out)
        with h5py.File(out / "recording.h5", "r") as f:
            for channel in range(12):
                samples = f[f"ch{channel:02d}/samples"]
                assert (samples.compression, samples.shuffle) == (("gzip", True) if extra else (None, False))
                assert np.array_equal(samples[:], hex_channels[channel])
                assert f[f"ch{channel:02d}/records"].compression == ("gzip" if extra else None)
        sizes[name] = (out / "recording.h5").stat().st_size / sum(len(v) for v in hex_channels.values())
    # daq-sim's tones and counters: far fewer bytes a sample than the 4 of an int32 and the 1.5 of its record.
    assert sizes["compressed"] < 0.7 * sizes["plain"], sizes


@pytest.mark.parametrize("args, expected", [
    (["--format", "rf64", "--rate", RATE, "--compress"], "--compress applies to h5 files"),
    (["--setup", REPOSITORY / "tests" / "data" / "channel_setup" / "bad_unknown_unit.toml"],
     "bad_unknown_unit.toml:5: unknown unit 'gee' in channel 0"),
    (["--setup", EXAMPLE_SETUP, "--iepe", "off:0"],
     "channel 0: --iepe off disagrees with iepe = true in"),
    (["--setup", EXAMPLE_SETUP, "--coupling", "2:1"],
     "channel 1: --coupling 2 disagrees with coupling = 1 in"),
    (["--format", "rf64"], "--format rf64 needs the sample rate"),
    (["--format", "mp3"], "--format 'mp3' is not a format"),
    (["--rotate", "10m"], "--rotate applies to h5, rf64 and w64 files"),
    (["--format", "h5", "--rotate", "10 parsecs"], "is not a rotation"),
])
def test_unusable_file_options_are_refused_before_connecting(unused_address, tmp_path, args, expected):
    done = subprocess.run([str(ACQUIRE), "--host", unused_address, "--output", str(tmp_path / "out"), *map(str, args)],
                          env={**os.environ, "DAQ_PASSWORD": "unused"}, capture_output=True, text=True, timeout=30)
    assert done.returncode == 2, done.stderr
    assert expected in done.stderr
    assert not (tmp_path / "out" / "run.json").exists()


def test_setup_settings_reach_the_device_and_run_json(simulator, tmp_path):
    sim = simulator("--rate", RATE)
    out = tmp_path / "run"
    done = _acquire(sim, out, "--seconds", 0.5, "--channels", "0-3", "--setup", EXAMPLE_SETUP, "--format", "h5")
    assert done.returncode == 0, done.stderr
    run = json.loads((out / "run.json").read_text())
    iepe = {s["channel_num"]: (s["iepe"], s["coupling_mode"]) for s in run["settings"]
            if s["call"] == "daq_iepe_coupling_config"}
    assert iepe == {0: (1, 1), 1: (1, 1), 2: (1, 1), 3: (0, 0)}
    names = {c["channel"]: c["name"] for c in run["channel_setup"]["channels"]}
    assert names[2] == "microphone"
    assert run["sample_rate"] is None
    assert run["measured_sample_rate"] == pytest.approx(RATE, rel=0.02)
    with h5py.File(out / "recording.h5", "r") as f:
        assert f["ch02/samples"].attrs["units"] == "Pa"
        assert f["ch02/samples"].attrs["name"] == "microphone"
        assert f["ch02/samples"].attrs["sensor_serial"] == "512887"
        assert f.attrs["measured_sample_rate"] == pytest.approx(RATE, rel=0.02)


def _run_main(*argv):
    from daq_sdk.cli import main

    return main([str(a) for a in argv])


def test_units_reach_every_converter(simulator, tmp_path):
    import csv

    sim = simulator("--rate", RATE)
    out = tmp_path / "run"
    done = _acquire(sim, out, "--seconds", 1.0, "--channels", "0-4", "--format", "hex,h5", "--rate", RATE,
                    "--setup", EXAMPLE_SETUP)
    assert done.returncode == 0, done.stderr
    counts = _hex_channels(out)
    setup = load_channel_setup(EXAMPLE_SETUP)

    assert _run_main("convert", out, "--to", "csv", "-o", tmp_path / "run.csv") == 0
    with open(tmp_path / "run.csv", newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    assert list(rows[0])[:2] == ["sample", "time_s"] and list(rows[0])[-1] == "gap"
    for channel in range(5):
        spec = setup.channel(channel)
        column = f"{spec.display_name} ({spec.output_unit})"
        values = np.array([float(r[column]) for r in rows if r[column]])
        np.testing.assert_allclose(values, counts[channel] * (spec.scale if spec.in_units else 1.0)
                                   + (spec.offset if spec.in_units else 0.0), rtol=1e-8, atol=1e-12)
    assert "microphone (Pa)" in rows[0] and "ch4 (counts)" in rows[0]
    assert all(r["gap"] == "0" for r in rows)

    assert _run_main("convert", out / "recording.h5", "--to", "h5", "-o", tmp_path / "again.h5") == 0
    with h5py.File(tmp_path / "again.h5", "r") as f:
        for channel in range(5):
            dataset = f[f"channel_{channel:02d}"]
            assert np.array_equal(dataset[:], counts[channel])
            assert dataset.attrs["units"] == setup.channel(channel).output_unit
            assert dataset.attrs["scale_factor"] == setup.channel(channel).scale

    assert _run_main("convert", out, "--to", "w64", "-o", tmp_path / "w64") == 0
    for channel in range(5):
        sidecar = json.loads((tmp_path / "w64" / f"channel_{channel:02d}.w64.json").read_text())
        spec = setup.channel(channel)
        assert (sidecar["unit"], sidecar["scale"], sidecar["name"]) == (spec.output_unit, spec.scale, spec.display_name)
        samples, rate = soundfile.read(tmp_path / "w64" / f"channel_{channel:02d}.w64", dtype="int32")
        assert rate == RATE and np.array_equal(samples >> 8, counts[channel])


def test_gaps_are_marked_in_each_export(simulator, tmp_path):
    import csv

    sim = simulator("--rate", RATE, "--fault-skip-data-every", 9)
    out = tmp_path / "run"
    _acquire(sim, out, "--seconds", 1.2, "--channels", "0,1", "--format", "hex,h5", "--rate", RATE)
    run = json.loads((out / "run.json").read_text())
    missing = {c: 16 * sum(g["missing_records"] for g in run["gaps"] if g["channel"] == c) for c in (0, 1)}
    assert missing[0] > 0
    counts = _hex_channels(out)
    for source in (out, out / "recording.h5"):
        target = tmp_path / f"{source.name}.csv"
        assert _run_main("convert", source, "--to", "csv", "-o", target) == 0
        with open(target, newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        column = "ch0 (counts)"
        assert sum(r[column] == "NaN" for r in rows) == missing[0]
        assert all(r["gap"] == "1" for r in rows if r[column] == "NaN")
        assert np.array_equal(np.array([int(float(r[column])) for r in rows if r[column] not in ("", "NaN")]),
                              counts[0])
        # The time axis keeps its place: the last row's time is that of all samples sent, gaps included.
        last = max(int(r["sample"]) for r in rows if r[column] not in ("", "NaN"))
        assert last + 1 == len(counts[0]) + missing[0]
    assert _run_main("convert", out, "--to", "h5", "-o", tmp_path / "gaps.h5") == 0
    with h5py.File(tmp_path / "gaps.h5", "r") as f:
        assert sum(int(r["missing_records"]) for r in f["gaps"][:] if r["channel"] == 0) * 16 == missing[0]
    assert _run_main("convert", out, "--to", "rf64", "-o", tmp_path / "rf64") == 0
    sidecar = json.loads((tmp_path / "rf64" / "channel_00.rf64.json").read_text())
    assert 16 * sum(g["missing_records"] for g in sidecar["gaps"]) == missing[0]


def test_a_recording_still_being_written_loads_up_to_its_last_flush(simulator, tmp_path):
    from daq_sdk import dumpfile

    sim = simulator("--rate", RATE)
    out = tmp_path / "run"
    with _acquiring(sim, out, "--seconds", 60, "--format", "h5", "--channels", "3",
                    stderr=subprocess.PIPE) as process:
        early, deadline = None, time.monotonic() + 30
        while time.monotonic() < deadline:
            time.sleep(0.1)
            try:
                early = dumpfile.load(out)
            except dumpfile.DumpFileError:
                continue
            if len(early.channels.get(3, [])) >= RATE:
                break
        assert early is not None and early.source_format == "h5" and len(early.channels[3]) >= RATE
        _stop_with_sigterm(process)
    final = dumpfile.load(out)
    assert len(final.channels[3]) > len(early.channels[3])
    assert np.array_equal(final.channels[3][:len(early.channels[3])], early.channels[3])
    assert final.sample_rate == pytest.approx(RATE, rel=0.02) and final.rate_source == "measured"


def test_two_hundred_reads_of_a_recording_being_written_all_succeed(simulator, tmp_path):
    from daq_sdk import dumpfile

    sim = simulator("--rate", RATE)
    out = tmp_path / "run"
    failures, reads, lengths = [], 0, []
    with _acquiring(sim, out, "--seconds", 120, "--format", "h5", "--channels", "0-11", "--rate", RATE,
                    stderr=subprocess.PIPE) as process:
        deadline = time.monotonic() + 60
        while not (out / "recording.h5").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        while reads < 200 and time.monotonic() < deadline:
            reads += 1
            try:
                run = dumpfile.load(out)
                data = run.channels[reads % 12]
                tail = data.read(max(0, len(data) - 2000), len(data))
                envelope = data.envelope(256)
                lengths.append(len(data))
                assert len(tail) == min(2000, len(data)) and len(envelope[0]) == -(-len(data) // 256)
            except (dumpfile.DumpFileError, OSError, KeyError) as error:
                failures.append(f"read {reads}: {error}")
        _stop_with_sigterm(process)
    assert reads == 200 and failures == [], failures[:5]
    assert lengths[-1] > lengths[0]  # the file grew under the reads


@pytest.mark.parametrize("kind, options", [
    ("time", []), ("overview", []), ("psd", ["--log-frequency"]), ("psd", ["--fmax", 200]),
    ("spectrogram", ["--resolution", 5]),
])
def test_plots_in_units_are_drawn(simulator, tmp_path, kind, options):
    sim = simulator("--rate", RATE, "--fault-skip-data-every", 11)
    out = tmp_path / "run"
    _acquire(sim, out, "--seconds", 1.0, "--channels", "0-2", "--format", "h5", "--rate", RATE,
             "--setup", EXAMPLE_SETUP)
    picture = tmp_path / f"{kind}.png"
    assert _run_main("plot", out, "--kind", kind, "-o", picture, "--size", "800x600", *options) == 0
    from matplotlib import image

    pixels = image.imread(picture)
    assert pixels.shape[:2] == (600, 800)
    assert pixels[..., :3].std() > 0.05  # something was drawn


def test_spectrogram_segment_follows_the_rate_and_the_resolution():
    from daq_sdk.plot import psd_segment, spectrogram_segment

    assert spectrogram_segment(51200, 10**7, 1.0) == 65536
    assert spectrogram_segment(51200, 10**7, 100.0) == 512
    assert spectrogram_segment(10000, 1000, 1.0) == 1000
    assert psd_segment(10**6) == 131072
    assert psd_segment(100) == 100
