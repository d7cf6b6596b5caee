"""UR8 <-> datetime64 against an independent computation (Python's own
datetime and exact fractions), and the library's text and calendar calls."""

import datetime as dt
from fractions import Fraction

import numpy as np
import pytest

import tmclient

EPOCH = dt.datetime(1982, 1, 1)
US_PER_DAY = 86_400_000_000


def random_instants(n, seed=17):
    rng = np.random.default_rng(seed)
    # 1970 to 2065, to the microsecond: before and after the UR8 epoch, up
    # to where a UR8's spacing reaches half a microsecond.
    lo = (dt.datetime(1970, 1, 1) - EPOCH) // dt.timedelta(microseconds=1)
    hi = (dt.datetime(2065, 1, 1) - EPOCH) // dt.timedelta(microseconds=1)
    return [EPOCH + dt.timedelta(microseconds=int(u)) for u in rng.integers(lo, hi, n)]


def test_known_values_both_ways():
    table = [(0.0, "1982-01-01T00:00:00"), (9194.5, "2007-03-05T12:00:00"),
             (6574.0, "2000-01-01T00:00:00"), (-0.25, "1981-12-31T18:00:00"),
             (9115.0 + 5 / 86400, "2006-12-16T00:00:05")]
    for ur8, text in table:
        assert tmclient.ur8_to_datetime64(ur8) == np.datetime64(text)
        assert tmclient.datetime64_to_ur8(np.datetime64(text)) == ur8


def test_microsecond_instants_round_trip_and_match_exact_fractions():
    instants = random_instants(20000)
    times = np.array(instants, dtype="M8[us]")
    ur8 = tmclient.datetime64_to_ur8(times)
    assert ur8.dtype == np.float64 and ur8.shape == times.shape
    assert np.array_equal(tmclient.ur8_to_datetime64(ur8), times)
    for instant, value in zip(instants[:2000], ur8[:2000]):
        exact = Fraction((instant - EPOCH) // dt.timedelta(microseconds=1), US_PER_DAY)
        # Nearer to the true day count than half a microsecond.
        assert abs(Fraction(float(value)) - exact) < Fraction(1, 2 * US_PER_DAY)


def test_millisecond_instants_equal_the_librarys_own_values():
    for instant in random_instants(300, seed=3):
        instant = instant.replace(microsecond=instant.microsecond // 1000 * 1000)
        if instant.year < 1982:
            continue
        library = tmclient.ur8_from_ymd(instant.year, instant.month, instant.day, instant.hour,
                                        instant.minute, instant.second, instant.microsecond // 1000)
        assert tmclient.datetime64_to_ur8(np.datetime64(instant, "us")) == library
        text = tmclient.ur8_to_string(library)
        assert text == instant.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (instant.microsecond // 1000)


def test_missing_values_units_and_shapes():
    assert np.isnat(tmclient.ur8_to_datetime64(float("nan")))
    assert np.isnan(tmclient.datetime64_to_ur8(np.datetime64("NaT")))
    grid = np.array([[0.0, 9194.5], [np.nan, -1.0]])
    assert tmclient.ur8_to_datetime64(grid).shape == (2, 2)
    # Finer units are rounded to the nearest microsecond, coarser ones are exact.
    assert tmclient.datetime64_to_ur8(np.datetime64("1982-01-01T00:00:00.000000600", "ns")) == \
        tmclient.datetime64_to_ur8(np.datetime64("1982-01-01T00:00:00.000001", "us"))
    assert tmclient.datetime64_to_ur8(np.datetime64("2007-03-05", "D")) == 9194.0
    with pytest.raises(ValueError):
        tmclient.ur8_to_datetime64(1e18)


@pytest.mark.parametrize("text", [
    "2006-12-16T06:00:00.5Z", "2006-350T06:00:00.5Z", "2006-12-16 06:00:00.500",
    "16-Dec-2006:06:00:00.500", "2006-12-16T07:00:00.5+01:00"])
def test_time_arguments_in_every_form(text):
    expected = tmclient.ur8_from_ymd(2006, 12, 16, 6, 0, 0, 500)
    assert tmclient.to_ur8(text) == expected


def test_time_arguments_of_other_types():
    expected = tmclient.ur8_from_ymd(2006, 12, 16, 6)
    assert tmclient.to_ur8(dt.datetime(2006, 12, 16, 6)) == expected
    assert tmclient.to_ur8(dt.datetime(2006, 12, 16, 7, tzinfo=dt.timezone(dt.timedelta(hours=1)))) \
        == expected
    assert tmclient.to_ur8(np.datetime64("2006-12-16T06:00")) == expected
    assert tmclient.to_ur8(expected) == expected
    with pytest.raises(TypeError):
        tmclient.to_ur8(True)
    with pytest.raises(TypeError):
        tmclient.to_ur8([1.0])
    with pytest.raises(ValueError):
        tmclient.to_ur8("yesterday")


def test_library_text_and_calendar_calls():
    assert tmclient.ur8_to_string(9194.5) == "2007-03-05 12:00:00.000"
    assert tmclient.ur8_to_string(9194.5, "absolute") == "05-Mar-2007:12:00:00.000"
    assert tmclient.ur8_from_string("05-Mar-2007:12:00:00.250", "absolute") == 9194.5 + 0.25 / 86400
    assert tmclient.ur8_to_ymd(9194.5) == (2007, 3, 5, 12, 0, 0, 0)
    assert tmclient.ur8_to_ydoy(9194.5) == (2007, 64, 43200000)
    assert tmclient.ur8_to_ydoyh(9194.5) == (2007, 64, 12.0)
    assert tmclient.ur8_from_ydoy(2008, 366) == 9861.0
    assert isinstance(tmclient.ur8_from_local_time(), float)
    with pytest.raises(ValueError):
        tmclient.ur8_to_string(0.0, "iso")


@pytest.mark.parametrize("text, ur8", [
    ("9115.25", 9115.25),  # a bare UR8 number, as tmdump reads one
    ("2006-12-16 08:00:00+02:00", 9115.25),
    ("2006-12-16T04:30:00-0130", 9115.25),
    ("2006-12-16", 9115.0),
])
def test_texts_read_as_the_tools_read_them(text, ur8):
    from tmclient.times import library_from_text
    assert library_from_text(text) == tmclient.to_ur8(text) == ur8
