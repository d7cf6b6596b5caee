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


@pytest.mark.skipif(bool(os.environ.get("TMCLIENT_TEST_INSTALLED")), reason="already installed")
def test_pip_install_into_a_venv_passes_the_packages_tests(sim, tmp_path):
    library = os.environ.get("TMCLIENT_LIBRARY")
    if not library or not os.environ.get("TMCLIENT_BUILD_TREE"):
        # Not in the sanitizer build, whose interpreter runs preloaded.
        pytest.skip("needs the library of a plain build (TMCLIENT_LIBRARY, TMCLIENT_BUILD_TREE)")
    # A copy: building in place would leave build/ and egg-info in the tree.
    source = tmp_path / "python"
    shutil.copytree(os.path.join(SOURCE, "python"), source,
                    ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages",
                    str(venv)], check=True)
    python = str(venv / "bin" / "python")
    install = subprocess.run(
        [sys.executable, "-m", "pip", "--python", python, "install", "--no-build-isolation",
         "--no-index", "--disable-pip-version-check", "--quiet", str(source)],
        capture_output=True, text=True, cwd=str(tmp_path), env=clean_env(), timeout=300)
    assert install.returncode == 0, install.stderr
    where = subprocess.run([python, "-c", PROBE], capture_output=True, text=True,
                           cwd=str(tmp_path), env=clean_env(), timeout=60)
    assert where.returncode == 0, where.stderr
    package, loaded = where.stdout.splitlines()
    assert package.startswith(str(venv) + os.sep) and loaded == library
    # The package's own tests, against the installed package.
    tests = subprocess.run(
        [python, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
         os.path.join(SOURCE, "python", "tests"), "-k", "not install"],
        capture_output=True, text=True, cwd=str(tmp_path),
        env=clean_env(TMCLIENT_TEST_INSTALLED="1", PYTHONDONTWRITEBYTECODE="1"), timeout=600)
    assert tests.returncode == 0, tests.stdout[-3000:] + tests.stderr[-3000:]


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
