"""Shared fixtures: a tmsim serving the sample data, with the client's
environment pointed at it (private HOME, this tree's error catalogue); a
link-resetting proxy and a packet writer for data of the tests' own."""

import datetime as dt
import os
import random
import shutil
import socket
import struct
import sys
import tempfile
import threading

import pytest

from tmsim_support import SOURCE, Sim, tmsim_path, use_private_client  # noqa: F401 (shared)

if not os.environ.get("TMCLIENT_TEST_INSTALLED"):
    # The package of this tree; with TMCLIENT_TEST_INSTALLED the tests run
    # against the package the interpreter has installed.
    sys.path.insert(0, os.path.join(SOURCE, "python"))

SAMPLE = "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp"
SAMPLE_EVENTS = 360
END_OF_DATA = -2030  # the server's status at the end of a stream


@pytest.fixture(scope="session")
def sim():
    workdir = tempfile.mkdtemp(prefix="tmclient-py-")
    home = os.path.join(workdir, "home")
    os.mkdir(home)
    saved = dict(os.environ)
    server = Sim(workdir)
    use_private_client(home)
    os.environ.update({"VELDAN_Server": server.host, "VELDAN_TM": str(server.port)})
    try:
        yield server
    finally:
        server.stop()
        os.environ.clear()
        os.environ.update(saved)
        shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture
def stream(sim):
    import tmclient
    with tmclient.connect() as s:
        yield s


@pytest.fixture
def sample(stream):
    stream.select(SAMPLE)
    return stream


class StallingServer:
    """Plays a threaded-mode server on a socket: answers the set-up, the
    domain, the stream selection and the requests of `events` events (APID
    = event number, time = 9000 + event number), then stops answering.
    `failing(event, item)` gives the status of an item request (0: answer;
    "empty": no value);
    with `end`, the end of data follows the last event instead of silence.
    `close_status` answers the close request; the request `hang_up_on` (a
    command code) makes it close the connection instead of answering.
    `listing` answers a help request: the body (bytes) or a status (int)."""

    def __init__(self, events, failing=None, end=False, close_status=0, hang_up_on=None,
                 listing=None):
        self.struct = struct
        self.events = events
        self.failing = failing or (lambda event, item: 0)
        self.end = end
        self.close_status = close_status
        self.hang_up_on = hang_up_on
        self.listing = listing
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        pack = self.struct.pack
        conn, _ = self.listener.accept()
        with conn:
            data = b""
            found = 0
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
                while len(data) >= 5:
                    length = int.from_bytes(data[:4], "big")
                    if len(data) < 4 + length:
                        break
                    command, payload, data = data[4], data[5:4 + length], data[4 + length:]
                    if command == self.hang_up_on:
                        return
                    if command == 1 and self.listing is not None:
                        # A help request: the item listing (bytes), or a status.
                        if isinstance(self.listing, int):
                            conn.sendall(pack(">Ii", 4, self.listing))
                        else:
                            conn.sendall(pack(">Ii", len(self.listing) + 4, 0) + self.listing)
                        continue
                    if command == 11:
                        conn.sendall(pack(">Ii", 4, self.close_status))
                        continue
                    if self.end and command == 5 and found >= self.events:
                        conn.sendall(pack(">Ii", 4, END_OF_DATA))
                        continue
                    if found > self.events or (command == 5 and found == self.events):
                        found = self.events + 1  # silent from here on
                        continue
                    body = b""
                    status = self.failing(found, payload.decode()) if command in (6, 8) else 0
                    if status == "empty":
                        status = 0  # no value: a reply without a body
                    elif status:
                        pass
                    elif command == 5:
                        found += 1
                    elif command == 6:
                        body = pack(">i", found)
                    elif command == 8:
                        body = pack(">d", 9000.0 + found)
                    conn.sendall(pack(">Ii", len(body) + 4, status) + body)


EPOCH = dt.datetime(1958, 1, 1)  # tmsim's default CUC epoch


def packet(apid, sequence, when, extra_ticks=0):
    """A CCSDS packet whose CUC time is `when` plus `extra_ticks` of 1/65536 s."""
    ticks = int((when - EPOCH).total_seconds()) * 65536 + extra_ticks
    body = struct.pack(">IH", ticks // 65536, ticks % 65536) + b"tm"
    return struct.pack(">HHH", 0x0800 | apid, 0xC000 | (sequence & 0x3FFF), len(body) - 1) + body


class CountingProxy:
    """Forwards loopback connections to a server and counts them.  With
    `reset_after`, each connection is reset once the server has sent that
    many bytes through it: a number, or a (low, high) pair to draw each
    connection's number from (seeded by `seed`, so a failure repeats)."""

    def __init__(self, port, reset_after=None, seed=0):
        self.target = port
        self.reset_after = reset_after
        self.random = random.Random(seed)
        self.accepted = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _limit(self):
        if isinstance(self.reset_after, tuple):
            return self.random.randint(*self.reset_after)
        return self.reset_after

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            server = socket.create_connection(("127.0.0.1", self.target))
            for source, sink, limit in ((client, server, None), (server, client, self._limit())):
                threading.Thread(target=self._pump, args=(source, sink, limit),
                                 daemon=True).start()

    @staticmethod
    def _pump(source, sink, limit):
        try:
            while limit is None or limit > 0:
                chunk = source.recv(65536 if limit is None else min(limit, 65536))
                if not chunk:
                    break
                sink.sendall(chunk)
                if limit is not None:
                    limit -= len(chunk)
            if limit is not None:
                # An abortive close: the reader sees its connection reset.
                # The shutdown wakes the other pump, blocked in a receive on
                # the same socket; until it returns, close alone sends nothing.
                sink.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sink.shutdown(socket.SHUT_RDWR)
                sink.close()
                source.close()
                return
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        # The shutdown wakes the accepting thread, without which the
        # socket would go on listening until its next connection.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
