"""Shared fixtures: a tmsim serving the sample data, with the client's
environment pointed at it (private HOME, this tree's error catalogue)."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "python"))

SAMPLE = "+level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp"
SAMPLE_EVENTS = 360


def tmsim_path():
    return os.environ.get("TMSIM") or os.path.join(SOURCE, "build", "sim", "tmsim")


class Sim:
    """A running tmsim: host, port, data directory."""

    def __init__(self, workdir):
        self.data = os.path.join(workdir, "data")
        subprocess.run([tmsim_path(), "--generate", self.data], check=True,
                       stdout=subprocess.DEVNULL)
        self.process = subprocess.Popen([tmsim_path(), "--data", self.data, "--port", "0"],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("tmsim did not start: %r" % line)
        self.host, _, port = line[len("listening on "):].rpartition(":")
        self.port = int(port)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process.stdout.close()


@pytest.fixture(scope="session")
def sim():
    workdir = tempfile.mkdtemp(prefix="tmclient-py-")
    home = os.path.join(workdir, "home")
    os.mkdir(home)
    saved = dict(os.environ)
    server = Sim(workdir)
    os.environ.update({"HOME": home, "VELDAN_Server": server.host, "VELDAN_TM": str(server.port),
                       "VELDAN_Pelgo_Client_Home": SOURCE})
    os.environ.pop("VELDAN_SERVER_THREADED", None)
    os.environ.pop("VELDAN_TM_TIMEOUT", None)
    try:
        yield server
    finally:
        server.stop()
        os.environ.clear()
        os.environ.update(saved)
        shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture
def stream(sim):
    import tmclient
    with tmclient.connect() as s:
        yield s


@pytest.fixture
def sample(stream):
    stream.select(SAMPLE)
    return stream
