"""Streams in several threads: connection settings that never go through
the process's environment, and reads on different streams that overlap."""

import os
import tempfile
import threading
import time

import pytest

import tmclient
from conftest import SAMPLE, Sim


def test_connect_never_writes_the_environment(sim, monkeypatch):
    # What the environment says is wrong: the arguments must win over it
    # for their stream only, without passing through it.
    monkeypatch.setenv("VELDAN_Server", "127.0.0.1")
    monkeypatch.setenv("VELDAN_TM", "1")
    before = dict(os.environ)
    seen = []
    stop = threading.Event()

    def watch():
        # Another thread sees the environment as it was, all along.
        while not stop.is_set():
            if dict(os.environ) != before:
                seen.append(dict(os.environ))
            time.sleep(0.0005)

    def refuse(*args):
        raise AssertionError("the environment was written: %r" % (args,))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with monkeypatch.context() as patch:
            for name in ("putenv", "unsetenv"):
                patch.setattr(os, name, refuse)
            for threaded in (True, False):
                for retries in (None, 2):
                    with tmclient.connect(server=sim.host, port=sim.port, threaded=threaded,
                                          timeout=5, retries=retries) as stream:
                        stream.select(SAMPLE)
                        assert stream.read({"CCSDS_APID": "i4"}).events == 360
                    assert dict(os.environ) == before
    finally:
        stop.set()
        watcher.join()
    assert dict(os.environ) == before
    assert not seen
    # Left to the environment, the connection goes where it says.
    with pytest.raises(tmclient.ConnectionError):
        tmclient.connect(timeout=0.2)


@pytest.fixture(scope="module")
def slow_sim(sim):
    """A tmsim that answers each request 100 ms after it arrived, with an
    event loop per core."""
    server = Sim(tempfile.mkdtemp(prefix="tmclient-slow-"), ["--latency", "100"],
                 data=sim.data)
    yield server
    server.stop()


def test_reads_on_two_streams_overlap(slow_sim):
    # 10 round trips of 100 ms per read (16 events' requests per trip): about
    # a second each, whatever the machine's load.
    streams = [tmclient.connect(server=slow_sim.host, port=slow_sim.port, threaded=True)
               for _ in range(2)]
    try:
        def read(stream):
            stream.select(SAMPLE)
            table = stream.read({"CCSDS_APID": "i4"}, max_events=160, window=16, batch=16)
            assert table.events == 160

        start = time.perf_counter()
        read(streams[0])
        alone = time.perf_counter() - start
        assert alone >= 0.9

        threads = [threading.Thread(target=read, args=(s,)) for s in streams]
        start = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        together = time.perf_counter() - start
        # In turn they would take twice as long as one.
        assert together < 1.6 * alone, (alone, together)
    finally:
        for stream in streams:
            stream.close()
