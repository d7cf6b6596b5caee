"""Streams: connecting, selecting what the server reads, and reading events
as whole numpy columns (:meth:`Stream.read`) or one by one
(:meth:`Stream.events`)."""

import ctypes
import os
from collections.abc import Mapping

import numpy as np

from . import _library
from .errors import ClientError, EndOfData, TimeoutError, TMError, check, error_for
from .times import to_ur8, ur8_to_datetime64

__all__ = ["connect", "Stream", "Table", "Event", "DEFAULT_DOMAIN", "TIME_ITEM"]

#: The domain the test client names: mission, spacecraft, instrument, event kind.
DEFAULT_DOMAIN = ("veldan", "veldan_a", "tirsal", "packet")
#: The item that holds an event's time as a UR8.
TIME_ITEM = "CCSDS_SCET_UR8"

# type name: (TM_ITEM_* code, numpy dtype, single-item call, default width)
_TYPES = {
    "i4": (1, np.dtype(np.int32), "TM_Get_Item_I4", 256),
    "r4": (2, np.dtype(np.float32), "TM_Get_Item_R4", 256),
    "r8": (3, np.dtype(np.float64), "TM_Get_Item_R8", 256),
    "text": (4, np.dtype(np.uint8), "TM_Get_Item_Char", 4096),
}
_FILL = {"i4": 0, "r4": np.nan, "r8": np.nan, "text": 0}
_BUFFER_TOO_SMALL = -1207
# Client codes that concern one item of one event, not the connection: the
# columnar read keeps them as that row's status, and so does the iterator.
_ITEM_FAILURES = (-1205, _BUFFER_TOO_SMALL)
_LARGEST_ITEM = 1 << 26  # bytes: where growing a single-item buffer stops


def _parse_items(items):
    """[(name, type)] from a mapping of name to type or a sequence of names."""
    if isinstance(items, (str, bytes)):
        raise TypeError("items must be a mapping of name to type or a list of names, "
                        "not a single %s" % type(items).__name__)
    if isinstance(items, Mapping):
        pairs = list(items.items())
    else:
        try:
            pairs = [(name, "r8") for name in items]
        except TypeError:
            raise TypeError("items must be a mapping of name to type or a list of names, "
                            "not %s" % type(items).__name__) from None
    if not pairs:
        raise ValueError("no items to read")
    seen = set()
    out = []
    for name, kind in pairs:
        if not isinstance(name, str):
            raise TypeError("an item name must be str, not %s" % type(name).__name__)
        if not isinstance(kind, str):
            raise TypeError("the type of %s must be str, not %s" % (name, type(kind).__name__))
        kind = kind.lower()
        if kind not in _TYPES:
            raise ValueError("unknown type %r for %s (i4, r4, r8 or text)" % (kind, name))
        if name in seen:
            raise ValueError("item %s named twice" % name)
        seen.add(name)
        out.append((name, kind))
    return out


def _positive_int(value, what, allow_none=True, minimum=1):
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if value < minimum:
        raise ValueError("%s must be at least %d" % (what, minimum))
    return int(value)


def connect(domain=DEFAULT_DOMAIN, server=None, port=None, threaded=None, timeout=None):
    """Opens a stream on the server and names the data domain.

    `domain` is four words: mission, spacecraft, instrument, event kind.
    `server` (host), `port` and `threaded` (one connection instead of the
    set-up connection with a ticket) default to the library's own rules:
    ``VELDAN_Server``, ``VELDAN_TM``, ``VELDAN_SERVER_THREADED``, then the
    default site of ``$HOME/.pelgorc``; given here, they apply to this
    connection only.  `timeout` (seconds) bounds connecting and every reply
    on the stream; None waits as long as the server takes.

    Returns a :class:`Stream`, usable as a context manager that closes it.
    Raises TMError when the connection or the domain fails, TypeError or
    ValueError for bad arguments.
    """
    if isinstance(domain, (str, bytes)) or not hasattr(domain, "__len__"):
        raise TypeError("domain must be a sequence of four words")
    if len(domain) != 4:
        raise ValueError("domain must be four words (mission, spacecraft, instrument, event), "
                         "not %d" % len(domain))
    words = [_library.encode(word, "a domain word") for word in domain]
    if server is not None and not isinstance(server, str):
        raise TypeError("server must be str")
    if port is not None:
        port = _positive_int(port, "port")
        if port > 65535:
            raise ValueError("port must be at most 65535")
    millis = None
    if timeout is not None:
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
            raise TypeError("timeout must be a number of seconds")
        if not timeout > 0:
            raise ValueError("timeout must be positive (None: no limit)")
        millis = max(1, int(round(timeout * 1000)))

    overrides = {}
    if server is not None:
        overrides["VELDAN_Server"] = server
    if port is not None:
        overrides["VELDAN_TM"] = str(port)
    if threaded is not None:
        overrides["VELDAN_SERVER_THREADED"] = "1" if threaded else None

    handle = ctypes.c_int(-1)
    with _library.lock:
        # The library reads host, port and mode from the environment; the
        # overrides last for this one call.
        saved = {key: os.environ.get(key) for key in overrides}
        try:
            for key, value in overrides.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value
            if millis is not None:
                _library.require("TM_Set_Timeout")(-1, millis)
            rc = _library.calls.TM_Select_Domain(ctypes.byref(handle), *words)
            error = error_for(rc, handle.value) if rc != 0 else None
        finally:
            if millis is not None:
                _library.calls.TM_Set_Timeout(-1, _default_timeout())
            for key, value in saved.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value
        if error is not None:
            if handle.value >= 0:
                _library.calls.TM_Close(handle.value)
            raise error
        if millis is not None:
            check(_library.calls.TM_Set_Timeout(handle.value, millis), handle.value)
    return Stream(handle.value)


def _default_timeout():
    try:
        return max(0, int(os.environ.get("VELDAN_TM_TIMEOUT", "0")))
    except ValueError:
        return 0


class Table(Mapping):
    """Columns of items read over many events: ``table[name]`` is a numpy
    array with one row per event.

    - an item with at most one value per event: a 1-D array (i4 ``int32``,
      r4 ``float32``, r8 ``float64``);
    - an item with several: a 2-D array, events x the largest count, rows
      padded past their count (NaN for reals, 0 for integers);
    - a text item: a 1-D array of ``bytes`` (numpy ``S`` type; exact texts,
      trailing zero bytes included, through :meth:`texts`).

    Where an item failed for an event its status is non-zero, its count 0
    and its value NaN (reals), 0 (integers) or empty (texts).

    The table is a mapping of the items read (``len(table)`` counts items,
    ``table.events`` the events).  Attributes: ``counts`` and ``statuses``
    (per item, ``int32`` per event;
    a text's count is its size with the terminator), ``types`` (per item),
    ``times`` (UR8 of each event, or None when the time item was not read),
    ``ended`` (True when the read stopped at the end of the stream).
    """

    def __init__(self, names, types, values, counts, statuses, times, ended):
        self._names = list(names)
        self.types = dict(types)
        self._values = values
        self.counts = counts
        self.statuses = statuses
        self.times = times
        self.ended = ended

    def __getitem__(self, name):
        return self._values[name]

    def __iter__(self):
        return iter(self._names)

    def __len__(self):
        return len(self._names)

    @property
    def events(self):
        """The number of events (rows) read."""
        if self.times is not None:
            return len(self.times)
        return len(self.counts[self._names[0]]) if self._names else 0

    @property
    def time(self):
        """The events' times as ``datetime64[us]`` (UTC), or None."""
        return None if self.times is None else ur8_to_datetime64(self.times)

    def texts(self, name):
        """The exact texts of a text item, one ``bytes`` per event."""
        if self.types[name] != "text":
            raise ValueError("%s is not a text item" % name)
        raw = self._values[name]
        width = raw.dtype.itemsize
        flat = raw.view(np.uint8).reshape(len(raw), width) if width else None
        return [bytes(flat[i, :max(0, c - 1)]) if flat is not None else b""
                for i, c in enumerate(self.counts[name])]

    def failed(self, name):
        """A boolean array: True where the item failed for the event."""
        return self.statuses[name] != 0

    def to_pandas(self):
        """A pandas DataFrame with one column per item, indexed by event time
        (``datetime64[ns]``, UTC, named "time").  Multi-valued items become
        columns of arrays (each row's values up to its count), texts
        columns of bytes; a failed integer is <NA> (nullable Int32).
        ImportError without pandas; ValueError when the times were not read."""
        import pandas as pd

        if self.times is None:
            raise ValueError("the event times were not read (time_item=None)")
        index = pd.DatetimeIndex(ur8_to_datetime64(self.times).astype("M8[ns]"),
                                 name="time").tz_localize("UTC")
        data = {}
        for name in self._names:
            kind = self.types[name]
            values = self._values[name]
            if kind == "text":
                data[name] = pd.Series(self.texts(name), index=index, dtype=object)
            elif values.ndim == 2:
                rows = [values[i, :c] for i, c in enumerate(self.counts[name])]
                data[name] = pd.Series(rows, index=index, dtype=object)
            elif kind == "i4":
                data[name] = pd.Series(pd.array(values, dtype="Int32"), index=index)
                data[name][self.counts[name] == 0] = pd.NA
            else:
                data[name] = pd.Series(values, index=index)
        return pd.DataFrame(data, index=index)

    def __repr__(self):
        return "<tmclient.Table %d events: %s>" % (self.events, ", ".join(
            "%s %s%s" % (n, self.types[n], list(self._values[n].shape)) for n in self._names))


class _Column:
    """One item's batch buffers and the parts gathered so far."""

    def __init__(self, name, kind, width, rows):
        self.name = name
        self.kind = kind
        code, dtype, _, _ = _TYPES[kind]
        self.width = width
        self.values = np.empty((rows, width), dtype=dtype)
        self.counts = np.empty(rows, dtype=np.int32)
        self.statuses = np.empty(rows, dtype=np.int32)
        self.record = _library.Column(name.encode("utf-8", "surrogateescape"), code, width,
                                      self.values.ctypes.data, self.counts.ctypes.data,
                                      self.statuses.ctypes.data)
        self.parts = []

    def take(self, rows):
        """Keeps the first `rows` rows of the batch, cut to the widest row."""
        counts = self.counts[:rows].copy()
        statuses = self.statuses[:rows].copy()
        counts[statuses != 0] = 0
        widest = int(counts.max()) if rows else 0
        values = self.values[:rows, :max(widest, 1)].copy()
        if widest > 1 or rows and counts.min() < 1:
            values[np.arange(values.shape[1])[None, :] >= counts[:, None]] = _FILL[self.kind]
        self.parts.append((values, counts, statuses))

    def finish(self):
        widest = max([p[0].shape[1] for p in self.parts] + [1])
        blocks = []
        for values, _, _ in self.parts:
            if values.shape[1] < widest:
                pad = np.full((values.shape[0], widest - values.shape[1]), _FILL[self.kind],
                              dtype=values.dtype)
                values = np.hstack([values, pad])
            blocks.append(values)
        dtype = _TYPES[self.kind][1]
        values = np.concatenate(blocks) if blocks else np.empty((0, widest), dtype=dtype)
        counts = np.concatenate([p[1] for p in self.parts]) if self.parts else \
            np.empty(0, np.int32)
        statuses = np.concatenate([p[2] for p in self.parts]) if self.parts else \
            np.empty(0, np.int32)
        if self.kind == "text":
            values = np.ascontiguousarray(values).view("S%d" % widest).reshape(len(values))
        elif widest == 1:
            values = values[:, 0].copy()
        return values, counts, statuses


class Event(dict):
    """One event's items (name to value) from :meth:`Stream.events`.

    A value is a Python number when the item has one value, a numpy array
    when it has several (or none), ``bytes`` for a text.  An item that
    failed for this event maps to None, and ``errors`` maps its name to the
    TMError."""

    def __init__(self):
        super().__init__()
        self.errors = {}


class Stream:
    """A connection to the server with its selected stream.  Made by
    :func:`connect`; a context manager that closes it on exit.

    ``handle`` is the library's stream handle (for calls of your own through
    ctypes); ``closed`` tells whether :meth:`close` has succeeded.  Use one
    stream from one thread at a time."""

    def __init__(self, handle):
        self.handle = handle
        self.closed = False
        self._buffers = {}
        # Set once a reply time limit ran out: the library has shut the
        # connection down, and its close releases the descriptor even
        # though the server cannot be told.
        self._shut_down = False

    def _failed(self, error):
        """Notes what a failure did to the connection and returns the error."""
        if isinstance(error, TimeoutError):
            self._shut_down = True
        return error

    def __enter__(self):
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
        return "<tmclient.Stream %d%s>" % (self.handle, " closed" if self.closed else "")

    def _live(self):
        if self.closed:
            raise ValueError("the stream is closed")
        return self.handle

    def _call(self, fn, *args):
        handle = self._live()
        with _library.lock:
            rc = fn(handle, *args)
            error = error_for(rc, handle) if rc != 0 else None
        if error is not None:
            raise self._failed(error)

    def close(self):
        """Closes the stream (the server's close, then the socket).  On a
        failure the stream stays open and TMError is raised, except after a
        time-out, when the connection is gone and only its descriptor is
        released."""
        if self.closed:
            return
        with _library.lock:
            rc = _library.calls.TM_Close(self.handle)
            error = error_for(rc, self.handle) if rc != 0 and not self._shut_down else None
        if error is not None:
            raise error
        self.closed = True

    def noop(self):
        """Asks the server for nothing: raises TMError when it does not answer."""
        self._call(_library.calls.TM_Noop)

    def select(self, name):
        """Selects the stream `name` (a path under the server's data root; the
        name "chooser" opens the library's full-screen chooser)."""
        self._call(_library.calls.TM_Select_Stream, _library.encode(name, "name"))

    def select_range(self, start, end):
        """Selects the events from `start` to `end`, both included; each a
        ``datetime``, ``numpy.datetime64``, ISO-8601 text or UR8 number."""
        self._call(_library.calls.TM_Select_Stream_TimeRange, to_ur8(start), to_ur8(end))

    @property
    def position(self):
        """The stream position as a UR8: the current event's time, or the value
        last set.  Setting it (any time :meth:`select_range` takes) makes the
        next event found the first at or after it."""
        out = ctypes.c_double(0.0)
        self._call(_library.calls.TM_Get_Position, ctypes.byref(out))
        return out.value

    @position.setter
    def position(self, value):
        self._call(_library.calls.TM_Set_Position, to_ur8(value))

    def set_timeout(self, seconds):
        """Limits the wait for each reply on this stream (None or 0: no limit).
        When a limit runs out, the call raises :class:`tmclient.TimeoutError`
        and the connection is shut down."""
        millis = 0 if not seconds else max(1, int(round(float(seconds) * 1000)))
        self._call(_library.require("TM_Set_Timeout"), millis)

    def read(self, items, max_events=None, window=None, *, widths=None, batch=4096,
             time_item=TIME_ITEM):
        """Reads `items` of every event to the end of the selection, or of at
        most `max_events` events, and returns a :class:`Table`.

        `items` maps item names to types (``"i4"``, ``"r4"``, ``"r8"``,
        ``"text"``) or lists names (type ``"r8"``).  The events are read with
        the library's columnar read, `batch` events per call with the
        requests of up to `window` events on the wire at once (None: the
        library's default), straight into numpy buffers.  `widths` maps a
        name to the most values (text: bytes with the terminator) one event
        may hold, by default 256 values or 4096 bytes; a larger item fails
        for that event with BUFFER_TOO_SMALL in its status.  `time_item`
        (an R8 item, None for none) is read as well for :attr:`Table.times`.

        The server's end of data ends the read quietly (``table.ended``).
        Any other failure raises TMError carrying the rows read so far as
        its ``table`` attribute.
        """
        specs = _parse_items(items)
        max_events = _positive_int(max_events, "max_events", minimum=0)
        window = _positive_int(window, "window")
        batch = _positive_int(batch, "batch", allow_none=False)
        widths = dict(widths or {})
        for name, width in widths.items():
            _positive_int(width, "the width of %s" % name, allow_none=False)
        read_fn = _library.require("TM_Read_Columns")
        handle = self._live()

        time_column = None
        added = False
        if time_item is not None:
            kinds = dict(specs)
            if time_item not in kinds:
                specs.append((time_item, "r8"))
                time_column = time_item
                added = True
            elif kinds[time_item] == "r8":
                time_column = time_item
        rows = batch if max_events is None else max(1, min(batch, max_events))
        columns = [_Column(name, kind, widths.get(name, _TYPES[kind][3]), rows)
                   for name, kind in specs]
        records = (_library.Column * len(columns))(*[c.record for c in columns])
        events = ctypes.c_int(0)
        total = 0
        ended = False
        error = None
        while max_events is None or total < max_events:
            want = rows if max_events is None else min(rows, max_events - total)
            with _library.lock:
                rc = read_fn(handle, records, len(columns), want, window or 0,
                             ctypes.byref(events))
                if rc != 0:
                    error = error_for(rc, handle)
            got = max(0, min(events.value, want))
            for column in columns:
                column.take(got)
            total += got
            if rc != 0:
                if isinstance(error, EndOfData):
                    ended = True
                    error = None
                break
        table = self._table(specs, columns, time_column, added, ended)
        if error is not None:
            error.table = table
            raise self._failed(error)
        return table

    @staticmethod
    def _table(specs, columns, time_column, added, ended):
        values, counts, statuses = {}, {}, {}
        for column in columns:
            values[column.name], counts[column.name], statuses[column.name] = column.finish()
        times = None
        if time_column is not None:
            times = values[time_column]
            if times.ndim == 2:
                times = times[:, 0].copy()
            times = np.where(statuses[time_column] == 0, times, np.nan)
        if added:
            # Read for the times only: not one of the caller's items.
            specs = specs[:-1]
            for table in (values, counts, statuses):
                del table[time_column]
        return Table([name for name, _ in specs], dict(specs), values, counts, statuses, times,
                     ended)

    def _item(self, handle, name, kind):
        """One item of the current event: (value, None) or (None, TMError)."""
        _, dtype, call, default = _TYPES[kind]
        fn = getattr(_library.calls, call)
        key = (name, kind)
        size = self._buffers.get(key, default)
        encoded = name.encode("utf-8", "surrogateescape")
        count = ctypes.c_int(0)
        while True:
            buffer = np.empty(size, dtype=dtype)
            with _library.lock:
                rc = fn(handle, encoded, buffer.ctypes.data, size, ctypes.byref(count))
                error = error_for(rc, handle) if rc != 0 else None
            if rc == _BUFFER_TOO_SMALL and size * dtype.itemsize < _LARGEST_ITEM:
                # The body was consumed and the stream is still on this
                # event: ask again with room for it.
                size *= 8
                self._buffers[key] = size
                continue
            break
        if error is not None:
            return None, error
        n = count.value
        if kind == "text":
            return bytes(buffer[:max(0, n - 1)]), None
        if n == 1:
            return buffer[0].item(), None
        return buffer[:n].copy(), None

    def events(self, items):
        """Iterates over the next events of the selection, one :class:`Event`
        (a dict of the `items`, given as for :meth:`read`) per event, until
        the server's end of data.  An item that fails for an event (refused
        by the server, or a reply that is not a whole number of values) is
        None in that event, with its error in ``event.errors``; a failure of
        the connection raises TMError."""
        specs = _parse_items(items)
        handle = self._live()
        while True:
            with _library.lock:
                rc = _library.calls.TM_Find_Event(handle)
                error = error_for(rc, handle) if rc != 0 else None
            if error is not None:
                if isinstance(error, EndOfData):
                    return
                raise self._failed(error)
            event = Event()
            for name, kind in specs:
                value, failure = self._item(handle, name, kind)
                if isinstance(failure, ClientError) and failure.code not in _ITEM_FAILURES:
                    raise self._failed(failure)
                event[name] = value
                if failure is not None:
                    event.errors[name] = failure
            yield event
