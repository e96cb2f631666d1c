"""Dump files and run directories: loading, `convert` round trips and `plot` pictures."""

import csv
import json
import struct
import subprocess
import sys

import numpy as np
import pytest

from conftest import package_environment
from daq_sdk import dumpfile
from daq_sdk.cli import main

RATE = 8000
EXTREMES = [0, 1, -1, 8388607, -8388608, 0x123456, -0x123456]


def _hex_lines(values, line_end="\n"):
    return "".join(f"{v & 0xFFFFFF:06x}{line_end}" for v in values)


@pytest.fixture
def run_dir(tmp_path):
    """A run directory as daq-acquire leaves it: channel 5 split over three files, channels of unequal length."""
    run = tmp_path / "run-1"
    run.mkdir()
    rng = np.random.default_rng(7)
    expected = {
        0: np.array(EXTREMES + list(rng.integers(-(1 << 23), 1 << 23, 300)), dtype=np.int32),
        5: np.array(list(rng.integers(-(1 << 23), 1 << 23, 90)) + EXTREMES, dtype=np.int32),
        11: np.array(rng.integers(-(1 << 23), 1 << 23, 160), dtype=np.int32),
    }
    (run / "data_ch0_1700000000.txt").write_text(_hex_lines(expected[0]))
    # Begun in this order: 1700000000, then 1700000000_1 and 1700000000_2 in the same second, then 1700000001.
    parts = np.split(expected[5], [20, 40, 60])
    for name, part in zip(["1700000000", "1700000000_1", "1700000000_2", "1700000001"], parts):
        (run / f"data_ch5_{name}.txt").write_text(_hex_lines(part))
    (run / "data_ch11_1700000002.txt").write_text(_hex_lines(expected[11]))
    # Left by an earlier run in the same directory: run.json does not list it.
    (run / "data_ch0_1600000000.txt").write_text(_hex_lines([5, 6]))
    files = {c: sorted(p.name for p in run.glob(f"data_ch{c}_17*.txt")) for c in expected}
    results = [
        {"channel": c, "records_saved": 1, "dump_files": [{"name": n, "records": None, "samples": None} for n in names]}
        for c, names in files.items()
    ]
    metadata = {
        "sample_rate_hz": RATE,
        "host": "127.0.0.1",
        "future_field": {"nested": [1, 2]},
        "complete": True,
        "results": results,
    }
    (run / "run.json").write_text(json.dumps(metadata))
    (run / "daq_sdk.log").write_text("new......\n")
    return run, expected, metadata


@pytest.mark.parametrize(
    "content, allow_partial, result",
    [
        (_hex_lines(EXTREMES), False, EXTREMES),
        (_hex_lines(EXTREMES, "\r\n"), False, EXTREMES),
        (_hex_lines(EXTREMES).upper(), False, EXTREMES),
        ("", False, []),
        (_hex_lines(EXTREMES) + "12ab", False, "line 8: the file ends in the middle of a line"),
        (_hex_lines(EXTREMES) + "12ab", True, EXTREMES),
        (_hex_lines([1, 2]) + "12x456\n", False, "line 3: expected six hexadecimal digits"),
        ("1234567\n", False, "line 1: expected six hexadecimal digits"),
    ],
)
def test_load_dump_file(tmp_path, content, allow_partial, result):
    path = tmp_path / "data_ch3_1700000000.txt"
    path.write_bytes(content.encode())
    if isinstance(result, str):
        with pytest.raises(dumpfile.DumpFileError, match=result):
            dumpfile.load(path, allow_partial=allow_partial)
    else:
        samples = dumpfile.load(path, allow_partial=allow_partial)
        assert samples.dtype == np.int32
        assert samples.tolist() == result


def test_load_run_directory_joins_each_channel_in_writing_order(run_dir):
    run_path, expected, metadata = run_dir
    channel_5_files = [
        "data_ch5_1700000000.txt",
        "data_ch5_1700000000_1.txt",
        "data_ch5_1700000000_2.txt",
        "data_ch5_1700000001.txt",
    ]
    run = dumpfile.load(run_path)
    assert list(run.channels) == [0, 5, 11]
    for channel, values in expected.items():
        assert np.array_equal(run.channels[channel], values), channel
    assert [p.name for p in run.files[5]] == channel_5_files
    assert run.metadata == metadata
    assert run.sample_rate == RATE

    # The files run.json lists, in its order, whatever their names say.
    metadata["results"][1]["dump_files"].reverse()
    (run_path / "run.json").write_text(json.dumps(metadata))
    run = dumpfile.load(run_path)
    assert [p.name for p in run.files[5]] == channel_5_files[::-1]
    assert run.channels[5].tolist() == sum((dumpfile.load(run_path / n).tolist() for n in channel_5_files[::-1]), [])

    # Without run.json: every dump file, ordered by the time and number in its name.
    (run_path / "run.json").unlink()
    run = dumpfile.load(run_path)
    assert [p.name for p in run.files[5]] == channel_5_files
    assert np.array_equal(run.channels[5], expected[5])
    assert run.channels[0].tolist() == [5, 6] + expected[0].tolist()
    assert run.metadata == {} and run.sample_rate is None


@pytest.mark.parametrize("name", ["../data_ch1_1700000000.txt", "/etc/passwd", "data_ch1_1.txt.bak"])
def test_run_json_cannot_name_files_outside_the_dump_files(run_dir, name):
    run_path, _, metadata = run_dir
    metadata["results"][0]["dump_files"].append({"name": name})
    (run_path / "run.json").write_text(json.dumps(metadata))
    with pytest.raises(dumpfile.DumpFileError, match="as a dump file of channel 0"):
        dumpfile.load(run_path)


def _read_back(fmt, output, channels):
    if fmt == "h5":
        import h5py

        with h5py.File(output, "r") as f:
            assert f.attrs["sample_rate"] == RATE
            assert json.loads(f.attrs["run_json"])["future_field"] == {"nested": [1, 2]}
            assert f.attrs["host"] == "127.0.0.1"
            data = {}
            for c in channels:
                dataset = f[f"channel_{c:02d}"]
                assert dataset.dtype == np.int32 and dataset.chunks is not None
                data[c] = dataset[()]
            return data
    if fmt in ("w64", "rf64"):
        import soundfile

        data = {}
        for c in channels:
            path = output / f"channel_{c:02d}.{fmt}"
            info = soundfile.info(str(path))
            assert (info.format, info.subtype, info.samplerate, info.channels) == (fmt.upper(), "PCM_24", RATE, 1)
            raw = soundfile.read(str(path), dtype="int32")[0]
            assert not np.any(raw & 0xFF), "a 24-bit sample must fill the top 24 bits exactly"
            data[c] = raw >> 8
        return data
    if fmt == "npy":
        return {c: np.load(output / f"channel_{c:02d}.npy") for c in channels}
    with open(output, newline="") as f:
        rows = list(csv.DictReader(f))
    assert [r["sample"] for r in rows[:3]] == ["0", "1", "2"]
    assert float(rows[1]["time_s"]) == pytest.approx(1 / RATE)
    # Without a channel setup the columns are in counts, named "ch<N> (counts)".
    return {c: np.array([int(r[f"ch{c} (counts)"]) for r in rows if r[f"ch{c} (counts)"]]) for c in channels}


@pytest.mark.parametrize("fmt", ["h5", "w64", "rf64", "npy", "csv"])
def test_convert_round_trip_is_exact(run_dir, tmp_path, fmt):
    run_path, expected, _ = run_dir
    output = tmp_path / ("out." + fmt if fmt in ("h5", "csv") else "out")
    assert main(["convert", str(run_path), "--to", fmt, "-o", str(output)]) == 0
    data = _read_back(fmt, output, expected)
    for channel, values in expected.items():
        assert data[channel].dtype.kind == "i"
        assert np.array_equal(data[channel], values), channel
    # An existing output is kept unless --force is given.
    assert main(["convert", str(run_path), "--to", fmt, "-o", str(output)]) == 1
    assert main(["convert", str(run_path), "--to", fmt, "-o", str(output), "--force"]) == 0


def test_convert_refuses_pcm_without_a_sample_rate_and_cut_off_files(run_dir, tmp_path, capsys):
    run_path, expected, _ = run_dir
    (run_path / "run.json").unlink()
    assert main(["convert", str(run_path), "--to", "w64", "-o", str(tmp_path / "w")]) == 1
    assert "--rate" in capsys.readouterr().err
    assert main(["convert", str(run_path), "--to", "w64", "-o", str(tmp_path / "w"), "--rate", "8000"]) == 0

    with open(run_path / "data_ch11_1700000002.txt", "a") as f:
        f.write("abc")
    assert main(["convert", str(run_path), "--to", "npy", "-o", str(tmp_path / "n")]) == 1
    assert "data_ch11_1700000002.txt: line 161: the file ends in the middle" in capsys.readouterr().err
    assert not (tmp_path / "n").exists() or not any((tmp_path / "n").iterdir())
    assert main(["convert", str(run_path), "--to", "npy", "-o", str(tmp_path / "n"), "--allow-partial"]) == 0
    assert np.array_equal(np.load(tmp_path / "n" / "channel_11.npy"), expected[11])


def _png_size(path):
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR"
    return struct.unpack(">II", header[16:24])


@pytest.mark.parametrize("kind", ["time", "psd", "spectrogram"])
def test_plot_draws_a_png_of_the_asked_size(run_dir, tmp_path, kind):
    from matplotlib.image import imread

    run_path, _, _ = run_dir
    output = tmp_path / f"{kind}.png"
    result = subprocess.run(
        [sys.executable, "-m", "daq_sdk", "plot", str(run_path), "--kind", kind, "-o", str(output), "--size", "900x700"],
        env=package_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert _png_size(output) == (900, 700)
    pixels = imread(output)
    # Three panels, each with something drawn in it: far more than the few colours of an empty frame.
    assert len(np.unique(pixels.reshape(-1, pixels.shape[-1]), axis=0)) > 20


def _results(dump_files):
    return {"complete": True, "results": [{"channel": 0, "dump_files": dump_files}]}


MALFORMED_RUN_JSON = [
    # (name, run.json text, what the one line says)
    ("a list", "[]", "holds a list, not an object"),
    ("null", "null", "holds null, not an object"),
    ("not JSON", "{'host': 1}", "not readable as JSON"),
    ("deeply nested", "[" * 100000 + "]" * 100000, "nested more than 64 levels deep"),
    ("nested within the limit's reach", json.dumps({"a": [[[[{"b": [[[[[[]]]]]]}]]]] * 20}), None),
    ("nested past the limit", '{"a": ' + "[" * 70 + "]" * 70 + "}", "nested more than 64 levels deep"),
    ("dump_files a number", json.dumps(_results(5)), "dump_files of channel 0 is a number, not a list"),
    ("results a string", json.dumps({"results": "all"}), "results is a string, not a list"),
    ("results of numbers", json.dumps({"results": [1]}), "results[0] is a number, not an object"),
    ("channel a string", json.dumps({"results": [{"channel": "0"}]}), 'results[0].channel is "0", not a channel'),
    ("channel too big", json.dumps({"results": [{"channel": 10**30}]}), "not a channel 0 to 11"),
    ("dump file of another channel", json.dumps(_results(["data_ch5_1700000002.txt"])), "as a dump file of channel 0"),
    ("rate Infinity", '{"sample_rate_hz": Infinity}', "Infinity is not a JSON number"),
    ("rate NaN", '{"sample_rate_hz": NaN}', "NaN is not a JSON number"),
    ("rate beyond floats", '{"sample_rate_hz": 1e400}', "sample_rate_hz is inf, not a positive finite number"),
    ("rate a string", '{"sample_rate_hz": "8000"}', 'sample_rate_hz is "8000", not a positive finite number'),
    ("rate negative", '{"sample_rate": -5}', "sample_rate is -5, not a positive finite number"),
    ("rate true", '{"sample_rate": true}', "sample_rate is true, not a positive finite number"),
    ("huge number", '{"x": 1' + "0" * 5000 + "}", "not readable as JSON"),
    ("not UTF-8", b'{"host": "\xff"}', "cannot be read"),
]


@pytest.mark.parametrize("name, text, problem", MALFORMED_RUN_JSON, ids=[c[0] for c in MALFORMED_RUN_JSON])
@pytest.mark.parametrize("fmt", ["h5", "w64"])
def test_convert_answers_a_malformed_run_json_with_one_line(tmp_path, name, text, problem, fmt):
    run = tmp_path / "run"
    run.mkdir()
    (run / "data_ch0_1700000000.txt").write_text(_hex_lines(EXTREMES))
    (run / "run.json").write_bytes(text if isinstance(text, bytes) else text.encode())
    result = subprocess.run(
        [sys.executable, "-m", "daq_sdk", "convert", str(run), "--to", fmt, "--rate", "8000"],
        env=package_environment(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    if problem is None:
        assert result.returncode == 0, result.stderr
        return
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith(f"python3 -m daq_sdk: {run / 'run.json'}: "), lines[0]
    assert problem in lines[0]


@pytest.mark.parametrize(
    "rate, fmt, problem",
    [
        ("1e300", "w64", "W64/RF64 store rates from 1 to 2147483647 samples per second, not 1e+300"),
        ("1e300", "rf64", "W64/RF64 store rates from 1 to 2147483647"),
        ("inf", "w64", "a positive finite number: 'inf'"),
        ("1e400", "csv", "a positive finite number: '1e400'"),
    ],
)
def test_convert_refuses_rates_the_format_cannot_hold(run_dir, tmp_path, capsys, rate, fmt, problem):
    run_path, _, _ = run_dir
    with pytest.raises(SystemExit) if "finite" in problem else _no_exit():
        status = main(["convert", str(run_path), "--to", fmt, "--rate", rate, "-o", str(tmp_path / "out")])
        assert status == 1
    assert problem in capsys.readouterr().err


class _no_exit:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_only_regular_files_of_the_run_directory_and_channels_0_to_11_are_read(run_dir, tmp_path, capsys, caplog):
    run_path, expected, metadata = run_dir
    outside = tmp_path / "outside.txt"
    outside.write_text(_hex_lines([1, 2, 3]))
    (run_path / "data_ch3_1700000000.txt").symlink_to(outside)
    (run_path / f"data_ch{10**30}_1700000000.txt").write_text(_hex_lines([4]))
    (run_path / "data_ch12_1700000000.txt").write_text(_hex_lines([4]))
    (run_path / "data_ch011_1700000000.txt").write_text(_hex_lines([4]))

    # Listed in run.json: refused by name.
    metadata["results"].append({"channel": 3, "dump_files": [{"name": "data_ch3_1700000000.txt"}]})
    (run_path / "run.json").write_text(json.dumps(metadata))
    assert main(["convert", str(run_path), "--to", "npy", "-o", str(tmp_path / "n")]) == 1
    assert "run.json lists data_ch3_1700000000.txt, which is not a regular file" in capsys.readouterr().err

    # Found by looking: left out with a warning; the other names are not dump files of a channel 0 to 11.
    (run_path / "run.json").unlink()
    assert main(["convert", str(run_path), "--to", "npy", "-o", str(tmp_path / "n")]) == 0
    assert sorted(p.name for p in (tmp_path / "n").iterdir()) == ["channel_00.npy", "channel_05.npy", "channel_11.npy"]
    assert any("data_ch3_1700000000.txt: left out: not a regular file" in r.getMessage() for r in caplog.records)

    # A symbolic link as run.json.
    (run_path / "run.json").symlink_to(outside)
    assert main(["convert", str(run_path), "--to", "npy", "-o", str(tmp_path / "n"), "--force"]) == 1
    assert "run.json: not a regular file" in capsys.readouterr().err


def test_a_cut_off_dump_file_points_to_allow_partial(run_dir, capsys):
    run_path, _, _ = run_dir
    with open(run_path / "data_ch0_1700000000.txt", "a") as f:
        f.write("12")
    assert main(["convert", str(run_path), "--to", "npy"]) == 1
    assert "--allow-partial" in capsys.readouterr().err
