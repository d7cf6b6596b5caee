"""The package's build backend (PEP 517), so that ``pip install ./python``
needs nothing from a package index: no setuptools, no wheel.

The wheel holds the package and, when the project's source tree is beside
it and cmake is there, a libtmclient built for it at install time
(``tmclient/libtmclient.so.1``, named by ``tmclient/_install.py``), so the
installed package loads with no variable set.  Without them, the wheel
holds the package alone, which then looks for the library at run time
(see ``tmclient/_library.py``).  ``TMCLIENT_CMAKE_BUILD_DIR`` names a
CMake build tree to build the library in (and keep) instead of a temporary
one.

The package needs numpy, which Debian ships (python3-numpy) and no index
is asked for: in a venv that sees neither the system's packages nor a
numpy of its own, the install stops with one line saying so.
"""

import base64
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # python/
ROOT = os.path.dirname(HERE)  # the project's source tree, when there
NAME = "tmclient"
LIBRARY = "libtmclient.so.1"


def _version():
    with open(os.path.join(HERE, NAME, "__init__.py"), encoding="utf-8") as source:
        return re.search(r'^__version__ = "([^"]+)"', source.read(), re.M).group(1)


def _check_numpy():
    """Stops the install, in one line, where numpy cannot be imported once
    installed: a venv without the system's packages and without a numpy."""
    config = os.path.join(sys.prefix, "pyvenv.cfg")
    if sys.prefix == sys.base_prefix or not os.path.isfile(config):
        return
    with open(config, encoding="utf-8") as text:
        settings = dict((key.strip().lower(), value.strip().lower())
                        for key, _, value in (line.partition("=") for line in text))
    if settings.get("include-system-site-packages") == "true":
        return
    if glob.glob(os.path.join(sys.prefix, "lib*", "python*", "site-packages", "numpy")):
        return
    raise SystemExit(
        "tmclient: this venv (%s) has no numpy and does not see the system's packages, where "
        "Debian's python3-numpy, python3-pandas and python3-xarray are: make it with "
        "'python3 -m venv --system-site-packages', or install numpy into it first" % sys.prefix)


def _build_library(work):
    """libtmclient built from the source tree into `work`, or None (with a
    note) when there is no source tree or no cmake."""
    if not os.path.isfile(os.path.join(ROOT, "CMakeLists.txt")) or \
            not os.path.isdir(os.path.join(ROOT, "lib")):
        return None
    cmake = shutil.which("cmake")
    if cmake is None:
        sys.stderr.write("tmclient: no cmake: the package is installed without its library, "
                         "which it then looks for at run time\n")
        return None
    quiet = {"stdout": subprocess.DEVNULL}
    build = os.environ.get("TMCLIENT_CMAKE_BUILD_DIR")
    if build:
        # A build tree of the caller's, configured already or not: built
        # there and kept, so that the next install builds nothing again.
        if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
            subprocess.run([cmake, "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                           check=True, **quiet)
    else:
        build = os.path.join(work, "build")
        subprocess.run([cmake, "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DTMCLIENT_BUILD_TESTS=OFF", "-DTMCLIENT_BUILD_BENCH=OFF"],
                       check=True, **quiet)
    subprocess.run([cmake, "--build", build, "--target", "tmclient", "-j",
                    str(max(1, min(4, os.cpu_count() or 1)))], check=True, **quiet)
    return os.path.realpath(os.path.join(build, "lib", "libtmclient.so"))


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def _metadata(version):
    return "\n".join([
        "Metadata-Version: 2.1",
        "Name: " + NAME,
        "Version: " + version,
        "Summary: Telemetry streams from Python: numpy columns over libtmclient",
        "Requires-Python: >=3.9",
        "Requires-Dist: numpy",
        "Provides-Extra: pandas",
        "Requires-Dist: pandas; extra == \"pandas\"",
        "Provides-Extra: plot",
        "Requires-Dist: matplotlib; extra == \"plot\"",
        "Provides-Extra: xarray",
        "Requires-Dist: xarray; extra == \"xarray\"",
        "", "Telemetry streams from Python over the tmclient library (ctypes and numpy).", ""])


def _wheel(directory, library):
    version = _version()
    if library:
        tag = "py3-none-" + re.sub(r"[-.]", "_", sysconfig.get_platform())
    else:
        tag = "py3-none-any"
    info = "%s-%s.dist-info" % (NAME, version)
    name = "%s-%s-%s.whl" % (NAME, version, tag)
    files = []
    package = os.path.join(HERE, NAME)
    for entry in sorted(os.listdir(package)):
        if entry.endswith(".py") or entry == "py.typed":
            if entry == "_install.py":
                continue  # a cmake --install's, not this wheel's
            with open(os.path.join(package, entry), "rb") as source:
                files.append(("%s/%s" % (NAME, entry), source.read(), 0o644))
    if library:
        with open(library, "rb") as source:
            files.append(("%s/%s" % (NAME, LIBRARY), source.read(), 0o755))
        files.append(("%s/_install.py" % NAME, (
            '"""Written by the package\'s build: the libtmclient built with it, relative to\n'
            'this package\'s directory."""\nLIBRARY = "%s"\n' % LIBRARY).encode(), 0o644))
    files.append(("%s/METADATA" % info, _metadata(version).encode(), 0o644))
    files.append(("%s/WHEEL" % info, (
        "Wheel-Version: 1.0\nGenerator: tmclient_build\nRoot-Is-Purelib: %s\nTag: %s\n"
        % ("false" if library else "true", tag)).encode(), 0o644))
    files.append(("%s/top_level.txt" % info, (NAME + "\n").encode(), 0o644))
    record = [_record_line(path, data) for path, data, _ in files] + ["%s/RECORD,," % info]
    files.append(("%s/RECORD" % info, ("\n".join(record) + "\n").encode(), 0o644))
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data, mode in files:
            entry = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = (0o100000 | mode) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return name


# ---- PEP 517 hooks

def get_requires_for_build_wheel(config_settings=None):
    _check_numpy()
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    _check_numpy()
    with tempfile.TemporaryDirectory(prefix="tmclient-build-") as work:
        return _wheel(wheel_directory, _build_library(work))


def build_sdist(sdist_directory, config_settings=None):
    import tarfile
    base = "%s-%s" % (NAME, _version())
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        for entry in ("pyproject.toml", "build_support", NAME):
            sdist.add(os.path.join(HERE, entry), arcname="%s/%s" % (base, entry),
                      filter=lambda info: None if "__pycache__" in info.name or
                      info.name.endswith("_install.py") else info)
    return name
