"""Times: UR8 values (days since 1982-01-01 00:00:00 UTC as a float, every
day 86400 s) to and from numpy ``datetime64``, text and calendar fields.

:func:`ur8_to_datetime64` and :func:`datetime64_to_ur8` work on whole
arrays in numpy; the others wrap the library's own conversions one value at
a time.
"""

from __future__ import annotations

import ctypes
import datetime as _dt
import re
from typing import Any

import numpy as np

from . import _library
from .errors import check

__all__ = ["ur8_to_datetime64", "datetime64_to_ur8", "to_ur8", "ur8_to_string",
           "ur8_from_string", "ur8_from_ymd", "ur8_to_ymd", "ur8_to_ydoy", "ur8_to_ydoyh",
           "ur8_from_ydoy", "ur8_from_local_time", "UR8_EPOCH"]

#: The UR8 epoch as a datetime64.
UR8_EPOCH = np.datetime64("1982-01-01T00:00:00", "us")

_EPOCH_SECONDS = 378691200  # 1970-01-01 to 1982-01-01
_US_PER_DAY = 86_400_000_000
# The days whose microseconds fit an int64 count from 1970.
_MAX_DAYS = (2**63 - 1) // _US_PER_DAY - 4384


def ur8_to_datetime64(ur8: Any) -> Any:
    """UR8 values (scalar or array-like) as ``datetime64[us]`` UTC, each the
    nearest microsecond; NaN gives NaT.  A UR8 holds every microsecond
    exactly from before 1900 to about 2065 (beyond, its spacing exceeds half
    a microsecond), so there ``datetime64_to_ur8`` followed by this gives
    back the very instant.  ValueError for values too far from
    the epoch for ``datetime64[us]`` (about 290 000 years)."""
    values = np.asarray(ur8, dtype=np.float64)
    bad = ~np.isfinite(values)
    safe = np.where(bad, 0.0, values)
    days = np.floor(safe)
    if np.any(np.abs(days) > _MAX_DAYS):
        raise ValueError("UR8 value outside the range of datetime64[us]")
    # The fraction is exact (subtracting the floor loses nothing), so the
    # day and the microsecond of the day are each exact before they meet
    # in integers.
    micro = np.rint((safe - days) * 86400e6).astype(np.int64)
    total = days.astype(np.int64) * _US_PER_DAY + micro + _EPOCH_SECONDS * 1_000_000
    out = np.array(total, dtype=np.int64, ndmin=1).view("M8[us]")
    out[np.array(bad, ndmin=1)] = np.datetime64("NaT")
    return out[0] if values.ndim == 0 else out.reshape(values.shape)


def datetime64_to_ur8(times: Any) -> Any:
    """``datetime64`` values (scalar or array-like, any unit, UTC) as UR8
    floats, computed as the library computes a UR8 from seconds and
    microseconds, so the result equals the library's own for the same
    instant.  Units finer than microseconds are rounded to the nearest
    microsecond; NaT gives NaN."""
    values = np.asarray(times)
    if values.dtype.kind != "M":
        values = values.astype("M8[us]")
    unit, step = np.datetime_data(values.dtype)
    nat = np.isnat(values)
    if unit in ("ns", "ps", "fs", "as"):
        factor = {"ns": 1000, "ps": 10**6, "fs": 10**9, "as": 10**12}[unit]
        raw = values.view(np.int64) * step
        micro = (raw + factor // 2) // factor
    else:
        micro = values.astype("M8[us]").view(np.int64)
    micro = np.where(nat, 0, micro)
    seconds = micro // 1_000_000
    fraction = micro - seconds * 1_000_000
    ur8 = (seconds.astype(np.float64) + fraction / 1e6 - float(_EPOCH_SECONDS)) / 86400.0
    ur8 = np.where(nat, np.nan, ur8)
    return ur8[()] if ur8.ndim == 0 else ur8


_DOY = re.compile(r"^(\d{4})-(\d{3})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(\.\d+)?)?)?(?:Z|[+-]00:?00)?$")


def library_from_text(text):
    """The UR8 of a text as the tools read their times (TM_UR8_from_Text:
    ISO 8601 dates and times with 'T' or a space, fractional seconds, 'Z' or
    a UTC offset, no offset meaning UTC; or a bare UR8 number), or None when
    the library does not read it."""
    fn = _library.calls.TM_UR8_from_Text
    if fn is None:
        return None
    out = ctypes.c_double(0.0)
    return out.value if fn(ctypes.byref(out), _library.encode(text, "text")) == 0 else None


def _from_text(text):
    # The tools' one parser first, so that a time reads alike everywhere;
    # then the forms only the package reads (day of year, the library's
    # comparison and absolute forms).
    ur8 = library_from_text(text)
    if ur8 is not None:
        return ur8
    s = text.strip()
    m = _DOY.match(s)
    if m:
        year, doy, hh, mm, ss, frac = m.groups()
        base = _dt.datetime(int(year), 1, 1) + _dt.timedelta(
            days=int(doy) - 1, hours=int(hh or 0), minutes=int(mm or 0), seconds=int(ss or 0))
        if int(doy) < 1 or base.year != int(year):
            raise ValueError("day of year out of range: %r" % text)
        micro = int(round(float(frac) * 1e6)) if frac else 0
        return datetime64_to_ur8(np.datetime64(base, "us") + np.timedelta64(micro, "us"))
    iso = s[:-1] + "+00:00" if s.endswith(("Z", "z")) else s
    try:
        return to_ur8(_dt.datetime.fromisoformat(iso))
    except ValueError:
        pass
    for form in ("comparison", "absolute"):
        try:
            return ur8_from_string(s, form)
        except Exception:
            continue
    raise ValueError("not a time: %r (a UR8 number, ISO 8601 such as 2006-12-16T06:00:00Z, "
                     "YYYY-DDDTHH:MM:SS, or the library's comparison or absolute form)" % text)


def to_ur8(value: Any) -> float:
    """One time as a UR8 float: a number (already UR8), ``datetime.datetime``
    (naive means UTC), ``datetime.date``, ``numpy.datetime64``, or text
    (a UR8 number, ISO-8601 such as ``2006-12-16T06:00:00.5Z`` or with a
    UTC offset ``+02:00``, read as the tools read it; day of year
    ``2006-350T06:00:00Z``, or the library's comparison and absolute forms).
    TypeError for other types, ValueError for text that does not parse."""
    if isinstance(value, bool):
        raise TypeError("a time cannot be a bool")
    if isinstance(value, (int, float, np.integer, np.floating)):
        return float(value)
    if isinstance(value, _dt.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        return float(datetime64_to_ur8(np.datetime64(value, "us")))
    if isinstance(value, _dt.date):
        return float(datetime64_to_ur8(np.datetime64(value, "D")))
    if isinstance(value, np.datetime64):
        return float(datetime64_to_ur8(value))
    if isinstance(value, str):
        return _from_text(value)
    raise TypeError("cannot read a time from %s" % type(value).__name__)


_TO_STRING = {
    "comparison": "TM_UR8_to_String_Comparison",
    "absolute": "TM_UR8_to_String_Absolute",
    "display": "TM_UR8_to_String",
}
_FROM_STRING = {
    "comparison": "TM_UR8_from_String_Comparison",
    "absolute": "TM_UR8_from_String_Absolute",
}


def _form(table, form):
    try:
        return _library.require(table[form])
    except KeyError:
        raise ValueError("form must be one of %s, not %r" % (", ".join(table), form)) from None


def ur8_to_string(ur8: float, form: str = "comparison") -> str:
    """The library's text of a UR8: ``"comparison"`` (2007-03-05 12:34:56.789),
    ``"absolute"`` (05-Mar-2007:12:34:56.789) or ``"display"`` (05-Mar-2007,
    12:34:56.789 in the user's locale; the library leaves LC_TIME at "C"
    afterwards).  Raises ClientError on failure."""
    fn = _form(_TO_STRING, form)
    buffer = ctypes.create_string_buffer(64)
    if form == "comparison":
        check(fn(float(ur8), buffer))
    else:
        # The display form sets LC_TIME for the call; the absolute form
        # reads its month names from it.
        with _library.locale_lock:
            check(fn(float(ur8), buffer))
    return buffer.value.decode("utf-8", "replace")


def ur8_from_string(text: str | bytes, form: str = "comparison") -> float:
    """The UR8 of a text in the library's ``"comparison"`` or ``"absolute"``
    form (decimal seconds allowed, truncated to milliseconds).  Raises
    ClientError (TIME_PARSE_ERROR, ...) when the text does not parse."""
    fn = _form(_FROM_STRING, form)
    out = ctypes.c_double(0.0)
    text = _library.encode(text, "text")
    if form == "comparison":
        check(fn(ctypes.byref(out), text))
    else:
        with _library.locale_lock:  # month names of the current LC_TIME
            check(fn(ctypes.byref(out), text))
    return out.value


def ur8_from_ymd(year: int, month: int, day: int, hour: int = 0, minute: int = 0,
                 second: int = 0, millisecond: int = 0) -> float:
    """The UR8 of a UTC calendar date and time (TM_UR8_from_YMD)."""
    out = ctypes.c_double(0.0)
    check(_library.calls.TM_UR8_from_YMD(ctypes.byref(out), int(year), int(month), int(day),
                                          int(hour), int(minute), int(second),
                                          int(millisecond)))
    return out.value


def ur8_to_ymd(ur8: float) -> tuple[int, int, int, int, int, int, int]:
    """(year, month, day, hour, minute, second, millisecond) of a UR8 in UTC,
    milliseconds truncated (TM_UR8_to_YMD)."""
    fields = [ctypes.c_int(0) for _ in range(7)]
    check(_library.calls.TM_UR8_to_YMD(float(ur8), *[ctypes.byref(f) for f in fields]))
    return tuple(f.value for f in fields)


def ur8_to_ydoy(ur8: float) -> tuple[int, int, int]:
    """(year, day of year, milliseconds of the day) of a UR8 (TM_UR8_to_YDOY)."""
    fields = [ctypes.c_int(0) for _ in range(3)]
    check(_library.calls.TM_UR8_to_YDOY(float(ur8), *[ctypes.byref(f) for f in fields]))
    return tuple(f.value for f in fields)


def ur8_to_ydoyh(ur8: float) -> tuple[int, int, float]:
    """(year, day of year, hours of the day as a float) of a UR8 (TM_UR8_to_YDOYH)."""
    year, doy, hour = ctypes.c_int(0), ctypes.c_int(0), ctypes.c_double(0.0)
    check(_library.calls.TM_UR8_to_YDOYH(float(ur8), ctypes.byref(year), ctypes.byref(doy),
                                          ctypes.byref(hour)))
    return year.value, doy.value, hour.value


def ur8_from_ydoy(year: int, doy: int, msec: int = 0) -> float:
    """The UR8 of a year, a day of year and milliseconds of the day
    (TM_UR8_from_YDOY; years from 1982)."""
    out = ctypes.c_double(0.0)
    check(_library.calls.TM_UR8_from_YDOY(ctypes.byref(out), int(year), int(doy), int(msec)))
    return out.value


def ur8_from_local_time() -> float:
    """The current local wall-clock time on the UR8 scale (TM_UR8_from_Local_Time)."""
    out = ctypes.c_double(0.0)
    check(_library.calls.TM_UR8_from_Local_Time(ctypes.byref(out)))
    return out.value
