"""tmclient: telemetry streams from Python.

Connect, select a stream or a time range, and read chosen items of every
event as numpy columns, or event by event::

    import tmclient
    with tmclient.connect() as stream:
        stream.select("+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp")
        table = stream.read({"CCSDS_SCET_UR8": "r8", "CCSDS_APID": "i4"})
    print(table.time[:3], table["CCSDS_APID"][:3])

The package drives libtmclient through ctypes; see ``tmclient._library``
for where it looks for the library.  Times are UR8 floats (days since
1982-01-01 UTC) or ``datetime64`` values; failures raise :class:`TMError`.
"""

from __future__ import annotations

from . import config
from ._library import path as library_path
from .errors import (CLIENT_ERRORS, END_OF_DATA, ClientError, ConnectionError, EndOfData,
                     ServerError, TimeoutError, TMError, client_code, client_name)
from .stream import (DEFAULT_DOMAIN, INT_FILL, LARGEST_ROW, TIME_ITEM, TM_ITEM_CHAR, TM_ITEM_I4,
                     TM_ITEM_R4, TM_ITEM_R8, Event, Stream, Table, connect)
from .times import (UR8_EPOCH, datetime64_to_ur8, to_ur8, ur8_from_local_time, ur8_from_string,
                    ur8_from_ydoy, ur8_from_ymd, ur8_to_datetime64, ur8_to_string, ur8_to_ydoy,
                    ur8_to_ydoyh, ur8_to_ymd)

__all__ = [
    "connect", "Stream", "Table", "Event", "DEFAULT_DOMAIN", "TIME_ITEM",
    "TMError", "ClientError", "ServerError", "TimeoutError", "ConnectionError", "EndOfData",
    "CLIENT_ERRORS", "END_OF_DATA", "client_name", "client_code",
    "TM_ITEM_I4", "TM_ITEM_R4", "TM_ITEM_R8", "TM_ITEM_CHAR", "LARGEST_ROW", "INT_FILL",
    "ur8_to_datetime64", "datetime64_to_ur8", "to_ur8", "ur8_to_string", "ur8_from_string",
    "ur8_from_ymd", "ur8_to_ymd", "ur8_to_ydoy", "ur8_to_ydoyh", "ur8_from_ydoy",
    "ur8_from_local_time", "UR8_EPOCH",
    "config", "library_path", "__version__", "version",
]

#: The package's version: the project's, as the library it is built with.
__version__ = "1.6.2906"

import ctypes as _ctypes

from . import _library

#: The loaded library's version text.
version: str = _ctypes.c_char_p.in_dll(_library.lib, "version_string").value.decode()
