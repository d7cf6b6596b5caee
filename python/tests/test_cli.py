"""python3 -m tmclient dump / plot against tmsim."""

import csv
import io
import os
import subprocess
import sys

import numpy as np
import pytest

import tmclient
from conftest import SAMPLE, SAMPLE_EVENTS, SOURCE


def run(*args):
    env = dict(os.environ)
    if not os.environ.get("TMCLIENT_TEST_INSTALLED"):
        env["PYTHONPATH"] = os.path.join(SOURCE, "python")
    return subprocess.run([sys.executable, "-m", "tmclient", *args], env=env,
                          capture_output=True, timeout=120)


def test_dump_is_tmdumps_output(stream):
    from tmclient.__main__ import tmdump_path
    args = ["CCSDS_APID:i4", "CCSDS_USER_DATA_R4:r4", "CCSDS_USER_DATA:text", "--stream", SAMPLE]
    result = run("dump", *args)
    assert result.returncode == 0, result.stderr
    # One CSV writer: tmdump's, byte for byte.
    assert tmdump_path() is not None
    direct = subprocess.run([tmdump_path(), *args], capture_output=True, timeout=120)
    assert direct.returncode == 0 and result.stdout == direct.stdout
    rows = list(csv.reader(io.StringIO(result.stdout.decode("latin-1"), newline="")))
    assert rows[0] == ["time_ur8", "time_iso", "CCSDS_APID", "CCSDS_USER_DATA_R4",
                       "CCSDS_USER_DATA"]
    assert len(rows) == SAMPLE_EVENTS + 1
    stream.select(SAMPLE)
    expected = list(stream.events({"CCSDS_SCET_UR8": "r8", "CCSDS_APID": "i4",
                                   "CCSDS_USER_DATA_R4": "r4"}))
    for row, event in zip(rows[1:], expected):
        assert float(row[0]) == event["CCSDS_SCET_UR8"]
        assert row[1] == tmclient.ur8_to_string(event["CCSDS_SCET_UR8"]).replace(" ", "T") + "Z"
        assert int(row[2]) == event["CCSDS_APID"]
        values = np.array(row[3].split(" "), dtype=np.float32)
        assert np.array_equal(values, event["CCSDS_USER_DATA_R4"])


def test_dump_of_a_range_to_a_file_with_a_limit(sim, tmp_path):
    out = tmp_path / "out.csv"
    result = run("dump", "CCSDS_SEQUENCE_COUNT:i4", "--from", "2006-350T01:00:00Z",
                 "--to", "2006-12-16T02:00:00Z", "--time", "iso", "--limit", "5", "-o", str(out))
    assert result.returncode == 0, result.stderr
    lines = out.read_text().splitlines()
    assert lines[0] == "time_iso,CCSDS_SEQUENCE_COUNT" and len(lines) == 6
    assert lines[1].startswith("2006-12-16T01:")


def test_failures_and_usage_errors(sim):
    result = run("dump", "CCSDS_APID", "--stream", "no/such/stream")
    assert result.returncode == 1
    assert b"Error Name: STREAM_NOT_FOUND" in result.stderr and b"Error Code: -2020" in result.stderr
    for command in (["dump"], ["plot", "-o", "x.png"]):
        result = run(*command, "CCSDS_APIDX:i4", "--stream", SAMPLE)
        # dump writes its header row at once, and no row after it.
        assert result.returncode == 1, command
        assert result.stdout.count(b"\n") == (1 if command == ["dump"] else 0), result.stdout
        assert b"UNKNOWN_ITEM" in result.stderr and b"CCSDS_APIDX" in result.stderr
    for args in (["dump", "CCSDS_APID"], ["dump", "CCSDS_APID:i8", "--stream", SAMPLE],
                 ["plot", "CCSDS_APID", "--stream", SAMPLE],
                 ["plot", "CCSDS_USER_DATA:text", "--stream", SAMPLE, "-o", "x.png"]):
        assert run(*args).returncode == 2, args


def test_plot_writes_a_png(sim, tmp_path):
    out = tmp_path / "plot.png"
    result = run("plot", "CCSDS_APID:i4", "CCSDS_SEQUENCE_COUNT:i4", "CCSDS_USER_DATA_R4:r4",
                 "--stream", SAMPLE, "-o", str(out))
    assert result.returncode == 0, result.stderr
    data = out.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert 20_000 < len(data) < 2_000_000
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    assert (width, height) == (1000, 740)  # 10 x (2.2 x 3 + 0.8) inches at 100 dpi
    if os.environ.get("TMCLIENT_KEEP_PLOT"):
        out.rename(os.environ["TMCLIENT_KEEP_PLOT"])


def test_version():
    result = run("--version")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().startswith("tmclient %s (libtmclient %s, "
                                             % (tmclient.__version__, tmclient.version))


def test_integer_items_are_drawn_as_points(sample):
    from tmclient.__main__ import figure
    table = sample.read({"CCSDS_SEQUENCE_COUNT": "i4", "CCSDS_USER_DATA_R4": "r4",
                         "CCSDS_SCET_UR8": "r8"}, max_events=40)
    fig = figure(table, "test")
    counter, multi, real = fig.axes
    assert all(line.get_linestyle() == "None" for line in counter.lines + multi.lines)
    assert real.lines[0].get_linestyle() == "-"
    ticks = counter.get_yticks()
    assert len(ticks) and all(float(t).is_integer() for t in ticks)


def test_server_options_override_the_environment(sim, tmp_path):
    env_port = os.environ["VELDAN_TM"]
    os.environ["VELDAN_TM"] = "1"  # wrong on purpose: the options must win
    try:
        for command in (["dump", "-o", str(tmp_path / "x.csv")], ["plot", "-o", str(tmp_path / "x.png")]):
            result = run(*command, "CCSDS_APID:i4", "--stream", SAMPLE, "--limit", "3",
                         "--server", sim.host, "--port", str(sim.port), "--threaded",
                         "--timeout", "5000")
            assert result.returncode == 0, (command, result.stderr)
        assert len((tmp_path / "x.csv").read_text().splitlines()) == 4
        assert (tmp_path / "x.png").read_bytes()[:4] == b"\x89PNG"
        # Left to the environment, the port is wrong: named in the failure.
        result = run("plot", "CCSDS_APID:i4", "--stream", SAMPLE, "-o", str(tmp_path / "y.png"))
        assert result.returncode == 1 and b"%s:1" % sim.host.encode() in result.stderr
    finally:
        os.environ["VELDAN_TM"] = env_port
    for command in ("plot", "dump"):
        text = run(command, "--help").stdout.decode()
        for variable, option in (("VELDAN_Server", "--server"), ("VELDAN_TM", "--port"),
                                 ("VELDAN_SERVER_THREADED", "--threaded"),
                                 ("VELDAN_TM_TIMEOUT", "--timeout")):
            assert variable in text and option in text, (command, variable)
        assert "MS" in text  # the time limit in milliseconds, as tmdump's
    for bad in (["--timeout", "1.5"], ["--port", "0"], ["--port", "65536"]):
        assert run("dump", "CCSDS_APID", "--stream", SAMPLE, *bad).returncode == 2, bad


def test_plot_checks_its_output_and_says_when_nothing_is_drawn(sim, tmp_path):
    # Refused before any data is read: a usage error, nothing written.
    for output, why in ((tmp_path / "no" / "x.png", b"no directory"),
                        (tmp_path, b"is a directory")):
        result = run("plot", "CCSDS_APID:i4", "--stream", SAMPLE, "-o", str(output))
        assert result.returncode == 2 and why in result.stderr, result.stderr
    # A range without events: said, and no empty picture.
    out = tmp_path / "empty.png"
    result = run("plot", "CCSDS_APID:i4", "--from", "1990-01-01T00:00:00Z",
                 "--to", "1990-01-02T00:00:00Z", "-o", str(out))
    assert result.returncode == 1 and b"no events" in result.stderr and not out.exists()
