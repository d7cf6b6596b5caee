"""Streams: connecting, selecting what the server reads, and reading events
as whole numpy columns (:meth:`Stream.read`) or one by one
(:meth:`Stream.events`)."""

from __future__ import annotations

import ctypes
import math
import os
import threading
import types
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, Optional, Sequence, Union

import numpy as np

from . import _library
from .errors import (CLIENT_ERRORS, ClientError, ConnectionError, EndOfData, ServerError,
                     TimeoutError, TMError, client_code, client_name, describe, error_for,
                     make_error)
from .errors import _stack_text
from .times import to_ur8, ur8_to_datetime64

__all__ = ["connect", "Stream", "Table", "Event", "DEFAULT_DOMAIN", "TIME_ITEM",
           "TM_ITEM_I4", "TM_ITEM_R4", "TM_ITEM_R8", "TM_ITEM_CHAR", "LARGEST_ROW", "INT_FILL"]

#: The domain the test client names: mission, spacecraft, instrument, event kind.
DEFAULT_DOMAIN = ("veldan", "veldan_a", "tirsal", "packet")
#: The item that holds an event's time as a UR8.
TIME_ITEM = "CCSDS_SCET_UR8"

#: Item types of the columnar read (``TM_Column.type``).
TM_ITEM_I4 = 1
TM_ITEM_R4 = 2
TM_ITEM_R8 = 3
TM_ITEM_CHAR = 4

#: The fill value of a failed integer in :meth:`Table.to_xarray`.
INT_FILL = np.int32(-2**31)

#: The most bytes one event's value of one item may take (its width times
#: the size of a value): a larger width is refused with ValueError.
LARGEST_ROW = 1 << 26

# type name: (column type, numpy dtype, single-item call, default width, fill)
_TYPES = {
    "i4": (TM_ITEM_I4, np.dtype(np.int32), "TM_Get_Item_I4", 256, 0),
    "r4": (TM_ITEM_R4, np.dtype(np.float32), "TM_Get_Item_R4", 256, np.nan),
    "r8": (TM_ITEM_R8, np.dtype(np.float64), "TM_Get_Item_R8", 256, np.nan),
    "text": (TM_ITEM_CHAR, np.dtype(np.uint8), "TM_Get_Item_Char", 4096, 0),
}
_INT_MAX = 2**31 - 1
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

_TIMEOUT_VARIABLE = "VELDAN_TM_TIMEOUT"
_VALUE_OUT_OF_BOUNDS = client_code("VALUE_OUT_OF_BOUNDS")
# Close results after which the library has closed the socket itself.
_CLOSE_RELEASED = frozenset(client_code(name) for name in (
    "SEND_FAILED", "RECEIVE_FAILED", "TIMED_OUT"))
# Failures after which the connection is unusable (shut down, broken, or
# its place in the byte stream lost).
_CONNECTION_LOST = frozenset(client_code(name) for name in (
    "SEND_FAILED", "RECEIVE_FAILED", "TIMED_OUT", "NO_MEMORY"))

Items = Union[Mapping[str, str], Sequence[str]]
Time = Union[float, int, str, np.datetime64, Any]


def _parse_items(items: Items) -> list[tuple[str, str]]:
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
        _library.encode(name, "item name %r" % name)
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


def _positive_int(value, what, allow_none=True, minimum=1, maximum=None):
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if value < minimum:
        raise ValueError("%s must be at least %d" % (what, minimum))
    if maximum is not None and value > maximum:
        raise ValueError("%s must be at most %d" % (what, maximum))
    return int(value)


def _milliseconds(seconds, what):
    """A time limit in seconds as the library's milliseconds (1 to 2**31 - 1)."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float, np.integer, np.floating)):
        raise TypeError("%s must be a number of seconds, not %s" % (what, type(seconds).__name__))
    if not math.isfinite(seconds) or seconds < 0:
        raise ValueError("%s must be a finite number of seconds, not %r" % (what, seconds))
    millis = int(round(float(seconds) * 1000))
    if millis > _INT_MAX:
        raise ValueError("%s must be at most %.3f seconds, not %r" % (what, _INT_MAX / 1000,
                                                                     seconds))
    return max(1, millis) if seconds > 0 else 0


def _timeout_variable() -> int:
    """The limit VELDAN_TM_TIMEOUT gives new connections, read as the library
    reads it: decimal digits only, 0 to 2147483647 milliseconds; unset or
    empty is 0 (no limit).  Anything else is refused with a ClientError
    (VALUE_OUT_OF_BOUNDS) naming the variable and its value, since a
    mistyped limit must not silently mean none."""
    text = os.environ.get(_TIMEOUT_VARIABLE)
    if not text:
        return 0
    if text.isascii() and text.isdigit() and int(text) <= _INT_MAX:
        return int(text)
    raise ClientError(_VALUE_OUT_OF_BOUNDS, client_name(_VALUE_OUT_OF_BOUNDS),
                      "%s=%r is not a time limit: decimal milliseconds from 0 to %d"
                      % (_TIMEOUT_VARIABLE, text, _INT_MAX),
                      describe(_VALUE_OUT_OF_BOUNDS)[1])


def _tmerrno():
    """The calling thread's last client code (the library's tmerrno, looked
    up each time: the lookup gives the calling thread's own)."""
    return ctypes.c_int.in_dll(_library.lib, "tmerrno").value


def _setting(number):
    """A connection parameter (3 host, 4 port) as the library resolves it."""
    return _library.take_string(_library.calls.tm_get_parameter(number))


def _connection_failure(error, server, port, errno):
    """A connect failure with the context the package knows: the host and
    port tried, the system's reason, or where the server is set."""
    host = server if server is not None else _setting(3)
    if error.code == _VALUE_OUT_OF_BOUNDS and not host:
        return ConnectionError(error.code, error.name,
                               "no server is set: set VELDAN_Server, or the \"server\" key of "
                               "the default site in ~/.pelgorc (tmclient.config), or pass "
                               "server= (%s)" % error.message, error.description)
    if not isinstance(error, ConnectionError):
        return error
    where = "%s port %s" % (host, port if port is not None else (_setting(4) or 5009))
    reason = os.strerror(errno) if errno else ""
    message = "%s (%s%s)" % (error.message, where, ": " + reason if reason else "")
    return ConnectionError(error.code, error.name, message, error.description)


def _with_time(specs, time_item):
    """(specs with the time item, its name or None, whether it was added):
    the time item is read for the table's times, added when not among the
    items, used only when read as r8."""
    if time_item is None:
        return specs, None, False
    kinds = dict(specs)
    if time_item not in kinds:
        return specs + [(time_item, "r8")], time_item, True
    return specs, time_item if kinds[time_item] == "r8" else None, False


def _retries(value):
    """None (reads end at a broken link), or the reconnections in a row a
    read may make without a new event (-1: no limit)."""
    if value is None:
        return None
    return _positive_int(value, "retries", allow_none=False, minimum=-1, maximum=_INT_MAX)


def connect(domain: Sequence[str] = DEFAULT_DOMAIN, server: Optional[str] = None,
            port: Optional[int] = None, threaded: Optional[bool] = None,
            timeout: Optional[float] = None, retries: Optional[int] = None) -> "Stream":
    """Opens a stream on the server and names the data domain.

    `domain` is four words: mission, spacecraft, instrument, event kind.
    `server` (host), `port` and `threaded` (one connection instead of the
    set-up connection with a ticket) default to the library's own rules:
    ``VELDAN_Server``, ``VELDAN_TM``, ``VELDAN_SERVER_THREADED``, then the
    default site of ``$HOME/.pelgorc``; given here, they apply to this
    stream only, and are handed to the library with the connection request
    (the process's environment is neither read for them nor changed).
    `timeout` (seconds) bounds connecting and every reply on the stream;
    None takes ``VELDAN_TM_TIMEOUT`` (milliseconds), and without it waits
    as long as the server takes.

    `retries` makes every :meth:`Stream.read` survive a broken link: the
    read goes through a reader of its own connection (opened by
    :meth:`Stream.select` and :meth:`Stream.select_range` with these
    settings), which connects again, selects again and moves back to the
    last event it delivered, so that the rows are exactly those of one
    unbroken read.  `retries` is the number of reconnections in a row that
    may bring no new event before the read fails (0: none; -1: no limit).
    None (the default): reads on the stream's one connection, which end at
    a broken link.

    Returns a :class:`Stream`, usable as a context manager that closes it.
    Raises :class:`tmclient.ConnectionError` (also the builtin) when no
    connection can be made, naming host, port and the system's reason;
    ClientError for a mistyped ``VELDAN_TM_TIMEOUT``; TMError when the
    domain fails; TypeError or ValueError for bad arguments.
    """
    if isinstance(domain, (str, bytes)) or not hasattr(domain, "__len__"):
        raise TypeError("domain must be a sequence of four words")
    if len(domain) != 4:
        raise ValueError("domain must be four words (mission, spacecraft, instrument, event), "
                         "not %d" % len(domain))
    words = [_library.encode(word, "a domain word") for word in domain]
    host = None
    if server is not None:
        if not isinstance(server, str):
            raise TypeError("server must be str")
        host = _library.encode(server, "server")
    if port is not None:
        port = _positive_int(port, "port", maximum=65535)
    millis = None if timeout is None else _milliseconds(timeout, "timeout")
    retries = _retries(retries)
    _timeout_variable()  # a mistyped default limit is refused, given a timeout or not
    settings = _Settings(host, port or 0, -1 if threaded is None else int(bool(threaded)),
                         -1 if millis is None else millis)

    handle = ctypes.c_int(-1)
    record = settings.record()
    ctypes.set_errno(0)
    rc = _library.require("TM_Select_Domain_At")(ctypes.byref(handle), ctypes.byref(record),
                                                 *words)
    errno = ctypes.get_errno()
    if rc != 0:
        error = error_for(rc, handle.value)
        if handle.value >= 0:
            _library.calls.TM_Close(handle.value)
        else:
            error = _connection_failure(error, server, port, errno)
        raise error
    return Stream(handle.value, tuple(w.decode("utf-8", "replace") for w in words),
                  settings=settings, retries=retries)


class _Settings:
    """Where a stream connects, as the library's TM_Server takes it: host
    (bytes, None for the parameters), port (0), threaded (-1, 0, 1) and the
    reply limit in milliseconds (-1 for the default limit)."""

    __slots__ = ("host", "port", "threaded", "timeout_ms")

    def __init__(self, host=None, port=0, threaded=-1, timeout_ms=-1):
        self.host, self.port, self.threaded, self.timeout_ms = host, port, threaded, timeout_ms

    def record(self):
        return _library.Server(self.host, self.port, self.threaded, self.timeout_ms)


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
    ``ended`` (True when the read stopped at the end of the stream),
    ``source`` (what was read: the stream's name or the time range, and the
    domain, when known).
    """

    def __init__(self, names, types, values, counts, statuses, times, ended, source=None):
        self._names = list(names)
        self.types = dict(types)
        self._values = values
        self.counts = counts
        self.statuses = statuses
        self.times = times
        self.ended = ended
        self.source = dict(source or {})

    def __getitem__(self, name: str) -> np.ndarray:
        return self._values[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._names)

    def __len__(self) -> int:
        return len(self._names)

    @property
    def events(self) -> int:
        """The number of events (rows) read."""
        if self.times is not None:
            return len(self.times)
        return len(self.counts[self._names[0]]) if self._names else 0

    @property
    def time(self) -> Optional[np.ndarray]:
        """The events' times as ``datetime64[us]`` (UTC), or None."""
        return None if self.times is None else ur8_to_datetime64(self.times)

    def texts(self, name: str) -> list[bytes]:
        """The exact texts of a text item, one ``bytes`` per event."""
        if self.types[name] != "text":
            raise ValueError("%s is not a text item" % name)
        raw = self._values[name]
        width = raw.dtype.itemsize
        flat = raw.view(np.uint8).reshape(len(raw), width) if width else None
        return [bytes(flat[i, :max(0, c - 1)]) if flat is not None else b""
                for i, c in enumerate(self.counts[name])]

    def failed(self, name: str) -> np.ndarray:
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

    def to_xarray(self, texts: str = "bytes"):
        """An ``xarray.Dataset`` of the table, on a ``time`` coordinate
        (``datetime64[ns]``, UTC, NaT where the time failed).

        Each item is a variable with attributes ``long_name`` (the item's
        name), ``tm_type`` (i4, r4, r8, text) and ``ancillary_variables``
        naming ``<item>_status`` (int32: 0, or the row's client code or
        server status).  A single-valued item is 1-D over ``time``; a
        multi-valued one 2-D over ``time`` and ``<item>_values``, with an
        ``<item>_count`` variable when its counts differ between events.
        Where an item failed (and past a row's count) it holds its
        ``_FillValue``: NaN for reals, :data:`INT_FILL` (-2**31) for
        integers.  Texts are exact ``bytes`` (an object array; empty where
        failed), or ``str`` (UTF-8, invalid bytes replaced) with
        ``texts="str"``.  Dataset attributes: ``source`` (package and
        library), ``library_version``, ``domain``, and ``stream`` or
        ``time_range`` (ISO-8601 bounds), when known.
        ImportError without xarray; ValueError when the times were not read."""
        import xarray as xr

        from . import __version__, version

        if self.times is None:
            raise ValueError("the event times were not read (time_item=None)")
        if texts not in ("bytes", "str"):
            raise ValueError("texts must be \"bytes\" or \"str\", not %r" % (texts,))
        variables = {}
        for name in self._names:
            kind = self.types[name]
            values = self._values[name]
            counts = self.counts[name]
            statuses = self.statuses[name]
            attrs = {"long_name": name, "tm_type": kind,
                     "ancillary_variables": name + "_status"}
            if kind == "text":
                exact = self.texts(name)
                data = np.empty(len(exact), dtype=object)
                data[:] = [t.decode("utf-8", "replace") for t in exact] if texts == "str" \
                    else exact
                variables[name] = xr.Variable(("time",), data, attrs)
            else:
                fill = INT_FILL if kind == "i4" else _TYPES[kind][1].type(np.nan)
                attrs["_FillValue"] = fill
                data = np.array(values, copy=True)
                if data.ndim == 1:
                    data[counts < 1] = fill
                    variables[name] = xr.Variable(("time",), data, attrs)
                else:
                    data[np.arange(data.shape[1])[None, :] >= counts[:, None]] = fill
                    variables[name] = xr.Variable(("time", name + "_values"), data, attrs)
                    if len(counts) and (counts != counts[0]).any():
                        variables[name + "_count"] = xr.Variable(
                            ("time",), counts.copy(), {"long_name": "values of %s" % name})
            variables[name + "_status"] = xr.Variable(
                ("time",), statuses.copy(),
                {"long_name": "status of %s" % name,
                 "comment": "0: delivered; else the client code or the server's status"})
        time = ur8_to_datetime64(self.times).astype("M8[ns]")
        attrs = {"source": "tmclient %s (libtmclient %s)" % (__version__, version),
                 "library_version": version}
        if "domain" in self.source:
            attrs["domain"] = " ".join(self.source["domain"])
        if "stream" in self.source:
            attrs["stream"] = self.source["stream"]
        elif "range" in self.source:
            bounds = ur8_to_datetime64(np.array(self.source["range"]))
            attrs["time_range"] = "%sZ/%sZ" % tuple(str(b) for b in bounds)
        coords = {"time": ("time", time, {"long_name": "event time (UTC)",
                                          "standard_name": "time"})}
        return xr.Dataset(variables, coords=coords, attrs=attrs)

    def __repr__(self):
        return "<tmclient.Table %d events: %s>" % (self.events, ", ".join(
            "%s %s%s" % (n, self.types[n], list(self._values[n].shape)) for n in self._names))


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


class _Gather:
    """One item's rows over a whole read: values as wide as the widest row so
    far (never as wide as the batch buffer), counts and statuses, grown by
    doubling."""

    def __init__(self, kind, capacity):
        self.kind = kind
        self.dtype = _TYPES[kind][1]
        self.fill = _TYPES[kind][4]
        self.values = np.empty((capacity, 1), dtype=self.dtype)
        self.counts = np.empty(capacity, dtype=np.int32)
        self.statuses = np.empty(capacity, dtype=np.int32)
        self.total = 0

    def add(self, values, counts, statuses, rows):
        """Appends the first `rows` rows of a batch."""
        if rows == 0:
            return
        end = self.total + rows
        capacity, width = self.values.shape
        if end > capacity:
            capacity = max(end, 2 * capacity)
            # Doubling: each row is copied about once more over the read.
            self.values = self._grown(self.values, (capacity, width))
            self.counts = self._grown(self.counts, (capacity,))
            self.statuses = self._grown(self.statuses, (capacity,))
        c = self.counts[self.total:end]
        s = self.statuses[self.total:end]
        c[:] = counts[:rows]
        s[:] = statuses[:rows]
        failed = s != 0
        if failed.any():
            c[failed] = 0
        widest = int(c.max())
        if widest > values.shape[1]:
            # A row holds no more than its width, whatever a count says.
            np.minimum(c, values.shape[1], out=c)
            widest = values.shape[1]
        if widest > width:
            shape = (capacity, min(widest, values.shape[1]))
            # Zeros come from fresh pages without writing them.
            wider = np.zeros(shape, dtype=self.dtype) if self.fill == 0 else \
                np.full(shape, self.fill, dtype=self.dtype)
            wider[:self.total, :width] = self.values[:self.total]
            self.values, width = wider, wider.shape[1]
        out = self.values[self.total:end]
        take = min(width, values.shape[1])
        out[:, :take] = values[:rows, :take]
        if self.kind == "text":
            # The batch buffer is kept zero past what the library wrote
            # (it writes a text and its terminator, nothing more), so the
            # rows copied are zero past their count; failed rows may hold a
            # part of a text: cleared whole.
            if failed.any():
                out[failed] = 0
                values[:rows][failed] = 0
            values[:rows, :widest] = 0
        else:
            # Past each row's count (an empty or failed row: all of it): the
            # fill, not what an earlier row left.
            short = c < width
            if short.any():
                if width == 1:
                    out[short, 0] = self.fill
                else:
                    out[np.arange(width)[None, :] >= c[:, None]] = self.fill
        self.total = end

    def _grown(self, array, shape):
        grown = np.empty(shape, dtype=array.dtype)
        grown[:self.total] = array[:self.total]
        return grown

    def finish(self):
        """(values, counts, statuses) of the rows gathered, trimmed."""
        n = self.total
        width = self.values.shape[1]
        self.values.resize((n, width), refcheck=False)
        self.counts.resize(n, refcheck=False)
        self.statuses.resize(n, refcheck=False)
        values = self.values
        if self.kind == "text":
            values = values.view("S%d" % width).reshape(n)
        elif width == 1:
            values = values.reshape(n)
        return values, self.counts, self.statuses


class Event(dict):
    """One event's items (name to value) from :meth:`Stream.events`.

    A value is a Python number when the item has one value, a numpy array
    when it has several (or none), ``bytes`` for a text.  An item that
    failed for this event maps to None, and ``errors`` maps its name to the
    TMError (its ``code``, ``name`` and a message naming the item)."""

    errors: Mapping[str, TMError] = types.MappingProxyType({})


def _row_error(name, status):
    """The error of one item in one event, from its row status."""
    if client_name(status) is not None:
        label, description = describe(status)
        return ClientError(status, label, "item %s: %s" % (name, description or label),
                           description)
    return ServerError(status, "", "item %s: the server's status %d for this event"
                       % (name, status))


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
                 settings: Optional[_Settings] = None, retries: Optional[int] = None):
        self.handle = handle
        self.closed = False
        self._lock = threading.RLock()
        self._batch = None
        self._domain = tuple(domain) if domain is not None else None
        self._settings = settings or _Settings()
        self._retries = _retries(retries)
        # The resumable reader of the selection (reads with retries).
        self._reader = None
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
        return "<tmclient.Stream %d%s>" % (self.handle, " closed" if self.closed else "")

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

    def set_timeout(self, seconds: Optional[float]) -> None:
        """Limits the wait for each reply on this stream (None or 0: no limit;
        at most 2147483.647 s).  When a limit runs out, the call raises
        :class:`tmclient.TimeoutError` and the connection is shut down.
        TypeError or ValueError (negative, not finite, too large) before any
        call."""
        millis = 0 if seconds is None else _milliseconds(seconds, "the time limit")
        self._call(_library.require("TM_Set_Timeout"), millis)

    # ---- columnar reads

    def _plan(self, specs, widths, batch, max_events, keep=True):
        """The batch buffers for `specs` (with `keep`, reused from the last
        read when the same, and kept for the next), with rows cut so that no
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
        key = (tuple(columns), rows)
        if not keep:
            return _Batch(columns, rows)
        if self._batch is None or self._batch.key != key:
            self._batch = None  # release the old buffers first
            self._batch = _Batch(columns, rows)
        return self._batch

    def _read_batch(self, batch, want, window):
        """One columnar read call: (rows filled, error or None)."""
        events = ctypes.c_int(0)
        with self._lock:
            handle = self._live()
            rc = _library.calls.TM_Read_Columns(handle, batch.records, len(batch.records), want,
                                                window, ctypes.byref(events))
            error = error_for(rc, handle) if rc != 0 else None
        return max(0, min(events.value, want)), error

    def _reader_batch(self, batch, want, window, reader=None):
        """One read call of a resumable reader (the stream's, or `reader`):
        (rows filled, error or None).  The reader keeps its own window."""
        events = ctypes.c_int(0)
        with self._lock:
            self._live()
            if reader is None:
                reader = self._reader
            rc = _library.calls.TM_Reader_Read(reader, batch.records, len(batch.records), want,
                                               ctypes.byref(events))
            # A server status comes from the reader's connection, whose
            # error stack the stream cannot ask: its code alone.
            error = (error_for(rc) if rc in CLIENT_ERRORS else make_error(rc, "")) \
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

    def _refusal(self, name, kind, status):
        """The ServerError of an item that fails with `status` in every event:
        a mistyped item or a wrong type is the caller's mistake, not a
        property of the data."""
        # Ask for the item once more (it does not move the stream), so the
        # server's error stack describes this status.
        fn = getattr(_library.calls, _TYPES[kind][2])
        scratch = np.empty(1, dtype=_TYPES[kind][1])
        count = ctypes.c_int(0)
        with self._lock:
            handle = self._live()
            if self._retries is not None:
                # The rows came from the reader's connection; this one is
                # still before the first event of the same selection.
                _library.calls.TM_Find_Event(handle)
            rc = fn(handle, _library.encode(name), scratch.ctypes.data, 1, ctypes.byref(count))
            error = error_for(rc, handle) if rc == status else None
        if error is None:
            error = make_error(status, "")
        error.message = "item %s fails in every event: %s" % (
            name, error.message or "the server's status %d" % status)
        error.item = name
        return error

    def read(self, items: Items, max_events: Optional[int] = None, window: Optional[int] = None,
             *, widths: Optional[Mapping[str, int]] = None, batch: int = 4096,
             time_item: Optional[str] = TIME_ITEM) -> Table:
        """Reads `items` of every event to the end of the selection, or of at
        most `max_events` events, and returns a :class:`Table`.

        `items` maps item names to types (``"i4"``, ``"r4"``, ``"r8"``,
        ``"text"``) or lists names (type ``"r8"``).  The events are read with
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
        specs = _parse_items(items)
        max_events = _positive_int(max_events, "max_events", minimum=0)
        window = _positive_int(window, "window", maximum=_INT_MAX)
        batch = _positive_int(batch, "batch", allow_none=False, maximum=_INT_MAX)
        _library.require("TM_Read_Columns")

        specs, time_column, added = _with_time(specs, time_item)
        buffers = self._plan(specs, widths, batch, max_events)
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
        total = 0
        ended = False
        error = None
        first = True
        while max_events is None or total < max_events:
            want = buffers.rows if max_events is None else min(buffers.rows, max_events - total)
            got, error = fill(buffers, want, window or 0)
            if first and got:
                first = False
                refused = self._uniform_failures(buffers, len(specs) - added, got)
                if refused:
                    name, kind = specs[refused[0]]
                    raise self._refusal(name, kind, int(buffers.statuses[refused[0]][0]))
            for i, gather in enumerate(gathers):
                gather.add(buffers.values[i], buffers.counts[i], buffers.statuses[i], got)
            total += got
            if error is not None:
                if isinstance(error, EndOfData):
                    ended = True
                    error = None
                break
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
        repeated.  It gives up after the stream's `retries` reconnections in
        a row without a new event (5 when the stream has none; -1 for no
        limit), raising the failure.  `items`, `widths`, `batch` and
        `time_item` are as for :meth:`read` (each table holds at most
        `batch` events); an item refused in every event of the first table
        raises ServerError.  A KeyboardInterrupt while waiting stops and
        closes the reader before it propagates."""
        specs = _parse_items(items)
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
        judged = False
        try:
            while True:
                got, error = self._reader_batch(buffers, buffers.rows, 0, reader)
                if not judged and got:
                    judged = True
                    refused = self._uniform_failures(buffers, len(specs) - added, got)
                    if refused:
                        name, kind = specs[refused[0]]
                        raise self._refusal(name, kind, int(buffers.statuses[refused[0]][0]))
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
        except KeyboardInterrupt:
            _library.calls.TM_Reader_Stop(reader)
            raise
        finally:
            _library.calls.TM_Reader_Close(reader)

    def _table(self, specs, gathers, time_column, added, ended):
        values, counts, statuses = {}, {}, {}
        for (name, _), gather in zip(specs, gathers):
            values[name], counts[name], statuses[name] = gather.finish()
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
        source = dict(self._source)
        if self._domain is not None:
            source["domain"] = self._domain
        return Table([name for name, _ in specs], dict(specs), values, counts, statuses, times,
                     ended, source)

    def _rows(self, batch, specs, rows):
        """The rows of a batch as Events."""
        names = [name for name, _ in specs]
        columns = []
        failures = []
        for i, (name, kind) in enumerate(specs):
            values = batch.values[i]
            counts = np.minimum(batch.counts[i][:rows], values.shape[1])
            statuses = batch.statuses[i][:rows]
            bad = np.flatnonzero(statuses)
            widest = int(counts.max()) if rows else 0
            if kind == "text":
                # Only as wide as the widest text, then one bytes object
                # sliced per row.
                width = max(widest, 1)
                raw = values[:rows, :width].tobytes()
                column = [raw[r * width:r * width + c - 1] if c > 0 else b""
                          for r, c in enumerate(counts.tolist())]
            elif len(bad) == 0 and widest == 1 and int(counts.min()) == 1:
                column = values[:rows, 0].tolist()
            else:
                column = [values[r, 0].item() if c == 1 else values[r, :c].copy()
                          for r, c in enumerate(counts.tolist())]
            for r in bad.tolist():
                column[r] = None
                failures.append((r, name, int(statuses[r])))
            columns.append(column)
        events = [Event(zip(names, row)) for row in zip(*columns)]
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
        specs = _parse_items(items)
        window = _positive_int(window, "window", maximum=_INT_MAX)
        buffers = self._plan(specs, widths, _EVENTS_BATCH, None)
        self._live()
        return self._events(specs, buffers, window or 0)

    def _events(self, specs, buffers, window):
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
            yield from events
            if error is not None:
                if isinstance(error, EndOfData):
                    return
                raise self._failed(error)
            want = min(2 * want, buffers.rows)
