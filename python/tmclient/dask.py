"""Partitioned reads on Dask: a time range read as a Dask data frame whose
partitions are time windows, each read on its own connection wherever the
partition is computed (a thread, a local process, a cluster's worker)::

    import tmclient.dask
    ddf = tmclient.dask.read_range("2006-12-16", "2006-12-18",
                                   {"CCSDS_APID": "i4", "CCSDS_SCET_UR8": "r8"},
                                   freq="1h", server="127.0.0.1", port=5000)
    ddf.loc["2006-12-16 06:00":"2006-12-16 08:00"].compute()

The frame is indexed by event time ("time", ``datetime64[ns, UTC]``) and
its divisions are the windows' starts: Dask reads only the partitions a
``loc`` or a filter on the index needs.  The graph holds nothing but plain
parameters, so it runs on ``dask.distributed`` across processes and
machines; each worker imports this package and finds libtmclient the way
the package always does (``TMCLIENT_LIBRARY``, the installed package, ...).

Needs Dask's data frames (Debian: python3-dask; for clusters also
python3-distributed).  ``import tmclient`` alone never imports Dask.
"""

try:
    import dask
    import dask.dataframe as dd
    import pandas as pd
except ImportError as _missing:  # pragma: no cover - exercised in a subprocess
    raise ImportError(
        "tmclient.dask needs Dask's data frames: install python3-dask and "
        "python3-distributed (Debian), or pip install 'dask[dataframe]' distributed "
        "(%s)" % _missing) from _missing

import time

import numpy as np

from . import stream as _stream
from .connection import _typed
from .errors import TOO_MANY_CONNECTIONS, ServerError
from .times import datetime64_to_ur8, library_from_text, to_ur8, ur8_to_datetime64

__all__ = ["read_range", "read_streams", "windows", "MAX_PARTITIONS"]

_NS = np.dtype("M8[ns]")
_INDEX_NAME = "time"
# A window is selected on the server this much wider on each side and
# trimmed afterwards: a UR8 is a float, and an event whose time converts to
# exactly a window's start must not fall outside the selection by a
# rounding of the last bit.  (The server's range includes both ends.)
_MARGIN_DAYS = 1e-3 / 86400.0
# The arrays Stream.read gives for each type, and the columns made of them.
_RAW = {"i4": np.dtype(np.int32), "r4": np.dtype(np.float32), "r8": np.dtype(np.float64),
        "text": np.dtype(np.uint8)}
_DTYPES = {"i4": pd.Int32Dtype(), "r4": np.dtype(np.float32), "r8": np.dtype(np.float64),
           "text": np.dtype(object)}


# ---- times and windows ---------------------------------------------------

def _timestamp(value, what):
    """A time as a UTC pandas Timestamp (ns).  Timestamps, datetimes and
    datetime64 keep their precision (naive means UTC); numbers are UR8;
    text is what the tools read (TM_UR8_from_Text), else what pandas
    parses, else what :func:`tmclient.to_ur8` does (day-of-year forms, the
    library's forms)."""
    if isinstance(value, bool):
        raise TypeError("%s cannot be a bool" % what)
    if isinstance(value, (int, float, np.integer, np.floating)):
        stamp = pd.Timestamp(ur8_to_datetime64(float(value)))
    elif isinstance(value, str):
        # The tools' one time parser first (to the microsecond a UR8 holds).
        ur8 = library_from_text(value)
        try:
            stamp = pd.Timestamp(ur8_to_datetime64(ur8) if ur8 is not None else value)
        except ValueError:
            stamp = pd.Timestamp(ur8_to_datetime64(to_ur8(value)))
    else:
        try:
            stamp = pd.Timestamp(value)
        except (TypeError, ValueError):
            raise TypeError("%s must be a time (datetime, datetime64, text or UR8), not %s"
                            % (what, type(value).__name__)) from None
    if stamp is pd.NaT:
        raise ValueError("%s is not a time (NaT)" % what)
    stamp = stamp.tz_localize("UTC") if stamp.tzinfo is None else stamp.tz_convert("UTC")
    return stamp.as_unit("ns") if hasattr(stamp, "as_unit") else stamp


#: The most partitions one read_range (or windows) makes at once: a frame of
#: more is a slip (``freq="1ms"`` for ``"1min"``) that would take gigabytes
#: and minutes before reading anything.
MAX_PARTITIONS = 100_000


def _check_partitions(count, a, b, cause, about=""):
    if count > MAX_PARTITIONS:
        raise ValueError("%s cuts %s to %s into %s%d partitions, more than %d at once: choose "
                         "a larger freq or fewer npartitions, or read the range in parts"
                         % (cause, a, b, about, count, MAX_PARTITIONS))


def windows(start, end, freq=None, npartitions=None):
    """The half-open windows [a, b) a :func:`read_range` partitions into, as
    a list of UTC Timestamps: the edges a0 < a1 < ... < an, with a0 = start
    and an = end.

    `freq` (a pandas frequency: ``"1h"``, ``"15min"``, ``"D"``, ``"MS"``,
    a ``timedelta``) cuts on the frequency's grid: a fixed frequency at its
    whole multiples since 1970-01-01 UTC (``"1h"`` on the hour, ``"D"`` at
    midnight), a calendar one at its own dates (``"MS"`` at month starts);
    the first and last windows take what is left over.  `npartitions` cuts
    into that many equal windows (to the nanosecond).  Neither: one window.
    More than :data:`MAX_PARTITIONS` windows: ValueError naming `freq` or
    `npartitions`, before any window is made.
    """
    a, b = _timestamp(start, "start"), _timestamp(end, "end")
    if not a < b:
        raise ValueError("the range is empty: end (%s) must come after start (%s)" % (b, a))
    if freq is not None and npartitions is not None:
        raise ValueError("give freq or npartitions, not both")
    if freq is not None:
        try:
            offset = pd.tseries.frequencies.to_offset(freq)
        except (TypeError, ValueError) as exc:
            raise ValueError("freq %r is not a frequency: %s" % (freq, exc)) from None
        if offset is None:
            raise ValueError("freq %r is not a frequency" % (freq,))
        if isinstance(offset, pd.tseries.offsets.Tick) and offset.nanos <= 0:
            raise ValueError("freq must be positive")
        if isinstance(offset, pd.tseries.offsets.Tick):
            # Whole multiples of the step since 1970-01-01 UTC.
            step = offset.nanos
            first = -(-a.value // step) * step
            inner = range(first if first > a.value else first + step, b.value, step)
            _check_partitions(len(inner) + 1, a, b, "freq %r" % (freq,))
        else:
            # Counted before they are made: the range over the shortest of
            # the first steps bounds their number from above.
            first = pd.date_range(a, periods=8, freq=offset)
            shortest = min(np.diff(first.asi8)) if len(first) > 1 else 0
            if shortest > 0 and (b.value - a.value) // shortest > 10 * MAX_PARTITIONS:
                _check_partitions((b.value - a.value) // shortest, a, b, "freq %r" % (freq,),
                                  "about ")
            inner = [t.value for t in pd.date_range(a, b, freq=offset) if a < t < b]
            _check_partitions(len(inner) + 1, a, b, "freq %r" % (freq,))
        return [a] + [pd.Timestamp(t, tz="UTC") for t in inner] + [b]
    if npartitions is None:
        npartitions = 1
    if isinstance(npartitions, bool) or not isinstance(npartitions, (int, np.integer)):
        raise TypeError("npartitions must be an int")
    n = int(npartitions)
    span = b.value - a.value
    _check_partitions(n, a, b, "npartitions=%d" % n)
    if n < 1 or n > span:
        raise ValueError("npartitions must be from 1 to the nanoseconds of the range (%d)" % span)
    return [pd.Timestamp(a.value + span * k // n, tz="UTC") for k in range(n + 1)]


# ---- frames ------------------------------------------------------------

def _specs(items, time_item, arrays):
    """The caller's (name, type) pairs, those to read (the time item among
    them) and the checked array items."""
    if not isinstance(time_item, str):
        raise TypeError("time_item must be the name of an r8 item (the index)")
    # Untyped items are r8 here: the frame's columns are typed before any
    # server is asked.
    specs = _typed(_stream._parse_items(items))
    kinds = dict(specs)
    if kinds.get(time_item, "r8") != "r8":
        raise ValueError("the time item %s is the index and must be read as r8, not %s"
                         % (time_item, kinds[time_item]))
    if isinstance(arrays, str):
        arrays = (arrays,)
    arrays = tuple(arrays or ())
    for name in arrays:
        if name not in kinds:
            raise ValueError("array item %s is not among the items" % name)
        if kinds[name] == "text":
            raise ValueError("%s is a text: one bytes value per event, not an array" % name)
    read = list(specs) if time_item in kinds else list(specs) + [(time_item, "r8")]
    return specs, read, arrays


def _column(name, kind, values, counts, texts, is_array):
    """One item's column data; its dtype depends on the declaration only."""
    if kind == "text":
        column = np.empty(len(texts), dtype=object)
        column[:] = texts
        return column
    if is_array:
        table = values.reshape(len(values), 1) if values.ndim == 1 else values
        rows = np.empty(len(table), dtype=object)
        for i, count in enumerate(counts):
            rows[i] = table[i, :count].copy()
        return rows
    if values.ndim == 2:
        raise ValueError("item %s holds several values per event: name it in arrays= to "
                         "read it as a column of arrays" % name)
    if kind == "i4":
        return pd.arrays.IntegerArray(values.astype(np.int32, copy=False), counts == 0)
    return values.astype(_DTYPES[kind], copy=False)


def _frame(specs, arrays, nanos, pick):
    """The frame of the events whose time (ns since 1970, UTC) is `nanos`;
    pick(name, kind) gives an item's (values, counts, texts) for those
    events."""
    index = pd.DatetimeIndex(nanos.view(_NS), name=_INDEX_NAME).tz_localize("UTC")
    data = {}
    for name, kind in specs:
        values, counts, texts = pick(name, kind)
        data[name] = _column(name, kind, values, counts, texts, name in arrays)
    # Arrays, not Series: nothing to align, so pandas takes them as they are.
    return pd.DataFrame(data, index=index, copy=False)


def _meta(specs, arrays):
    """The empty frame with the columns' dtypes, built without a server."""
    def empty(name, kind):
        return np.empty(0, dtype=_RAW[kind]), np.empty(0, np.int32), []
    return _frame(specs, arrays, np.empty(0, np.int64), empty)


# ---- one partition -------------------------------------------------------

def _nanos(ur8):
    """UR8 times as int64 nanoseconds since 1970 (NaT's value for NaN)."""
    return ur8_to_datetime64(ur8).astype(_NS).view(np.int64)


class _Reader:
    """Reads one partition: a window [a, b) (ns since 1970, UTC) or a named
    stream, on a connection of its own.  Holds plain parameters only, so it
    pickles into any worker."""

    def __init__(self, specs, read_specs, arrays, time_item, connection, options):
        self.specs = specs
        self.read_specs = read_specs
        self.arrays = arrays
        self.time_item = time_item
        self.connection = connection  # connect()'s keyword arguments, retries among them
        self.options = options  # Stream.read's keyword arguments

    def __dask_tokenize__(self):
        return (type(self).__name__, self.specs, self.read_specs, self.arrays, self.time_item,
                sorted(self.connection.items()), sorted(self.options.items(), key=repr))

    def _open(self, select):
        """A stream with `select` done on it.  A server that is full
        (TOO_MANY_CONNECTIONS) is asked again, with pauses growing to 2 s,
        until the connection's `retry_for` seconds have passed."""
        deadline = time.monotonic() + self.connection.get("retry_for", _stream.RETRY_FOR)
        pause = 0.05
        while True:
            stream = None
            try:
                stream = _stream.connect(**self.connection)
                select(stream)
                return stream
            except ServerError as error:
                if stream is not None:
                    stream.close()
                if error.code != TOO_MANY_CONNECTIONS or time.monotonic() + pause > deadline:
                    raise
            except BaseException:
                if stream is not None:
                    stream.close()
                raise
            time.sleep(pause)
            pause = min(2 * pause, 2.0)

    def _read(self, stream):
        # An item the server refuses in every event raises ServerError here,
        # named by the connection that saw it.
        return stream.read(dict(self.read_specs), time_item=self.time_item, **self.options)

    def _to_frame(self, table, nanos, rows):
        """The frame of the table's events `rows` (all when None), whose times
        (ns since 1970, UTC) are `nanos`."""
        if rows is not None:
            nanos = nanos[rows]

        def pick(name, kind):
            values, counts = table[name], table.counts[name]
            texts = table.texts(name) if kind == "text" else None
            if rows is not None:
                values, counts = values[rows], counts[rows]
                if texts is not None:
                    texts = [texts[i] for i in rows]
            return values, counts, texts
        return _frame(self.specs, self.arrays, nanos, pick)

    def window(self, edges):
        a, b = edges
        low = float(datetime64_to_ur8(np.datetime64(a, "ns"))) - _MARGIN_DAYS
        high = float(datetime64_to_ur8(np.datetime64(b, "ns"))) + _MARGIN_DAYS
        with self._open(lambda stream: stream.select_range(low, high)) as stream:
            table = self._read(stream)
        missing = np.isnan(table.times)
        if missing.any():
            raise ValueError("%d events between %s and %s have no time (%s failed for them): "
                             "they belong to no window"
                             % (missing.sum(), pd.Timestamp(a, tz="UTC"),
                                pd.Timestamp(b, tz="UTC"), self.time_item))
        nanos = _nanos(table.times)
        keep = (nanos >= a) & (nanos < b)
        rows = None if keep.all() else np.flatnonzero(keep)
        kept = nanos if rows is None else nanos[rows]
        if len(kept) > 1 and (kept[1:] < kept[:-1]).any():
            # A server that does not send a range in time order: the index
            # of a partition with known divisions must be sorted.
            order = np.argsort(kept, kind="stable")
            rows = order if rows is None else rows[order]
        return self._to_frame(table, nanos, rows)

    def stream(self, name):
        with self._open(lambda stream: stream.select(name)) as stream:
            table = self._read(stream)
        return self._to_frame(table, _nanos(table.times), None)


def _window_partition(edges, reader):
    return reader.window(edges)


def _stream_partition(name, reader):
    return reader.stream(name)


def _reader(items, time_item, arrays, domain, server, port, threaded, timeout, retries, window,
            batch, widths, retry_for):
    specs, read_specs, arrays = _specs(items, time_item, arrays)
    connection = {"domain": tuple(domain), "server": server, "port": port, "threaded": threaded,
                  "timeout": timeout, "retry_for": retry_for}
    if retries is not None:
        if isinstance(retries, bool) or not isinstance(retries, (int, np.integer)) or retries < 0:
            raise ValueError("retries must be a count of at least 0")
        connection["retries"] = int(retries)
    options = {"window": window, "batch": batch}
    if widths:
        options["widths"] = dict(widths)
    return _Reader(specs, read_specs, arrays, time_item, connection, options)


# ---- the frames ----------------------------------------------------------

def read_range(start, end, items, freq=None, npartitions=None, *, domain=_stream.DEFAULT_DOMAIN,
               server=None, port=None, threaded=None, timeout=None, retries=None,
               retry_for=_stream.RETRY_FOR, window=None, batch=4096, widths=None, arrays=(),
               time_item=_stream.TIME_ITEM):
    """The events from `start` (included) to `end` (excluded) as a Dask
    DataFrame with one partition per window of :func:`windows` (`freq` or
    `npartitions`).

    `items` maps item names to types (``"i4"``, ``"r4"``, ``"r8"``,
    ``"text"``) or lists names (``"r8"``: the columns are typed before any
    server is asked, so an untyped item is r8 here), as for
    :meth:`Stream.read`.  The
    index is the event time ("time", ``datetime64[ns, UTC]``, to the
    microsecond the UR8 holds), read from `time_item`, which is a column as
    well only when `items` names it.  Columns: i4 nullable ``Int32`` (<NA>
    where the item failed for an event), r4 ``float32``, r8 ``float64``
    (NaN where failed), texts ``bytes`` objects; an item with several values
    per event must be named in `arrays` and is a column of numpy arrays.

    Each partition connects on its own (`domain`, `server`, `port`,
    `threaded`, `timeout`, `retries`, `retry_for` as for
    :func:`tmclient.connect`; a server that answers TOO_MANY_CONNECTIONS
    is asked again within `retry_for` seconds; with
    `retries`, a partition whose link breaks connects again and goes on
    where it was, and still holds exactly its rows), selects a time range a
    little wider than its window [a, b), reads it (`window`, `batch`,
    `widths` as for :meth:`Stream.read`) and keeps the events with
    a <= time < b: together the partitions hold every event of the range
    exactly once, however many share a window's edge.

    Divisions: the windows' starts, and as the last one `end` less one
    nanosecond, since Dask's last division is included and the range's end
    is not.  Nothing is read until the frame is computed; arguments are
    checked here.  A partition's failure raises the package's TMError (with
    ``code`` and ``name``) from ``compute()``; an item the server refuses in
    every event of a window (unknown item, wrong type) is a ServerError,
    not a column of NaN.
    """
    edges = windows(start, end, freq, npartitions)
    reader = _reader(items, time_item, arrays, domain, server, port, threaded, timeout, retries,
                     window, batch, widths, retry_for)
    bounds = [(edges[k].value, edges[k + 1].value) for k in range(len(edges) - 1)]
    divisions = tuple(edges[:-1]) + (edges[-1] - pd.Timedelta(1, "ns"),)
    return dd.from_map(_window_partition, bounds, args=[reader], meta=_meta(reader.specs,
                       reader.arrays), divisions=divisions, label="tmclient-read-range",
                       token=dask.base.tokenize(reader, bounds))


def read_streams(names, items, *, domain=_stream.DEFAULT_DOMAIN, server=None, port=None,
                 threaded=None, timeout=None, retries=None, retry_for=_stream.RETRY_FOR,
                 window=None, batch=4096, widths=None, arrays=(), time_item=_stream.TIME_ITEM):
    """Named streams (packet files, lists) as a Dask DataFrame with one
    partition per name, in the order given, each read whole on its own
    connection.  Items, columns, index and failures as for
    :func:`read_range`; the divisions are unknown (a stream's events are
    indexed by their time, in the stream's order, NaT where the time item
    failed)."""
    if isinstance(names, (str, bytes)):
        names = [names]
    names = list(names)
    if not names:
        raise ValueError("no stream names")
    for name in names:
        if not isinstance(name, str):
            raise TypeError("a stream name must be str, not %s" % type(name).__name__)
    reader = _reader(items, time_item, arrays, domain, server, port, threaded, timeout, retries,
                     window, batch, widths, retry_for)
    return dd.from_map(_stream_partition, names, args=[reader], meta=_meta(reader.specs,
                       reader.arrays), divisions=[None] * (len(names) + 1),
                       label="tmclient-read-streams", token=dask.base.tokenize(reader, names))
