"""Failures as exceptions: classes, codes and the texts of the error
record or of the server's error stack."""

import pytest

import tmclient
from conftest import SAMPLE


@pytest.mark.parametrize("call, code, name, message", [
    (lambda: tmclient.ur8_from_string("2007-13-05 12:00:00"), -1400, "TIME_PARSE_ERROR",
     'string_format_to_UR8: Time string "2007-13-05 12:00:00" could not be parsed'),
    (lambda: tmclient.ur8_from_string("x" * 40), -1404, "TIME_STRING_OVERFLOW",
     "TM_UR8_from_String_Comparison: String overflow: " + "x" * 40),
    (lambda: tmclient.ur8_from_ydoy(2007, 366), -1401, "TIME_OUT_OF_RANGE",
     "DOY_to_MM_DD: doy 366 is out of range for year 2007\n"),
])
def test_client_errors_carry_the_record(sim, call, code, name, message):
    with pytest.raises(tmclient.ClientError) as info:
        call()
    error = info.value
    assert (error.code, error.name, error.message) == (code, name, message)
    assert error.description  # from the catalogue
    assert isinstance(error, tmclient.TMError) and not isinstance(error, tmclient.ServerError)


@pytest.mark.parametrize("action, code, name", [
    (lambda s: s.select("no/such/stream"), -2020, "STREAM_NOT_FOUND"),
    (lambda s: s.select("../outside"), -2021, "PATH_REFUSED"),
    (lambda s: s.select(SAMPLE) or next(iter(s.events(["X"]))), -2040, "UNKNOWN_ITEM"),
])
def test_server_statuses_carry_the_servers_stack(stream, action, code, name):
    with pytest.raises(tmclient.ServerError) as info:
        result = action(stream)
        if isinstance(result, tmclient.Event):
            raise result.errors["X"]
    assert (info.value.code, info.value.name) == (code, name)
    assert info.value.message and info.value.description
    stream.noop()  # the stream still answers


def test_end_of_data_is_its_own_class(sample):
    assert sum(1 for _ in sample.events(["CCSDS_SCET_UR8"])) == 360
    # Stepping past the end by hand raises it.
    from tmclient import _library
    from tmclient.errors import check
    with pytest.raises(tmclient.EndOfData) as info:
        check(_library.calls.TM_Find_Event(sample.handle), sample.handle)
    assert info.value.code == tmclient.END_OF_DATA and info.value.name == "END_OF_DATA"


def test_timeout_error_is_a_client_error_and_a_builtin_timeout():
    error = tmclient.errors.make_error(-1210, "TIMED_OUT")
    assert isinstance(error, tmclient.TimeoutError)
    assert isinstance(error, tmclient.ClientError) and isinstance(error, TimeoutError)


def test_connection_refused_and_bad_arguments(sim):
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        free_port = probe.getsockname()[1]
    with pytest.raises(tmclient.ClientError) as info:
        tmclient.connect(port=free_port)
    assert info.value.code == -1201 and info.value.name == "CONNECTION_FAILED"
    for bad, kind in [(("veldan", "veldan_a", "tirsal"), ValueError), ("veldan", TypeError),
                      (("veldan", "veldan_a", "tirsal", 4), TypeError)]:
        with pytest.raises(kind):
            tmclient.connect(domain=bad)
    with pytest.raises(ValueError):
        tmclient.connect(port=70000)
    with pytest.raises(tmclient.ServerError):
        tmclient.connect(domain=("", "", "", ""))


def test_closed_stream_refuses_calls(stream):
    stream.close()
    with pytest.raises(ValueError):
        stream.select(SAMPLE)
