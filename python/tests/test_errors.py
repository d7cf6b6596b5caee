"""Failures as exceptions: classes, codes and the texts of the error
record or of the server's error stack."""

import errno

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


def header_defines(prefix):
    import os
    import re
    from conftest import SOURCE
    with open(os.path.join(SOURCE, "include", "tmclient.h")) as header:
        text = header.read()
    return {name: int(value) for name, value in
            re.findall(r"#define %s(\w+)\s+\(?(-?\d+)\)?" % prefix, text)}


def test_codes_and_item_types_are_the_headers():
    # The package asks the library for its codes; the header is the
    # reference both are held to.
    codes = header_defines("TM_ERR_")
    assert codes and tmclient.CLIENT_ERRORS == {code: name for name, code in codes.items()}
    for name, code in codes.items():
        assert tmclient.client_name(code) == name and tmclient.client_code(name) == code
    assert tmclient.client_name(0) is None and tmclient.client_name(-2040) is None
    types = header_defines("TM_ITEM_")
    assert types == {"I4": tmclient.TM_ITEM_I4, "R4": tmclient.TM_ITEM_R4,
                     "R8": tmclient.TM_ITEM_R8, "CHAR": tmclient.TM_ITEM_CHAR}
    from tmclient.stream import _TYPES
    assert [_TYPES[kind][0] for kind in ("i4", "r4", "r8", "text")] == \
        [types["I4"], types["R4"], types["R8"], types["CHAR"]]


def test_the_package_holds_no_client_code_numbers():
    import glob
    import os
    import re
    package = os.path.dirname(tmclient.__file__)
    for path in glob.glob(os.path.join(package, "*.py")):
        with open(path) as source:
            found = re.findall(r"(?<![\w.])-1[0-4]\d\d\b", source.read())
        assert not found, (path, found)


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_connection_failures_name_host_port_and_reason(sim, tmp_path, monkeypatch):
    import builtins
    port = free_port()
    with pytest.raises(builtins.ConnectionError) as info:
        tmclient.connect(server="127.0.0.1", port=port)
    error = info.value
    assert isinstance(error, tmclient.ConnectionError) and isinstance(error, tmclient.ClientError)
    assert error.name == "CONNECTION_FAILED"
    assert "127.0.0.1:%d" % port in str(error) and "Connection refused" in str(error)
    # The system's error number, as an OSError carries it; and what to do.
    assert error.errno == errno.ECONNREFUSED and error.strerror == "Connection refused"
    assert "VELDAN_Server" in str(error) and "port=" in str(error)
    # The port from the environment is named as well.
    monkeypatch.setenv("VELDAN_TM", str(port))
    with pytest.raises(tmclient.ConnectionError) as info:
        tmclient.connect()
    assert "%s:%d" % (sim.host, port) in str(info.value)
    assert info.value.errno == errno.ECONNREFUSED
    # No server anywhere: say where to set one.
    monkeypatch.delenv("VELDAN_Server")
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(tmclient.ConnectionError) as info:
        tmclient.connect()
    assert "VELDAN_Server" in str(info.value) and "~/.pelgorc" in str(info.value)


@pytest.mark.parametrize("value", ["5s", "1e3", "0x10", "-5", "2147483648", "1_000", " 5",
                                   "+5", "\uff15"])
def test_a_mistyped_timeout_variable_is_refused(sim, monkeypatch, value):
    monkeypatch.setenv("VELDAN_TM_TIMEOUT", value)
    for call in (tmclient.connect, lambda: tmclient.connect(timeout=1)):
        with pytest.raises(tmclient.ClientError) as info:
            call()
        assert info.value.name == "VALUE_OUT_OF_BOUNDS"
        assert "VELDAN_TM_TIMEOUT" in str(info.value) and repr(value) in str(info.value)


@pytest.mark.parametrize("value", ["", "0", "2147483647", "0030000"])
def test_timeout_variable_values_that_read(sim, monkeypatch, value):
    monkeypatch.setenv("VELDAN_TM_TIMEOUT", value)
    with tmclient.connect(timeout=2) as stream:
        stream.noop()
    with tmclient.connect() as stream:
        stream.noop()


def test_versions():
    import os
    import re
    from conftest import SOURCE
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as cmake:
        project = re.search(r"project\(tmclient VERSION ([\d.]+)", cmake.read()).group(1)
    assert tmclient.__version__ == project
    assert tmclient.version  # the loaded library's own text
    typed = os.path.join(os.path.dirname(tmclient.__file__), "py.typed")
    assert os.path.isfile(typed)
