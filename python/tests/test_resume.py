"""Reads that survive a broken link (connect(retries=)) and Stream.follow
over a live file: through a proxy that resets the link again and again,
the rows are exactly those of one unbroken read."""

import _thread
import datetime as dt
import os
import tempfile
import threading
import time

import numpy as np
import pytest

import tmclient
from conftest import SAMPLE, CountingProxy, Sim, packet

ITEMS = {"CCSDS_SEQUENCE_COUNT": "i4", "CCSDS_APID": "i4", "CCSDS_USER_DATA": "text"}
DIRECTORY = "level_zero/VELDAN/Resume/TIRSAL/"
NAME = "+" + DIRECTORY + "long.ptp"
EVENTS = 40000
FIRST = dt.datetime(2006, 12, 16)


@pytest.fixture(scope="module")
def long_sim(sim):
    """A tmsim serving one file of 40 000 events, one a second, in runs of
    several at one time (up to 5), so that resumes land among equal times."""
    work = tempfile.mkdtemp(prefix="tmclient-resume-")
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(data, DIRECTORY))
    rng = np.random.default_rng(7)
    with open(os.path.join(data, DIRECTORY, "long.ptp"), "wb") as out:
        second = 0
        for sequence in range(EVENTS):
            if rng.random() < 0.6:
                second += 1
            out.write(packet(0x100 + sequence % 7, sequence, FIRST + dt.timedelta(seconds=second)))
    server = Sim(work, data=data)
    yield server
    server.stop()


def run_in_thread(fn):
    """fn() in another thread; its exception raised here."""
    failure = []

    def body():
        try:
            fn()
        except BaseException as exc:  # noqa: B902 - handed back to the caller
            failure.append(exc)
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if failure:
        raise failure[0]


def direct(server, select):
    with tmclient.connect(server=server.host, port=server.port, threaded=True) as stream:
        select(stream)
        return stream.read(ITEMS)


def same_rows(got, want):
    assert got.events == want.events
    assert np.array_equal(got.times, want.times)
    for name in ITEMS:
        assert np.array_equal(got[name], want[name]), name
        assert np.array_equal(got.statuses[name], want.statuses[name]), name


SELECTIONS = {
    "stream": lambda s: s.select(NAME),
    "range": lambda s: s.select_range(FIRST + dt.timedelta(seconds=3000),
                                      FIRST + dt.timedelta(seconds=20000)),
}


@pytest.mark.parametrize("how", sorted(SELECTIONS))
@pytest.mark.parametrize("pieces", [1, 3])
def test_reads_through_a_resetting_link_deliver_one_reads_rows(long_sim, how, pieces):
    want = direct(long_sim, SELECTIONS[how])
    assert want.ended and want.events > 10000
    proxy = CountingProxy(long_sim.port, reset_after=(20000, 60000), seed=len(how) + pieces)
    try:
        with tmclient.connect(server="127.0.0.1", port=proxy.port, threaded=True, timeout=10,
                              retries=5) as stream:
            SELECTIONS[how](stream)
            size = -(-want.events // pieces)
            tables = [stream.read(ITEMS, max_events=size) for _ in range(pieces)]
            stats = stream.reader_stats()
            # Read to the last event: another read finds the end, quietly.
            rest = stream.read(ITEMS)
            assert rest.events == 0 and rest.ended
    finally:
        proxy.close()
    got = tables[0]
    if pieces > 1:
        joined = {name: np.concatenate([t[name] for t in tables]) for name in ITEMS}
        assert {name: len(v) for name, v in joined.items()} == \
            {name: want.events for name in ITEMS}
        for name in ITEMS:
            assert np.array_equal(joined[name], want[name]), name
        assert np.array_equal(np.concatenate([t.times for t in tables]), want.times)
    else:
        same_rows(got, want)
    assert stats["reconnections"] >= 20, stats
    assert stats["events"] == want.events and stats["duplicates"] > 0, stats


def test_without_retries_a_reset_fails_with_the_rows_before(long_sim):
    want = direct(long_sim, SELECTIONS["stream"])
    for retries in (None, 0):
        proxy = CountingProxy(long_sim.port, reset_after=30000)
        try:
            with tmclient.connect(server="127.0.0.1", port=proxy.port, threaded=True,
                                  timeout=10, retries=retries) as stream:
                stream.select(NAME)
                with pytest.raises(tmclient.ConnectionError) as caught:
                    stream.read(ITEMS)
        finally:
            proxy.close()
        rows = caught.value.table
        assert 0 < rows.events < want.events, retries
        # Whole rows, the first ones, none repeated.
        assert np.array_equal(rows["CCSDS_SEQUENCE_COUNT"],
                              want["CCSDS_SEQUENCE_COUNT"][:rows.events])
        assert np.array_equal(rows.times, want.times[:rows.events])


def test_reads_with_retries_need_a_selection(sim):
    with tmclient.connect(retries=1) as stream:
        with pytest.raises(ValueError):
            stream.read(ITEMS)
        with pytest.raises(ValueError):
            next(stream.follow(ITEMS))
        # A selection the server refuses fails at once, with its status.
        with pytest.raises(tmclient.ServerError):
            stream.select("+no/such/file.ptp")
    # The reader's own connection fails at the selection, with the library's
    # code, in any thread.
    proxy = CountingProxy(sim.port)
    with tmclient.connect(server="127.0.0.1", port=proxy.port, retries=1) as stream:
        proxy.close()
        for run in (lambda f: f(), lambda f: run_in_thread(f)):
            with pytest.raises(tmclient.ConnectionError) as caught:
                run(lambda: stream.select(SAMPLE))
            assert caught.value.name == "CONNECTION_FAILED"
            with pytest.raises(ValueError):
                stream.read(ITEMS)  # no reader to read through
    for bad, error in ((-2, ValueError), (1.5, TypeError), (True, TypeError)):
        with pytest.raises(error):
            tmclient.connect(retries=bad)


@pytest.mark.parametrize("items, name", [
    ({"NOPE": "i4", "CCSDS_APID": "i4"}, "UNKNOWN_ITEM"),
    ({"CCSDS_APID": "r8"}, "WRONG_ITEM_TYPE"),
])
def test_items_refused_in_every_event_raise_through_the_reader(long_sim, items, name):
    with tmclient.connect(server=long_sim.host, port=long_sim.port, threaded=True,
                          retries=2) as stream:
        for read in (lambda: stream.read(items), lambda: next(stream.follow(items, poll=0.1))):
            stream.select(NAME)
            with pytest.raises(tmclient.ServerError) as caught:
                read()
            assert caught.value.item == list(items)[0]
            # Named by the reader (TM_Reader_Explain), not "reason unknown".
            assert caught.value.name == name
            assert "reason unknown" not in caught.value.message


LIVE = "station/live.ptp"


@pytest.fixture(scope="module")
def live_sim(sim):
    """A tmsim appending 40 packets a second, stamped with the current time,
    to a live file."""
    work = tempfile.mkdtemp(prefix="tmclient-live-")
    data = os.path.join(work, "data")
    os.makedirs(data)
    server = Sim(work, ["--live", LIVE, "--rate", "40"], data=data)
    # A stream of no complete packet yet is not a stream: wait for a few.
    path = os.path.join(data, LIVE)
    deadline = time.monotonic() + 10
    while (not os.path.exists(path) or os.path.getsize(path) < 100) and \
            time.monotonic() < deadline:
        time.sleep(0.05)
    yield server
    server.stop()


def unix_seconds(ur8):
    return tmclient.ur8_to_datetime64(ur8).astype("M8[us]").astype(np.int64) / 1e6


def test_follow_delivers_appended_packets_in_order_within_the_poll(live_sim):
    poll = 0.3
    with tmclient.connect(server=live_sim.host, port=live_sim.port, threaded=True,
                          retries=3) as stream:
        stream.select("+" + LIVE)
        tables = []
        lags = []
        start = time.time()
        for table in stream.follow({"CCSDS_SEQUENCE_COUNT": "i4"}, poll=poll):
            now = time.time()
            tables.append(table)
            # The first new packet of a batch waited at most about a poll.
            lags.append(now - unix_seconds(table.times[0]))
            if now - start > 3:
                break
        # The reader was closed on leaving the loop; the stream still works.
        stream.noop()
        stream.select("+" + LIVE)
        whole = stream.read({"CCSDS_SEQUENCE_COUNT": "i4"})
    followed = np.concatenate([t["CCSDS_SEQUENCE_COUNT"] for t in tables])
    times = np.concatenate([t.times for t in tables])
    assert len(tables) >= 5 and len(followed) >= 60
    # None lost, none repeated, in order: the file's first rows exactly.
    assert np.array_equal(followed, whole["CCSDS_SEQUENCE_COUNT"][:len(followed)])
    assert np.array_equal(times, whole.times[:len(followed)])
    assert (np.diff(followed) % 16384 == 1).all()
    # The first batch holds what was there before; later ones arrive within
    # the poll and a little (generous for a loaded machine).
    assert max(lags[1:]) < poll + 1.0, lags


def test_follow_stops_cleanly_on_keyboard_interrupt(live_sim):
    poll = 0.3
    with tmclient.connect(server=live_sim.host, port=live_sim.port, threaded=True) as stream:
        stream.select("+" + LIVE)
        interrupted = threading.Timer(0.8, _thread.interrupt_main)
        batches = 0
        with pytest.raises(KeyboardInterrupt):
            interrupted.start()
            start = time.perf_counter()
            for _ in stream.follow({"CCSDS_SEQUENCE_COUNT": "i4"}, poll=poll):
                batches += 1
        assert time.perf_counter() - start < 0.8 + poll + 1.0
        assert batches >= 1
        stream.noop()
    interrupted.join()


def test_follow_interrupted_while_its_read_starts_leaves_the_reader_alone(live_sim, monkeypatch):
    # Ctrl-C arrives after the read's thread is made but before it runs:
    # the follow ends and closes its reader, and the late thread must not
    # read from that reader.
    import tmclient.stream as stream_module

    reads_after_end = []
    ended = threading.Event()
    reader_batch = stream_module.Stream._reader_batch

    def counted(self, *args, **kwargs):
        if ended.is_set():
            reads_after_end.append(args)
            raise RuntimeError("read after the follow ended")
        return reader_batch(self, *args, **kwargs)

    class InterruptedStart(threading.Thread):
        def start(self):
            bootstrap = self._bootstrap

            def late():
                time.sleep(0.3)
                bootstrap()

            with threading._active_limbo_lock:
                threading._limbo[self] = self
            _thread.start_new_thread(late, ())
            raise KeyboardInterrupt

    monkeypatch.setattr(stream_module.Stream, "_reader_batch", counted)
    with tmclient.connect(server=live_sim.host, port=live_sim.port, threaded=True) as stream:
        stream.select("+" + LIVE)
        with monkeypatch.context() as patched, pytest.raises(KeyboardInterrupt):
            patched.setattr(stream_module.threading, "Thread", InterruptedStart)
            next(stream.follow({"CCSDS_SEQUENCE_COUNT": "i4"}, poll=0.1))
        ended.set()
        time.sleep(0.6)
        stream.noop()
    assert reads_after_end == []


def test_follow_connects_only_while_iterated(live_sim):
    proxy = CountingProxy(live_sim.port)
    try:
        with tmclient.connect(server="127.0.0.1", port=proxy.port, threaded=True) as stream:
            stream.select("+" + LIVE)
            following = stream.follow({"CCSDS_SEQUENCE_COUNT": "i4"}, poll=0.1)
            assert proxy.accepted == 1  # the stream's own connection only
            assert next(following).events > 0
            assert proxy.accepted == 2
            following.close()
            # Once closed, it gives nothing more.
            with pytest.raises(StopIteration):
                next(following)
    finally:
        proxy.close()


FOLLOW_UNTIL_INTERRUPTED = r"""
import sys
import tmclient
with tmclient.connect() as stream:
    stream.select(sys.argv[1])
    try:
        for table in stream.follow({"CCSDS_APID": "i4"}, poll=60):
            print("table", table.events, flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    stream.noop()
print("closed", flush=True)
"""


def test_ctrl_c_interrupts_a_follow_of_a_quiet_stream(sim):
    # The sample stream never grows: after its events, the follow waits a
    # minute between looks, and SIGINT must not wait for that.
    import signal
    import subprocess
    import sys
    from conftest import SOURCE

    env = dict(os.environ)
    if not os.environ.get("TMCLIENT_TEST_INSTALLED"):
        env["PYTHONPATH"] = os.path.join(SOURCE, "python")
    child = subprocess.Popen([sys.executable, "-c", FOLLOW_UNTIL_INTERRUPTED, SAMPLE], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "table 360\n"
        time.sleep(0.3)  # into the wait at the end of the data
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out == "interrupted\nclosed\n"


def test_close_from_another_thread_ends_a_follow(sim):
    stream = tmclient.connect()
    stream.select(SAMPLE)
    tables, failures = [], []
    first = threading.Event()

    def follow():
        try:
            for table in stream.follow({"CCSDS_APID": "i4"}, poll=60):
                tables.append(table)
                first.set()
        except BaseException as exc:  # noqa: B902 - reported below
            failures.append(exc)
        first.set()

    follower = threading.Thread(target=follow, daemon=True)
    follower.start()
    try:
        assert first.wait(20)
        time.sleep(0.3)  # into the wait at the end of the data
        # The stream's other calls do not wait for the follow's wait.
        done = threading.Event()
        threading.Thread(target=lambda: (stream.noop(), done.set()), daemon=True).start()
        assert done.wait(20)
        closing = threading.Thread(target=stream.close, daemon=True)
        closing.start()
        closing.join(20)
        follower.join(20)
        assert not closing.is_alive() and not follower.is_alive()
    finally:
        if not follower.is_alive():
            stream.close()
    assert not failures and [t.events for t in tables] == [360]
