"""Tables: the columns of a read (:class:`Table`, with its pandas and
xarray conversions), the growing columns a read gathers them in, and the
:class:`Event` of an event-by-event read."""

from __future__ import annotations

import ctypes
import types
from collections.abc import Iterator, Mapping
from typing import Optional

import numpy as np

from .connection import _TYPES
from .errors import ClientError, ServerError, TMError, client_name, describe
from .times import ur8_to_datetime64

__all__ = ["Table", "Event", "INT_FILL"]

#: The fill value of a failed integer in :meth:`Table.to_xarray`, as in
#: tmdump's NetCDF files.
INT_FILL = np.int32(-2147483647)

# The reductions of a read's checks over counts and statuses, called as
# ufuncs: the array methods add a Python-level call around each.
_any, _max, _min = np.logical_or.reduce, np.maximum.reduce, np.minimum.reduce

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

    As a pandas DataFrame, the table iterates over the names of the items
    read, and ``len(table)`` is the number of events (``table.events``).
    Attributes: ``counts`` and ``statuses``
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
        """The number of events (rows), as a data frame's length."""
        return self.events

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

    def _text_values(self, name, texts):
        exact = self.texts(name)
        return [t.decode("utf-8", "replace") for t in exact] if texts == "str" else exact

    def failed(self, name: str) -> np.ndarray:
        """A boolean array: True where the item failed for the event."""
        return self.statuses[name] != 0

    def to_pandas(self, texts: str = "bytes"):
        """A pandas DataFrame with one column per item, indexed by event time
        (``datetime64[ns]``, UTC, named "time").  Multi-valued items become
        columns of arrays (each row's values up to its count), texts
        columns of exact ``bytes``, or of ``str`` (UTF-8, invalid bytes
        replaced) with ``texts="str"``; a failed integer is <NA> (nullable
        Int32).  ImportError without pandas; ValueError when the times were
        not read."""
        import pandas as pd

        if self.times is None:
            raise ValueError("the event times were not read (time_item=None)")
        _check_texts(texts)
        index = pd.DatetimeIndex(ur8_to_datetime64(self.times).astype("M8[ns]"),
                                 name="time").tz_localize("UTC")
        data = {}
        for name in self._names:
            kind = self.types[name]
            values = self._values[name]
            if kind == "text":
                data[name] = pd.Series(self._text_values(name, texts), index=index, dtype=object)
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
        (``datetime64[ns]``, UTC, NaT where the time failed), described as
        tmdump describes its NetCDF files.

        Each item is a variable with attributes ``long_name`` and
        ``item_name`` (the item's name), ``item_type`` (i4, r4, r8, text),
        ``units`` when known, and ``ancillary_variables`` naming
        ``<item>_status`` (int32: 0, or the row's client code or server
        status).  A single-valued item is 1-D over ``time``; a multi-valued
        one 2-D over ``time`` and ``<item>_values``, with an
        ``<item>_count`` variable when its counts differ between events.
        Where an item failed (and past a row's count) it holds its
        ``_FillValue``: NaN for reals, :data:`INT_FILL` (-2147483647) for
        integers.  Texts are exact ``bytes`` (an object array; empty where
        failed), or ``str`` (UTF-8, invalid bytes replaced) with
        ``texts="str"``.  Dataset attributes: ``Conventions`` ("CF-1.8"),
        ``title`` ("Telemetry items of" the stream or the time range),
        ``source`` (package version and server), ``history`` (when it was
        made, by "tmclient python") and ``domain`` when known.
        ImportError without xarray; ValueError when the times were not read."""
        import xarray as xr

        from . import __version__

        if self.times is None:
            raise ValueError("the event times were not read (time_item=None)")
        _check_texts(texts)
        units = self.source.get("units", {})
        variables = {}
        for name in self._names:
            kind = self.types[name]
            values = self._values[name]
            counts = self.counts[name]
            statuses = self.statuses[name]
            attrs = {"long_name": name, "item_name": name, "item_type": kind}
            if units.get(name):
                attrs["units"] = units[name]
            attrs["ancillary_variables"] = name + "_status"
            if kind == "text":
                data = np.empty(len(counts), dtype=object)
                data[:] = self._text_values(name, texts)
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
        source = "tmclient %s" % __version__
        if self.source.get("server"):
            source += ", server %s" % self.source["server"]
        made = np.datetime64("now", "s")
        attrs = {"Conventions": "CF-1.8", "title": "Telemetry items of %s" % self._what(),
                 "source": source, "history": "%sZ tmclient python" % made}
        if "domain" in self.source:
            attrs["domain"] = " ".join(self.source["domain"])
        coords = {"time": ("time", time, {"long_name": "event time (UTC)",
                                          "standard_name": "time"})}
        return xr.Dataset(variables, coords=coords, attrs=attrs)

    def _what(self):
        """The stream's name or the time range, as read."""
        if "stream" in self.source:
            return self.source["stream"]
        if "range" in self.source:
            return "%s to %s" % tuple(_iso(b) for b in self.source["range"])
        return "an unknown selection"

    def __repr__(self):
        span = ""
        if self.times is not None and np.isfinite(self.times).any():
            span = ", %s to %s" % (_iso(np.nanmin(self.times)), _iso(np.nanmax(self.times)))
        return "<tmclient.Table %d events x %d items%s: %s>" % (
            self.events, len(self._names), span, ", ".join(
                "%s %s%s" % (n, self.types[n], list(self._values[n].shape)) for n in self._names))


def _iso(ur8):
    """A UR8 as ISO 8601 UTC text, to the millisecond where not whole."""
    text = str(ur8_to_datetime64(float(ur8)).astype("M8[ms]"))
    return (text[:-4] if text.endswith(".000") else text) + "Z"


def _check_texts(texts):
    if texts not in ("bytes", "str"):
        raise ValueError("texts must be \"bytes\" or \"str\", not %r" % (texts,))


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
        self.direct = None
        self.bases = None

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

    # ---- reads into the gather itself (Stream.read)
    #
    # The library writes each batch's counts and statuses, and the values of
    # an item one value wide, straight into the gather's arrays at the rows
    # to come (place), so that a batch costs no copy and no numpy call for
    # them; only wider items go through the batch buffer, copied as wide as
    # their widest row (took).  What the per-batch add does row by row
    # (failed rows emptied, counts within the width, the fill past each
    # count) is done once over all rows by finish.

    def place(self, record, rows, width):
        """Makes room for `rows` more rows and points the C record of this
        item's column at them (its values too when `width` is 1 and the item
        is a number)."""
        end = self.total + rows
        if end > len(self.counts):
            capacity = max(end, 2 * len(self.counts))
            # In place: a large block grows by remapping its pages, not by
            # copying them.
            self.values.resize((capacity, self.values.shape[1]), refcheck=False)
            self.counts.resize(capacity, refcheck=False)
            self.statuses.resize(capacity, refcheck=False)
            self.bases = None
        if self.bases is None:
            # The arrays' addresses, taken again only once they have moved.
            self.bases = (_address(self.values), _address(self.counts),
                          _address(self.statuses))
        self.direct = width == 1 and self.kind != "text"
        values, counts, statuses = self.bases
        record.counts = counts + 4 * self.total
        record.statuses = statuses + 4 * self.total
        if self.direct:
            record.values = values + self.dtype.itemsize * self.total

    def statuses_placed(self):
        """The statuses of the rows placed, from the first not yet taken."""
        return self.statuses[self.total:]

    def took(self, values, rows, dirty=None, index=0):
        """Takes the `rows` rows the library wrote since place: the values of
        a wide item are copied from the batch buffer `values`.  For a text,
        ``dirty[index]`` is how far into a row of `values` bytes of earlier
        texts may remain (every byte from there on is zero): see below."""
        if rows == 0:
            return
        if self.direct:
            self.total += rows
            return
        end = self.total + rows
        c = self.counts[self.total:end]
        s = self.statuses[self.total:end]
        failed = None
        if _any(s):
            failed = s != 0
            c[failed] = 0
        widest = int(_max(c))
        if widest > values.shape[1]:
            # A row holds no more than its width, whatever a count says.
            np.minimum(c, values.shape[1], out=c)
            widest = values.shape[1]
        width = self.values.shape[1]
        if widest > width:
            # Every row taken is copied as wide as the column (never wider
            # than the batch buffer) and rows never taken are cut by
            # finish: only the rows taken before need their new part set.
            wider = np.empty((len(self.counts), widest), dtype=self.dtype)
            if self.total:
                wider[:self.total, :width] = self.values[:self.total]
                wider[:self.total, width:] = self.fill
            self.values, width = wider, widest
            self.bases = None
        take = min(width, values.shape[1])
        out, source = self.values[self.total:end, :take], values[:rows, :take]
        if self.kind == "text" and take > 1:
            # Each row as one item of `take` bytes: one copy per row, not a
            # loop over its bytes.
            out, source = _as_items(out, source)
        out[...] = source
        if self.kind == "text":
            self._clean_texts(values, rows, c, widest, take, failed,
                              dirty if dirty is not None else [0], index)
        self.total = end

    def _clean_texts(self, values, rows, c, widest, take, failed, dirty, index):
        """Texts copied from the batch buffer hold only their own bytes.

        The library writes a text and its terminator, nothing more, so
        bytes of an earlier, longer text may remain past a row's count.
        Every byte of the buffer from ``dirty[index]`` on is zero: when
        each row of the batch holds a text of one size at least that far
        (texts of one size, the usual case), the rows copied are exact and
        nothing is written; otherwise the rows copied are cleared past their
        counts and the buffer zeroed again, as far as it was written."""
        extent = dirty[index]
        if failed is None and widest >= extent and int(_min(c)) == widest:
            dirty[index] = widest
            return
        out = self.values[self.total:self.total + rows]
        reach = min(extent, take)
        if reach > 0:
            part = out[:, :reach]
            part[np.arange(reach)[None, :] >= c[:, None]] = 0
        if failed is not None:
            # Failed rows may hold a part of a text: cleared whole.
            out[failed] = 0
            values[:rows][failed] = 0
        values[:rows, :widest] = 0
        if extent > 0:
            values[:, :extent] = 0
        dirty[index] = 0

    def settle(self):
        """After reads into the gather: failed rows emptied, counts within
        the width, and the fill past each count, over all rows at once.
        The usual columns (no row failed, every row full) cost a few
        reductions and no write."""
        n = self.total
        if n == 0:
            return
        c, s = self.counts[:n], self.statuses[:n]
        if _any(s):
            c[s != 0] = 0
        width = self.values.shape[1]
        if self.direct and _max(c) > 1:
            np.minimum(c, 1, out=c)
        if self.kind != "text" and _min(c) < width:
            values = self.values[:n]
            if width == 1:
                values[c < 1, 0] = self.fill
            else:
                values[np.arange(width)[None, :] >= c[:, None]] = self.fill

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


def _address(array):
    """The address of a contiguous writable array's first byte: through a
    ctypes view of its buffer (released at once), several times cheaper
    than numpy's ``array.ctypes.data``."""
    if array.nbytes == 0:
        return array.ctypes.data
    return ctypes.addressof(ctypes.c_char.from_buffer(array))


def _as_items(out, source):
    """Two 2-D byte arrays of one shape, each row as one item (numpy >= 1.23
    views rows of a strided array so); else both as they are."""
    kind = "V%d" % out.shape[1]
    try:
        return out.view(kind), source.view(kind)
    except ValueError:
        return out, source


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


