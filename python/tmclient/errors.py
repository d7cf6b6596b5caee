"""Exceptions raised for failed library calls.

Every failure of a call is a :class:`TMError` carrying the code the call
returned and the four texts of the error record (client errors) or of the
server's error stack (server statuses).  :class:`ClientError` covers the
library's own codes (the ``TM_ERR_*`` names of ``tmclient.h``, named by
the library itself through ``TM_Error_Name``), :class:`ServerError` the
statuses the server sends; :class:`TimeoutError` is the client error of a
reply that did not come in time, :class:`ConnectionError` that of a
connection that could not be made or broke, and :class:`EndOfData` the
server's status for a stream with no further event.  TimeoutError and
ConnectionError are also the builtin exceptions of those names.
"""

from __future__ import annotations

import builtins
import ctypes
from typing import Optional

from . import _library

__all__ = ["TMError", "ClientError", "ServerError", "TimeoutError", "ConnectionError",
           "EndOfData", "CLIENT_ERRORS", "END_OF_DATA", "TOO_MANY_CONNECTIONS", "client_name",
           "client_code"]


def client_name(code: int) -> Optional[str]:
    """The library's name of a client code (``"BUFFER_TOO_SMALL"`` for
    ``TM_ERR_BUFFER_TOO_SMALL``: the header's name without its prefix), or
    None for anything else: 0, a server status, an unknown number."""
    if isinstance(code, bool) or not isinstance(code, int) or not -2**31 <= code < 2**31:
        return None
    name = _library.require("TM_Error_Name")(code)
    return name.decode("ascii") if name is not None else None


# Client codes are four-digit negative numbers; the library names those it
# has, so the table below is the library's own, asked once.
#: The library's client codes and their names (``TM_ERR_`` + name in the header).
CLIENT_ERRORS = {code: client_name(code) for code in range(-999, -2000, -1)
                 if client_name(code) is not None}
_CODES = {name: code for code, name in CLIENT_ERRORS.items()}


def client_code(name: str) -> int:
    """The client code of a name (``"TIMED_OUT"`` gives the value of
    ``TM_ERR_TIMED_OUT``); KeyError when the library has no code of that
    name."""
    return _CODES[name]


#: The server's status for "no event after the current one".  Server
#: statuses are the server's own; this and TOO_MANY_CONNECTIONS are those
#: the package acts on.
END_OF_DATA = -2030
#: The server's status for "no room for another connection now": worth
#: trying again a little later.
TOO_MANY_CONNECTIONS = -2060

# Names and descriptions of the statuses the package acts on, for when the
# server cannot be asked (it closes a connection it refuses as full).
_KNOWN_STATUSES = {
    END_OF_DATA: ("END_OF_DATA", "no event after the current one"),
    TOO_MANY_CONNECTIONS: ("TOO_MANY_CONNECTIONS",
                           "the server serves as many connections as it can: try again later"),
}

_TIMED_OUT = client_code("TIMED_OUT")
# Codes after which no connection is there to use: the stream's socket is
# gone or was never made.
_CONNECTION_CODES = frozenset(client_code(name) for name in (
    "HOST_NOT_FOUND", "SOCKET_NOT_CREATED", "CONNECTION_FAILED", "SEND_FAILED",
    "RECEIVE_FAILED"))

# What the error record holds in place of a text the catalogue could not give.
_CATALOGUE_MISSING = "Cannot not find XML error database!"


class TMError(Exception):
    """A failed library call: ``code`` (the call's result), ``name``,
    ``message`` and ``description`` (texts of the error record or of the
    server's error stack; empty when unavailable)."""

    #: The item a failure concerns, when it concerns one item.
    item: Optional[str] = None

    def __init__(self, code: int, name: str = "", message: str = "", description: str = ""):
        self.code = code
        self.name = name
        self.message = message
        self.description = description
        super().__init__(code, name, message, description)

    def __str__(self):
        text = "%s (%d)" % (self.name or "error", self.code)
        if self.message:
            text += ": " + self.message
        return text


class ClientError(TMError):
    """A failure found by the library itself (a ``TM_ERR_*`` code)."""


class ServerError(TMError):
    """A non-zero status sent by the server."""


class TimeoutError(ClientError, builtins.TimeoutError):
    """The server did not answer within the stream's time limit
    (``TM_ERR_TIMED_OUT``); the connection has been shut down."""


class ConnectionError(ClientError, builtins.ConnectionError):
    """No connection to the server, or the connection broke: the host does
    not resolve, the connection is refused or cannot be made, a request
    could not be sent or its reply read (``HOST_NOT_FOUND``,
    ``SOCKET_NOT_CREATED``, ``CONNECTION_FAILED``, ``SEND_FAILED``,
    ``RECEIVE_FAILED``), or no server is set.  Raised by :func:`connect`,
    its message names the host and port tried and the system's reason."""


class EndOfData(ServerError):
    """The server's end-of-data status: the stream has no further event.
    :meth:`Stream.read` and :meth:`Stream.events` end quietly on it."""


def _stack_text(stream, field):
    buffer = ctypes.create_string_buffer(4096)
    length = ctypes.c_int(0)
    rc = _library.calls.TM_Error_Stack(stream, field.encode(), buffer, len(buffer),
                                       ctypes.byref(length))
    if rc != 0 or length.value <= 0:
        return None
    return buffer.value.decode("utf-8", "replace")


_described = {}


def describe(code):
    """(name, description) of a client code from the library's catalogue, as
    the error record would give them; asked once per code.  The calling
    thread's error record then holds this code: call it only once any
    failure to report has been read."""
    if code not in _described:
        name = client_name(code)
        description = None
        if name is not None:
            _library.calls.gseerror(code, None)
            description = _stack_text(-1, "description")
        if description == _CATALOGUE_MISSING:
            description = None
        _described[code] = (name or "", description or "")
    return _described[code]


def make_error(code, name, message="", description=""):
    """The exception of the right class for a code and its texts."""
    if not name and code in _KNOWN_STATUSES:
        name, known = _KNOWN_STATUSES[code]
        message = message or known
        description = description or known
    if code == _TIMED_OUT:
        cls = TimeoutError
    elif code in _CONNECTION_CODES:
        cls = ConnectionError
    elif code in CLIENT_ERRORS:
        cls = ClientError
    elif code == END_OF_DATA or name == "END_OF_DATA":
        cls = EndOfData
    else:
        cls = ServerError
    return cls(code, name, message, description)


def error_for(code, stream=None):
    """Builds the exception for a call's non-zero result `code`.

    Client codes are read back from the error record (the calling thread's);
    any other code is a server status whose texts come from the server's
    error stack of `stream` (one request per text).  Call right after the
    failing call, from the same thread (holding the stream's lock, when
    `stream` is given)."""
    texts = {}
    if code in CLIENT_ERRORS:
        for field in ("name", "message", "description"):
            texts[field] = _stack_text(-1, field)
        if texts["name"] in (None, _CATALOGUE_MISSING):
            texts["name"] = CLIENT_ERRORS[code]
        if texts["description"] == _CATALOGUE_MISSING:
            texts["description"] = None
    elif stream is not None and stream >= 0:
        # A failed query records a client error, after which the record,
        # not the server, would answer: stop at the first failure.
        for field in ("name", "message", "description"):
            texts[field] = _stack_text(stream, field)
            if texts[field] is None:
                break
    return make_error(code, texts.get("name") or "", texts.get("message") or "",
                      texts.get("description") or "")


def check(code, stream=None):
    """Raises the exception for a non-zero result; returns 0 otherwise."""
    if code != 0:
        raise error_for(code, stream)
    return code
