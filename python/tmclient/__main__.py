"""Quick looks from the command line:

    python3 -m tmclient plot ITEM[:TYPE]... (--stream NAME | --from T --to T) -o out.png
    python3 -m tmclient dump ITEM[:TYPE]... (--stream NAME | --from T --to T) [-o out.csv]
    python3 -m tmclient --version

``plot`` draws each item against event time, one panel per item (UTC axis;
integer items as points); ``dump`` writes CSV as tmdump does.  An item that
the server refuses in every event (a mistyped name, the wrong type) is a
failure, not an empty column.  Exit status 0 on success (the end of
the stream included), 1 on a failure (after the error's name, message,
description and code on standard error), 2 on a usage error.
"""

import argparse
import sys

import numpy as np

from . import TIME_ITEM, TMError, __version__, connect, library_path, version
from .stream import DEFAULT_DOMAIN, _TYPES

__all__ = ["main", "format_real", "csv_field", "figure"]


def _item(text):
    name, _, rest = text.partition(":")
    kind, _, width = rest.partition(":")
    kind = (kind or "r8").lower()
    if not name:
        raise argparse.ArgumentTypeError("empty item name in %r" % text)
    if kind not in _TYPES:
        raise argparse.ArgumentTypeError("unknown type %r in %r (i4, r4, r8 or text)" % (kind, text))
    if width:
        if not width.isdigit() or int(width) < 1:
            raise argparse.ArgumentTypeError("bad width %r in %r" % (width, text))
        width = int(width)
    return name, kind, width or None


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m tmclient",
                                     description="Quick looks at telemetry items.",
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version="tmclient %s (libtmclient %s, %s)" % (__version__, version,
                                                                    library_path))
    commands = parser.add_subparsers(dest="command", required=True)
    for name, text in (("plot", "draw each item against event time into a PNG"),
                       ("dump", "write the items of every event as CSV")):
        sub = commands.add_parser(name, help=text, description=text)
        sub.add_argument("items", nargs="+", type=_item, metavar="ITEM[:TYPE[:WIDTH]]",
                         help="item name; TYPE i4, r4, r8 (default) or text")
        sub.add_argument("--stream", metavar="NAME", help="a stream by name")
        sub.add_argument("--from", dest="start", metavar="TIME",
                         help="start of a time range (UR8, ISO-8601 or the library's forms)")
        sub.add_argument("--to", dest="end", metavar="TIME", help="end of the time range")
        sub.add_argument("--domain", nargs=4, default=list(DEFAULT_DOMAIN),
                         metavar=("MISSION", "SPACECRAFT", "INSTRUMENT", "EVENT"))
        sub.add_argument("--time-item", default=TIME_ITEM, metavar="NAME",
                         help="the R8 item holding the event time (default %(default)s)")
        sub.add_argument("--limit", type=int, metavar="N", help="stop after N events")
        sub.add_argument("--window", type=int, metavar="N", help="events in flight")
        sub.add_argument("--timeout", type=float, metavar="SECONDS", help="reply time limit")
        sub.add_argument("-o", dest="output", metavar="FILE", required=name == "plot",
                         help="output file" + ("" if name == "plot" else " (default: standard output)"))
        if name == "dump":
            sub.add_argument("--time", choices=("ur8", "iso", "both"), default="both",
                             help="event-time columns (default both)")
    return parser


def _read(args):
    with connect(tuple(args.domain), timeout=args.timeout) as stream:
        if args.stream is not None:
            stream.select(args.stream)
        else:
            stream.select_range(args.start, args.end)
        items = {name: kind for name, kind, _ in args.items}
        widths = {name: width for name, _, width in args.items if width}
        return stream.read(items, max_events=args.limit, window=args.window, widths=widths,
                           time_item=args.time_item)


def format_real(value):
    """The shortest text that reads back to the same value (float32 values
    at their own precision), in the fixed or scientific form, whichever is
    shorter (fixed on a tie), as C++'s std::to_chars writes it."""
    if np.isnan(value):
        return "nan" if not np.signbit(value) else "-nan"
    if np.isinf(value):
        return "inf" if value > 0 else "-inf"
    sci = np.format_float_scientific(value, unique=True, trim="-", exp_digits=2)
    mantissa, exponent = sci.split("e")
    sign = "-" if mantissa.startswith("-") else ""
    digits = mantissa.lstrip("-").replace(".", "")
    exp = int(exponent)
    scientific = sign + digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + \
        "e%s%02d" % ("-" if exp < 0 else "+", abs(exp))
    point = exp + 1  # digits before the decimal point
    if point <= 0:
        fixed = "0." + "0" * -point + digits
    elif point >= len(digits):
        fixed = digits + "0" * (point - len(digits))
    else:
        fixed = digits[:point] + "." + digits[point:]
    fixed = sign + fixed
    return fixed if len(fixed) <= len(scientific) else scientific


def csv_field(raw):
    """A text as one CSV field (RFC 4180): quoted when it holds a comma, a
    quote or a line break (quotes doubled), and when empty."""
    if raw and not any(c in raw for c in (b",", b'"', b"\r", b"\n")):
        return raw
    return b'"' + raw.replace(b'"', b'""') + b'"'


def _iso(times):
    """ISO-8601 UTC texts to the nearest millisecond ("" for NaN)."""
    bad = ~np.isfinite(times)
    ms = np.rint(np.where(bad, 0.0, times) * 86400000.0).astype(np.int64) + 4383 * 86400000
    text = np.datetime_as_string(ms.view("M8[ms]"), unit="ms")
    return ["" if b else t + "Z" for t, b in zip(text, bad)]


def _dump(args, table, out):
    header = []
    if args.time in ("ur8", "both"):
        header.append("time_ur8")
    if args.time in ("iso", "both"):
        header.append("time_iso")
    names = list(table)
    header += names
    out.write(b",".join(csv_field(h.encode()) for h in header) + b"\n")
    times = table.times if table.times is not None else np.full(table.events, np.nan)
    iso = _iso(times)
    texts = {n: table.texts(n) for n in names if table.types[n] == "text"}
    for r in range(table.events):
        fields = []
        if args.time in ("ur8", "both"):
            fields.append(b"" if np.isnan(times[r]) else format_real(times[r]).encode())
        if args.time in ("iso", "both"):
            fields.append(iso[r].encode())
        for name in names:
            if table.statuses[name][r] != 0:
                fields.append(b"")
                continue
            kind = table.types[name]
            if kind == "text":
                fields.append(csv_field(texts[name][r]))
                continue
            values = table[name]
            row = values[r:r + 1] if values.ndim == 1 else values[r, :table.counts[name][r]]
            if kind == "i4":
                fields.append(" ".join(str(int(v)) for v in row).encode())
            else:
                fields.append(" ".join(format_real(v) for v in row).encode())
        out.write(b",".join(fields) + b"\n")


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


def main(argv=None):
    """Runs ``plot`` or ``dump``; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if (args.stream is None) == (args.start is None or args.end is None) or \
            (args.stream is not None and (args.start or args.end)):
        parser.error("give either --stream NAME or both --from TIME and --to TIME")
    if args.command == "plot" and any(kind == "text" for _, kind, _ in args.items):
        parser.error("plot: text items cannot be drawn")
    failure = None
    try:
        table = _read(args)
    except (TypeError, ValueError) as exc:
        parser.error(str(exc))
    except TMError as error:
        # The rows read before the failure are still written.
        failure, table = error, getattr(error, "table", None)
    if table is not None:
        if args.command == "plot":
            _plot(args, table)
        elif args.output:
            with open(args.output, "wb") as out:
                _dump(args, table, out)
        else:
            _dump(args, table, sys.stdout.buffer)
            sys.stdout.flush()
    if failure is not None:
        _report(failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
