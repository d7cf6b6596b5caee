"""Quick looks from the command line:

    python3 -m tmclient plot ITEM[:TYPE]... (--stream NAME | --from T --to T) -o out.png
    python3 -m tmclient dump ITEM[:TYPE]... (--stream NAME | --from T --to T) [-o out.csv]
    python3 -m tmclient --version

``plot`` draws each item against event time, one panel per item (UTC axis;
integer items as points); ``dump`` runs tmdump, the project's export tool,
with the same items and options (tmdump is looked for beside the loaded
libtmclient, then on PATH).  An item that the server refuses in every event
(a mistyped name, the wrong type) is a failure, not an empty column.  Exit
status 0 on success (the end of the stream included), 1 on a failure (after
the error's name, message, description and code on standard error), 2 on a
usage error.
"""

import argparse
import os
import shutil
import subprocess
import sys

import numpy as np

from . import TIME_ITEM, TMError, __version__, connect, library_path, version
from .connection import DEFAULT_DOMAIN, _TYPES

__all__ = ["main", "figure", "tmdump_path"]

# The environment variables the server options override, with what they set.
_VARIABLES = (("VELDAN_Server", "--server"), ("VELDAN_TM", "--port"),
              ("VELDAN_SERVER_THREADED", "--threaded"), ("VELDAN_TM_TIMEOUT", "--timeout"))


def _item(text):
    name, _, rest = text.partition(":")
    kind, _, width = rest.partition(":")
    kind = kind.lower() or None
    if not name:
        raise argparse.ArgumentTypeError("empty item name in %r" % text)
    if kind is not None and kind not in _TYPES:
        raise argparse.ArgumentTypeError("unknown type %r in %r (i4, r4, r8 or text)" % (kind, text))
    if width:
        if not width.isdigit() or int(width) < 1:
            raise argparse.ArgumentTypeError("bad width %r in %r" % (width, text))
        width = int(width)
    return name, kind, width or None


def _port(text):
    if not text.isdigit() or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError("port must be a number from 1 to 65535, not %r" % text)
    return int(text)


def _millis(text):
    if not text.isdigit() or int(text) > 2**31 - 1:
        raise argparse.ArgumentTypeError(
            "timeout must be whole milliseconds from 0 to 2147483647, not %r" % text)
    return int(text)


def _parser():
    epilog = "environment (each overridden by its option):\n" + "".join(
        "  %-24s %s\n" % (variable, option) for variable, option in _VARIABLES)
    parser = argparse.ArgumentParser(prog="python3 -m tmclient",
                                     description="Quick looks at telemetry items.",
                                     epilog=epilog,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version="tmclient %s (libtmclient %s, %s)" % (__version__, version,
                                                                    library_path))
    commands = parser.add_subparsers(dest="command", required=True)
    for name, text in (("plot", "draw each item against event time into a PNG"),
                       ("dump", "write the items of every event as CSV (through tmdump)")):
        sub = commands.add_parser(name, help=text, description=text, epilog=epilog,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
        sub.add_argument("items", nargs="+", type=_item, metavar="ITEM[:TYPE[:WIDTH]]",
                         help="item name; TYPE i4, r4, r8 or text (default: the type the "
                              "server lists for the item, else r8)")
        sub.add_argument("--stream", metavar="NAME", help="a stream by name")
        sub.add_argument("--from", dest="start", metavar="TIME",
                         help="start of a time range (UR8 number or ISO 8601, e.g. "
                              "2006-12-16T06:00:00Z; a form with a space needs quotes)")
        sub.add_argument("--to", dest="end", metavar="TIME", help="end of the time range")
        sub.add_argument("--domain", nargs=4, default=list(DEFAULT_DOMAIN),
                         metavar=("MISSION", "SPACECRAFT", "INSTRUMENT", "EVENT"))
        sub.add_argument("--time-item", default=TIME_ITEM, metavar="NAME",
                         help="the R8 item holding the event time (default %(default)s)")
        sub.add_argument("--limit", type=int, metavar="N", help="stop after N events")
        sub.add_argument("--window", type=int, metavar="N", help="events in flight")
        sub.add_argument("--server", metavar="HOST", help="the server's host (VELDAN_Server)")
        sub.add_argument("--port", type=_port, metavar="N", help="the server's port (VELDAN_TM)")
        sub.add_argument("--threaded", action="store_true", default=None,
                         help="one connection, no set-up connection (VELDAN_SERVER_THREADED)")
        sub.add_argument("--timeout", type=_millis, metavar="MS",
                         help="reply time limit in milliseconds, 0 for none (VELDAN_TM_TIMEOUT)")
        sub.add_argument("-o", dest="output", metavar="FILE", required=name == "plot",
                         help="output file" + ("" if name == "plot" else " (default: standard output)"))
        if name == "dump":
            sub.add_argument("--time", choices=("ur8", "iso", "both"), default="both",
                             help="event-time columns (default both)")
    return parser


def _read(args):
    timeout = None if args.timeout is None else args.timeout / 1000.0
    with connect(tuple(args.domain), server=args.server, port=args.port, threaded=args.threaded,
                 timeout=timeout) as stream:
        if args.stream is not None:
            stream.select(args.stream)
        else:
            stream.select_range(args.start, args.end)
        items = {name: kind for name, kind, _ in args.items}
        widths = {name: width for name, _, width in args.items if width}
        return stream.read(items, max_events=args.limit, window=args.window, widths=widths,
                           time_item=args.time_item)


def tmdump_path():
    """The tmdump program of the loaded libtmclient: in the same build tree
    (``app/tmdump``) or installation (``bin/tmdump``), else the one on PATH;
    None when there is none."""
    here = os.path.dirname(os.path.realpath(library_path)) if os.sep in library_path else None
    for _ in range(3):
        if not here:
            break
        for candidate in (os.path.join(here, "app", "tmdump"), os.path.join(here, "bin", "tmdump")):
            if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                return candidate
        here = os.path.dirname(here)
    return shutil.which("tmdump")


def _dump(args):
    """Runs tmdump with the arguments given; its exit status."""
    program = tmdump_path()
    if program is None:
        sys.stderr.write("dump: tmdump not found beside %s nor on PATH: install the project's "
                         "programs (cmake --install) or put tmdump on PATH\n" % library_path)
        return 1
    command = [program]
    for name, kind, width in args.items:
        command.append(name + (":" + (kind or "r8") if kind or width else "") +
                       (":%d" % width if width else ""))
    if args.stream is not None:
        command += ["--stream", args.stream]
    else:
        command += ["--from", args.start, "--to", args.end]
    command += ["--domain", *args.domain, "--time", args.time, "--time-item", args.time_item]
    for option, value in (("--limit", args.limit), ("--window", args.window),
                          ("--timeout", args.timeout), ("-o", args.output)):
        if value is not None:
            command += [option, str(value)]
    # The server options reach tmdump as the variables they override, in
    # tmdump's environment only.
    env = dict(os.environ)
    for variable, value in (("VELDAN_Server", args.server), ("VELDAN_TM", args.port),
                            ("VELDAN_SERVER_THREADED", "1" if args.threaded else None)):
        if value is not None:
            env[variable] = str(value)
    sys.stdout.flush()
    return subprocess.run(command, env=env).returncode


def figure(table, title):
    """The plot's figure: one panel per item against UTC event time.  Reals
    are joined by lines; integers (counters, identifiers, flags) are drawn
    as points on whole-number ticks, since a line between two of them means
    nothing."""
    import matplotlib
    matplotlib.use("Agg")
    matplotlib.rcParams["timezone"] = "UTC"
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    names = list(table)
    if table.times is None:
        raise SystemExit("plot: the event times were not read")
    times = table.time
    fig, axes = plt.subplots(len(names), 1, sharex=True, squeeze=False,
                             figsize=(10, 2.2 * len(names) + 0.8))
    for ax, name in zip(axes[:, 0], names):
        values = table[name].astype(np.float64)
        counts = table.counts[name]
        integers = table.types[name] == "i4"
        if values.ndim == 1:
            values = np.where(counts >= 1, values, np.nan)
            if integers:
                ax.plot(times, values, ".", markersize=3, linestyle="none")
            else:
                ax.plot(times, values, ".-", markersize=2, linewidth=0.8)
        else:
            values[np.arange(values.shape[1])[None, :] >= counts[:, None]] = np.nan
            ax.plot(times, values, ".", markersize=1.5, linestyle="none")
        if integers:
            ax.yaxis.set_major_locator(MaxNLocator(integer=True))
            ax.ticklabel_format(axis="y", style="plain", useOffset=False)
        ax.set_ylabel("%s\n(%s)" % (name, table.types[name]), fontsize=8)
        ax.grid(True, linewidth=0.3)
    locator = mdates.AutoDateLocator(tz=mdates.UTC)
    axes[-1, 0].xaxis.set_major_locator(locator)
    axes[-1, 0].xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, tz=mdates.UTC))
    axes[-1, 0].set_xlabel("event time (UTC)")
    fig.suptitle("%s: %d events" % (title, table.events), fontsize=10)
    fig.tight_layout()
    return fig


def _plot(args, table):
    import matplotlib.pyplot as plt

    fig = figure(table, args.stream or "%s to %s" % (args.start, args.end))
    fig.savefig(args.output, dpi=100)
    plt.close(fig)


def _report(error):
    sys.stderr.write("Error Name: %s\nError Message: %s\nError Description: %s\nError Code: %d\n"
                     % (error.name, error.message, error.description, error.code))


def _check_output(path):
    """Why `path` cannot take the plot, or None: checked before any data is
    read."""
    directory = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        return "%s is a directory" % path
    if not os.path.isdir(directory):
        return "no directory %s" % directory
    if not os.access(directory, os.W_OK) or (os.path.exists(path) and
                                            not os.access(path, os.W_OK)):
        return "%s cannot be written (permission denied)" % path
    return None


def main(argv=None):
    """Runs ``plot`` or ``dump``; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if (args.stream is None) == (args.start is None or args.end is None) or \
            (args.stream is not None and (args.start or args.end)):
        parser.error("give either --stream NAME or both --from TIME and --to TIME")
    if args.command == "dump":
        return _dump(args)
    if any(kind == "text" for _, kind, _ in args.items):
        parser.error("plot: text items cannot be drawn")
    problem = _check_output(args.output)
    if problem:
        parser.error("plot: -o %s" % problem)
    failure = None
    try:
        table = _read(args)
    except (TypeError, ValueError) as exc:
        parser.error(str(exc))
    except TMError as error:
        # The rows read before the failure are still drawn.
        failure, table = error, getattr(error, "table", None)
    if table is not None and table.events == 0:
        sys.stderr.write("plot: no events in %s: nothing drawn, %s not written\n"
                         % (args.stream or "%s to %s" % (args.start, args.end), args.output))
        table = None
        if failure is None:
            return 1
    if table is not None:
        _plot(args, table)
    if failure is not None:
        _report(failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
