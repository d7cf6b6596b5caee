"""Where the package finds libtmclient, and what it says when it cannot."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

from conftest import SOURCE

PROBE = "import tmclient; print(tmclient.library_path); print(tmclient.ur8_to_string(9194.5))"


def run_python(code, env_changes, cwd=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("TMCLIENT_LIBRARY", "TMCLIENT_BUILD_DIR", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd or "/",
                          capture_output=True, text=True, timeout=60)


def test_named_library_that_is_missing():
    result = run_python(PROBE, {"PYTHONPATH": os.path.join(SOURCE, "python"),
                                "TMCLIENT_LIBRARY": "/nonexistent/libtmclient.so"})
    assert result.returncode != 0
    assert "ImportError" in result.stderr
    assert "TMCLIENT_LIBRARY: /nonexistent/libtmclient.so (no such file)" in result.stderr


def test_no_library_anywhere(tmp_path):
    shutil.copytree(os.path.join(SOURCE, "python", "tmclient"), tmp_path / "tmclient",
                    ignore=shutil.ignore_patterns("__pycache__"))
    result = run_python(PROBE, {"PYTHONPATH": str(tmp_path)})
    if result.returncode == 0:
        pytest.skip("a libtmclient is installed on the loader's path: " + result.stdout)
    assert "cannot load libtmclient" in result.stderr
    assert "the loader's search path: libtmclient.so.1" in result.stderr
    assert "TMCLIENT_LIBRARY" in result.stderr  # the hint


def test_in_place_finds_the_build_tree():
    build = os.environ.get("TMCLIENT_BUILD_TREE") or os.path.join(SOURCE, "build")
    if not os.path.exists(os.path.join(build, "lib", "libtmclient.so")):
        pytest.skip("no build tree with the library")
    result = run_python(PROBE, {"PYTHONPATH": os.path.join(SOURCE, "python"),
                                "TMCLIENT_BUILD_DIR": build})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [os.path.join(build, "lib", "libtmclient.so"),
                                          "2007-03-05 12:00:00.000"]


def test_installed_package_loads_the_installed_library(tmp_path):
    build = os.environ.get("TMCLIENT_BUILD_TREE")
    if not build or not shutil.which("cmake"):
        pytest.skip("needs the build tree (TMCLIENT_BUILD_TREE) and cmake")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    packages = glob.glob(str(prefix / "lib*" / "python3*" / "*-packages" / "tmclient"))
    assert len(packages) == 1, packages
    result = run_python(PROBE, {"PYTHONPATH": os.path.dirname(packages[0])})
    assert result.returncode == 0, result.stderr
    library, text = result.stdout.splitlines()
    assert os.path.realpath(library).startswith(os.path.realpath(str(prefix)) + os.sep)
    assert text == "2007-03-05 12:00:00.000"
