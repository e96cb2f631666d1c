"""The channel setup reader: the same bad files and the same scales as daq-acquire's reader."""

import math
from pathlib import Path

import numpy as np
import pytest

from conftest import REPOSITORY
from daq_sdk.channel_setup import ChannelSetup, SetupError, load_channel_setup, parse_channel_setup

DATA = REPOSITORY / "tests" / "data" / "channel_setup"
EXAMPLE = REPOSITORY / "examples" / "channel_setup.toml"
BAD_FILES = sorted(DATA.glob("bad_*.toml"))


def test_the_table_of_bad_files_is_there():
    assert len(BAD_FILES) >= 10


@pytest.mark.parametrize("path", BAD_FILES, ids=[p.stem for p in BAD_FILES])
def test_bad_file_is_refused_naming_its_line_and_problem(path):
    text = path.read_text(encoding="utf-8")
    first = text.splitlines()[0]
    assert first.startswith("# expect: ")
    expected = f"{path.name}:{first[len('# expect: '):]}"
    with pytest.raises(SetupError) as caught:
        parse_channel_setup(text, path.name)
    assert any(problem.startswith(expected) for problem in caught.value.problems), caught.value.problems


def _expected_scales():
    for line in (DATA / "expected_scales.txt").read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            channel, scale, offset, unit, name = line.split(maxsplit=4)
            yield int(channel), float(scale), float(offset), unit, name


def test_example_converts_as_its_table_of_scales_says():
    setup = load_channel_setup(EXAMPLE)
    assert setup.warnings == []
    counts = np.array([-8388608, -1, 0, 1, 8388607], dtype=np.int32)
    rows = 0
    for channel, scale, offset, unit, name in _expected_scales():
        spec = setup.channel(channel)
        assert spec.scale == pytest.approx(scale, rel=1e-12)
        assert spec.offset == offset
        assert spec.output_unit == unit
        assert spec.display_name == name
        applied = offset if unit != "counts" else 0.0
        np.testing.assert_allclose(spec.to_units(counts), counts * scale + applied, rtol=1e-12, atol=1e-15)
        rows += 1
    assert rows >= 4


def test_example_keeps_every_descriptive_field_and_survives_run_json():
    setup = load_channel_setup(EXAMPLE)
    accel = setup.channel(0)
    assert (accel.quantity, accel.sensitivity, accel.sensitivity_unit) == ("acceleration", 100.0, "mV/g")
    assert (accel.iepe, accel.coupling, accel.sensor_model, accel.sensor_serial) == (True, 1, "PCB 352C33", "LW245112")
    assert accel.calibration_date == "2026-03-01"
    assert setup.channel(2).calibration_date == "2025-11-20"
    assert setup.channel(3).quantity == "voltage"
    assert not setup.channel(4).listed

    again = ChannelSetup.from_json(setup.to_json())
    for channel in range(12):
        a, b = setup.channel(channel), again.channel(channel)
        assert (a.scale, a.offset, a.output_unit, a.display_name, a.listed) == \
            (b.scale, b.offset, b.output_unit, b.display_name, b.listed)


def test_channel_without_volts_per_count_stays_in_counts_and_says_so():
    setup = parse_channel_setup('[[channel]]\nchannel = 5\nunit = "g"\nsensitivity = 10\n'
                                'sensitivity_unit = "mV/g"\noffset = 2.5\n', "s.toml")
    spec = setup.channel(5)
    assert not spec.in_units and spec.output_unit == "counts"
    assert spec.to_units(-7) == -7.0
    assert len(setup.warnings) == 2
    assert setup.warnings[0].startswith("s.toml:1: channel 5 stays in counts")
    assert setup.warnings[1].startswith("s.toml:6: the offset of channel 5 is not applied")


def test_every_problem_of_a_file_is_named():
    with pytest.raises(SetupError) as caught:
        parse_channel_setup('[[channel]]\nchannel = 0\ncoupling = 9\n[[channel]]\nchannel = 1\nunit = "parsec"\n',
                            "two.toml")
    problems = caught.value.problems
    assert len(problems) == 2
    assert problems[0].startswith("two.toml:3: 'coupling'")
    assert problems[1].startswith("two.toml:6: unknown unit 'parsec'")


def test_unreadable_files_are_named(tmp_path):
    with pytest.raises(SetupError, match=r"setup\.toml: cannot read the channel setup file \(No such file"):
        load_channel_setup(tmp_path / "setup.toml")
    latin = tmp_path / "latin.toml"
    latin.write_bytes(b'[[channel]]\nchannel = 0\nname = "caf\xe9"\n')
    with pytest.raises(SetupError, match=r"latin\.toml:3: not valid TOML"):
        load_channel_setup(latin)


@pytest.mark.parametrize("value", [None, [], {"channels": 5}, {"channels": [{"channel": 12}]},
                                   {"channels": [{"channel": 0, "volts_per_count": 1e-6, "scale": math.inf}]}])
def test_malformed_setup_in_run_json_is_refused(value):
    with pytest.raises(ValueError):
        ChannelSetup.from_json(value)
