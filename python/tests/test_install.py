"""The package installed as Python users install it: with pip into a venv,
and with cmake --install into the user base (~/.local)."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import SOURCE

PROBE = "import tmclient; print(tmclient.__file__); print(tmclient.library_path)"


def clean_env(**changes):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "TMCLIENT_BUILD_DIR", "PYTHONUSERBASE", "PYTHONNOUSERSITE")}
    env.update(changes)
    return env


def pip_install(venv, tmp_path, **env):
    """pip (the system's) installs the package of this tree into `venv`, from
    the package index of nowhere."""
    return subprocess.run(
        [sys.executable, "-m", "pip", "--python", str(venv / "bin" / "python"), "install",
         "--no-index", "--disable-pip-version-check", "--quiet", os.path.join(SOURCE, "python")],
        capture_output=True, text=True, cwd=str(tmp_path), timeout=600,
        env=clean_env(PYTHONDONTWRITEBYTECODE="1", **env))


@pytest.mark.skipif(bool(os.environ.get("TMCLIENT_TEST_INSTALLED")), reason="already installed")
def test_pip_install_into_a_venv_passes_the_packages_tests(sim, tmp_path):
    build = os.environ.get("TMCLIENT_BUILD_TREE")
    if not build or not shutil.which("cmake"):
        # Not in the sanitizer build, whose interpreter runs preloaded.
        pytest.skip("needs the build tree of a plain build (TMCLIENT_BUILD_TREE) and cmake")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages",
                    str(venv)], check=True)
    python = str(venv / "bin" / "python")
    # The library is built through CMake by the package's build (in this
    # build tree, so that nothing is compiled again) and goes with it.
    install = pip_install(venv, tmp_path, TMCLIENT_CMAKE_BUILD_DIR=build)
    assert install.returncode == 0, install.stderr
    # No variable says where the library is.
    env = clean_env()
    env.pop("TMCLIENT_LIBRARY", None)
    where = subprocess.run([python, "-c", PROBE], capture_output=True, text=True,
                           cwd=str(tmp_path), env=env, timeout=60)
    assert where.returncode == 0, where.stderr
    package, loaded = where.stdout.splitlines()
    assert package.startswith(str(venv) + os.sep)
    assert loaded == os.path.join(os.path.dirname(package), "libtmclient.so.1")
    # The package's own tests, against the installed package; tmdump (for
    # `python3 -m tmclient dump`) on PATH, as installed programs are.
    env["PATH"] = os.path.join(build, "app") + os.pathsep + env.get("PATH", "")
    tests = subprocess.run(
        [python, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
         os.path.join(SOURCE, "python", "tests"), "-k", "not install"],
        capture_output=True, text=True, cwd=str(tmp_path),
        env=dict(env, TMCLIENT_TEST_INSTALLED="1", PYTHONDONTWRITEBYTECODE="1"), timeout=600)
    assert tests.returncode == 0, tests.stdout[-3000:] + tests.stderr[-3000:]


@pytest.mark.skipif(bool(os.environ.get("TMCLIENT_TEST_INSTALLED")), reason="already installed")
def test_pip_install_into_a_venv_without_numpy_stops_saying_why(tmp_path):
    venv = tmp_path / "bare"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    install = pip_install(venv, tmp_path)
    assert install.returncode != 0
    said = [line.strip() for line in install.stderr.splitlines() if line.strip().startswith("tmclient:")]
    assert len(said) == 1 and "no numpy" in said[0] and "--system-site-packages" in said[0], \
        install.stderr
    assert "bdist_wheel" not in install.stderr
    assert not list((venv / "lib").glob("python*/site-packages/tmclient"))


def test_cmake_install_into_the_user_base_is_read_by_python(tmp_path):
    build = os.environ.get("TMCLIENT_BUILD_TREE")
    if not build or not shutil.which("cmake"):
        pytest.skip("needs the build tree (TMCLIENT_BUILD_TREE) and cmake")
    home = tmp_path / "home"
    home.mkdir()
    env = clean_env(HOME=str(home))
    env.pop("TMCLIENT_LIBRARY", None)
    prefix = home / ".local"
    result = subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)],
                            capture_output=True, text=True, env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    user_site = subprocess.run([sys.executable, "-m", "site", "--user-site"], env=env,
                               capture_output=True, text=True).stdout.strip()
    assert "Python package tmclient installed in %s, where" % user_site in result.stdout
    where = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True,
                           cwd="/", env=env, timeout=60)
    assert where.returncode == 0, where.stderr
    package, loaded = where.stdout.splitlines()
    assert package == os.path.join(user_site, "tmclient", "__init__.py")
    assert os.path.realpath(loaded).startswith(os.path.realpath(str(prefix)) + os.sep)
