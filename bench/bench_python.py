"""Stream.read from Python against TM_Read_Columns from C, on the same
stream of the same tmsim in the same run, at text widths 256 and 4096; and
Stream.events against Stream.read.

Both read 4 items of every event (CCSDS_SCET_UR8 r8, CCSDS_APID and
CCSDS_SEQUENCE_COUNT i4, CCSDS_USER_DATA text) in batches of 4096 events,
each on its own connection, selecting the stream afresh each pass.  Within
a pass the sides alternate in blocks of events; the figure is the median of
the per-pass ratios (events/s of Python over events/s of C).  The C side is
bench/python_columns.c, built here with cc as a shared object against the
build's library and called once per block.  The events() figure reads the
whole stream with events() and with read() in turn, each pass.

    PYTHON=${PYTHON:-/usr/bin/python3}
    $PYTHON bench/bench_python.py [--build build-bench] [--events 100000] [--reps 7]
                                  [--output FILE]

With --threads, the figure is instead that of streams in parallel: two
threads, each on its own stream, read the two halves of a time range over
`tmsim --latency 20 --threads 2` with a window of 64 events (so each read
waits on the link, not the cores), against one thread reading the whole
range; the ratio is the one thread's time over the two threads' (goal
>= 1.8).  Passes alternate which side goes first; median of the per-pass
ratios.  It writes the table to standard output, and to --output only when
that is given.

    $PYTHON bench/bench_python.py --threads [--build build-release]
                                  [--parallel-events 8000] [--reps 7]

With --instructions, the figure is instead the instructions per event the
reading process runs (valgrind's cachegrind, without cache simulation), the
interpreter's start and the stream's set-up taken out: each side reads 1 and
then 4 blocks of 20000 events in a process of its own, and the difference
is divided by the 60000 events between.  Unlike times, the counts do not
depend on the load of the machine.  The table replaces the section
"Instructions per event" of the results file (which the timed run keeps).

    $PYTHON bench/bench_python.py --instructions [--build build-bench]

Builds (Release) tmclient, tmsim and tmbench_packets in the build directory
when they are missing, writes the table to standard output and to the
output file (bench/results/python.md); refuses to write it from a build
that is not Release.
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
# The build and tmsim helpers the package's tests use (python/tests).
sys.path.insert(0, os.path.join(SOURCE, "python", "tests"))
from tmsim_support import Sim, build, use_private_client  # noqa: E402
STREAM = "bench/long_stream.ptp"
ITEMS = {"CCSDS_SCET_UR8": "r8", "CCSDS_APID": "i4", "CCSDS_SEQUENCE_COUNT": "i4",
         "CCSDS_USER_DATA": "text"}
TEXT_WIDTHS = (256, 4096)  # 4096: the package's default width of a text item
# The C loop reads each number into a row of one value; so does Python here.
NUMBER_WIDTHS = {"CCSDS_SCET_UR8": 1, "CCSDS_APID": 1, "CCSDS_SEQUENCE_COUNT": 1}


def build_facts(build_dir):
    """(build type, C++ compiler, its flags for that type) from the cache."""
    cache = {}
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as text:
            for line in text:
                key, _, value = line.strip().partition("=")
                cache[key.split(":")[0]] = value
    except OSError:
        pass
    kind = cache.get("CMAKE_BUILD_TYPE", "") or "(none)"
    flags = (cache.get("CMAKE_CXX_FLAGS", "") + " " +
             cache.get("CMAKE_CXX_FLAGS_%s" % kind.upper(), "")).strip()
    return kind, cache.get("CMAKE_CXX_COMPILER", "?"), flags


FIRST_SECOND = 1545000000  # tmbench_packets --coarse: December 2006 for tmsim's epoch
RANGE_DIR = "level_zero/VELDAN/Bench/TIRSAL"  # below the default domain's mission
PARALLEL_GOAL = 1.8
PARALLEL_WINDOW = 64
PARALLEL_LATENCY_MS = 20


def parallel(args, build_dir):
    """Two threads reading the two halves of a range against one thread
    reading it whole, over a link with a round trip of 20 ms."""
    import datetime
    import threading

    work = tempfile.mkdtemp(prefix="tmbench-threads.")
    sim = None
    try:
        home = os.path.join(work, "home")
        os.mkdir(home)
        use_private_client(home, os.path.join(build_dir, "lib", "libtmclient.so"))
        data = os.path.join(work, "data")
        os.makedirs(os.path.join(data, RANGE_DIR))
        events = args.parallel_events
        subprocess.run([os.path.join(build_dir, "bench", "tmbench_packets"), "--out",
                        os.path.join(data, RANGE_DIR, "long.ptp"), "--events", str(events),
                        "--coarse", str(FIRST_SECOND)], check=True)
        sim = Sim(options=["--latency", str(PARALLEL_LATENCY_MS), "--threads", "2"], data=data,
                  tmsim=os.path.join(build_dir, "sim", "tmsim"))
        where = sim.where()

        sys.path.insert(0, os.path.join(SOURCE, "python"))
        import numpy as np
        import tmclient

        # One event a second: the halves meet between two events' seconds.
        start = datetime.datetime(1958, 1, 1) + datetime.timedelta(seconds=FIRST_SECOND)
        middle = start + datetime.timedelta(seconds=events // 2)
        end = start + datetime.timedelta(seconds=events)
        halves = [(start, middle - datetime.timedelta(milliseconds=500)), (middle, end)]
        items = {"CCSDS_APID": "i4", "CCSDS_SCET_UR8": "r8"}
        streams = [tmclient.connect(**where) for _ in range(2)]

        def read(stream, bounds, out):
            stream.select_range(*bounds)
            table = stream.read(items, window=PARALLEL_WINDOW)
            out.append((table.events, int(np.sum(table["CCSDS_APID"], dtype=np.int64))))

        def one():
            out = []
            begin = time.perf_counter()
            read(streams[0], (start, end), out)
            return time.perf_counter() - begin, out

        def two():
            out = []
            threads = [threading.Thread(target=read, args=(s, b, out))
                       for s, b in zip(streams, halves)]
            begin = time.perf_counter()
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            return time.perf_counter() - begin, out

        load_before = open("/proc/loadavg").read().split()[:3]
        one()  # warm-up: the server's index of the file
        times = {"one": [], "two": []}
        ratios = []
        for rep in range(args.reps):
            sides = [("one", one), ("two", two)] if rep % 2 == 0 else [("two", two), ("one", one)]
            results = {name: side() for name, side in sides}
            counts = {name: (sum(n for n, _ in out), sum(c for _, c in out))
                      for name, (_, out) in results.items()}
            if counts["one"] != counts["two"] or counts["one"][0] != events:
                raise SystemExit("the sides read different data: %r" % counts)
            for name, (elapsed, _) in results.items():
                times[name].append(elapsed)
            ratios.append(times["one"][-1] / times["two"][-1])
            print("pass %d: one thread %.3f s, two threads %.3f s, ratio %.3f"
                  % (rep + 1, times["one"][-1], times["two"][-1], ratios[-1]), file=sys.stderr)
        load_after = open("/proc/loadavg").read().split()[:3]
        for stream in streams:
            stream.close()
    finally:
        if sim is not None:
            sim.stop()
        shutil.rmtree(work, ignore_errors=True)

    ratio = statistics.median(ratios)
    build_type = build_facts(build_dir)[0]
    text = "\n".join([
        "# Python package: two streams read in parallel",
        "",
        "%s, %s, %d cores; library built %s in %s; tmsim --latency %d --threads 2 on "
        "loopback; load average %s before, %s after." % (
            time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
            platform.processor() or platform.machine(), os.cpu_count(), build_type,
            os.path.relpath(build_dir, SOURCE), PARALLEL_LATENCY_MS, " ".join(load_before),
            " ".join(load_after)),
        "",
        "| figure | one thread | two threads | ratio | goal |",
        "|---|---|---|---|---|",
        "| a range of %s events (2 items, window %d): one thread reads it whole, two threads "
        "read a half each on streams of their own, seconds | %.3f | %.3f | %.3f | >= %.1f: %s |"
        % (format(events, ",").replace(",", " "), PARALLEL_WINDOW,
           statistics.median(times["one"]), statistics.median(times["two"]), ratio,
           PARALLEL_GOAL, "met" if ratio >= PARALLEL_GOAL else "NOT met"),
        "",
        "Median of %d passes after one warm-up read; the sides alternate in order pass by "
        "pass; the ratio is the median of the per-pass ratios (one thread's time over two "
        "threads')." % args.reps,
        "",
        "Run: `PYTHON=${PYTHON:-/usr/bin/python3}; $PYTHON bench/bench_python.py --threads "
        "--build build-release`.",
        ""])
    print(text)
    if args.output:
        with open(args.output, "w") as out:
            out.write(text)
    return 0 if ratio >= PARALLEL_GOAL else 1


PROFILE_HEADING = "## Instructions per event"
PROFILE_BLOCK = 20_000
# side: (what it runs, text width or None for the package's default widths)
PROFILE_SIDES = {
    "c256": ("TM_Read_Columns from C, text width 256", 256),
    "py256": ("Stream.read, text width 256", 256),
    "c4096": ("TM_Read_Columns from C, text width 4096", 4096),
    "py4096": ("Stream.read, text width 4096", 4096),
    "read": ("Stream.read, the package's default widths", None),
    "events": ("Stream.events, the package's default widths", None),
}


def profile_child(side, blocks, build_dir, plugin):
    """Reads `blocks` blocks of events on `side` (see PROFILE_SIDES) from a
    tmsim of its own; run under cachegrind by instructions()."""
    import ctypes

    work = tempfile.mkdtemp(prefix="tmbench-python.")
    sim = None
    try:
        home = os.path.join(work, "home")
        os.mkdir(home)
        use_private_client(home, os.path.join(build_dir, "lib", "libtmclient.so"))
        tmsim = os.path.join(build_dir, "sim", "tmsim")
        data = os.path.join(work, "data")
        subprocess.run([tmsim, "--generate", data], check=True, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(data, "bench"))
        subprocess.run([os.path.join(build_dir, "bench", "tmbench_packets"), "--out",
                        os.path.join(data, STREAM), "--events", str(5 * PROFILE_BLOCK)],
                       check=True)
        sim = Sim(data=data, tmsim=tmsim)
        os.environ.update({"VELDAN_Server": sim.host, "VELDAN_TM": str(sim.port)})
        sys.path.insert(0, os.path.join(SOURCE, "python"))
        import tmclient

        width = PROFILE_SIDES[side][1]
        stream = tmclient.connect()
        stream.select(STREAM)
        c_read = ctypes.CDLL(plugin).python_bench_read
        c_read.argtypes = [ctypes.c_int] * 3 + [ctypes.POINTER(ctypes.c_long)] + \
            [ctypes.POINTER(ctypes.c_double)] * 3
        widths = None if width is None else dict(NUMBER_WIDTHS, CCSDS_USER_DATA=width)
        for _ in range(blocks):
            if side.startswith("c"):
                out = [ctypes.c_long(0)] + [ctypes.c_double(0) for _ in range(3)]
                c_read(stream.handle, PROFILE_BLOCK, width, *map(ctypes.byref, out))
            elif side == "events":
                for count, _ in enumerate(stream.events(ITEMS), 1):
                    if count == PROFILE_BLOCK:
                        break
            else:
                stream.read(ITEMS, max_events=PROFILE_BLOCK, widths=widths)
        stream.close()
    finally:
        if sim is not None:
            sim.stop()
        shutil.rmtree(work, ignore_errors=True)


def instructions(args, build_dir):
    """The instructions per event of each side, as a section of the results
    file."""
    if shutil.which("valgrind") is None:
        raise SystemExit("--instructions needs valgrind")
    work = tempfile.mkdtemp(prefix="tmbench-python.")
    try:
        plugin = os.path.join(work, "python_columns.so")
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", plugin,
                        os.path.join(SOURCE, "bench", "python_columns.c"),
                        "-I" + os.path.join(SOURCE, "include"),
                        "-L" + os.path.join(build_dir, "lib"), "-ltmclient",
                        "-Wl,-rpath," + os.path.join(build_dir, "lib")], check=True)

        def count(side, blocks):
            run = subprocess.run(
                ["valgrind", "--tool=cachegrind", "--cache-sim=no",
                 "--cachegrind-out-file=/dev/null", sys.executable, os.path.abspath(__file__),
                 "--build", build_dir, "--profile-child", side, str(blocks), plugin],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
            for line in run.stderr.splitlines():
                if "I   refs:" in line or "I refs:" in line:
                    return int(line.split(":")[1].replace(",", ""))
            raise SystemExit("no instruction count from valgrind for %s" % side)

        counts = {side: (count(side, 4) - count(side, 1)) / (3 * PROFILE_BLOCK)
                  for side in PROFILE_SIDES}
    finally:
        shutil.rmtree(work, ignore_errors=True)
    rows = ["| %s | %.0f |" % (PROFILE_SIDES[side][0], n) for side, n in counts.items()]
    ratios = ["text width %d: C / Python %.3f" % (w, counts["c%d" % w] / counts["py%d" % w])
              for w in TEXT_WIDTHS]
    ratios.append("events() against read(): %.3f" % (counts["read"] / counts["events"]))
    section = "\n".join([
        PROFILE_HEADING, "",
        "%s, library built %s in %s; valgrind --tool=cachegrind --cache-sim=no, the reading "
        "process only (tmsim runs outside it)." % (
            time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), build_facts(build_dir)[0],
            os.path.relpath(build_dir, SOURCE)),
        "",
        "| side (4 items, blocks of %d events) | instructions per event |" % PROFILE_BLOCK,
        "|---|---|"] + rows + [
        "",
        "In instructions: " + "; ".join(ratios) + ".",
        "",
        "Run: `$PYTHON bench/bench_python.py --instructions`.",
        ""])
    print(section)
    output = args.output or os.path.join(SOURCE, "bench", "results", "python.md")
    kept = ""
    if os.path.exists(output):
        with open(output) as text:
            kept = text.read().split(PROFILE_HEADING)[0].rstrip("\n") + "\n\n"
    with open(output, "w") as out:
        out.write(kept + section)
    return 0


def kept_profile(path):
    """The section "Instructions per event" of an existing results file."""
    try:
        with open(path) as text:
            content = text.read()
    except OSError:
        return ""
    return content[content.index(PROFILE_HEADING):] if PROFILE_HEADING in content else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-bench"))
    parser.add_argument("--events", type=int, default=100_000)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--block", type=int, default=20_000,
                        help="events per block; the sides alternate block by block")
    parser.add_argument("--output", default=None,
                        help="results file (default bench/results/python.md; with --threads, "
                        "none)")
    parser.add_argument("--threads", action="store_true",
                        help="measure two streams read in parallel instead")
    parser.add_argument("--parallel-events", type=int, default=8000,
                        help="events of the range read with --threads")
    parser.add_argument("--instructions", action="store_true",
                        help="count instructions per event under valgrind instead")
    parser.add_argument("--profile-child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build)
    if args.profile_child:
        side, blocks, plugin = args.profile_child
        return profile_child(side, int(blocks), build_dir, plugin)
    build(build_dir)
    if args.threads:
        return parallel(args, build_dir)
    if args.instructions:
        return instructions(args, build_dir)
    if args.output is None:
        args.output = os.path.join(SOURCE, "bench", "results", "python.md")
    build_type, compiler, flags = build_facts(build_dir)
    if build_type != "Release":
        print("NOTE: %s is a %s build, not Release: its figures say nothing of the code as "
              "users build it; no results file is written." % (build_dir, build_type),
              file=sys.stderr)

    work = tempfile.mkdtemp(prefix="tmbench-python.")
    sim = None
    try:
        home = os.path.join(work, "home")
        os.mkdir(home)
        use_private_client(home, os.path.join(build_dir, "lib", "libtmclient.so"))
        tmsim = os.path.join(build_dir, "sim", "tmsim")
        data = os.path.join(work, "data")
        subprocess.run([tmsim, "--generate", data], check=True, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(data, "bench"))
        subprocess.run([os.path.join(build_dir, "bench", "tmbench_packets"), "--out",
                        os.path.join(data, STREAM), "--events", str(args.events)], check=True)
        sim = Sim(data=data, tmsim=tmsim)
        os.environ.update({"VELDAN_Server": sim.host, "VELDAN_TM": str(sim.port)})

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

        def c_block(n, width):
            events, checksum = ctypes.c_long(0), ctypes.c_double(0)
            elapsed, cpu = ctypes.c_double(0), ctypes.c_double(0)
            c_read(c_stream.handle, n, width, ctypes.byref(events), ctypes.byref(checksum),
                   ctypes.byref(elapsed), ctypes.byref(cpu))
            return elapsed.value, cpu.value, events.value, checksum.value

        def python_block(n, width):
            cpu_start = time.thread_time()
            start = time.perf_counter()
            table = py_stream.read(ITEMS, max_events=n, widths=dict(NUMBER_WIDTHS,
                                                                     CCSDS_USER_DATA=width))
            elapsed = time.perf_counter() - start
            cpu = time.thread_time() - cpu_start
            checksum = float(np.sum(table["CCSDS_SCET_UR8"]) + np.sum(table["CCSDS_APID"]) +
                             np.sum(table["CCSDS_SEQUENCE_COUNT"]) +
                             np.sum(table.counts["CCSDS_USER_DATA"]))
            return elapsed, cpu, table.events, checksum

        load_before = open("/proc/loadavg").read().split()[:3]
        figures = {}
        for width in TEXT_WIDTHS:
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
                        totals[side] = [a + b for a, b in zip(totals[side], side(n, width))]
                    done += n
                (py_s, py_c, py_n, py_sum), (c_s, c_c, c_n, c_sum) = \
                    totals[python_block], totals[c_block]
                if py_n != args.events or c_n != args.events or \
                        abs(py_sum - c_sum) > 1e-6 * abs(c_sum):
                    raise SystemExit("the two sides read different data: %r" % totals)
                py_rates.append(py_n / py_s)
                c_rates.append(c_n / c_s)
                ratios.append(py_rates[-1] / c_rates[-1])
                py_cpu.append(py_c / py_n)
                c_cpu.append(c_c / c_n)
                print("width %d, pass %d: Python %.0f events/s, C %.0f events/s, ratio %.3f"
                      % (width, rep + 1, py_rates[-1], c_rates[-1], ratios[-1]), file=sys.stderr)
            figures[width] = (py_rates, c_rates, ratios, py_cpu, c_cpu)

        # events() against read(), whole stream each, alternating first.
        ev_rates, rd_rates, ev_ratios = [], [], []
        for rep in range(args.reps):
            rates = {}
            for side in (("events", "read") if rep % 2 == 0 else ("read", "events")):
                py_stream.select(STREAM)
                start = time.perf_counter()
                if side == "events":
                    count = sum(1 for _ in py_stream.events(ITEMS))
                else:
                    count = py_stream.read(ITEMS).events
                rates[side] = count / (time.perf_counter() - start)
                if count != args.events:
                    raise SystemExit("%s read %d events of %d" % (side, count, args.events))
            ev_rates.append(rates["events"])
            rd_rates.append(rates["read"])
            ev_ratios.append(rates["events"] / rates["read"])
            print("events() pass %d: %.0f events/s, read %.0f events/s, ratio %.3f"
                  % (rep + 1, ev_rates[-1], rd_rates[-1], ev_ratios[-1]), file=sys.stderr)
        py_stream.close()
        c_stream.close()
        load_after = open("/proc/loadavg").read().split()[:3]
    finally:
        if sim is not None:
            sim.stop()
        shutil.rmtree(work, ignore_errors=True)

    spread = lambda s: (max(s) - min(s)) / statistics.median(s)
    number = lambda v: format(round(v), ",").replace(",", " ")
    rows, notes, met = [], [], True
    for width, (py_rates, c_rates, ratios, py_cpu, c_cpu) in figures.items():
        ratio = statistics.median(ratios)
        met = met and ratio >= 0.95
        rows.append("| Stream.read vs TM_Read_Columns from C, 4 items (r8, 2 x i4, text width %d), "
                    "%s events, events/s | %s | %s | %.3f | >= 0.95: %s |"
                    % (width, number(args.events), number(statistics.median(py_rates)),
                       number(statistics.median(c_rates)), ratio,
                       "met" if ratio >= 0.95 else "NOT met"))
        notes.append("Text width %d: spread ((max - min) / median) Python %.1f%%, C %.1f%%, "
                     "ratios %.1f%%; CPU time per event of the reading thread (waiting for the "
                     "server not counted), median: Python %.2f us, C %.2f us."
                     % (width, 100 * spread(py_rates), 100 * spread(c_rates),
                        100 * spread(ratios), statistics.median(py_cpu) * 1e6,
                        statistics.median(c_cpu) * 1e6))
    ev_ratio = statistics.median(ev_ratios)
    met = met and ev_ratio >= 0.5
    rows.append("| Stream.events vs Stream.read, same 4 items, whole stream, events/s | %s | %s "
                "(read) | %.3f | >= 0.5: %s |" % (number(statistics.median(ev_rates)),
                                                  number(statistics.median(rd_rates)), ev_ratio,
                                                  "met" if ev_ratio >= 0.5 else "NOT met"))
    table = "\n".join(["| figure | Python | C | ratio | goal |", "|---|---|---|---|---|"] + rows)
    text = "\n".join([
        "# Python package: Stream.read against TM_Read_Columns from C",
        "",
        "%s, %s, %d cores; library built %s in %s (%s %s); tmsim on loopback; "
        "load average %s before, %s after." % (
            time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), platform.processor() or
            platform.machine(), os.cpu_count(), build_type, os.path.relpath(build_dir, SOURCE),
            compiler, flags, " ".join(load_before), " ".join(load_after)),
        "",
        table,
        "",
        "Each pass selects the stream on two connections and reads all of it, 4096 events per "
        "call with the library's default window, in blocks of %d events that alternate between "
        "Stream.read (Python) and a C loop of TM_Read_Columns (bench/python_columns.c, called "
        "once per block), so that load from elsewhere falls on both alike. The widths are "
        "the same on both sides: the text's as shown, 1 for each number (widths= on the "
        "Python side; its default of 256 values per number makes the library write each "
        "number's rows 1-2 KB apart, which costs more than the package does). The events() "
        "figure uses the package's default widths on both of its sides. Median of %d passes; "
        "the ratio is the median of the per-pass ratios."
        % (args.block, args.reps),
        ""] + notes + [
        "",
        "Run: `PYTHON=${PYTHON:-/usr/bin/python3}; $PYTHON bench/bench_python.py` "
        "(options --build, --events, --reps, --block, --output).",
        ""])
    print(table)
    if build_type == "Release":
        os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
        profile = kept_profile(args.output)
        with open(args.output, "w") as out:
            out.write(text + ("\n" + profile if profile else ""))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
