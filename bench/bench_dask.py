"""tmclient.dask.read_range on one worker against a direct Stream.read of
the same time range, on the same tmsim in the same run.

Both read CCSDS_APID (i4) and CCSDS_SCET_UR8 (r8) of every event of a
range of a long packet file (one event a second).  The direct side
connects, selects the range and reads it into a Table; the Dask side builds
the frame of --partitions windows and computes it with Dask's synchronous
scheduler (one worker, one thread), each partition connecting, selecting
its window and reading it into its pandas partition, and Dask joining the
partitions.  So the ratio is the cost of partitions, graph and frames.
The sides alternate pass by pass; the figure is the median of the per-pass
ratios (events/s of Dask over events/s of the direct read).  With
--cluster, a LocalCluster of one worker process is timed as well (the
frame then also travels from the worker), for the record.

    PYTHON=${PYTHON:-/usr/bin/python3}
    $PYTHON bench/bench_dask.py [--build build-release] [--events 400000] [--partitions 8] \\
        [--reps 7] [--cluster] [--out FILE]

Builds (Release) tmclient, tmsim and tmbench_packets in the build directory
when they are missing and writes the table to standard output (and to
--out FILE when given).  Exit status 1 when the goal (>= 0.8) is not met.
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
STREAM_DIR = "level_zero/VELDAN/Bench/TIRSAL"  # below the domain's mission and instrument
ITEMS = {"CCSDS_APID": "i4", "CCSDS_SCET_UR8": "r8"}
GOAL = 0.8
FIRST_SECOND = 1545000000  # tmbench_packets' first time: December 2006 for tmsim's epoch


def number(value):
    return format(round(value), ",").replace(",", " ")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-release"))
    parser.add_argument("--events", type=int, default=400_000)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--cluster", action="store_true",
                        help="also time a LocalCluster of one worker process")
    parser.add_argument("--out", help="also write the table to this file")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build)
    build(build_dir)

    work = tempfile.mkdtemp(prefix="tmbench-dask.")
    sim = None
    try:
        home = os.path.join(work, "home")
        os.mkdir(home)
        use_private_client(home, os.path.join(build_dir, "lib", "libtmclient.so"))
        data = os.path.join(work, "data")
        os.makedirs(os.path.join(data, STREAM_DIR))
        subprocess.run([os.path.join(build_dir, "bench", "tmbench_packets"), "--out",
                        os.path.join(data, STREAM_DIR, "long.ptp"), "--events", str(args.events),
                        "--coarse", str(FIRST_SECOND)], check=True)
        sim = Sim(data=data, tmsim=os.path.join(build_dir, "sim", "tmsim"))
        where = sim.where()

        sys.path.insert(0, os.path.join(SOURCE, "python"))
        import numpy as np
        import pandas as pd

        import tmclient
        import tmclient.dask

        # The range of the whole file: its first second to a second past its last.
        epoch = pd.Timestamp("1958-01-01", tz="UTC")
        start = epoch + pd.Timedelta(seconds=FIRST_SECOND)
        end = start + pd.Timedelta(seconds=args.events)

        def direct():
            begin = time.perf_counter()
            with tmclient.connect(**where) as stream:
                stream.select_range(start, end)
                table = stream.read(ITEMS)
            elapsed = time.perf_counter() - begin
            return elapsed, table.events, int(np.sum(table["CCSDS_APID"], dtype=np.int64))

        def frame_of(compute):
            begin = time.perf_counter()
            ddf = tmclient.dask.read_range(start, end, ITEMS, npartitions=args.partitions,
                                           **where)
            frame = compute(ddf)
            elapsed = time.perf_counter() - begin
            return elapsed, len(frame), int(frame["CCSDS_APID"].sum())

        def on_dask():
            return frame_of(lambda ddf: ddf.compute(scheduler="sync"))

        sides = [("direct", direct), ("dask", on_dask)]
        client = cluster = None
        if args.cluster:
            import distributed
            cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                               dashboard_address=None, silence_logs=40)
            client = distributed.Client(cluster, set_as_default=False)
            sides.append(("cluster", lambda: frame_of(lambda ddf: client.compute(ddf).result())))

        load_before = open("/proc/loadavg").read().split()[:3]
        for _, side in sides:  # warm-up: imports, caches, the server's index of the file
            side()
        rates = {name: [] for name, _ in sides}
        ratios = {name: [] for name, _ in sides[1:]}
        for rep in range(args.reps):
            order = sides if rep % 2 == 0 else sides[::-1]
            results = {name: side() for name, side in order}
            seen = {(n, s) for _, n, s in results.values()}
            if len(seen) != 1 or next(iter(seen))[0] != args.events:
                raise SystemExit("the sides read different data: %r" % results)
            for name, (elapsed, events, _) in results.items():
                rates[name].append(events / elapsed)
            for name in ratios:
                ratios[name].append(rates[name][-1] / rates["direct"][-1])
            print("pass %d: %s" % (rep + 1, ", ".join(
                "%s %s events/s" % (name, number(rates[name][-1])) for name, _ in sides)),
                file=sys.stderr)
        load_after = open("/proc/loadavg").read().split()[:3]
        if client is not None:
            client.close()
            cluster.close()
    finally:
        if sim is not None:
            sim.stop()
        shutil.rmtree(work, ignore_errors=True)

    spread = lambda s: (max(s) - min(s)) / statistics.median(s)  # noqa: E731
    ratio = statistics.median(ratios["dask"])
    rows = ["| figure | Dask | direct | ratio | goal |", "|---|---|---|---|---|",
            "| read_range on one worker (synchronous scheduler, %d partitions) vs Stream.read "
            "of the same range, 2 items (i4, r8), %s events, events/s | %s | %s | %.3f | "
            ">= %.1f: %s |" % (args.partitions, number(args.events),
                               number(statistics.median(rates["dask"])),
                               number(statistics.median(rates["direct"])), ratio, GOAL,
                               "met" if ratio >= GOAL else "NOT met")]
    if "cluster" in ratios:
        rows.append("| read_range on a LocalCluster of one worker process (%d partitions, the "
                    "frame sent back) vs Stream.read, events/s | %s | %s | %.3f | (for the "
                    "record) |" % (args.partitions, number(statistics.median(rates["cluster"])),
                                   number(statistics.median(rates["direct"])),
                                   statistics.median(ratios["cluster"])))
    text = "\n".join([
        "# Python package: tmclient.dask.read_range against Stream.read",
        "",
        "%s, %s, %d cores; library built Release in %s; tmsim on loopback; load average %s "
        "before, %s after." % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                               platform.processor() or platform.machine(), os.cpu_count(),
                               os.path.relpath(build_dir, SOURCE), " ".join(load_before),
                               " ".join(load_after)),
        ""] + rows + [
        "",
        "Median of %d passes after one warm-up pass; the sides alternate in order pass by "
        "pass; the ratio is the median of the per-pass ratios. Both sides include connecting "
        "and selecting. Spread ((max - min) / median): %s." % (args.reps, ", ".join(
            "%s %.1f%%" % (name, 100 * spread(rates[name])) for name in rates)),
        "",
        "Run: `PYTHON=${PYTHON:-/usr/bin/python3}; $PYTHON bench/bench_dask.py` "
        "(options --build, --events, --partitions, --reps, --cluster, --out).",
        ""])
    if args.out:
        with open(args.out, "w") as out:
            out.write(text)
    print(text)
    return 0 if ratio >= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
