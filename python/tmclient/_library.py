"""Loading libtmclient and declaring the C calls the package uses.

The library is looked for, in this order:

1. the file named by the environment variable ``TMCLIENT_LIBRARY``;
2. beside the installed package (``cmake --install`` and the package's own
   build for pip write ``_install.py`` with the library's place relative to
   the package), then in the interpreter's prefix (``sys.prefix``/lib...,
   where ``cmake --install --prefix`` a venv puts it);
3. the build tree, when the package is used in place from the source tree
   (``$TMCLIENT_BUILD_DIR/lib``, then ``build/lib`` of the source tree);
4. the dynamic loader's own search path (``libtmclient.so.1``: the
   directories of ``LD_LIBRARY_PATH``, then those ldconfig knows), which is
   how a package installed with pip finds a library installed apart.

The first that loads wins; when none does, ImportError lists every place
tried and why it failed.
"""

import ctypes
import os
import sys
import sysconfig
import threading

__all__ = []

_HERE = os.path.dirname(os.path.abspath(__file__))
_SONAMES = ("libtmclient.so.1", "libtmclient.so")


def _candidates():
    """Yields (description, path, explicit) in the order of the search."""
    explicit = os.environ.get("TMCLIENT_LIBRARY")
    if explicit:
        yield "TMCLIENT_LIBRARY", explicit, True
        return
    try:
        from . import _install  # written by cmake --install
    except ImportError:
        _install = None
    if _install is not None:
        yield "beside the installed package", os.path.normpath(
            os.path.join(_HERE, _install.LIBRARY)), False
    # A library that cmake --install put in this interpreter's prefix (a
    # venv's, say) beside a package installed with pip.
    multiarch = sysconfig.get_config_var("MULTIARCH")
    for libdir in ([os.path.join("lib", multiarch)] if multiarch else []) + ["lib", "lib64"]:
        path = os.path.join(sys.prefix, libdir, _SONAMES[0])
        if os.path.exists(path):
            yield "the interpreter's prefix", path, False
    source_root = os.path.dirname(os.path.dirname(_HERE))
    if os.path.isfile(os.path.join(source_root, "CMakeLists.txt")) and \
            os.path.isdir(os.path.join(source_root, "include")):
        build_dirs = []
        if os.environ.get("TMCLIENT_BUILD_DIR"):
            build_dirs.append(os.path.join(source_root, os.environ["TMCLIENT_BUILD_DIR"]))
        build_dirs.append(os.path.join(source_root, "build"))
        for build in build_dirs:
            yield "the build tree", os.path.join(build, "lib", "libtmclient.so"), False
    for soname in _SONAMES:
        yield "the loader's search path", soname, False


def _load():
    tried = []
    for where, path, explicit in _candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append("%s: %s (no such file)" % (where, path))
            if explicit:
                break
            continue
        try:
            # errno is kept after each call: a failed connect leaves the
            # system's reason there.
            return ctypes.CDLL(path, use_errno=True), path
        except OSError as exc:
            tried.append("%s: %s (%s)" % (where, path, exc))
            if explicit:
                break
    raise ImportError(
        "tmclient: cannot load libtmclient; tried\n  " + "\n  ".join(tried) +
        "\nSet TMCLIENT_LIBRARY to the library's file (libtmclient.so.1), put its "
        "directory on the loader's path (LD_LIBRARY_PATH, or ldconfig), or install "
        "the package with cmake --install beside the library.")


lib, path = _load()

# Streams need no lock of the library as a whole: each stream has its own
# (see Stream), and the error record is the calling thread's.  The one
# process-wide state a call of the package changes is LC_TIME: the display
# time form (and the chooser) set it for the length of the call, and the
# absolute form reads month names from it; those calls hold this lock.
locale_lock = threading.RLock()

c_int = ctypes.c_int
c_int_p = ctypes.POINTER(ctypes.c_int)
c_double = ctypes.c_double
c_double_p = ctypes.POINTER(ctypes.c_double)
c_char_p = ctypes.c_char_p
c_void_p = ctypes.c_void_p


class Column(ctypes.Structure):
    """The C record TM_Column: one item's column of a columnar read."""

    _fields_ = [
        ("name", ctypes.c_char_p),
        ("type", ctypes.c_int),
        ("width", ctypes.c_int),
        ("values", ctypes.c_void_p),
        ("counts", ctypes.c_void_p),
        ("statuses", ctypes.c_void_p),
    ]


class Server(ctypes.Structure):
    """The C record TM_Server: where and how a connection is made; a field
    left at NULL, 0 (port) or below 0 comes from the parameters."""

    _fields_ = [
        ("host", ctypes.c_char_p),
        ("port", ctypes.c_int),
        ("threaded", ctypes.c_int),
        ("timeout_ms", ctypes.c_int),
    ]


class ReaderOptions(ctypes.Structure):
    """The C record TM_Reader_Options: what a resumable reader reads."""

    _fields_ = [
        ("server", ctypes.POINTER(Server)),
        ("mission", ctypes.c_char_p),
        ("spacecraft", ctypes.c_char_p),
        ("instrument", ctypes.c_char_p),
        ("event", ctypes.c_char_p),
        ("stream", ctypes.c_char_p),
        ("first", ctypes.c_double),
        ("second", ctypes.c_double),
        ("retries", ctypes.c_int),
        ("follow_ms", ctypes.c_int),
    ]


class ReaderCounters(ctypes.Structure):
    """The C record TM_Reader_Counters."""

    _fields_ = [
        ("reconnections", ctypes.c_long),
        ("duplicates", ctypes.c_long),
        ("waits", ctypes.c_long),
        ("events", ctypes.c_long),
    ]


_PROTOTYPES = {
    "TM_Error_Name": (c_char_p, [c_int]),
    "gseerror": (c_int, [c_int, c_char_p]),
    "TM_Error_Stack": (c_int, [c_int, c_char_p, c_char_p, c_int, c_int_p]),
    "TM_Select_Domain": (c_int, [c_int_p, c_char_p, c_char_p, c_char_p, c_char_p]),
    "TM_Select_Domain_At": (c_int, [c_int_p, ctypes.POINTER(Server), c_char_p, c_char_p,
                                    c_char_p, c_char_p]),
    "TM_Reader_Open": (c_void_p, [ctypes.POINTER(ReaderOptions)]),
    "TM_Reader_Read": (c_int, [c_void_p, ctypes.POINTER(Column), c_int, c_int, c_int_p]),
    "TM_Reader_Stop": (c_int, [c_void_p]),
    "TM_Reader_Stats": (c_int, [c_void_p, ctypes.POINTER(ReaderCounters)]),
    "TM_Reader_Close": (c_int, [c_void_p]),
    "TM_Reader_Explain": (c_int, [c_void_p, c_int, c_char_p, c_int, c_char_p, c_int]),
    "TM_Reader_Retry_For": (c_int, [c_void_p, c_int]),
    "TM_Help": (c_int, [c_int, c_char_p, c_char_p, c_int, c_int_p]),
    "TM_UR8_from_Text": (c_int, [c_double_p, c_char_p]),
    "TM_Close": (c_int, [c_int]),
    "TM_Noop": (c_int, [c_int]),
    "TM_Select_Stream": (c_int, [c_int, c_char_p]),
    "TM_Select_Stream_TimeRange": (c_int, [c_int, c_double, c_double]),
    "TM_Find_Event": (c_int, [c_int]),
    "TM_Get_Position": (c_int, [c_int, c_double_p]),
    "TM_Set_Position": (c_int, [c_int, c_double]),
    "TM_Get_Item_I4": (c_int, [c_int, c_char_p, c_void_p, c_int, c_int_p]),
    "TM_Get_Item_R4": (c_int, [c_int, c_char_p, c_void_p, c_int, c_int_p]),
    "TM_Get_Item_R8": (c_int, [c_int, c_char_p, c_void_p, c_int, c_int_p]),
    "TM_Get_Item_Char": (c_int, [c_int, c_char_p, c_void_p, c_int, c_int_p]),
    "TM_Get_Items": (c_int, [c_int, ctypes.POINTER(Column), c_int]),
    "TM_Read_Columns": (c_int, [c_int, ctypes.POINTER(Column), c_int, c_int, c_int, c_int_p]),
    "TM_Set_Timeout": (c_int, [c_int, c_int]),
    "TM_UR8_from_YMD": (c_int, [c_double_p] + [c_int] * 7),
    "TM_UR8_to_YMD": (c_int, [c_double] + [c_int_p] * 7),
    "TM_UR8_to_YDOY": (c_int, [c_double, c_int_p, c_int_p, c_int_p]),
    "TM_UR8_to_YDOYH": (c_int, [c_double, c_int_p, c_int_p, c_double_p]),
    "TM_UR8_from_YDOY": (c_int, [c_double_p, c_int, c_int, c_int]),
    "TM_UR8_from_Local_Time": (c_int, [c_double_p]),
    "TM_UR8_to_String_Comparison": (c_int, [c_double, c_char_p]),
    "TM_UR8_to_String_Absolute": (c_int, [c_double, c_char_p]),
    "TM_UR8_to_String": (c_int, [c_double, c_char_p]),
    "TM_UR8_from_String_Comparison": (c_int, [c_double_p, c_char_p]),
    "TM_UR8_from_String_Absolute": (c_int, [c_double_p, c_char_p]),
    "create_config_file": (c_int, []),
    # char** and char* results are released with free(), so they are
    # taken as plain addresses.
    "get_site_list": (c_void_p, [c_int_p]),
    "add_site": (c_int, [c_char_p]),
    "del_site": (c_int, [c_char_p]),
    "set_default_site": (c_int, [c_char_p]),
    "set_value_for_key": (c_int, [c_char_p, c_char_p, c_char_p]),
    "get_value_for_key": (c_void_p, [c_char_p, c_char_p]),
    "tm_get_parameter": (c_void_p, [c_int]),
}


class _Calls:
    """The library's calls with their argument types; a call the loaded
    library lacks is None."""


calls = _Calls()
for _name, (_restype, _argtypes) in _PROTOTYPES.items():
    try:
        _fn = getattr(lib, _name)
    except AttributeError:
        setattr(calls, _name, None)
        continue
    _fn.restype = _restype
    _fn.argtypes = _argtypes
    setattr(calls, _name, _fn)

_libc = ctypes.CDLL(None)
free = _libc.free
free.argtypes = [c_void_p]
free.restype = None


def require(name):
    """The call `name`, or NotImplementedError when this library lacks it."""
    fn = getattr(calls, name)
    if fn is None:
        raise NotImplementedError("the loaded libtmclient (%s) has no %s" % (path, name))
    return fn


def take_string(address):
    """Copies a heap string returned by the library and frees it."""
    if not address:
        return None
    try:
        return ctypes.string_at(address).decode("utf-8", "surrogateescape")
    finally:
        free(address)


def encode(text, what="argument"):
    """Text for a char* argument: str (UTF-8) or bytes.  A zero byte inside
    would end the C text early and name something else: ValueError."""
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    elif not isinstance(text, bytes):
        raise TypeError("%s must be str or bytes, not %s" % (what, type(text).__name__))
    if b"\0" in text:
        raise ValueError("%s contains a zero byte: %r" % (what, text))
    return text
