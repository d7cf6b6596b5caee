"""Connecting: the argument checks every read and connection shares (item
lists, counts, time limits) and :func:`connect`, which opens a
:class:`~tmclient.Stream` on the server."""

from __future__ import annotations

import ctypes
import math
import os
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Optional, Sequence, Union

import numpy as np

from . import _library
from .errors import ClientError, ConnectionError, client_code, client_name, describe, error_for

if TYPE_CHECKING:
    from .stream import Stream

__all__ = ["connect", "DEFAULT_DOMAIN", "TIME_ITEM", "TM_ITEM_I4", "TM_ITEM_R4", "TM_ITEM_R8",
           "TM_ITEM_CHAR", "LARGEST_ROW"]

#: The domain the test client names: mission, spacecraft, instrument, event kind.
DEFAULT_DOMAIN = ("veldan", "veldan_a", "tirsal", "packet")
#: The item that holds an event's time as a UR8.
TIME_ITEM = "CCSDS_SCET_UR8"

#: Item types of the columnar read (``TM_Column.type``).
TM_ITEM_I4 = 1
TM_ITEM_R4 = 2
TM_ITEM_R8 = 3
TM_ITEM_CHAR = 4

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

#: The default of connect(retry_for=): seconds a read may spend on
#: reconnections in a row that fail.
RETRY_FOR = 60.0

_TIMEOUT_VARIABLE = "VELDAN_TM_TIMEOUT"
_VALUE_OUT_OF_BOUNDS = client_code("VALUE_OUT_OF_BOUNDS")

Items = Union[Mapping[str, str], Sequence[str]]
Time = Union[float, int, str, np.datetime64, Any]


def _parse_items(items: Items) -> list[tuple[str, Optional[str]]]:
    """[(name, type)] from a mapping of name to type or a sequence of names;
    the type None where none is given (see :func:`_typed`)."""
    if isinstance(items, (str, bytes)):
        raise TypeError("items must be a mapping of name to type or a list of names, "
                        "not a single %s" % type(items).__name__)
    if isinstance(items, Mapping):
        pairs = list(items.items())
    else:
        try:
            pairs = [(name, None) for name in items]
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
        if kind is not None and not isinstance(kind, str):
            raise TypeError("the type of %s must be str, not %s" % (name, type(kind).__name__))
        kind = kind.lower() if kind is not None else None
        if kind is not None and kind not in _TYPES:
            raise ValueError("unknown type %r for %s (i4, r4, r8 or text)" % (kind, name))
        if name in seen:
            raise ValueError("item %s named twice" % name)
        seen.add(name)
        out.append((name, kind))
    return out


def _typed(specs, listed=None):
    """The specs with a type for each untyped item: the type `listed` (name
    to type, from the server's item listing) gives it, else r8."""
    listed = listed or {}
    return [(name, kind if kind is not None else listed.get(name, "r8")) for name, kind in specs]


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
    """A connect failure with what the package knows added where the
    library's message lacks it: the host and port tried, the system's
    reason, and how to set them.  ``errno`` of the error is the system's
    error number of the failing call (0 when there was none)."""
    host = server if server is not None else _setting(3)
    if error.code == _VALUE_OUT_OF_BOUNDS and not host:
        return ConnectionError(error.code, error.name,
                               "no server is set: set VELDAN_Server, or the \"server\" key of "
                               "the default site in ~/.pelgorc (tmclient.config), or pass "
                               "server= (%s)" % error.message, error.description)
    if not isinstance(error, ConnectionError):
        return error
    message = error.message
    if port is None:
        port = _setting(4)  # None: the library's own default
    if host and port and "%s:%s" % (host, port) not in message:
        message += " (server %s:%s)" % (host, port)
    elif host and host not in message:
        message += " (server %s)" % host
    reason = os.strerror(errno) if errno else ""
    if reason and reason not in message:
        message += ": " + reason
    message += "; set the server with VELDAN_Server and VELDAN_TM, or pass server= and port="
    failure = ConnectionError(error.code, error.name, message, error.description)
    failure.errno = errno or None
    failure.strerror = reason or None
    return failure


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
            timeout: Optional[float] = None, retries: Optional[int] = None,
            retry_for: float = RETRY_FOR) -> "Stream":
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
    a broken link.  `retry_for` (seconds, default 60; 0: no time bound)
    bounds those reconnections by time as well: a read gives up once its
    reconnections in a row have failed for longer (with ``retries=-1`` the
    time alone decides); it applies to :meth:`Stream.follow` too.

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
    retry_ms = _milliseconds(retry_for, "retry_for")
    _timeout_variable()  # a mistyped default limit is refused, given a timeout or not
    settings = _Settings(host, port or 0, -1 if threaded is None else int(bool(threaded)),
                         -1 if millis is None else millis)

    handle = ctypes.c_int(-1)
    record = settings.record()
    # What the stream reports as its server: the host and port the library
    # resolves them to (in the parameters when not given here).
    named_port = port
    if named_port is None:
        try:
            named_port = int(_setting(4) or "0", 0)
        except ValueError:
            named_port = 0  # the stream's connection then tells
    named = _Settings(host if host is not None else _library.encode(_setting(3) or ""),
                      named_port)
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
    from .stream import Stream  # the stream module builds on this one

    return Stream(handle.value, tuple(w.decode("utf-8", "replace") for w in words),
                  settings=settings, retries=retries, retry_for_ms=retry_ms, named=named)


class _Settings:
    """Where a stream connects, as the library's TM_Server takes it: host
    (bytes, None for the parameters), port (0), threaded (-1, 0, 1) and the
    reply limit in milliseconds (-1 for the default limit)."""

    __slots__ = ("host", "port", "threaded", "timeout_ms")

    def __init__(self, host=None, port=0, threaded=-1, timeout_ms=-1):
        self.host, self.port, self.threaded, self.timeout_ms = host, port, threaded, timeout_ms

    def record(self):
        return _library.Server(self.host, self.port, self.threaded, self.timeout_ms)


