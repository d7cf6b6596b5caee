"""The sites file ``$HOME/.pelgorc``: named sites holding the server's host,
port and other keys, one of them the default.

Each function is one library call that reads the whole file and, when it
changes something, writes it back whole; the library serialises changes
through the file's lock, so any thread may call them.  Failures raise
:class:`ConfigError` (the library reports them only as failure, without a
code or a text).
"""

from __future__ import annotations

import ctypes
from typing import Optional

from . import _library

__all__ = ["ConfigError", "create", "sites", "add_site", "remove_site", "set_default",
           "get", "set", "parameter"]


class ConfigError(Exception):
    """A sites-file operation failed: no HOME, no file, no such site, an
    existing site of that name, or the file could not be written."""


def _ok(rc, what):
    if rc != 0:
        raise ConfigError(what)


def create() -> None:
    """Writes an empty sites file, replacing any file there."""
    _ok(_library.calls.create_config_file(), "cannot write the sites file")


def sites() -> list[str]:
    """The names of the sites, in file order (an empty list when there are
    none); ConfigError when the file cannot be read."""
    count = ctypes.c_int(-1)
    array = _library.calls.get_site_list(ctypes.byref(count))
    if not array:
        if count.value < 0:
            raise ConfigError("cannot read the sites file")
        return []
    try:
        pointers = ctypes.cast(array, ctypes.POINTER(ctypes.c_void_p))
        return [_library.take_string(pointers[i]) for i in range(count.value)]
    finally:
        _library.free(array)


def add_site(name: str) -> None:
    """Adds a site `name` (its server 127.0.0.1)."""
    _ok(_library.calls.add_site(_library.encode(name, "name")),
        "cannot add site %r (it exists, or no sites file)" % name)


def remove_site(name: str) -> None:
    """Removes the site `name`."""
    _ok(_library.calls.del_site(_library.encode(name, "name")),
        "cannot remove site %r" % name)


def set_default(name: str) -> None:
    """Makes the site `name` the default site."""
    _ok(_library.calls.set_default_site(_library.encode(name, "name")),
        "cannot make %r the default site" % name)


def get(key: str, site: Optional[str] = None) -> Optional[str]:
    """The value of `key` of `site` (the default site when None), or None
    when the key, the site or the file is missing or the value empty."""
    address = _library.calls.get_value_for_key(
        _library.encode(key, "key"), None if site is None else _library.encode(site, "site"))
    return _library.take_string(address)


def set(key: str, value: object, site: Optional[str] = None) -> None:
    """Sets `key` of `site` (the default site when None) to `value`."""
    _ok(_library.calls.set_value_for_key(
        _library.encode(key, "key"), _library.encode(str(value), "value"),
        None if site is None else _library.encode(site, "site")),
        "cannot set %r of %s" % (key, "the default site" if site is None else repr(site)))


def parameter(number: int) -> Optional[str]:
    """The library's numbered setting as text, or None: 0 HOME, 1 client home,
    3 server host, 4 server port, 5 threaded mode, 6 last chosen stream."""
    return _library.take_string(_library.calls.tm_get_parameter(int(number)))
