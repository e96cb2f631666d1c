"""Recordings read as asked: only the channels and samples wanted, from every file set and format, in pieces; the
pictures drawn from them (gaps broken and shaded, spectra between gaps, true tone amplitudes)."""

import csv
import json

import numpy as np
import pytest

from daq_sdk import convert as convert_module
from daq_sdk import dumpfile, plot, recording
from daq_sdk.cli import main
from synthetic_recording import tone, write_recording

RATE = 10000


class ReadCounter:
    """Counts the samples each file part hands out, and the largest single read."""

    def __init__(self, monkeypatch):
        self.samples, self.largest = 0, 0
        for kind in (recording._Hdf5Part, recording._SoundPart):
            original = kind.read

            def counted(part, start, stop, original=original):
                values = original(part, start, stop)
                self.samples += len(values)
                self.largest = max(self.largest, len(values))
                return values

            monkeypatch.setattr(kind, "read", counted)


def _signals(seconds=3.0, channels=3):
    return {c: tone(RATE, seconds, 50.0 * (c + 1), 100000 + 1000 * c, offset=c) for c in range(channels)}


@pytest.mark.parametrize("fmt, sets", [("h5", 1), ("h5", 3), ("rf64", 3), ("w64", 2)])
def test_a_part_of_some_channels_is_read_alone_from_every_set(tmp_path, monkeypatch, fmt, sets):
    signals = _signals()
    write_recording(tmp_path / "run", RATE, signals, sets=sets, formats=(fmt,))
    reads = ReadCounter(monkeypatch)
    run = dumpfile.load(tmp_path / "run")
    assert reads.samples == 0  # opening reads the structure only
    assert run.source_format == fmt and sorted(run.channels) == [0, 1, 2]
    # A part that crosses the boundary between the first two sets.
    start, count = len(signals[0]) // max(sets, 2) - 700, 1500
    part = run.channels[1][start:start + count]
    assert reads.samples == 0 and len(part) == count
    assert np.array_equal(np.asarray(part), signals[1][start:start + count])
    assert reads.samples == count
    assert np.array_equal(run.channels[2].read(10, 20), signals[2][10:20]) and run.channels[2][-1] == signals[2][-1]


def test_run_json_lists_the_sets_of_each_format_in_either_shape(tmp_path):
    metadata = write_recording(tmp_path / "run", RATE, _signals(1.0), sets=2, formats=("h5", "rf64"))
    assert [s["files"] for s in recording.recording_sets(metadata, "h5")] == [["recording_0001.h5"],
                                                                            ["recording_0002.h5"]]
    older = {"recordings": [{"format": fmt, "segments": sets} for fmt, sets in metadata["recordings"].items()]}
    assert recording.recording_sets(older, "rf64") == recording.recording_sets(metadata, "rf64")
    assert recording.recording_files(tmp_path / "run", older) == [tmp_path / "run" / "recording_0001.h5",
                                                                  tmp_path / "run" / "recording_0002.h5"]


def test_the_command_line_reads_only_the_channels_and_samples_asked_for(tmp_path, monkeypatch):
    signals = _signals(channels=6)
    write_recording(tmp_path / "run", RATE, signals, sets=3)
    reads = ReadCounter(monkeypatch)
    assert main(["convert", str(tmp_path / "run"), "--to", "npy", "--channels", "2,4", "--start", "9000",
                 "--count", "3000", "-o", str(tmp_path / "npy")]) == 0
    assert reads.samples == 2 * 3000
    for channel in (2, 4):
        assert np.array_equal(np.load(tmp_path / "npy" / f"channel_{channel:02d}.npy"), signals[channel][9000:12000])
    assert not (tmp_path / "npy" / "channel_00.npy").exists()


def test_every_export_is_written_piece_by_piece_and_keeps_gaps(tmp_path, monkeypatch):
    signals = _signals(seconds=1.0, channels=2)
    gaps = [(0, 4000, 3), (1, 7000, 1)]
    write_recording(tmp_path / "run", RATE, signals, gaps=gaps, sets=2)
    monkeypatch.setattr(recording, "CHUNK_SAMPLES", 1000)
    monkeypatch.setattr(convert_module, "CSV_ROWS", 777)
    reads = ReadCounter(monkeypatch)
    source = tmp_path / "run"
    for fmt in ("csv", "npy", "rf64", "h5"):
        assert main(["convert", str(source), "--to", fmt, "-o", str(tmp_path / f"out-{fmt}")]) == 0, fmt
    assert reads.largest <= 1000
    with open(tmp_path / "out-csv", newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    for channel, sample_index, missing in gaps:
        column = f"ch{channel} (counts)"
        values = [r[column] for r in rows]
        assert values.count("NaN") == 16 * missing
        assert values[sample_index:sample_index + 16 * missing] == ["NaN"] * (16 * missing)
        held = np.array([int(float(v)) for v in values if v not in ("", "NaN")])
        assert np.array_equal(held, signals[channel])
        assert all(rows[i]["gap"] == "1" for i in range(sample_index, sample_index + 16 * missing))
    assert sum(r["gap"] == "1" for r in rows) == 16 * (3 + 1)
    import h5py
    import soundfile

    with h5py.File(tmp_path / "out-h5", "r") as f:
        assert np.array_equal(f["channel_01"][:], signals[1])
    for channel in (0, 1):
        assert np.array_equal(np.load(tmp_path / "out-npy" / f"channel_{channel:02d}.npy"), signals[channel])
        sound, rate = soundfile.read(tmp_path / "out-rf64" / f"channel_{channel:02d}.rf64", dtype="int32")
        assert rate == RATE and np.array_equal(sound >> 8, signals[channel])
        sidecar = json.loads((tmp_path / "out-rf64" / f"channel_{channel:02d}.rf64.json").read_text())
        assert [(g["sample_index"], g["missing_records"]) for g in sidecar["gaps"]] == \
            [(s, m) for c, s, m in gaps if c == channel]


def _gap_columns(picture):
    """The runs of pixel columns where a panel shows the gap shading (its red laid over white, the trace or the
    spectrogram), as [(first column, width)]."""
    from matplotlib import image

    pixels = image.imread(picture)[..., :3]
    red = (pixels[..., 0] > 0.5) & (pixels[..., 0] - pixels[..., 1] > 0.2) & (pixels[..., 0] - pixels[..., 2] > 0.1)
    columns = np.flatnonzero(red.sum(axis=0) > pixels.shape[0] // 10)
    runs = []
    for column in columns:
        if runs and column == runs[-1][0] + runs[-1][1]:
            runs[-1][1] += 1
        else:
            runs.append([column, 1])
    return [tuple(r) for r in runs]


@pytest.mark.parametrize("kind, options", [
    ("time", ["--start", "99000", "--window", "0.2"]), ("overview", []), ("spectrogram", []),
])
def test_a_short_gap_is_shaded_a_few_pixels_wide_in_every_picture(tmp_path, kind, options):
    # One record (1.6 ms) missing in 20 s: a twentieth of a pixel at 800 pixels across.
    write_recording(tmp_path / "run", RATE, {0: tone(RATE, 20.0, 37.0, 200000)}, gaps=[(0, 100000, 1)])
    picture = tmp_path / f"{kind}.png"
    assert main(["plot", str(tmp_path / "run"), "--kind", kind, "--size", "800x400", "-o", str(picture),
                 *options]) == 0
    runs = _gap_columns(picture)
    assert len(runs) == 1 and runs[0][1] >= 3, runs


def test_overview_of_a_recording_with_an_envelope_reads_no_sample(tmp_path, monkeypatch):
    signal = tone(RATE, 30.0, 3.0, 100000)
    signal[123456] = 4000000  # one spike: the envelope keeps it
    write_recording(tmp_path / "run", RATE, {0: signal}, sets=2, envelope_levels=(64, 1024))
    reads = ReadCounter(monkeypatch)
    drawn = {}
    original = recording.merge_envelope

    def kept(data, first, stop, position, origin, span, lows, highs):
        original(data, first, stop, position, origin, span, lows, highs)
        drawn["high"] = np.nanmax(highs)

    monkeypatch.setattr(plot, "merge_envelope", kept)
    assert main(["plot", str(tmp_path / "run"), "--kind", "overview", "--size", "800x400",
                 "-o", str(tmp_path / "o.png")]) == 0
    assert reads.samples == 0 and drawn["high"] == 4000000


def test_the_time_window_starts_where_asked_and_lasts_as_long(tmp_path, monkeypatch):
    write_recording(tmp_path / "run", RATE, {0: tone(RATE, 12.0, 37.0, 200000)}, sets=2)
    seen = {}
    original = plot._time

    def spy(ax, run, channel, data, *rest):
        seen["count"], seen["first"] = len(data), run.first_sample
        return original(ax, run, channel, data, *rest)

    monkeypatch.setattr(plot, "_time", spy)
    assert main(["plot", str(tmp_path / "run"), "--start", "59960", "--window", "0.02", "-o",
                 str(tmp_path / "t.png")]) == 0
    assert seen == {"count": 200, "first": 59960}
    assert main(["plot", str(tmp_path / "run"), "--start", "100", "--count", "5000", "-o",
                 str(tmp_path / "t.png")]) == 0
    assert seen == {"count": 5000, "first": 100}


@pytest.mark.parametrize("hz", [37.0, 37.0 + 0.25 * RATE / 8192, 37.0 + 0.5 * RATE / 8192, 1234.5])
def test_psd_reads_a_tone_between_bins_within_one_percent(tmp_path, hz):
    write_recording(tmp_path / "run", RATE, {0: tone(RATE, 8.0, hz, 300000, phase=0.4)})
    run = dumpfile.load(tmp_path / "run")
    found = plot.welch_pieces(run, 0, run.channels[0], recording.channel_spec(run, 0))
    peak = plot.strongest_tone(found, RATE)
    assert peak.resolved and peak.frequency == pytest.approx(hz, abs=0.02 * RATE / found[2])
    assert peak.amplitude == pytest.approx(300000, rel=0.01)


def test_psd_is_taken_between_gaps(tmp_path):
    # The samples after the gap are shifted by a step: a spectrum across the gap splashes its floor.
    signal = tone(RATE, 8.0, 440.0, 300000)
    signal[40000:] += 2000000
    write_recording(tmp_path / "run", RATE, {0: signal}, gaps=[(0, 40000, 2)])
    run = dumpfile.load(tmp_path / "run")
    spec = recording.channel_spec(run, 0)
    frequencies, power, segment, segments, _ = plot.welch_pieces(run, 0, run.channels[0], spec)
    assert segments > 0
    far = (frequencies > 2000) & (frequencies < 4000)
    assert power[far].max() < power.max() * 1e-8  # the floor of a clean tone, 80 dB and more below
    run.gaps = []  # the same samples, taken as one: the step lifts the floor
    lifted = plot.welch_pieces(run, 0, run.channels[0], spec)[1]
    assert lifted[far].max() > 100 * power[far].max()


@pytest.mark.parametrize("metadata, expected", [
    ({"stop_reason": "time limit reached", "results": [{"frame_counter_gaps": 12}, {"frame_counter_gaps": 3}]},
     "15 record(s) missing by the frame counter"),
    ({"stop_reason": "time limit reached", "results": [{"records_dropped": 2, "frame_counter_gaps": 1}]},
     "1 record(s) missing by the frame counter, 2 record(s) dropped (queue full)"),
    ({"stop_reason": "write failed", "results": [{"records_not_saved": 40}]},
     "40 record(s) not saved, stop reason: \"write failed\""),
    ({"stop_reason": "data connection ended", "results": []}, "stop reason: \"data connection ended\""),
    ({"results": [{}]}, "stop reason: \"not given\""),
    ({"stop_reason": "time limit reached", "results": [{"frame_counter_gaps": 0}],
      "gaps": [{"channel": 0, "missing_records": 2138, "cause": "reconnect"},
               {"channel": 1, "missing_records": 2138, "cause": "reconnect"}]},
     "about 4276 record(s) missing while the connection was lost"),
    ({"stop_reason": "time limit reached", "results": [{}], "gaps": [{"channel": 0, "missing_records": 1}]},
     "1 gap(s) by the frame counter"),
])
def test_an_incomplete_run_is_said_to_be_so_for_its_own_reasons(metadata, expected):
    assert dumpfile.incomplete_reason(metadata) == expected


def test_an_envelope_cut_short_is_completed_from_the_samples(tmp_path, monkeypatch):
    # As a killed run leaves it: the envelope's rows end before the samples do.
    import h5py

    signal = tone(RATE, 10.0, 3.0, 100000)
    signal[-100] = 5000000
    write_recording(tmp_path / "run", RATE, {0: signal}, envelope_levels=(1024,))
    with h5py.File(tmp_path / "run" / "recording.h5", "a") as f:
        f["ch00/envelope/1024"].resize((50, 2))
    run = dumpfile.load(tmp_path / "run")
    firsts, lows, highs = run.channels[0].envelope(1024)
    buckets = -(-len(signal) // 1024)
    assert len(firsts) == buckets and np.array_equal(firsts, np.arange(buckets) * 1024)
    padded = np.concatenate([signal, np.repeat(signal[-1:], buckets * 1024 - len(signal))]).reshape(-1, 1024)
    assert np.array_equal(lows, padded.min(axis=1)) and np.array_equal(highs, padded.max(axis=1))
    assert highs.max() == 5000000
