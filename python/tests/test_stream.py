"""Connecting, selecting, positions and the event iterator against tmsim."""

import itertools

import numpy as np
import pytest

import tmclient
from conftest import SAMPLE, SAMPLE_EVENTS

FIRST = 9115.000057870371  # the sample stream's first event time


def test_connect_modes_and_overrides(sim, monkeypatch):
    for threaded in (True, False):
        with tmclient.connect(threaded=threaded) as s:
            s.select(SAMPLE)
            assert s.position == FIRST
        assert s.closed
    # Server and port given here win over the environment, for this call only.
    monkeypatch.setenv("VELDAN_Server", "192.0.2.1")
    monkeypatch.setenv("VELDAN_TM", "1")
    with tmclient.connect(server=sim.host, port=sim.port) as s:
        s.noop()
    import os
    assert os.environ["VELDAN_Server"] == "192.0.2.1" and os.environ["VELDAN_TM"] == "1"


def test_events_of_every_type(sample):
    items = {"CCSDS_SCET_UR8": "r8", "CCSDS_APID": "i4", "CCSDS_USER_DATA_R4": "r4",
             "CCSDS_USER_DATA": "text"}
    events = list(itertools.islice(sample.events(items), 3))
    assert [e["CCSDS_APID"] for e in events] == [0x3A1, 0x3A2, 0x3A3]
    assert events[0]["CCSDS_SCET_UR8"] == FIRST
    housekeeping = events[0]["CCSDS_USER_DATA_R4"]
    assert housekeeping.dtype == np.float32 and list(housekeeping) == [20 + 0.5 * k for k in range(8)]
    assert len(events[1]["CCSDS_USER_DATA_R4"]) == 32
    assert events[2]["CCSDS_USER_DATA"] == b"TIRSAL STATUS n=0002 mode=CALIBRATE"
    assert events[0]["CCSDS_USER_DATA"] == housekeeping.astype(">f4").tobytes()
    assert all(not e.errors for e in events)
    # The iterator goes on from where the stream is, to the end.
    assert sum(1 for _ in sample.events(["CCSDS_SCET_UR8"])) == SAMPLE_EVENTS - 3


def test_event_with_a_refused_item(sample):
    event = next(iter(sample.events({"CCSDS_APID": "i4", "CCSDS_SCET_UR8": "i4"})))
    assert event["CCSDS_APID"] == 0x3A1 and event["CCSDS_SCET_UR8"] is None
    assert event.errors["CCSDS_SCET_UR8"].name == "WRONG_ITEM_TYPE"


def test_positions_and_time_ranges(sample):
    times = [e["CCSDS_SCET_UR8"] for e in sample.events(["CCSDS_SCET_UR8"])]
    assert len(times) == SAMPLE_EVENTS
    sample.select(SAMPLE)
    sample.position = times[100]
    assert next(iter(sample.events(["CCSDS_SCET_UR8"])))["CCSDS_SCET_UR8"] == times[100]
    assert sample.position == times[100]
    sample.position = tmclient.ur8_to_datetime64(times[200])
    assert next(iter(sample.events(["CCSDS_SCET_UR8"])))["CCSDS_SCET_UR8"] == times[200]

    # A time range, bounds included, given in each accepted form.
    start, end = times[10], times[19]
    for bounds in [(start, end), (tmclient.ur8_to_datetime64(start), tmclient.ur8_to_datetime64(end)),
                   (str(tmclient.ur8_to_datetime64(start)) + "Z",
                    tmclient.ur8_to_datetime64(end).astype(object))]:
        sample.select_range(*bounds)
        got = [e["CCSDS_SCET_UR8"] for e in sample.events(["CCSDS_SCET_UR8"])]
        assert got == times[10:20]


def test_bad_item_arguments_fail_before_any_call(sample):
    for items, kind in [({"CCSDS_APID": "i8"}, ValueError), ({}, ValueError),
                        ("CCSDS_APID", TypeError), ({"CCSDS_APID": 4}, TypeError),
                        ([1], TypeError), (7, TypeError)]:
        with pytest.raises(kind):
            next(iter(sample.events(items)))
    assert sample.position == FIRST  # nothing was stepped
