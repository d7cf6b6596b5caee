"""Stream.read from Python against TM_Read_Columns from C, on the same
stream of the same tmsim in the same run.

Both read 4 items of every event (CCSDS_SCET_UR8 r8, CCSDS_APID and
CCSDS_SEQUENCE_COUNT i4, CCSDS_USER_DATA text) in batches of 4096 events,
each on its own connection, selecting the stream afresh each pass.  Within
a pass the sides alternate in blocks of events; the figure is the median of
the per-pass ratios (events/s of Python over events/s of C).  The C side is
bench/python_columns.c, built here with cc as a shared object against the
build's library and called once per block.

    PYTHON=${PYTHON:-/usr/bin/python3}
    $PYTHON bench/bench_python.py [--build build-bench] [--events 100000] [--reps 7]

Builds (Release) tmclient, tmsim and tmbench_packets in the build directory
when they are missing, writes the table to standard output and to
bench/results/python.md.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STREAM = "bench/long_stream.ptp"
ITEMS = {"CCSDS_SCET_UR8": "r8", "CCSDS_APID": "i4", "CCSDS_SEQUENCE_COUNT": "i4",
         "CCSDS_USER_DATA": "text"}
TEXT_WIDTH = 4096  # the package's default width of a text item; the C side uses the same


def build(build_dir):
    needed = [os.path.join(build_dir, p) for p in ("lib/libtmclient.so", "sim/tmsim",
                                                    "bench/tmbench_packets")]
    if all(os.path.exists(p) for p in needed):
        return
    subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DTMCLIENT_BUILD_TESTS=OFF", "-DTMCLIENT_BUILD_BENCH=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "tmclient", "tmsim",
                    "tmbench_packets"], check=True, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-bench"))
    parser.add_argument("--events", type=int, default=100_000)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--block", type=int, default=20_000,
                        help="events per block; the sides alternate block by block")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build)
    build(build_dir)

    work = tempfile.mkdtemp(prefix="tmbench-python.")
    sim = None
    try:
        home = os.path.join(work, "home")
        os.mkdir(home)
        os.environ.update({"HOME": home, "VELDAN_Pelgo_Client_Home": SOURCE,
                           "TMCLIENT_LIBRARY": os.path.join(build_dir, "lib", "libtmclient.so")})
        for key in ("VELDAN_SERVER_THREADED", "VELDAN_TM_TIMEOUT"):
            os.environ.pop(key, None)
        data = os.path.join(work, "data")
        subprocess.run([os.path.join(build_dir, "sim", "tmsim"), "--generate", data], check=True,
                       stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(data, "bench"))
        subprocess.run([os.path.join(build_dir, "bench", "tmbench_packets"), "--out",
                        os.path.join(data, STREAM), "--events", str(args.events)], check=True)
        sim = subprocess.Popen([os.path.join(build_dir, "sim", "tmsim"), "--data", data,
                                "--port", "0"], stdout=subprocess.PIPE, text=True)
        host, _, port = sim.stdout.readline().strip()[len("listening on "):].rpartition(":")
        os.environ.update({"VELDAN_Server": host, "VELDAN_TM": port})

        plugin = os.path.join(work, "python_columns.so")
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", plugin,
                        os.path.join(SOURCE, "bench", "python_columns.c"),
                        "-I" + os.path.join(SOURCE, "include"),
                        "-L" + os.path.join(build_dir, "lib"), "-ltmclient",
                        "-Wl,-rpath," + os.path.join(build_dir, "lib")], check=True)

        sys.path.insert(0, os.path.join(SOURCE, "python"))
        import ctypes

        import numpy as np
        import tmclient

        c_read = ctypes.CDLL(plugin).python_bench_read
        c_read.restype = ctypes.c_int
        c_read.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int,
                           ctypes.POINTER(ctypes.c_long)] + [ctypes.POINTER(ctypes.c_double)] * 3
        py_stream = tmclient.connect()
        c_stream = tmclient.connect()

        def c_block(n):
            events, checksum = ctypes.c_long(0), ctypes.c_double(0)
            elapsed, cpu = ctypes.c_double(0), ctypes.c_double(0)
            c_read(c_stream.handle, n, TEXT_WIDTH, ctypes.byref(events), ctypes.byref(checksum),
                   ctypes.byref(elapsed), ctypes.byref(cpu))
            return elapsed.value, cpu.value, events.value, checksum.value

        def python_block(n):
            cpu_start = time.thread_time()
            start = time.perf_counter()
            table = py_stream.read(ITEMS, max_events=n)
            elapsed = time.perf_counter() - start
            cpu = time.thread_time() - cpu_start
            checksum = float(np.sum(table["CCSDS_SCET_UR8"]) + np.sum(table["CCSDS_APID"]) +
                             np.sum(table["CCSDS_SEQUENCE_COUNT"]) +
                             np.sum(table.counts["CCSDS_USER_DATA"]))
            return elapsed, cpu, table.events, checksum

        load_before = open("/proc/loadavg").read().split()[:3]
        py_rates, c_rates, ratios, py_cpu, c_cpu = [], [], [], [], []
        for rep in range(args.reps):
            py_stream.select(STREAM)
            c_stream.select(STREAM)
            totals = {python_block: [0.0, 0.0, 0, 0.0], c_block: [0.0, 0.0, 0, 0.0]}
            done = 0
            while done < args.events:
                n = min(args.block, args.events - done)
                sides = [python_block, c_block] if (rep + done // args.block) % 2 == 0 \
                    else [c_block, python_block]
                for side in sides:
                    totals[side] = [a + b for a, b in zip(totals[side], side(n))]
                done += n
            (py_s, py_c, py_n, py_sum), (c_s, c_c, c_n, c_sum) = totals[python_block], totals[c_block]
            if py_n != args.events or c_n != args.events or abs(py_sum - c_sum) > 1e-6 * abs(c_sum):
                raise SystemExit("the two sides read different data: %r" % totals)
            py_rates.append(py_n / py_s)
            c_rates.append(c_n / c_s)
            ratios.append(py_rates[-1] / c_rates[-1])
            py_cpu.append(py_c / py_n)
            c_cpu.append(c_c / c_n)
            print("pass %d: Python %.0f events/s, C %.0f events/s, ratio %.3f"
                  % (rep + 1, py_rates[-1], c_rates[-1], ratios[-1]), file=sys.stderr)
        py_stream.close()
        c_stream.close()
        load_after = open("/proc/loadavg").read().split()[:3]
    finally:
        if sim is not None:
            sim.terminate()
            sim.wait()
        shutil.rmtree(work, ignore_errors=True)

    ratio = statistics.median(ratios)
    spread = lambda s: (max(s) - min(s)) / statistics.median(s)
    row = ("| Stream.read vs TM_Read_Columns from C, 4 items (r8, 2 x i4, text), %s events, "
           "events/s | %s | %s | %.3f | >= 0.9: %s |"
           % (format(args.events, ",").replace(",", " "),
              format(round(statistics.median(py_rates)), ",").replace(",", " "),
              format(round(statistics.median(c_rates)), ",").replace(",", " "), ratio,
              "met" if ratio >= 0.9 else "NOT met"))
    cpu_line = ("CPU time per event of the reading thread (waiting for the server not counted, "
                "the library's calls included), median: Python %.2f us, C %.2f us."
                % (statistics.median(py_cpu) * 1e6, statistics.median(c_cpu) * 1e6))
    table = "\n".join([
        "| figure | Python | C | ratio | goal |",
        "|---|---|---|---|---|",
        row])
    text = "\n".join([
        "# Python package: Stream.read against TM_Read_Columns from C",
        "",
        "%s, %s, %d cores; library built Release in %s; tmsim on loopback; "
        "load average %s before, %s after." % (
            time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), platform.processor() or
            platform.machine(), os.cpu_count(), os.path.relpath(build_dir, SOURCE),
            " ".join(load_before), " ".join(load_after)),
        "",
        table,
        "",
        "Each pass selects the stream on two connections and reads all of it, 4096 events per "
        "call with the library's default window, in blocks of %d events that alternate between "
        "Stream.read (Python) and a C loop of TM_Read_Columns (bench/python_columns.c, called "
        "once per block), so that load from elsewhere falls on both alike. Text width %d bytes "
        "on both; C reads the numbers with width 1, Python with its default. Median of %d "
        "passes; the ratio is the median of the per-pass ratios. Spread ((max - min) / median): "
        "Python %.1f%%, C %.1f%%, ratios %.1f%%." % (
            args.block, TEXT_WIDTH, args.reps, 100 * spread(py_rates), 100 * spread(c_rates),
            100 * spread(ratios)),
        "",
        cpu_line,
        "",
        "Run: `PYTHON=${PYTHON:-/usr/bin/python3}; $PYTHON bench/bench_python.py` "
        "(options --build, --events, --reps, --block).",
        ""])
    os.makedirs(os.path.join(SOURCE, "bench", "results"), exist_ok=True)
    with open(os.path.join(SOURCE, "bench", "results", "python.md"), "w") as out:
        out.write(text)
    print(table)
    return 0 if ratio >= 0.9 else 1


if __name__ == "__main__":
    sys.exit(main())
