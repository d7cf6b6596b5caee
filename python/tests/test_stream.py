"""Connecting, selecting, positions and the event iterator against tmsim."""

import itertools

import numpy as np
import pytest

import tmclient
from conftest import SAMPLE, SAMPLE_EVENTS, StallingServer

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


def test_events_refuse_an_item_of_the_wrong_type(sample):
    with pytest.raises(tmclient.ServerError) as info:
        next(iter(sample.events({"CCSDS_APID": "i4", "CCSDS_SCET_UR8": "i4"})))
    assert info.value.name == "WRONG_ITEM_TYPE" and info.value.item == "CCSDS_SCET_UR8"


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


def scripted(**behaviour):
    """A stream on a scripted server (see StallingServer)."""
    server = StallingServer(events=3, **behaviour)
    stream = tmclient.connect(server="127.0.0.1", port=server.port, threaded=True, timeout=5)
    return server, stream


def open_descriptors():
    import os
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("behaviour, first, raised", [
    # The link breaks under a call: that call reports it, close() is quiet.
    ({"hang_up_on": 15}, "noop", None),
    # The link breaks under the close itself: close() says so.
    ({"hang_up_on": 11}, None, tmclient.ConnectionError),
    # The server refuses the close: the descriptor is released all the same.
    ({"close_status": -2099}, None, tmclient.ServerError),
])
def test_close_always_releases_the_descriptor(sim, behaviour, first, raised):
    import os
    before = open_descriptors()
    server, stream = scripted(**behaviour)
    if first:
        with pytest.raises(tmclient.ConnectionError):
            getattr(stream, first)()
    if raised:
        with pytest.raises(raised) as info:
            stream.close()
        if raised is tmclient.ServerError:
            assert info.value.code == -2099
    else:
        stream.close()
    assert stream.closed
    with pytest.raises(OSError):
        os.fstat(stream.handle)
    # A second close touches nothing, not even a descriptor of that number
    # opened since.
    with open(os.devnull) as reuse:
        if reuse.fileno() == stream.handle:
            stream.close()
            os.fstat(reuse.fileno())
    stream.close()
    server.listener.close()
    server.thread.join(10)  # its end of the connection, in this process too
    assert open_descriptors() == before


def test_refused_closes_leak_no_descriptor(sim):
    before = open_descriptors()
    for _ in range(20):
        server, stream = scripted(close_status=-2099)
        with pytest.raises(tmclient.ServerError):
            with stream:
                pass
        server.listener.close()
        server.thread.join(10)  # its end of the connection, in this process too
    assert open_descriptors() == before


@pytest.mark.parametrize("seconds, error", [
    (-5, ValueError), (4294967.297, ValueError), (2147483.648, ValueError),
    (float("nan"), ValueError), (float("inf"), ValueError), (True, TypeError), ("5", TypeError),
])
def test_bad_time_limits_fail_before_any_call(stream, seconds, error):
    with pytest.raises(error):
        stream.set_timeout(seconds)
    with pytest.raises(error):
        tmclient.connect(timeout=seconds)
    stream.set_timeout(2147483.647)  # the largest limit the library takes
    stream.set_timeout(None)
    stream.noop()


@pytest.mark.parametrize("call", [
    lambda s: s.select(SAMPLE + "\0x"),
    lambda s: s.select(b"a\0"),
    lambda s: tmclient.connect(domain=("veldan\0", "veldan_a", "tirsal", "packet")),
    lambda s: tmclient.connect(server="127.0.0.1\0evil"),
    lambda s: s.read({"CCSDS_APID\0": "i4"}),
])
def test_zero_bytes_inside_names_are_refused(sample, call):
    with pytest.raises(ValueError):
        call(sample)
    assert sample.position == FIRST  # nothing was sent


LISTING = (b"*\tCCSDS_APID\ti4\t1\t\tthe packet type\n"
           b"*\tCCSDS_SCET_UR8\tr8\t1\tdays\tevent time, days since 1982\n"
           b"768\tVOLTS\tr8\t4\tV\tbus voltages\n"
           b"769\tCCSDS_APID\tr8\t1\t\tnamed again: the first line wins\n")


def test_the_item_listing_types_untyped_items(sim):
    pd = pytest.importorskip("pandas")
    server = StallingServer(events=5, end=True, listing=LISTING)
    with tmclient.connect(server="127.0.0.1", port=server.port, threaded=True, timeout=5) as s:
        s.select("anything")
        items = s.items()
        assert list(items.columns) == ["apid", "name", "type", "count", "unit", "description"]
        assert list(items["apid"]) == ["*", "*", "768", "769"]
        assert list(items["count"]) == [1, 1, 4, 1] and items["count"].dtype == np.int64
        assert items.iloc[2].tolist() == ["768", "VOLTS", "r8", 4, "V", "bus voltages"]
        # Untyped: CCSDS_APID as listed first (i4, so the server's i4
        # answers), the time item r8; the other way r8 would be asked.
        table = s.read(["CCSDS_APID", "CCSDS_SCET_UR8"])
        assert table.types == {"CCSDS_APID": "i4", "CCSDS_SCET_UR8": "r8"}
        assert table["CCSDS_APID"].dtype == np.int32
        assert list(table["CCSDS_APID"]) == [1, 2, 3, 4, 5]
        assert pd.isna(table.to_pandas()["CCSDS_APID"]).sum() == 0
        # The listed units go into the data set.
        dataset = table.to_xarray()
        assert dataset["CCSDS_SCET_UR8"].attrs["units"] == "days"
        assert "units" not in dataset["CCSDS_APID"].attrs
    server.listener.close()


@pytest.mark.parametrize("listing", [-2023, b"TM help: commands ...\n"])
def test_without_a_listing_untyped_items_are_r8(sim, listing):
    pytest.importorskip("pandas")
    server = StallingServer(events=3, end=True, listing=listing)
    with tmclient.connect(server="127.0.0.1", port=server.port, threaded=True, timeout=5) as s:
        s.select("anything")
        with pytest.raises(tmclient.ServerError if isinstance(listing, int) else ValueError):
            s.items()
        table = s.read(["CCSDS_APID"])
        assert table.types == {"CCSDS_APID": "r8"}
        assert list(table["CCSDS_APID"]) == [9001.0, 9002.0, 9003.0]
    server.listener.close()


@pytest.mark.parametrize("names", [
    ("CCSDS_APID", "CCSDS_SCET_UR8"),       # identifiers: passed as keywords
    ("class", "None", "x"),                  # keywords of the language
    ("a.b", "x y", "1st", "\u00e9t\u00e9"),  # not identifiers, or not ASCII
    ("\ufb01", "fi"),                        # a ligature the language folds into "fi"
    ("__class__", "columns", "_Event", "k0", "v0"),  # names of the maker's own
])
def test_events_keep_every_item_name_exactly(names):
    from tmclient.stream import _event_maker
    from tmclient.table import Event

    columns = [[(i, k) for k in range(3)] for i in range(len(names))]
    events = _event_maker(names)(columns)
    assert [type(e) for e in events] == [Event] * 3
    for k, event in enumerate(events):
        assert list(event.items()) == [(name, (i, k)) for i, name in enumerate(names)]
