"""Streams: a connection with its selection, reading events as whole numpy
columns (:meth:`Stream.read`), one by one (:meth:`Stream.events`) or as
the selection grows (:meth:`Stream.follow`), through batch buffers filled
by the library.

The argument checks and :func:`connect` live in :mod:`tmclient.connection`,
the tables in :mod:`tmclient.table`; their public names are importable from
here as well."""

from __future__ import annotations

import contextlib
import ctypes
import functools
import itertools
import keyword
import os
import socket
import threading
import warnings
from collections.abc import Iterator, Mapping
from typing import Optional, Sequence, Union

import numpy as np

from . import _library
from .connection import (DEFAULT_DOMAIN, LARGEST_ROW, RETRY_FOR, TIME_ITEM, TM_ITEM_CHAR, TM_ITEM_I4,
                         TM_ITEM_R4, TM_ITEM_R8, _INT_MAX, _TYPES, Items, Time, _milliseconds,
                         _parse_items, _positive_int, _retries, _Settings, _tmerrno, _typed,
                         _with_time,
                         connect)
from .errors import (CLIENT_ERRORS, EndOfData, TMError, client_code, client_name, error_for,
                     make_error)
from .errors import _stack_text
from .table import INT_FILL, Event, Table, _Gather, _iso, _row_error
from .times import to_ur8, ur8_to_datetime64

__all__ = ["connect", "Stream", "Table", "Event", "DEFAULT_DOMAIN", "TIME_ITEM",
           "TM_ITEM_I4", "TM_ITEM_R4", "TM_ITEM_R8", "TM_ITEM_CHAR", "LARGEST_ROW", "INT_FILL"]

# The largest batch buffer of one column; batches of wide items hold fewer rows.
_BATCH_BYTES = 1 << 26
# The number buffers of one batch together, and the fewest rows a batch is
# cut to for that.
_BATCH_FOOTPRINT = 4 << 20
_BATCH_ROWS_FLOOR = 512
# The first events() batch holds one event, so that taking one event moves
# the stream by one; batches then double up to this size.
_EVENTS_BATCH = 4096
# When an item fails in the first event with a server status, events() reads
# this many more before judging whether it fails everywhere.
_EVENTS_PEEK = 63
# The most argument sets of read() a stream keeps checked and planned.
_PREPARED_KEPT = 16

# Close results after which the library has closed the socket itself.
_CLOSE_RELEASED = frozenset(client_code(name) for name in (
    "SEND_FAILED", "RECEIVE_FAILED", "TIMED_OUT"))
# Failures after which the connection is unusable (shut down, broken, or
# its place in the byte stream lost).
_CONNECTION_LOST = frozenset(client_code(name) for name in (
    "SEND_FAILED", "RECEIVE_FAILED", "TIMED_OUT", "NO_MEMORY"))


# The largest answer to the item listing the package takes.
_LISTING_LARGEST = 1 << 26
_BUFFER_TOO_SMALL = client_code("BUFFER_TOO_SMALL")


def _parse_listing(text):
    """The rows of an item listing (one line per item: apid, name, type,
    count, unit, description, separated by TAB), or ValueError naming the
    first line that is not one."""
    rows = []
    for number, line in enumerate(text.decode("utf-8", "replace").split("\n"), 1):
        if not line:
            continue
        fields = line.split("\t")
        if len(fields) != 6 or not (fields[0] == "*" or fields[0].isdigit()) or \
                fields[2] not in ("i4", "r4", "r8", "text") or not fields[3].isdigit():
            return ValueError("the server's answer to the item listing is not a listing "
                              "(line %d: %r)" % (number, line[:80]))
        rows.append((fields[0], fields[1], fields[2], int(fields[3]), fields[4], fields[5]))
    return rows


def _explained(reader, status):
    """The error of a server status a reader saw, with the server's name
    and description of it as the reader obtained them; without them (the
    reader has none for that status), the status alone, reason unknown."""
    name = ctypes.create_string_buffer(256)
    description = ctypes.create_string_buffer(1024)
    explain = _library.calls.TM_Reader_Explain
    rc = -1 if explain is None or not reader else explain(reader, status, name, len(name),
                                                             description, len(description))
    if rc != 0:
        return make_error(status, "", "the server's status %d (reason unknown)" % status)
    name = name.value.decode("utf-8", "replace")
    description = description.value.decode("utf-8", "replace")
    return make_error(status, name, description or name, description)


@functools.lru_cache(maxsize=64)
def _event_maker(names):
    """A function making the Events of a batch from its columns (one list
    per item, in the order of `names`): a comprehension building each Event
    in one call, the names bound as constants, which costs about half of
    building each Event from pairs.  Names that are plain ASCII identifiers
    are passed as keywords (no dict built first); otherwise each Event is
    made from a dict display.  The generated text holds no other name: the
    rest are numbered identifiers bound to the names as values."""
    if not names:
        return lambda columns: []
    values = ["v%d" % i for i in range(len(names))]
    if all(name.isascii() and name.isidentifier() and not keyword.iskeyword(name)
           for name in names):
        made = "_Event(%s)" % ", ".join("%s=%s" % pair for pair in zip(names, values))
        scope = {}
    else:
        keys = ["k%d" % i for i in range(len(names))]
        made = "_Event({%s})" % ", ".join("%s: %s" % pair for pair in zip(keys, values))
        scope = dict(zip(keys, names))
    text = "lambda columns: [%s for %s, in _zip(*columns)]" % (made, ", ".join(values))
    scope.update(_Event=Event, _zip=zip)
    return eval(compile(text, "<tmclient events>", "eval"), scope)


class _Batch:
    """The buffers one columnar read call fills: per column, `rows` rows of
    its width, with counts and statuses, and the C records pointing at them.
    Kept by the stream and reused by the next read of the same columns."""

    def __init__(self, columns, rows):
        self.key = (tuple(columns), rows)
        self.rows = rows
        self.values, self.counts, self.statuses = [], [], []
        records = []
        for name, kind, width in columns:
            code, dtype = _TYPES[kind][:2]
            # Texts start zeroed (see _Gather.add); the pages are the
            # system's zero pages until written.
            values = (np.zeros if kind == "text" else np.empty)((rows, width), dtype=dtype)
            counts = np.empty(rows, dtype=np.int32)
            statuses = np.empty(rows, dtype=np.int32)
            self.values.append(values)
            self.counts.append(counts)
            self.statuses.append(statuses)
            records.append(_library.Column(_library.encode(name), code, width,
                                           values.ctypes.data, counts.ctypes.data,
                                           statuses.ctypes.data))
        self.records = (_library.Column * len(records))(*records)
        # Per text column: how far into a row bytes of earlier texts may
        # remain (see _Gather.took); 0 while the buffer is all zero.
        self.dirty = [0] * len(records)


class _Target:
    """What a read call fills (``records``, as a _Batch has them): a copy of
    a batch's C records, which a read points at memory of its own without
    changing the batch's."""

    def __init__(self, batch):
        self.batch = batch  # keeps the names the records point at
        self.records = (_library.Column * len(batch.records))(*batch.records)
        self.statuses = None


class Stream:
    """A connection to the server with its selected stream.  Made by
    :func:`connect`; a context manager that closes it on exit.

    ``handle`` is the library's stream handle (for calls of your own through
    ctypes); ``closed`` tells whether the stream's descriptor has been
    released (by :meth:`close`).

    A stream serves one thread at a time: its calls hold a lock of its own,
    so a stream shared by mistake is used in turn, never at once.  Different
    streams work in parallel: a thread waiting for its server does not hold
    up another thread's stream."""

    def __init__(self, handle: int, domain: Optional[Sequence[str]] = None, *,
                 settings: Optional[_Settings] = None, retries: Optional[int] = None,
                 retry_for_ms: int = int(RETRY_FOR * 1000), named: Optional[_Settings] = None):
        self.handle = handle
        self.closed = False
        self._lock = threading.RLock()
        self._batch = None
        self._domain = tuple(domain) if domain is not None else None
        self._settings = settings or _Settings()
        self._retries = _retries(retries)
        self._retry_for_ms = retry_for_ms
        self._peer = None
        # The item listing of the selection (rows, or why there is none).
        self._listing = None
        # read()'s arguments as checked and planned (see _prepared_read).
        self._prepared = {}
        self._named = named
        # The resumable reader of the selection (reads with retries).
        self._reader = None
        # The readers of follows in progress (from any thread), so that
        # close() can stop them; changed and stopped under _follow_lock,
        # which no wait ever holds.
        self._follows = set()
        self._follow_lock = threading.Lock()
        self._stopping = False
        self._source = {}
        # Set once the connection is unusable (a time limit ran out, the
        # link broke, a reply frame was broken): the library's close then
        # releases the descriptor though the server cannot be told.
        self._lost = False

    def _failed(self, error):
        """Notes what a failure did to the connection and returns the error."""
        if error.code in _CONNECTION_LOST:
            self._lost = True
        return error

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, kind, value, traceback):
        if self.closed:
            return False
        try:
            self.close()
        except TMError:
            if kind is None:
                raise
        return False

    def __repr__(self):
        if self.closed:
            return "<tmclient.Stream closed>"
        what = "nothing selected"
        if "stream" in self._source:
            what = "stream %s" % self._source["stream"]
        elif "range" in self._source:
            what = "range %s to %s" % tuple(_iso(b) for b in self._source["range"])
        return "<tmclient.Stream %s, %s>" % (self.server or "server unknown", what)

    def __del__(self):
        # As an unclosed file: a warning, then the connection released.
        if getattr(self, "closed", True) or _library is None:
            return
        warnings.warn("unclosed %r" % (self,), ResourceWarning, source=self)
        try:
            self.close()
        except Exception:
            pass

    @property
    def server(self) -> Optional[str]:
        """The server as "host:port": as connect() was told, from its
        arguments or the parameters; where the port comes from the
        library's default, the address and port of the stream's
        connection.  None once closed or when unknown."""
        if self.closed:
            return None
        named = self._named
        if self._peer is None and named is not None and named.host and named.port:
            self._peer = "%s:%d" % (named.host.decode("utf-8", "replace"), named.port)
        if self._peer is None:
            try:
                with socket.socket(fileno=os.dup(self.handle)) as peer:
                    address = peer.getpeername()
            except (OSError, ValueError):
                return None
            host, port = address[0], address[1]
            self._peer = ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)
        return self._peer

    def _live(self):
        if self.closed:
            raise ValueError("the stream is closed")
        return self.handle

    def _call(self, fn, *args):
        with self._lock:
            handle = self._live()
            rc = fn(handle, *args)
            error = error_for(rc, handle) if rc != 0 else None
        if error is not None:
            raise self._failed(error)

    # ---- resumable readers

    def _open_reader(self, follow_ms=0, retries=None):
        """A reader of the current selection on a connection of its own, with
        the stream's domain and settings (an address for the C calls)."""
        source = self._source
        if not source:
            raise ValueError("nothing is selected: call select() or select_range() first")
        if self._domain is None:
            raise ValueError("the stream's domain is unknown (not made by connect())")
        _library.require("TM_Reader_Open")
        server = self._settings.record()
        words = [_library.encode(word) for word in self._domain]
        options = _library.ReaderOptions(ctypes.pointer(server), *words)
        if "stream" in source:
            options.stream = _library.encode(source["stream"], "name")
        else:
            options.first, options.second = source["range"]
        options.retries = self._retries if retries is None else retries
        options.follow_ms = follow_ms
        reader = _library.calls.TM_Reader_Open(ctypes.byref(options))
        if reader and _library.calls.TM_Reader_Retry_For is not None:
            _library.calls.TM_Reader_Retry_For(reader, self._retry_for_ms)
        if not reader:
            code = _tmerrno()
            if code in CLIENT_ERRORS:
                raise error_for(code)
            # A server status refused the selection: recorded as the code,
            # with the texts the reader had.
            texts = [_stack_text(-1, field) or "" for field in ("name", "message",
                                                                "description")]
            raise make_error(code, *texts)
        return reader

    def _close_reader(self):
        reader, self._reader = self._reader, None
        if reader:
            _library.calls.TM_Reader_Close(reader)

    def _reselect(self, what):
        """After a selection: the reader of reads with retries, opened anew."""
        self._close_reader()
        self._source = what
        self._listing = None
        self._prepared = {}
        if self._retries is not None:
            self._reader = self._open_reader()

    def reader_stats(self) -> dict:
        """What the reader of reads with retries has done since the last
        selection: ``reconnections`` (connections made again after a broken
        link), ``duplicates`` (events passed over after a reconnection:
        delivered before, not again), ``waits`` and ``events`` (rows
        delivered).  All 0 without retries or before a selection."""
        counters = _library.ReaderCounters()
        with self._lock:
            if self._reader:
                _library.calls.TM_Reader_Stats(self._reader, ctypes.byref(counters))
        return {name: int(getattr(counters, name)) for name, _ in counters._fields_}

    def close(self) -> None:
        """Closes the stream: the server's close request, then the socket.

        The descriptor is released whatever happens, and ``closed`` becomes
        True, so a second close() does nothing (and can never close another
        stream that has since been given the same descriptor number).  When
        the server refuses the close (its status) or its reply is broken,
        TMError is raised after the descriptor is released; after a broken
        link, ConnectionError, unless an earlier call on the stream already
        reported that the connection was lost (a time-out, a broken link),
        in which case close() is quiet."""
        with self._follow_lock:
            # A follow in another thread returns from its wait and ends.
            self._stopping = True
            for reader in self._follows:
                _library.calls.TM_Reader_Stop(reader)
        with self._lock:
            if self.closed:
                return
            self._close_reader()
            rc = _library.calls.TM_Close(self.handle)
            error = error_for(rc, self.handle) if rc != 0 else None
            self.closed = True
            self._batch = None
        if rc == 0:
            return
        if rc not in _CLOSE_RELEASED:
            # The library leaves the socket open when the server refuses:
            # a Python caller has no other way to release it.
            try:
                os.close(self.handle)
            except OSError:
                pass
        elif self._lost:
            return
        raise error

    def noop(self) -> None:
        """Asks the server for nothing: raises TMError when it does not answer."""
        self._call(_library.calls.TM_Noop)

    def select(self, name: Union[str, bytes]) -> None:
        """Selects the stream `name` (a path under the server's data root; the
        name "chooser" opens the library's full-screen chooser).  With
        retries, also opens the reader that later reads go through."""
        raw = _library.encode(name, "name")
        with self._lock:
            if raw == b"chooser":
                # The chooser sets LC_TIME while it runs.
                with _library.locale_lock:
                    self._call(_library.calls.TM_Select_Stream, raw)
            else:
                self._call(_library.calls.TM_Select_Stream, raw)
            self._reselect({"stream": name if isinstance(name, str) else
                            name.decode("utf-8", "replace")})

    def select_range(self, start: Time, end: Time) -> None:
        """Selects the events from `start` to `end`, both included; each a
        ``datetime``, ``numpy.datetime64``, ISO-8601 text or UR8 number."""
        first, second = to_ur8(start), to_ur8(end)
        with self._lock:
            self._call(_library.calls.TM_Select_Stream_TimeRange, first, second)
            self._reselect({"range": (first, second)})

    @property
    def position(self) -> float:
        """The stream position as a UR8: the current event's time, or the value
        last set.  Setting it (any time :meth:`select_range` takes) makes the
        next event found the first at or after it."""
        out = ctypes.c_double(0.0)
        self._call(_library.calls.TM_Get_Position, ctypes.byref(out))
        return out.value

    @position.setter
    def position(self, value: Time) -> None:
        self._call(_library.calls.TM_Set_Position, to_ur8(value))

    @property
    def position_time(self) -> np.datetime64:
        """:attr:`position` as a ``datetime64[us]`` (UTC); settable as well."""
        return ur8_to_datetime64(self.position)

    @position_time.setter
    def position_time(self, value: Time) -> None:
        self.position = value

    def set_timeout(self, seconds: Optional[float]) -> None:
        """Limits the wait for each reply on this stream (None or 0: no limit;
        at most 2147483.647 s).  When a limit runs out, the call raises
        :class:`tmclient.TimeoutError` and the connection is shut down.
        TypeError or ValueError (negative, not finite, too large) before any
        call."""
        millis = 0 if seconds is None else _milliseconds(seconds, "the time limit")
        self._call(_library.require("TM_Set_Timeout"), millis)

    # ---- the item listing

    def _listing_text(self):
        """The server's answer to the help request "items" (bytes), or the
        TMError of its refusal."""
        size = 1 << 16
        with self._lock:
            handle = self._live()
            while True:
                buffer = ctypes.create_string_buffer(size)
                length = ctypes.c_int(0)
                rc = _library.require("TM_Help")(handle, b"items", buffer, size,
                                                 ctypes.byref(length))
                if rc == _BUFFER_TOO_SMALL and size < _LISTING_LARGEST:
                    size *= 4
                    continue
                if rc != 0:
                    return self._failed(error_for(rc, handle))
                return buffer.raw[:max(0, length.value - 1)]

    def _listed(self):
        """The listing of the selection as rows (apid, name, type, count, unit,
        description), or the reason there is none (a TMError, or a
        ValueError for an answer that is not a listing); asked once per
        selection."""
        if self._listing is None:
            text = self._listing_text()
            self._listing = text if isinstance(text, TMError) else _parse_listing(text)
        return self._listing

    def items(self):
        """The items the selected stream's events carry, as the server lists
        them: a pandas DataFrame with one row per item and the columns
        ``apid`` (str: the packet type's number, "*" for the items every
        packet carries), ``name``, ``type`` (the type to read it as that
        always succeeds: "i4", "r4", "r8" or "text"), ``count`` (int: values per
        event), ``unit`` and ``description`` (possibly empty).  An item
        given to :meth:`read`, :meth:`events` or :meth:`follow` without a
        type is read as the type listed here.

        Raises TMError when the server refuses the listing (nothing
        selected, say), ValueError when its answer is not a listing;
        ImportError without pandas."""
        import pandas as pd

        rows = self._listed()
        if isinstance(rows, BaseException):
            raise rows
        frame = pd.DataFrame(rows, columns=["apid", "name", "type", "count", "unit",
                                            "description"])
        return frame.astype({"apid": str, "count": "int64"})

    def _typed(self, specs):
        """`specs` with the listed type of each untyped item (r8 when the
        listing is refused or does not name it)."""
        if all(kind is not None for _, kind in specs):
            return specs
        rows = self._listed()
        listed = {}
        if not isinstance(rows, BaseException):
            for _, name, kind, _, _, _ in rows:
                listed.setdefault(name, kind)
        return _typed(specs, listed)

    # ---- columnar reads

    def _plan(self, specs, widths, batch, max_events, keep=True):
        """The batch buffers for `specs` (with `keep`, reused from the last
        read when the same, and kept for the next), with rows cut so that no
        column's buffer passes its budget."""
        return self._buffers(*self._columns(specs, widths, batch, max_events), keep)

    @staticmethod
    def _columns(specs, widths, batch, max_events):
        """(columns, rows) of the batch buffers for `specs`: each column's
        (name, type, width), and the rows of a batch, cut so that no
        column's buffer passes its budget."""
        widths = dict(widths or {})
        unknown = set(widths) - {name for name, _ in specs}
        if unknown:
            raise ValueError("widths given for items not read: %s" % ", ".join(sorted(unknown)))
        columns = []
        rows = batch if max_events is None else max(1, min(batch, max_events))
        row_bytes = 0
        for name, kind in specs:
            itemsize = _TYPES[kind][1].itemsize
            width = _positive_int(widths.get(name, _TYPES[kind][3]), "the width of %s" % name,
                                  allow_none=False, maximum=LARGEST_ROW // itemsize)
            rows = max(1, min(rows, _BATCH_BYTES // (width * itemsize)))
            if kind != "text":
                row_bytes += width * itemsize
            columns.append((name, kind, width))
        # The library writes one row of every column per event; rows of
        # numbers many values wide land far apart, and batches whose number
        # buffers stay within the caches then read faster than larger ones.
        rows = max(1, min(rows, max(_BATCH_ROWS_FLOOR, _BATCH_FOOTPRINT // max(row_bytes, 1))))
        return tuple(columns), rows

    def _buffers(self, columns, rows, keep=True):
        """The batch buffers of `columns` and `rows` (with `keep`, reused
        from the last read when the same, and kept for the next)."""
        key = (columns, rows)
        if not keep:
            return _Batch(columns, rows)
        if self._batch is None or self._batch.key != key:
            self._batch = None  # release the old buffers first
            self._batch = _Batch(columns, rows)
        return self._batch

    def _prepared_read(self, items, max_events, window, batch, time_item, widths):
        """read()'s arguments checked and planned: (specs with the time
        item, the time column, whether it was added, max_events, window,
        batch, columns, rows).  Kept per selection for arguments of the
        usual kinds (a dict or list of items, a dict of widths), so that a
        loop of reads of the same items checks them once; the key holds the
        type of every number, so that a value refused once is refused
        again."""
        key = None
        if type(items) in (dict, list, tuple) and (widths is None or type(widths) is dict):
            try:
                key = (type(items), tuple(items.items()) if type(items) is dict else
                       tuple(items), type(max_events), max_events, type(window), window,
                       type(batch), batch, time_item,
                       None if widths is None else
                       tuple((name, type(width), width) for name, width in widths.items()))
                hash(key)
            except TypeError:
                key = None
            if key is not None:
                prepared = self._prepared.get(key)
                if prepared is not None:
                    return prepared
        specs = self._typed(_parse_items(items))
        max_events = _positive_int(max_events, "max_events", minimum=0)
        window = _positive_int(window, "window", maximum=_INT_MAX)
        batch = _positive_int(batch, "batch", allow_none=False, maximum=_INT_MAX)
        specs, time_column, added = _with_time(specs, time_item)
        columns, rows = self._columns(specs, widths, batch, max_events)
        prepared = (tuple(specs), time_column, added, max_events, window, batch, columns, rows)
        if key is not None:
            if len(self._prepared) >= _PREPARED_KEPT:
                self._prepared.clear()
            self._prepared[key] = prepared
        return prepared

    def _read_batch(self, batch, want, window):
        """One columnar read call: (rows filled, error or None)."""
        events = ctypes.c_int(0)
        with self._lock:
            handle = self._live()
            rc = _library.calls.TM_Read_Columns(handle, batch.records, len(batch.records), want,
                                                window, ctypes.byref(events))
            error = error_for(rc, handle) if rc != 0 else None
        return max(0, min(events.value, want)), error

    def _reader_batch(self, batch, want, window, reader=None, locked=True):
        """One read call of a resumable reader (the stream's, or `reader`):
        (rows filled, error or None).  The reader keeps its own window.
        Without `locked`, the caller owns `reader` alone."""
        events = ctypes.c_int(0)
        with self._lock if locked else contextlib.nullcontext():
            if locked:
                self._live()
            if reader is None:
                reader = self._reader
            rc = _library.calls.TM_Reader_Read(reader, batch.records, len(batch.records), want,
                                               ctypes.byref(events))
            # A server status: named by the reader, which asked its own
            # connection when it saw it.
            error = (error_for(rc) if rc in CLIENT_ERRORS else _explained(reader, rc)) \
                if rc != 0 else None
        return max(0, min(events.value, want)), error

    @staticmethod
    def _uniform_failures(batch, count, rows):
        """Indexes of the first `count` columns whose item failed with one
        server status in every one of `rows` events."""
        out = []
        for i in range(count):
            statuses = batch.statuses[i][:rows]
            status = int(statuses[0])
            if status != 0 and client_name(status) is None and not (statuses != status).any():
                out.append(i)
        return out

    def _refusal(self, name, kind, status, reader=None):
        """The ServerError of an item that fails with `status` in every event:
        a mistyped item or a wrong type is the caller's mistake, not a
        property of the data.  Rows of a reader (`reader`): the reader names
        the status, as its connection saw it.  Rows of the stream's own
        connection: the item is asked for once more there (it does not move
        the stream), so that the server's error stack describes it."""
        error = None
        if reader is not None:
            error = _explained(reader, status)
        else:
            fn = getattr(_library.calls, _TYPES[kind][2])
            scratch = np.empty(1, dtype=_TYPES[kind][1])
            count = ctypes.c_int(0)
            with self._lock:
                handle = self._live()
                rc = fn(handle, _library.encode(name), scratch.ctypes.data, 1,
                        ctypes.byref(count))
                error = error_for(rc, handle) if rc == status else None
            if error is None:
                error = make_error(status, "", "the server's status %d (reason unknown)" % status)
        error.message = "item %s fails in every event: %s" % (
            name, error.message or error.description or error.name)
        error.item = name
        return error

    def read(self, items: Items, max_events: Optional[int] = None, window: Optional[int] = None,
             *, widths: Optional[Mapping[str, int]] = None, batch: int = 4096,
             time_item: Optional[str] = TIME_ITEM) -> Table:
        """Reads `items` of every event to the end of the selection, or of at
        most `max_events` events, and returns a :class:`Table`.

        `items` maps item names to types (``"i4"``, ``"r4"``, ``"r8"``,
        ``"text"``, or None) or lists names; an item without a type is read
        as the type the server lists for it (:meth:`items`), else as
        ``"r8"``.  The events are read with
        the library's columnar read, `batch` events per call with the
        requests of up to `window` events on the wire at once (None: the
        library's default), straight into numpy buffers.  `widths` maps a
        name to the most values (text: bytes with the terminator) one event
        may hold, by default 256 values or 4096 bytes, at most
        :data:`LARGEST_ROW` bytes; a larger item fails for that event with
        BUFFER_TOO_SMALL in its status.  Wide items cost memory per batch,
        not per event: the table keeps each item as wide as its widest
        value.  `time_item` (an R8 item, None for none) is read as well for
        :attr:`Table.times`.

        When an item fails with the same server status in every event of
        the first batch (a mistyped name, the wrong type), ServerError is
        raised naming the item and the status (``error.item``; the stream
        has then moved past that batch); an item that fails only in some
        events keeps the failure as its row status.
        The server's end of data ends the read quietly (``table.ended``).
        Any other failure raises TMError carrying the rows read so far as
        its ``table`` attribute.

        On a stream connected with `retries`, the read goes through the
        selection's reader: a broken link costs a reconnection, not the
        read, and the rows are those of one unbroken read (``window`` is
        then the library's own).  That reader reads the selection from its
        start on, each read going on where the last ended, whatever
        :meth:`events` or :attr:`position` did on the stream; a failure
        raises once the retries are spent.
        """
        specs, time_column, added, max_events, window, batch, columns, rows = \
            self._prepared_read(items, max_events, window, batch, time_item, widths)
        _library.require("TM_Read_Columns")
        buffers = self._buffers(columns, rows)
        self._live()
        fill = self._read_batch
        if self._retries is not None:
            if not self._reader:
                raise ValueError("no reader to read through: nothing is selected, or the "
                                 "last selection failed")
            fill = self._reader_batch
        # Room for every row when the count is known (and not absurd), so
        # nothing is copied to grow.
        capacity = max_events if max_events is not None and max_events <= 1 << 20 \
            else buffers.rows
        gathers = [_Gather(kind, max(1, capacity)) for _, kind in specs]
        # The read's own copy of the C records: the library writes counts,
        # statuses and single values straight into the gathers (see
        # _Gather.place), wider values into the kept batch buffers.
        target = _Target(buffers)
        widths_of = [width for _, _, width in columns]
        places = list(zip(gathers, target.records, widths_of))
        total = 0
        ended = False
        error = None
        first = True
        while max_events is None or total < max_events:
            want = buffers.rows if max_events is None else min(buffers.rows, max_events - total)
            for gather, record, width in places:
                gather.place(record, want, width)
            got, error = fill(target, want, window or 0)
            if first and got:
                first = False
                target.statuses = [gather.statuses_placed() for gather in gathers]
                refused = self._uniform_failures(target, len(specs) - added, got)
                if refused:
                    name, kind = specs[refused[0]]
                    raise self._refusal(name, kind, int(target.statuses[refused[0]][0]),
                                        None if fill == self._read_batch else self._reader)
            for i, (gather, values) in enumerate(zip(gathers, buffers.values)):
                gather.took(values, got, buffers.dirty, i)
            total += got
            if error is not None:
                if isinstance(error, EndOfData):
                    ended = True
                    error = None
                break
        for gather in gathers:
            gather.settle()
        table = self._table(specs, gathers, time_column, added, ended)
        if error is not None:
            error.table = table
            # A reader's broken link is its own connection's, not this one's.
            raise self._failed(error) if fill == self._read_batch else error
        return table

    def follow(self, items: Items, poll: float = 1.0, widths: Optional[Mapping[str, int]] = None,
               *, batch: int = 4096, time_item: Optional[str] = TIME_ITEM) -> Iterator[Table]:
        """Follows the selection as it grows: yields a :class:`Table` of the
        new events each time there are some, for ever, until the caller
        breaks out of the loop (or closes the iterator) or a failure raises.

        The events are read from the start of the selection (a stream, or a
        time range whose end is still to come) by a reader of their own
        connection: at the end of the data it waits `poll` seconds and looks
        again, so an event appended to the stream arrives within about
        `poll`.  A broken link costs a reconnection: no event is lost or
        repeated.  The wait holds nothing of the stream: its other calls go
        on meanwhile, and :meth:`close` from another thread stops the
        follow, whose iteration then ends.  It gives up after the stream's `retries` reconnections in
        a row without a new event (5 when the stream has none; -1 for no
        limit), raising the failure.  `items`, `widths`, `batch` and
        `time_item` are as for :meth:`read` (each table holds at most
        `batch` events); an item refused in every event of the first table
        raises ServerError.  Ctrl-C (KeyboardInterrupt) while waiting arrives
        at once: it stops and closes the reader before it propagates."""
        specs = self._typed(_parse_items(items))
        millis = _milliseconds(poll, "poll")
        if millis == 0:
            raise ValueError("poll must be more than 0 seconds")
        batch = _positive_int(batch, "batch", allow_none=False, maximum=_INT_MAX)
        specs, time_column, added = _with_time(specs, time_item)
        buffers = self._plan(specs, widths, batch, None, keep=False)
        self._live()
        if not self._source:
            raise ValueError("nothing is selected: call select() or select_range() first")
        # The reader opens at the first step of the iteration, so that an
        # iterator never started holds no connection.
        return self._follow(millis, specs, buffers, time_column, added)

    def _follow(self, millis, specs, buffers, time_column, added):
        with self._lock:
            self._live()
            reader = self._open_reader(follow_ms=millis,
                                       retries=5 if self._retries is None else self._retries)
        with self._follow_lock:
            if self._stopping:
                _library.calls.TM_Reader_Close(reader)
                return
            self._follows.add(reader)
        judged = False
        try:
            while True:
                got, error = self._follow_batch(reader, buffers, millis)
                if self._stopping:
                    return  # close() from another thread
                if not judged and got:
                    judged = True
                    refused = self._uniform_failures(buffers, len(specs) - added, got)
                    if refused:
                        name, kind = specs[refused[0]]
                        raise self._refusal(name, kind, int(buffers.statuses[refused[0]][0]),
                                            reader)
                if got:
                    gathers = [_Gather(kind, got) for _, kind in specs]
                    for i, gather in enumerate(gathers):
                        gather.add(buffers.values[i], buffers.counts[i], buffers.statuses[i],
                                   got)
                    table = self._table(specs, gathers, time_column, added, False)
                    if error is not None:
                        error.table = table
                    else:
                        yield table
                if error is not None:
                    raise error
        finally:
            with self._follow_lock:
                self._follows.discard(reader)
            _library.calls.TM_Reader_Close(reader)

    def _follow_batch(self, reader, buffers, millis):
        """One read of a follow's reader: (rows filled, error or None).

        The read waits in the library between looks at a quiet stream.  In
        the main thread it runs in a helper thread while this one waits in
        slices, so that Ctrl-C raises KeyboardInterrupt at once: the reader
        is then stopped (its read returns promptly) before the exception
        goes on.  The stream's lock is not held: its other calls go on
        meanwhile, and close() stops the read."""
        def read():
            result[:] = self._reader_batch(buffers, buffers.rows, 0, reader, locked=False)

        result = []
        if threading.current_thread() is not threading.main_thread():
            read()
            return tuple(result)
        # The worker reads only if it passes the gate before an interrupt
        # abandons it: an abandoned worker never touches the reader, and a
        # reading one is waited for, so the reader is never closed under a
        # read.  Whether the thread is alive says neither: an interrupt in
        # Thread.start() can leave a thread that is about to run while
        # is_alive() is still False.
        gate = threading.Lock()
        state = {"abandoned": False, "reading": False}
        done = threading.Event()

        def work():
            with gate:
                if state["abandoned"]:
                    return
                state["reading"] = True
            try:
                read()
            finally:
                done.set()

        worker = threading.Thread(target=work, name="tmclient-follow", daemon=True)
        try:
            worker.start()
            while not done.wait(min(0.1, millis / 1000.0)):
                pass
        except BaseException:
            _library.calls.TM_Reader_Stop(reader)
            while True:
                try:
                    with gate:
                        state["abandoned"] = True
                        reading = state["reading"]
                    if reading:
                        done.wait()
                    break
                except BaseException:  # a second Ctrl-C: still wait for the read
                    _library.calls.TM_Reader_Stop(reader)
            raise
        return tuple(result)

    def _table(self, specs, gathers, time_column, added, ended):
        values, counts, statuses = {}, {}, {}
        for (name, _), gather in zip(specs, gathers):
            values[name], counts[name], statuses[name] = gather.finish()
        times = None
        if time_column is not None:
            times = values[time_column]
            copied = times.ndim == 2
            if copied:
                times = times[:, 0].copy()
            failed = statuses[time_column]
            if failed.any():
                times = np.where(failed == 0, times, np.nan)
            elif not (added or copied):
                times = times.copy()  # not the item's own column
        if added:
            # Read for the times only: not one of the caller's items.
            specs = specs[:-1]
            for table in (values, counts, statuses):
                del table[time_column]
        source = dict(self._source)
        if self._domain is not None:
            source["domain"] = self._domain
        if self.server:
            source["server"] = self.server
        if isinstance(self._listing, list):
            names = {name for name, _ in specs}
            source["units"] = {row[1]: row[4] for row in reversed(self._listing)
                               if row[1] in names and row[4]}
        return Table([name for name, _ in specs], dict(specs), values, counts, statuses, times,
                     ended, source)

    def _rows(self, batch, specs, rows):
        """The rows of a batch as Events.  The usual columns (no row failed,
        a number one value per row) cost a few numpy calls each and one
        conversion to Python values; only rows that differ are handled one
        by one."""
        names = [name for name, _ in specs]
        columns = []
        failures = []
        for i, (name, kind) in enumerate(specs):
            values = batch.values[i]
            statuses = batch.statuses[i][:rows]
            failed = rows and statuses.any()
            bad = np.flatnonzero(statuses) if failed else ()
            if kind == "text":
                counts = np.minimum(batch.counts[i][:rows], values.shape[1])
                widest = int(counts.max()) if rows else 0
                # Only as wide as the widest text, made bytes by numpy in one
                # call (trailing zero bytes dropped); rows where that is not
                # the exact text (zero bytes of its own at its end, or bytes
                # of an earlier row past its terminator) are cut by count.
                width = max(widest, 1)
                block = np.ascontiguousarray(values[:rows, :width]).view("S%d" % width).ravel()
                column = block.tolist()
                exact = np.maximum(counts - 1, 0)
                lengths = np.fromiter(map(len, column), np.int32, rows)
                for r in np.flatnonzero(lengths != exact).tolist():
                    column[r] = block[r][:exact[r]] if exact[r] < len(block[r]) else \
                        values[r, :exact[r]].tobytes()
                # Every byte of the buffer from batch.dirty[i] on stays zero
                # (see _Gather.took): texts of one size reaching that far
                # leave nothing to clear; otherwise the rows written are
                # cleared, so that shorter texts of the next batch need no
                # cutting (failed rows may hold a part of a text).
                if not failed and rows and width >= batch.dirty[i] and \
                        int(counts.min()) == width:
                    batch.dirty[i] = width
                else:
                    values[:rows, :width] = 0
                    if failed:
                        values[bad] = 0
            else:
                counts = batch.counts[i][:rows]
                # Every row one value: the row's count is 1 (a count past
                # the width is cut to it, which for a width of 1 is 1).
                if rows and not failed and int(counts.min()) >= 1 and \
                        (values.shape[1] == 1 or int(counts.max()) == 1):
                    column = values[:rows, 0].tolist()
                else:
                    counts = np.minimum(counts, values.shape[1])
                    column = [values[r, 0].item() if c == 1 else values[r, :c].copy()
                              for r, c in enumerate(counts.tolist())]
            if failed:
                for r in bad.tolist():
                    column[r] = None
                    failures.append((r, name, int(statuses[r])))
            columns.append(column)
        events = _event_maker(tuple(names))(columns)
        for r, name, status in failures:
            event = events[r]
            if "errors" not in event.__dict__:
                event.errors = {}
            event.errors[name] = _row_error(name, status)
        return events

    def events(self, items: Items, *, widths: Optional[Mapping[str, int]] = None,
               window: Optional[int] = None) -> Iterator[Event]:
        """Iterates over the next events of the selection, one :class:`Event`
        (a dict of the `items`, given as for :meth:`read`) per event, until
        the server's end of data.

        The events are read in batches under the hood (the first holds one
        event, then they double up to 4096), so when you stop early the
        stream has moved past the last event yielded by up to one batch.
        `widths` and `window` are as for :meth:`read`; an item larger than
        its width fails for that event with BUFFER_TOO_SMALL.  An item that
        fails with the same server status in every event of the first batch
        (at least 64 events, or all there are) raises ServerError naming the
        item; an item that fails in some events only is None in those, with
        its error in ``event.errors``.  A failure of the connection raises
        TMError."""
        specs = self._typed(_parse_items(items))
        window = _positive_int(window, "window", maximum=_INT_MAX)
        buffers = self._plan(specs, widths, _EVENTS_BATCH, None)
        self._live()
        # The events of each batch are taken from its list by the chain
        # itself, not by resuming a generator per event.
        return itertools.chain.from_iterable(self._batches(specs, buffers, window or 0))

    def _batches(self, specs, buffers, window):
        """The Events of the next batches of events(), one list per batch;
        raises the failure that ended them after the last list."""
        want = 1
        judged = False
        while True:
            if buffers is not self._batch:
                # Another read on this stream took the buffers meanwhile.
                buffers = self._plan(specs, {name: width for name, _, width in buffers.key[0]},
                                     buffers.rows, None)
            got, error = self._read_batch(buffers, min(want, buffers.rows), window)
            events = self._rows(buffers, specs, got)
            if not judged and got:
                judged = True
                suspects = self._uniform_failures(buffers, len(specs), got)
                if suspects and error is None and got <= _EVENTS_PEEK:
                    # A few events tell too little: judge over more.
                    statuses = {i: int(buffers.statuses[i][0]) for i in suspects}
                    more, error = self._read_batch(buffers, _EVENTS_PEEK, window)
                    again = set(self._uniform_failures(buffers, len(specs), more)) if more \
                        else set(suspects)
                    suspects = [i for i in suspects if i in again and
                                (not more or int(buffers.statuses[i][0]) == statuses[i])]
                    events += self._rows(buffers, specs, more)
                    got += more
                if suspects:
                    name, kind = specs[suspects[0]]
                    raise self._refusal(name, kind, int(buffers.statuses[suspects[0]][0]))
            if events:
                yield events
            if error is not None:
                if isinstance(error, EndOfData):
                    return
                raise self._failed(error)
            want = min(2 * want, buffers.rows)
