"""Exceptions raised for failed library calls.

Every failure of a call is a :class:`TMError` carrying the code the call
returned and the four texts of the error record (client errors) or of the
server's error stack (server statuses).  :class:`ClientError` covers the
library's own codes (the ``TM_ERR_*`` names of ``tmclient.h``),
:class:`ServerError` the statuses the server sends; :class:`TimeoutError`
is the client error of a reply that did not come in time, and
:class:`EndOfData` the server's status for a stream with no further event.
"""

import builtins
import ctypes

from . import _library

__all__ = ["TMError", "ClientError", "ServerError", "TimeoutError", "EndOfData",
           "CLIENT_ERRORS", "END_OF_DATA"]

#: The library's client codes and their names (``TM_ERR_`` + name in the header).
CLIENT_ERRORS = {
    -1001: "NULL_POINTER",
    -1100: "VALUE_OUT_OF_BOUNDS",
    -1101: "HOST_NOT_FOUND",
    -1102: "NO_MEMORY",
    -1200: "SOCKET_NOT_CREATED",
    -1201: "CONNECTION_FAILED",
    -1202: "SEND_FAILED",
    -1203: "RECEIVE_FAILED",
    -1205: "INCOMPLETE_VALUES",
    -1207: "BUFFER_TOO_SMALL",
    -1208: "NO_DATA",
    -1209: "BAD_BUFFER_SIZE",
    -1210: "TIMED_OUT",
    -1400: "TIME_PARSE_ERROR",
    -1401: "TIME_OUT_OF_RANGE",
    -1402: "TIME_INTERNAL_ERROR",
    -1403: "TIME_NULL_POINTER",
    -1404: "TIME_STRING_OVERFLOW",
}

#: The server's status for "no event after the current one".
END_OF_DATA = -2030

# What the error record holds in place of a text the catalogue could not give.
_CATALOGUE_MISSING = "Cannot not find XML error database!"


class TMError(Exception):
    """A failed library call: ``code`` (the call's result), ``name``,
    ``message`` and ``description`` (texts of the error record or of the
    server's error stack; empty when unavailable)."""

    def __init__(self, code, name="", message="", description=""):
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


def make_error(code, name, message="", description=""):
    """The exception of the right class for a code and its texts."""
    if code == -1210:
        cls = TimeoutError
    elif code in CLIENT_ERRORS:
        cls = ClientError
    elif code == END_OF_DATA or name == "END_OF_DATA":
        cls = EndOfData
    else:
        cls = ServerError
    return cls(code, name, message, description)


def error_for(code, stream=None):
    """Builds the exception for a call's non-zero result `code`.

    Client codes are read back from the error record; any other code is a
    server status whose texts come from the server's error stack of
    `stream` (one request per text).  Call with the library lock held,
    right after the failing call."""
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
