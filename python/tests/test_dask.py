"""tmclient.dask: time ranges and streams as Dask data frames, read
partition by partition against a tmsim serving packet files whose events
crowd the windows' edges."""

import datetime as dt
import os
import pickle
import socket
import subprocess
import sys

import numpy as np
import pytest

import tmclient
from conftest import SOURCE, CountingProxy, Sim, packet

dd = pytest.importorskip("dask.dataframe")
pd = pytest.importorskip("pandas")
import tmclient.dask as tmdask  # noqa: E402  (after the skip when Dask is missing)

ITEMS = {"CCSDS_APID": "i4", "CCSDS_SEQUENCE_COUNT": "i4", "CCSDS_SCET_UR8": "r8"}
START, END = "2006-12-16T00:00:00Z", "2006-12-16T04:00:00Z"
DIRECTORY = "level_zero/VELDAN/Tenvar/TIRSAL/"


def at(hour, minute=0, second=0):
    return dt.datetime(2006, 12, 16, hour, minute, second)


def write_files(data):
    """Two files of one instrument.  Events every 10 minutes and, on the
    hours that are window edges, several events at the very same time, in
    one file and across both; one event a tick before an edge, one a tick
    before the range, several at its (excluded) end."""
    a = [(at(0), 0), (at(0, 59, 59), 65535)]
    a += [(at(1), 0)] * 3 + [(at(1, 0, 0), 1)]
    a += [(at(h, m), 0) for h in range(0, 4) for m in (10, 20, 30, 40, 50)]
    a += [(at(2), 0)] * 2 + [(at(3), 0), (at(4), 0), (at(4), 0), (at(4, 5), 0)]
    b = [(dt.datetime(2006, 12, 15, 23, 59, 59), 65535), (at(0), 0), (at(1), 0),
         (at(2), 0), (at(3), 0), (at(3), 0), (at(3, 59, 59), 65535), (at(4), 0)]
    os.makedirs(os.path.join(data, DIRECTORY))
    for name, apid, events in (("a.ptp", 0x101, a), ("b.ptp", 0x202, b)):
        events = sorted(events)
        with open(os.path.join(data, DIRECTORY, name), "wb") as out:
            for sequence, (when, ticks) in enumerate(events):
                out.write(packet(apid, sequence, when, ticks))


@pytest.fixture(scope="module")
def edges_server(sim, tmp_path_factory):
    # `sim` gives the private HOME and the error catalogue; this server
    # has the data of this file.
    data = str(tmp_path_factory.mktemp("dask") / "data")
    write_files(data)
    server = Sim(data=data)
    yield server
    server.stop()


def where(server, **more):
    return dict(server=server.host, port=server.port, threaded=True, **more)


def one_read(server, start=START, end=END):
    """Every event of [start, end) through one Stream.read: times (ns) and columns."""
    with tmclient.connect(**where(server)) as stream:
        stream.select_range(start, end)
        table = stream.read(ITEMS)
    nanos = tmclient.ur8_to_datetime64(table.times).astype("M8[ns]")
    keep = nanos < np.datetime64(pd.Timestamp(end).tz_convert(None))
    return nanos[keep], {name: table[name][keep] for name in ITEMS}


def test_partitions_hold_the_rows_of_one_read(edges_server):
    nanos, columns = one_read(edges_server)
    # The data's point: events on the edges, several at one time.
    assert len(nanos) > len(np.unique(nanos))
    for hour in (1, 2, 3):
        assert (nanos == np.datetime64("2006-12-16T%02d:00" % hour, "ns")).sum() >= 2
    for windows in ({"freq": "1h"}, {"freq": "30min"}, {"npartitions": 3}, {"npartitions": 1},
                    {"freq": dt.timedelta(minutes=80)}):
        ddf = tmdask.read_range(START, END, ITEMS, **windows, **where(edges_server))
        frame = ddf.compute(scheduler="sync")
        assert frame.index.name == "time" and str(frame.index.dtype) == "datetime64[ns, UTC]"
        assert np.array_equal(frame.index.tz_convert(None).values, nanos), windows
        for name in ITEMS:
            assert np.array_equal(frame[name].to_numpy(), columns[name]), (windows, name)
        assert [str(t) for t in frame.dtypes] == ["Int32", "Int32", "float64"]
        # Each partition holds exactly its window's rows.
        parts = [ddf.get_partition(k).compute(scheduler="sync") for k in range(ddf.npartitions)]
        for k, part in enumerate(parts):
            low, high = ddf.divisions[k], ddf.divisions[k + 1]
            assert ((part.index >= low) & ((part.index < high) if k < len(parts) - 1
                                           else (part.index <= high))).all()
        assert sum(len(p) for p in parts) == len(nanos)


def test_windows_and_divisions():
    utc = lambda text: pd.Timestamp(text, tz="UTC")  # noqa: E731
    cases = [
        ((START, END, "1h", None), ["00:00", "01:00", "02:00", "03:00", "04:00"]),
        ((START, "2006-12-16T03:30:00Z", "1h", None),
         ["00:00", "01:00", "02:00", "03:00", "03:30"]),
        # On the frequency's grid, the first and last windows shorter.
        (("2006-12-16T00:20:00Z", END, "h", None), ["00:20", "01:00", "02:00", "03:00", "04:00"]),
        (("2006-12-16T00:20:00Z", "2006-12-16T03:59:00Z", "90min", None),
         ["00:20", "01:30", "03:00", "03:59"]),
        (("2006-12-15T22:00:00Z", "2006-12-16T02:00:00Z", "D", None),
         ["-22:00", "00:00", "02:00"]),
        (("2006-12-15T22:00:00Z", "2006-12-16T02:00:00Z", "MS", None), ["-22:00", "02:00"]),
        ((START, END, None, 3), ["00:00", "01:20", "02:40", "04:00"]),
        ((START, END, None, None), ["00:00", "04:00"]),
        ((dt.datetime(2006, 12, 16), np.datetime64("2006-12-16T04:00"), "2h", None),
         ["00:00", "02:00", "04:00"]),  # naive means UTC
        ((9115.0, 9115.0 + 4 / 24, "2h", None), ["00:00", "02:00", "04:00"]),  # UR8 numbers
        (("2006-350T00:00:00Z", "2006-350T04:00:00Z", "2h", None), ["00:00", "02:00", "04:00"]),
    ]
    for (start, end, freq, n), want in cases:
        got = tmdask.windows(start, end, freq=freq, npartitions=n)
        expect = [utc("2006-12-15 " + w[1:]) if w.startswith("-") else utc("2006-12-16 " + w)
                  for w in want]
        assert got == expect, (start, end, freq, n)

    ddf = tmdask.read_range(START, END, ITEMS, freq="1h", server="127.0.0.1", port=1)
    assert ddf.npartitions == 4 and ddf.known_divisions
    # The last division is the end less a nanosecond: Dask includes it.
    assert ddf.divisions == tuple(utc("2006-12-16 %02d:00" % h) for h in range(4)) + (
        utc(END) - pd.Timedelta(1, "ns"),)
    # Meta, without a server: the columns' dtypes and the index.
    meta = tmdask.read_range(START, END, {"A": "i4", "B": "r4", "C": "r8", "D": "text",
                                          "E": "r4"}, arrays=["E"], port=1)._meta
    assert [str(t) for t in meta.dtypes] == ["Int32", "float32", "float64", "object", "object"]
    assert str(meta.index.dtype) == "datetime64[ns, UTC]" and meta.index.name == "time"


def test_bad_arguments_fail_before_any_connection():
    cases = [
        ((END, START, ITEMS), {}, ValueError),  # empty range
        ((START, START, ITEMS), {}, ValueError),
        ((START, END, ITEMS), {"freq": "1h", "npartitions": 2}, ValueError),
        ((START, END, ITEMS), {"freq": "fortnightly"}, ValueError),
        ((START, END, ITEMS), {"npartitions": 0}, ValueError),
        ((START, END, ITEMS), {"npartitions": 2.0}, TypeError),
        ((START, END, {"CCSDS_SCET_UR8": "i4"}), {}, ValueError),  # the index must be r8
        ((START, END, {"X": "i8"}), {}, ValueError),
        ((START, END, {}), {}, ValueError),
        ((START, END, ITEMS), {"arrays": ["NOT_AN_ITEM"]}, ValueError),
        ((START, END, {"T": "text"}), {"arrays": ["T"]}, ValueError),
        ((START, END, ITEMS), {"retries": -1}, ValueError),
        ((True, END, ITEMS), {}, TypeError),
        ((object(), END, ITEMS), {}, TypeError),
        ((START, "not a time", ITEMS), {}, ValueError),
    ]
    for args, kwargs, kind in cases:
        with pytest.raises(kind):
            tmdask.read_range(*args, port=1, **kwargs)
    for names, kind in (([], ValueError), ([7], TypeError)):
        with pytest.raises(kind):
            tmdask.read_streams(names, ITEMS)


def test_loc_reads_only_the_overlapping_partitions(edges_server):
    proxy = CountingProxy(edges_server.port)
    try:
        ddf = tmdask.read_range(START, END, ITEMS, freq="1h", server="127.0.0.1",
                                port=proxy.port, threaded=True)
        whole = ddf.compute(scheduler="sync")
        assert proxy.accepted == 4
        for (low, high), parts in ((("01:30", "02:30"), 2), (("02:00", "02:59"), 1),
                                   (("03:10", "04:00"), 1), (("00:00", "01:00"), 2)):
            before = proxy.accepted
            low, high = "2006-12-16 " + low, "2006-12-16 " + high
            sliced = ddf.loc[low:high]
            assert sliced.npartitions == parts
            got = sliced.compute(scheduler="sync")
            assert proxy.accepted - before == parts, (low, high)
            assert got.equals(whole.loc[low:high])
    finally:
        proxy.close()


def test_failures_raise_the_package_errors(edges_server):
    cases = [
        ({"NOPE": "i4", "CCSDS_APID": "i4"}, {}, tmclient.ServerError, "UNKNOWN_ITEM"),
        ({"CCSDS_APID": "r8"}, {}, tmclient.ServerError, "WRONG_ITEM_TYPE"),
        ({"CCSDS_APID": "i4"}, {"time_item": "NOT_A_TIME"}, tmclient.ServerError, "UNKNOWN_ITEM"),
    ]
    for items, kwargs, kind, name in cases:
        ddf = tmdask.read_range(START, END, items, npartitions=2, **where(edges_server, **kwargs))
        with pytest.raises(kind) as caught:
            ddf.compute(scheduler="sync")
        assert caught.value.name == name and caught.value.code < 0, items
        assert caught.value.message  # the server's own text
    # Nothing listens on a port just closed: the connection fails.
    closed = socket.create_server(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    with pytest.raises(tmclient.ClientError) as caught:
        tmdask.read_range(START, END, ITEMS, server="127.0.0.1", port=port,
                          threaded=True).compute(scheduler="sync")
    assert caught.value.name == "CONNECTION_FAILED" and caught.value.code == -1201
    # A link reset in the middle of a window's read fails that partition
    # with the library's error, without retries: no partition comes back
    # short.
    proxy = CountingProxy(edges_server.port, reset_after=600)
    try:
        with pytest.raises(tmclient.ClientError) as caught:
            tmdask.read_range(START, END, ITEMS, server="127.0.0.1", port=proxy.port,
                              threaded=True, timeout=10).compute(scheduler="sync")
        assert caught.value.name in ("RECEIVE_FAILED", "SEND_FAILED"), caught.value
        assert 0 < caught.value.table.events < len(one_read(edges_server)[0])  # cut mid-read
    finally:
        proxy.close()
    # Values that fail event by event (2 bytes of data: no whole real) stay
    # in the column as empty arrays, as in Stream.read; texts are bytes.
    frame = tmdask.read_range(START, END, {"CCSDS_USER_DATA_R4": "r4", "CCSDS_USER_DATA": "text"},
                              arrays=["CCSDS_USER_DATA_R4"], freq="1h",
                              **where(edges_server)).compute(scheduler="sync")
    assert len(frame) and all(len(v) == 0 for v in frame["CCSDS_USER_DATA_R4"])
    assert list(frame["CCSDS_USER_DATA"]) == [b"tm"] * len(frame)


def test_partitions_with_retries_survive_link_resets(edges_server):
    # Every connection is reset after 1000 bytes from the server, about a
    # dozen events' worth: each partition reconnects and still holds
    # exactly its rows.
    nanos, columns = one_read(edges_server)
    for windows in ({"npartitions": 1}, {"freq": "2h"}):
        proxy = CountingProxy(edges_server.port, reset_after=1000)
        try:
            ddf = tmdask.read_range(START, END, ITEMS, **windows, server="127.0.0.1",
                                    port=proxy.port, threaded=True, timeout=10, retries=5)
            frame = ddf.compute(scheduler="sync")
        finally:
            proxy.close()
        assert np.array_equal(frame.index.tz_convert(None).values, nanos), windows
        for name in ITEMS:
            assert np.array_equal(frame[name].to_numpy(), columns[name]), (windows, name)
        # Links were reset and made again: more than a stream's connection
        # and its reader's per partition.
        assert proxy.accepted > 2 * ddf.npartitions, windows


def test_environment_untouched_and_graph_plain(edges_server):
    before = dict(os.environ)
    ddf = tmdask.read_range(START, END, ITEMS, freq="1h", **where(edges_server, timeout=10,
                                                                    retries=3))
    frame = ddf.compute(scheduler="threads")
    assert len(frame) == len(one_read(edges_server)[0])
    assert dict(os.environ) == before
    # The graph pickles: plain parameters, no stream, no ctypes object.
    graph = dict(ddf.__dask_graph__())
    assert pickle.loads(pickle.dumps(graph)).keys() == graph.keys()


def test_read_streams(edges_server):
    names = ["+" + DIRECTORY + "b.ptp", "+" + DIRECTORY + "a.ptp"]
    ddf = tmdask.read_streams(names, ITEMS, **where(edges_server))
    assert ddf.npartitions == 2 and not ddf.known_divisions
    frame = ddf.compute(scheduler="sync")
    with tmclient.connect(**where(edges_server)) as stream:
        tables = []
        for name in names:
            stream.select(name)
            tables.append(stream.read(ITEMS))
    assert np.array_equal(frame["CCSDS_APID"].to_numpy(),
                          np.concatenate([t["CCSDS_APID"] for t in tables]))
    assert np.array_equal(frame.index.tz_convert(None).values,
                          np.concatenate([tmclient.ur8_to_datetime64(t.times) for t in tables]))
    with pytest.raises(tmclient.ServerError):
        tmdask.read_streams(["+" + DIRECTORY + "none.ptp"], ITEMS,
                            **where(edges_server)).compute(scheduler="sync")


def test_on_a_local_cluster(edges_server):
    distributed = pytest.importorskip("distributed")
    nanos, columns = one_read(edges_server)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        ddf = tmdask.read_range(START, END, ITEMS, freq="1h", **where(edges_server))
        frame = client.compute(ddf).result()
        assert np.array_equal(frame.index.tz_convert(None).values, nanos)
        assert np.array_equal(frame["CCSDS_SEQUENCE_COUNT"].to_numpy(),
                              columns["CCSDS_SEQUENCE_COUNT"])
        # The partitions ran in the workers, not here.
        pids = set(client.run(os.getpid).values())
        assert os.getpid() not in pids and len(pids) == 2
        # A worker's failure arrives with its class, code and name.
        with pytest.raises(tmclient.ServerError) as caught:
            client.compute(tmdask.read_range(START, END, {"NOPE": "r8"}, npartitions=2,
                                             **where(edges_server))).result()
        assert caught.value.name == "UNKNOWN_ITEM" and caught.value.code == -2040


def test_imports_without_dask():
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python"))
    # tmclient alone never imports Dask.
    probe = ("import sys, tmclient; "
             "print(sorted(m for m in sys.modules if m.split('.')[0] == 'dask'))")
    result = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"
    # Without Dask, tmclient.dask says what to install.
    blocked = "import sys; sys.modules['dask'] = None; import tmclient.dask"
    result = subprocess.run([sys.executable, "-c", blocked], env=env, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode != 0
    assert "ImportError" in result.stderr
    assert "python3-dask" in result.stderr and "python3-distributed" in result.stderr


def test_a_slip_of_frequency_is_refused_before_any_window_is_made():
    # "1ms" for "1min" over a day: 86.4 M windows.
    for kwargs, named in (({"freq": "1ms"}, "freq '1ms'"), ({"npartitions": 100_001}, "npartitions"),
                          ({"freq": "bh"}, "freq 'bh'")):
        with pytest.raises(ValueError) as caught:
            tmdask.read_range("2006-12-16", "2066-12-17" if "bh" in str(kwargs) else "2006-12-17",
                              ITEMS, port=1, **kwargs)
        assert named in str(caught.value) and "100000" in str(caught.value)
    # At the bound, it is still made.
    assert len(tmdask.windows("2006-12-16", "2006-12-17", npartitions=100_000)) == 100_001


def test_a_full_server_is_asked_again_within_retry_for(edges_server):
    # A tmsim serving one connection at a time, held by a stream of ours
    # for a while: the partitions wait for it, then read.
    import threading
    busy = Sim(options=["--max-connections", "1"], data=edges_server.data)
    try:
        holder = tmclient.connect(server=busy.host, port=busy.port, threaded=True)
        with pytest.raises(tmclient.ServerError) as caught:
            tmclient.connect(server=busy.host, port=busy.port, threaded=True).close()
        assert caught.value.code == -2060 and caught.value.name == "TOO_MANY_CONNECTIONS"
        threading.Timer(1.0, holder.close).start()
        frame = tmdask.read_range(START, END, ITEMS, npartitions=2, server=busy.host,
                                  port=busy.port, threaded=True, retry_for=30
                                  ).compute(scheduler="sync")
        assert len(frame) == len(one_read(edges_server)[0])
        # Without the budget, the refusal is the partition's failure.
        holder = tmclient.connect(server=busy.host, port=busy.port, threaded=True)
        with pytest.raises(tmclient.ServerError) as caught:
            tmdask.read_range(START, END, ITEMS, server=busy.host, port=busy.port, threaded=True,
                              retry_for=0).compute(scheduler="sync")
        assert caught.value.name == "TOO_MANY_CONNECTIONS"
        holder.close()
    finally:
        busy.stop()
