"""tmsim for the package's tests (conftest.py) and the Python benchmarks
(bench/bench_python.py, bench/bench_dask.py): the programs of a build, a
private client environment, and a running tmsim.  A plain module, so that
the benchmarks import it as well (with python/tests on sys.path)."""

import os
import subprocess

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def tmsim_path(build_dir=None):
    """The tmsim to run: $TMSIM, else that of `build_dir` (default: build/
    of the source tree)."""
    if build_dir is None and os.environ.get("TMSIM"):
        return os.environ["TMSIM"]
    return os.path.join(build_dir or os.path.join(SOURCE, "build"), "sim", "tmsim")


def build(build_dir, targets=("tmclient", "tmsim", "tmbench_packets")):
    """Configures (Release) and builds the targets in `build_dir` when their
    files are missing."""
    files = {"tmclient": "lib/libtmclient.so", "tmsim": "sim/tmsim",
             "tmbench_packets": "bench/tmbench_packets"}
    if all(os.path.exists(os.path.join(build_dir, files[t])) for t in targets):
        return
    subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DTMCLIENT_BUILD_TESTS=OFF", "-DTMCLIENT_BUILD_BENCH=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", *targets], check=True,
                   stdout=subprocess.DEVNULL)


def use_private_client(home, library=None, environ=None):
    """Points the client's environment (os.environ by default) at a private
    HOME and this tree's error catalogue, with no server, mode or time
    limit set; `library` names the libtmclient to load."""
    environ = os.environ if environ is None else environ
    environ.update({"HOME": home, "VELDAN_Pelgo_Client_Home": SOURCE})
    if library is not None:
        environ["TMCLIENT_LIBRARY"] = library
    for key in ("VELDAN_SERVER_THREADED", "VELDAN_TM_TIMEOUT", "VELDAN_Server", "VELDAN_TM"):
        environ.pop(key, None)


class Sim:
    """A running tmsim on a free loopback port: host, port, data directory
    (the generated sample data set in `workdir` unless `data` is given);
    `options` are more of tmsim's options, `tmsim` the program."""

    def __init__(self, workdir=None, options=(), data=None, tmsim=None):
        tmsim = tmsim or tmsim_path()
        if data is None:
            self.data = os.path.join(workdir, "data")
            subprocess.run([tmsim, "--generate", self.data], check=True,
                           stdout=subprocess.DEVNULL)
        else:
            self.data = data
        self.process = subprocess.Popen([tmsim, "--data", self.data, "--port", "0"] +
                                        list(options), stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("tmsim did not start: %r" % line)
        self.host, _, port = line[len("listening on "):].rpartition(":")
        self.port = int(port)

    def where(self, **more):
        """connect()'s arguments for this server (threaded mode)."""
        return dict(server=self.host, port=self.port, threaded=True, **more)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process.stdout.close()
