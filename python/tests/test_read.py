"""Stream.read: whole columns through the columnar read, against tmsim."""

import os
import socket

import numpy as np
import pytest

import tmclient
from conftest import SAMPLE, SAMPLE_EVENTS, StallingServer

ITEMS = {"CCSDS_SCET_UR8": "r8", "CCSDS_APID": "i4", "CCSDS_SEQUENCE_COUNT": "i4",
         "CCSDS_USER_DATA_R4": "r4", "CCSDS_USER_DATA": "text", "EVENT_SOURCE": "text"}


def reference(stream, items):
    """The same events through the event-by-event calls."""
    stream.select(SAMPLE)
    return list(stream.events(items))


@pytest.mark.parametrize("widths", [None, {"CCSDS_SCET_UR8": 1, "CCSDS_APID": 1,
                                            "CCSDS_SEQUENCE_COUNT": 1}])
def test_every_type_matches_the_single_item_calls(sample, widths):
    # Batches smaller than the stream, so rows from several calls are joined
    # (single values one wide: written straight into the growing columns).
    table = sample.read(ITEMS, batch=97, widths=widths)
    expected = reference(sample, ITEMS)
    assert table.ended and table.events == SAMPLE_EVENTS == len(expected)
    assert list(table) == list(ITEMS)
    assert table["CCSDS_SCET_UR8"].dtype == np.float64 and table["CCSDS_SCET_UR8"].ndim == 1
    assert table["CCSDS_APID"].dtype == np.int32 and table["CCSDS_APID"].ndim == 1
    assert list(table["CCSDS_SCET_UR8"]) == [e["CCSDS_SCET_UR8"] for e in expected]
    assert list(table["CCSDS_APID"]) == [e["CCSDS_APID"] for e in expected]
    assert list(table["CCSDS_SEQUENCE_COUNT"]) == [e["CCSDS_SEQUENCE_COUNT"] for e in expected]
    assert np.array_equal(table.times, table["CCSDS_SCET_UR8"])
    # Multi-valued: events x the widest count, rows padded with NaN past their count.
    reals = table["CCSDS_USER_DATA_R4"]
    assert reals.dtype == np.float32 and reals.shape == (SAMPLE_EVENTS, 32)
    for row, count, event in zip(reals, table.counts["CCSDS_USER_DATA_R4"], expected):
        assert count == len(event["CCSDS_USER_DATA_R4"])
        assert np.array_equal(row[:count], event["CCSDS_USER_DATA_R4"])
        assert np.isnan(row[count:]).all()
    # Texts: bytes, exact through texts(); counts include the terminator.
    assert table.texts("CCSDS_USER_DATA") == [e["CCSDS_USER_DATA"] for e in expected]
    assert table["CCSDS_USER_DATA"][2] == b"TIRSAL STATUS n=0002 mode=CALIBRATE"
    assert list(table.counts["EVENT_SOURCE"]) == [len(e["EVENT_SOURCE"]) + 1 for e in expected]
    assert set(table["EVENT_SOURCE"]) == {SAMPLE[1:].encode()}
    assert all((table.statuses[name] == 0).all() for name in ITEMS)


@pytest.mark.parametrize("how", ["read", "events", "read one"])
@pytest.mark.parametrize("items, code, name", [
    ({"CCSDS_APID": "i4", "CCSDS_APIDX": "i4"}, -2040, "UNKNOWN_ITEM"),
    ({"CCSDS_APID": "r8"}, -2041, "WRONG_ITEM_TYPE"),
])
def test_an_item_refused_in_every_event_raises(sample, how, items, code, name):
    # A mistyped item or a wrong type is the caller's mistake: not an
    # empty column.
    with pytest.raises(tmclient.ServerError) as info:
        if how == "events":
            next(iter(sample.events(items)))
        else:
            sample.read(items, max_events=1 if how == "read one" else None)
    error = info.value
    item = list(items)[-1]
    assert (error.code, error.name, error.item) == (code, name, item)
    assert item in str(error) and name in str(error)
    assert error.description  # the server's own text
    sample.noop()


def test_per_event_statuses_and_widths(sample):
    table = sample.read({"CCSDS_APID": "i4", "CCSDS_USER_DATA_R4": "r4"},
                        widths={"CCSDS_USER_DATA_R4": 8})
    assert table.events == SAMPLE_EVENTS
    # 8 values fit the housekeeping events; the 32-value science events fail
    # with BUFFER_TOO_SMALL in their row, and the read goes on.
    science = table["CCSDS_APID"] == 0x3A2
    assert (table.statuses["CCSDS_USER_DATA_R4"][science] == -1207).all()
    assert (table.statuses["CCSDS_USER_DATA_R4"][table["CCSDS_APID"] == 0x3A1] == 0).all()
    assert table["CCSDS_USER_DATA_R4"].shape == (SAMPLE_EVENTS, 8)
    assert (table.failed("CCSDS_USER_DATA_R4") == science).all()


def test_limits_and_time_ranges(sample):
    first = sample.read(["CCSDS_SCET_UR8"], max_events=100, batch=30)
    assert first.events == 100 and not first.ended
    rest = sample.read(["CCSDS_SCET_UR8"], window=7)
    assert rest.events == SAMPLE_EVENTS - 100 and rest.ended
    times = np.concatenate([first.times, rest.times])
    assert (np.diff(times) > 0).all()
    assert sample.read(["CCSDS_SCET_UR8"]).events == 0  # past the end: nothing, quietly
    assert sample.read(["CCSDS_SCET_UR8"], max_events=0).events == 0

    start, end = tmclient.ur8_to_datetime64(times[[50, 149]])
    sample.select_range(start, end)
    ranged = sample.read({"CCSDS_APID": "i4"})
    assert np.array_equal(ranged.times, times[50:150])
    assert "CCSDS_SCET_UR8" not in ranged  # read for the times only


@pytest.mark.parametrize("items, kwargs, error", [
    ({"CCSDS_APID": "int"}, {}, ValueError),
    ({}, {}, ValueError),
    ({"CCSDS_APID": "i4"}, {"max_events": -1}, ValueError),
    ({"CCSDS_APID": "i4"}, {"window": 0}, ValueError),
    ({"CCSDS_APID": "i4"}, {"widths": {"CCSDS_APID": 0}}, ValueError),
    ({"CCSDS_APID": "i4"}, {"max_events": 1.5}, TypeError),
    ("CCSDS_APID", {}, TypeError),
])
def test_bad_arguments_fail_before_any_call(sample, items, kwargs, error):
    with pytest.raises(error):
        sample.read(items, **kwargs)
    assert sample.read(["CCSDS_SCET_UR8"], max_events=1).times[0] == 9115.000057870371


@pytest.mark.parametrize("good, bad", [
    ({"max_events": 1}, {"max_events": True}),
    ({"max_events": 1}, {"max_events": 1.0}),
    ({"window": 8}, {"window": 8.0}),
    ({"batch": 97}, {"batch": 97.0}),
    ({"widths": {"CCSDS_APID": 4}}, {"widths": {"CCSDS_APID": 4.0}}),
    ({"widths": {"CCSDS_APID": 1}}, {"widths": {"CCSDS_APID": True}}),
])
def test_arguments_equal_to_good_ones_read_before_are_still_refused(sample, good, bad):
    # A loop of reads checks its arguments once: values that compare equal
    # to the checked ones (True == 1 == 1.0) are not taken for them.
    items = {"CCSDS_APID": "i4"}
    sample.read(items, **dict({"max_events": 2}, **good))
    with pytest.raises(TypeError):
        sample.read(items, **dict({"max_events": 2}, **bad))


def test_reads_follow_changes_of_the_items_they_are_given(sample):
    items = {"CCSDS_APID": "i4"}
    assert sample.read(items, max_events=2)["CCSDS_APID"].dtype == np.int32
    items["CCSDS_APID"] = "r8"  # the server delivers it as i4 only: refused
    with pytest.raises(tmclient.ServerError) as info:
        sample.read(items, max_events=np.int64(2))
    assert info.value.name == "WRONG_ITEM_TYPE"
    items["CCSDS_SCET_UR8"] = "r8"
    del items["CCSDS_APID"]
    assert sample.read(items, max_events=2)["CCSDS_SCET_UR8"].dtype == np.float64
    names = ["CCSDS_APID"]
    first = sample.read(names, max_events=2, time_item=None)
    names.append("CCSDS_SEQUENCE_COUNT")
    assert list(first) == ["CCSDS_APID"]
    assert list(sample.read(names, max_events=2, time_item=None)) == names


def test_to_pandas(sample):
    pd = pytest.importorskip("pandas")
    frame = sample.read({"CCSDS_APID": "i4", "CCSDS_USER_DATA_R4": "r4", "CCSDS_USER_DATA": "text"}
                        ).to_pandas()
    assert len(frame) == SAMPLE_EVENTS
    assert str(frame.index.dtype) == "datetime64[ns, UTC]"
    assert frame.index[0] == pd.Timestamp("2006-12-16T00:00:05Z")
    assert frame.index[1] == pd.Timestamp("2006-12-16T00:04:05.25Z")
    assert list(frame["CCSDS_APID"][:3]) == [0x3A1, 0x3A2, 0x3A3]
    assert len(frame["CCSDS_USER_DATA_R4"].iloc[0]) == 8 and len(frame["CCSDS_USER_DATA_R4"].iloc[1]) == 32
    assert frame["CCSDS_USER_DATA"].iloc[2] == b"TIRSAL STATUS n=0002 mode=CALIBRATE"


@pytest.mark.parametrize("threaded", [True, False])
def test_a_server_that_never_answers_times_out(sim, threaded):
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        with pytest.raises(tmclient.TimeoutError) as info:
            tmclient.connect(server="127.0.0.1", port=silent.getsockname()[1], threaded=threaded,
                             timeout=0.3)
    assert info.value.code == -1210 and info.value.name == "TIMED_OUT"
    # Later connections are not limited by that one's time limit.
    with tmclient.connect() as stream:
        stream.noop()


def test_a_read_that_times_out_keeps_the_rows_before(sim):
    server = StallingServer(events=10)
    with tmclient.connect(server="127.0.0.1", port=server.port, threaded=True, timeout=0.5) as s:
        s.select("anything")
        with pytest.raises(tmclient.TimeoutError) as info:
            s.read({"CCSDS_APID": "i4"}, batch=4, window=3)
        table = info.value.table
        assert table.events == 10 and not table.ended
        assert list(table["CCSDS_APID"]) == list(range(1, 11))
        assert list(table.times) == [9000.0 + n for n in range(1, 11)]
        with pytest.raises(tmclient.ClientError):
            s.noop()  # the connection was shut down
    # Closing released the descriptor without raising.
    assert s.closed
    import os
    with pytest.raises(OSError):
        os.fstat(s.handle)
    server.listener.close()


def test_an_item_failing_in_some_events_keeps_row_statuses(sim):
    # APID fails in every third event, SPARE in every event but the fifth:
    # both stay row statuses, in the columns and in the iterator.
    def failing(event, item):
        if item == "CCSDS_APID" and event % 3 == 0:
            return -2050
        return -2040 if item == "SPARE" and event != 5 else 0

    expected_apid = [0 if n % 3 == 0 else n for n in range(1, 71)]
    for how in ("read", "read width 1", "events"):
        server = StallingServer(events=70, failing=failing, end=True)
        with tmclient.connect(server="127.0.0.1", port=server.port, threaded=True,
                              timeout=5) as s:
            s.select("anything")
            if how.startswith("read"):
                # Width 1: rows written straight into the table's columns,
                # failed ones emptied after the read.
                widths = {"CCSDS_APID": 1, "SPARE": 1} if how == "read width 1" else None
                table = s.read({"CCSDS_APID": "i4", "SPARE": "i4"}, batch=64, widths=widths)
                assert table.ended and table.events == 70
                assert list(table["CCSDS_APID"]) == expected_apid
                assert list(table.statuses["CCSDS_APID"]) == [
                    -2050 if n % 3 == 0 else 0 for n in range(1, 71)]
                assert list(table.statuses["SPARE"]) == [-2040] * 4 + [0] + [-2040] * 65
                frame = table.to_pandas()
                assert frame["CCSDS_APID"].isna().sum() == 23
                assert frame["SPARE"].iloc[4] == 5 and frame["SPARE"].isna().sum() == 69
            else:
                events = list(s.events({"CCSDS_APID": "i4", "SPARE": "i4"}))
                assert [e["CCSDS_APID"] or 0 for e in events] == expected_apid
                assert events[2]["CCSDS_APID"] is None
                error = events[2].errors["CCSDS_APID"]
                assert isinstance(error, tmclient.ServerError) and error.code == -2050
                assert "CCSDS_APID" in str(error)
                assert not events[4].errors and events[4]["SPARE"] == 5
                assert events[0].errors["SPARE"].code == -2040
        server.listener.close()


@pytest.mark.parametrize("items, widths, error", [
    ({"CCSDS_APID": "i4"}, {"CCSDS_APID": 2**32 + 1}, ValueError),
    ({"CCSDS_APID": "i4"}, {"CCSDS_APID": tmclient.LARGEST_ROW}, ValueError),
    ({"CCSDS_USER_DATA": "text"}, {"CCSDS_USER_DATA": tmclient.LARGEST_ROW + 1}, ValueError),
    ({"CCSDS_APID": "i4"}, {"CCSDS_APIDX": 4}, ValueError),
    ({"CCSDS_APID": "i4"}, {"CCSDS_APID": 4.0}, TypeError),
    ({"CCSDS\0_APID": "i4"}, None, ValueError),
])
def test_bad_widths_and_names_fail_before_any_call(sample, items, widths, error):
    for call in (lambda: sample.read(items, widths=widths),
                 lambda: sample.events(items, widths=widths)):
        with pytest.raises(error):
            call()
    assert sample.position == 0 or sample.read(["CCSDS_SCET_UR8"], max_events=1).times[0] == \
        9115.000057870371


def test_the_largest_width_reads(sample):
    # One row of the largest width fits: the batch holds fewer rows.
    table = sample.read({"CCSDS_USER_DATA": "text"}, widths={"CCSDS_USER_DATA": tmclient.LARGEST_ROW})
    assert table.events == SAMPLE_EVENTS and table["CCSDS_USER_DATA"].dtype.itemsize < 200


def assert_dataset_matches_frame(dataset, frame, table):
    """Value for value: every item of every event, fill where the frame has
    nothing, the status beside it."""
    # As integers, so that NaT (a failed time) equals NaT.
    assert (dataset["time"].values.view("i8") == frame.index.tz_localize(None).values.view("i8")).all()
    for name in table:
        variable = dataset[name]
        assert variable.attrs["long_name"] == variable.attrs["item_name"] == name
        assert variable.attrs["item_type"] == table.types[name] and "tm_type" not in variable.attrs
        assert variable.attrs["ancillary_variables"] == name + "_status"
        assert (dataset[name + "_status"].values == table.statuses[name]).all()
        for row, (expected, status) in enumerate(zip(frame[name], table.statuses[name])):
            got = variable.values[row]
            if table.types[name] == "text":
                assert got == expected
            elif variable.ndim == 2:
                count = int(dataset[name + "_count"].values[row]) if name + "_count" in dataset \
                    else variable.shape[1]
                assert np.array_equal(got[:count], expected)
                assert np.isnan(got[count:]).all()
            elif status != 0:
                fill = variable.attrs["_FillValue"]
                assert got == fill or (np.isnan(got) and np.isnan(fill))
                import pandas as pd
                assert pd.isna(expected)
            else:
                assert got == expected


def test_to_xarray(sample):
    pytest.importorskip("xarray")
    pytest.importorskip("pandas")
    table = sample.read({"CCSDS_APID": "i4", "CCSDS_USER_DATA_R4": "r4", "CCSDS_USER_DATA": "text",
                         "EVENT_SOURCE": "text", "CCSDS_SCET_UR8": "r8"})
    dataset = table.to_xarray()
    assert str(dataset["time"].dtype) == "datetime64[ns]" and dataset.sizes["time"] == SAMPLE_EVENTS
    assert dataset["CCSDS_USER_DATA_R4"].dims == ("time", "CCSDS_USER_DATA_R4_values")
    assert dataset["CCSDS_USER_DATA_R4"].shape == (SAMPLE_EVENTS, 32)
    assert sorted(set(dataset["CCSDS_USER_DATA_R4_count"].values)) == [8, 32]
    assert "CCSDS_APID_count" not in dataset and dataset["CCSDS_APID"].dims == ("time",)
    # The fill values of tmdump's NetCDF files.
    assert dataset["CCSDS_APID"].attrs["_FillValue"] == tmclient.INT_FILL == -2147483647
    assert np.isnan(dataset["CCSDS_SCET_UR8"].attrs["_FillValue"])
    # Texts exact, trailing zero bytes and all; or decoded when asked.
    assert list(dataset["CCSDS_USER_DATA"].values) == table.texts("CCSDS_USER_DATA")
    assert table.to_xarray(texts="str")["EVENT_SOURCE"].values[0] == SAMPLE[1:]
    # The global attributes of tmdump's NetCDF files.
    assert dataset.attrs["Conventions"] == "CF-1.8"
    assert dataset.attrs["title"] == "Telemetry items of " + SAMPLE
    assert dataset.attrs["source"] == "tmclient %s, server %s:%d" % (
        tmclient.__version__, sample.server.rpartition(":")[0], int(sample.server.rpartition(":")[2]))
    assert sample.server == "%s:%d" % (os.environ["VELDAN_Server"], int(os.environ["VELDAN_TM"]))
    made, _, program = dataset.attrs["history"].partition(" ")
    assert program == "tmclient python" and made.endswith("Z") and \
        abs(np.datetime64(made[:-1]) - np.datetime64("now")) < np.timedelta64(1, "h")
    assert dataset.attrs["domain"] == "veldan veldan_a tirsal packet"
    assert set(dataset.attrs) == {"Conventions", "title", "source", "history", "domain"}
    assert_dataset_matches_frame(dataset, table.to_pandas(), table)
    with pytest.raises(ValueError):
        table.to_xarray(texts="latin-1")

    times = table.times
    sample.select_range(times[10], times[19])
    ranged = sample.read({"CCSDS_APID": "i4"}).to_xarray()
    assert ranged.attrs["title"] == "Telemetry items of %sZ to %sZ" % tuple(
        str(t.astype("M8[ms]")).removesuffix(".000")
        for t in tmclient.ur8_to_datetime64(times[[10, 19]]))


def test_to_xarray_with_failed_rows(sim):
    pytest.importorskip("xarray")
    pytest.importorskip("pandas")
    server = StallingServer(events=12, failing=lambda event, item: -2050 if event % 4 == 0 else 0,
                            end=True)
    with tmclient.connect(server="127.0.0.1", port=server.port, threaded=True, timeout=5) as s:
        s.select("anything")
        table = s.read({"CCSDS_APID": "i4", "OTHER_UR8": "r8"})
    server.listener.close()
    dataset = table.to_xarray()
    failed = np.array([n % 4 == 0 for n in range(1, 13)])
    assert (dataset["CCSDS_APID"].values[failed] == tmclient.INT_FILL).all()
    assert (dataset["CCSDS_APID"].values[~failed] == np.arange(1, 13)[~failed]).all()
    assert np.isnan(dataset["OTHER_UR8"].values[failed]).all()
    assert (dataset["CCSDS_APID_status"].values == np.where(failed, -2050, 0)).all()
    assert_dataset_matches_frame(dataset, table.to_pandas(), table)


def test_texts_match_the_single_item_calls_across_batches(sample):
    import ctypes
    from tmclient import _library
    # Texts only, in batches of 5, so that shorter texts follow longer ones
    # in the same batch buffer.
    table = sample.read({"CCSDS_USER_DATA": "text"}, batch=5, time_item=None)
    texts = table.texts("CCSDS_USER_DATA")
    assert len(set(len(t) for t in texts)) > 1
    # Nothing of an earlier text shows past a later one's end, in the
    # table or in the events (batches of 1, 2, 4, ... in one buffer).
    assert [v for v in table["CCSDS_USER_DATA"]] == [t.rstrip(b"\0") for t in texts]
    sample.select(SAMPLE)
    assert [e["CCSDS_USER_DATA"] for e in sample.events({"CCSDS_USER_DATA": "text"})] == texts
    # Batches of one text each (each of one size: the buffer is not cleared
    # between them), and of two and three, where sizes mix.
    for batch in (1, 2, 3):
        sample.select(SAMPLE)
        again = sample.read({"CCSDS_USER_DATA": "text"}, batch=batch, time_item=None)
        assert again.texts("CCSDS_USER_DATA") == texts
        assert list(again["CCSDS_USER_DATA"]) == list(table["CCSDS_USER_DATA"])
    sample.select(SAMPLE)
    buffer = ctypes.create_string_buffer(4096)
    count = ctypes.c_int(0)
    for expected in texts[:40]:
        assert _library.calls.TM_Find_Event(sample.handle) == 0
        assert _library.calls.TM_Get_Item_Char(sample.handle, b"CCSDS_USER_DATA", buffer, 4096,
                                               ctypes.byref(count)) == 0
        assert buffer.raw[:count.value - 1] == expected


@pytest.mark.parametrize("widths", [None, {"CCSDS_APID": 1, "OTHER": 1}])
def test_empty_values_read_as_fill_not_as_an_earlier_row(sim, widths):
    # Values without a body (count 0, status 0) in every other event, over
    # several batches: each such row is the fill, never the value an
    # earlier batch left in the buffer; with width 1 the library writes the
    # rows straight into the table's growing columns.
    server = StallingServer(events=40, end=True, failing=lambda event, item:
                            "empty" if item != "CCSDS_SCET_UR8" and event % 2 == 0 else 0)
    with tmclient.connect(server="127.0.0.1", port=server.port, threaded=True, timeout=5) as s:
        s.select("anything")
        table = s.read({"CCSDS_APID": "i4", "OTHER": "r8"}, batch=8, widths=widths)
    server.listener.close()
    even = np.arange(1, 41) % 2 == 0
    assert (table.statuses["CCSDS_APID"] == 0).all() and (table.counts["CCSDS_APID"][even] == 0).all()
    assert (table["CCSDS_APID"][even] == 0).all()
    assert (table["CCSDS_APID"][~even] == np.arange(1, 41)[~even]).all()
    assert np.isnan(table["OTHER"][even]).all() and (table["OTHER"][~even] > 9000).all()


def test_table_and_stream_read_as_pandas_and_files_do(sim):
    pd = pytest.importorskip("pandas")
    import gc
    import warnings

    with tmclient.connect() as stream:
        assert repr(stream) == "<tmclient.Stream %s:%s, nothing selected>" % (
            os.environ["VELDAN_Server"], os.environ["VELDAN_TM"])
        stream.select(SAMPLE)
        assert repr(stream) == "<tmclient.Stream %s, stream %s>" % (stream.server, SAMPLE)
        table = stream.read({"CCSDS_APID": "i4", "EVENT_SOURCE": "text"}, max_events=20)
        # As a data frame: the length is the events, iteration the items.
        assert len(table) == table.events == 20 and list(table) == ["CCSDS_APID", "EVENT_SOURCE"]
        assert repr(table).startswith(
            "<tmclient.Table 20 events x 2 items, 2006-12-16T00:00:05Z to 2006-12-16T01:")
        frame = table.to_pandas(texts="str")
        assert frame["EVENT_SOURCE"].iloc[0] == SAMPLE[1:]
        assert table.to_pandas()["EVENT_SOURCE"].iloc[0] == SAMPLE[1:].encode()
        with pytest.raises(ValueError):
            table.to_pandas(texts="latin-1")
        # The position as a time as well, both ways.
        stream.position_time = np.datetime64("2006-12-16T01:00:00")
        assert stream.position_time == np.datetime64("2006-12-16T01:00:00")
        assert stream.position == tmclient.datetime64_to_ur8(np.datetime64("2006-12-16T01:00"))
        stream.select_range("2006-12-16T01:00:00Z", "2006-12-16T02:00:00.5Z")
        assert repr(stream).endswith(
            ", range 2006-12-16T01:00:00Z to 2006-12-16T02:00:00.500Z>")
    assert repr(stream) == "<tmclient.Stream closed>"
    # A stream left unclosed warns as a file does, and is released.
    forgotten = tmclient.connect()
    handle = forgotten.handle
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del forgotten
        gc.collect()
    assert [w.category for w in caught] == [ResourceWarning]
    with pytest.raises(OSError):
        os.fstat(handle)


def test_events_give_the_exact_texts_of_read(sample):
    # Texts with zero bytes of their own at their end, and shorter texts
    # after longer ones in one batch buffer: events() as read() has them.
    texts = sample.read({"CCSDS_USER_DATA": "text"}, time_item=None).texts("CCSDS_USER_DATA")
    assert any(t.endswith(b"\0") for t in texts) and len(set(map(len, texts))) > 1
    sample.select(SAMPLE)
    assert [e["CCSDS_USER_DATA"] for e in sample.events({"CCSDS_USER_DATA": "text"})] == texts
