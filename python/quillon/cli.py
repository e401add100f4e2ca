"""The ``quillon`` command: backtest a file of bars with a built-in strategy or the user's.

    quillon backtest bars.csv --strategy sma_cross --param fast=10 --param slow=40 \\
        --fee-segment equity_delivery --stop-atr 2 --plot out.png --report out.html
    quillon backtest bars.csv --strategy my_rules.py:Breakout --date-format %d/%m/%Y
    quillon strategies
    quillon --version

Exit status: 0 on success, 2 for a command line argparse cannot read, 1 for anything the
run refuses (a missing or unreadable file, bars that cannot be used, a parameter or setting
that cannot be meant), with a one-line message on stderr and no traceback."""

from __future__ import annotations

import argparse
import numbers
import sys
from pathlib import Path

__all__ = ["main", "read_bars"]

_TIME_COLUMNS = ("datetime", "timestamp", "date", "time", "dt")


class CliError(Exception):
    """A refusal to report in one line."""


def _pandas():
    try:
        import pandas as pd
    except ImportError:
        raise CliError("the command line needs pandas: pip install pandas") from None
    return pd


# Separators a CSV written elsewhere may use instead of commas (a European spreadsheet
# writes ';'), looked for in the header when it reads as one column.
_SEPARATORS = (";", "\t", "|")


def _one_column_separator(name, sep):
    counts = {s: str(name).count(s) for s in _SEPARATORS if s != sep}
    best = max(counts, key=lambda s: counts[s], default=None)
    return best if best is not None and counts[best] else None


def read_bars(path, sep=None, date_format=None, dayfirst=False):
    """A DataFrame of bars from a CSV or Parquet file: the index is the first column named
    like a time (datetime, timestamp, date, time), else the first column. ``sep`` is the
    CSV's field separator (a comma when None); ``date_format`` (strftime codes) or
    ``dayfirst`` say how to read dates such as 03/04/2024."""
    pd = _pandas()
    path = Path(path)
    if not path.exists():
        raise CliError(f"{path}: no such file")
    if path.is_dir():
        raise CliError(f"{path}: is a directory, not a file of bars")
    suffix = path.suffix.lower()
    try:
        if suffix in (".parquet", ".pq"):
            import importlib.util
            if importlib.util.find_spec("pyarrow") is None and \
                    importlib.util.find_spec("fastparquet") is None:
                raise CliError(f"{path}: reading Parquet needs pyarrow "
                               f"(pip install pyarrow); or save the bars as CSV")
            df = pd.read_parquet(path)
        else:
            # "\t" as typed in a shell is a backslash and a t.
            df = pd.read_csv(path, sep={None: ",", "\\t": "\t"}.get(sep, sep))
    except CliError:
        raise
    except Exception as e:  # the readers' parser errors have classes of their own
        kind = "Parquet" if suffix in (".parquet", ".pq") else "CSV"
        detail = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise CliError(f"{path}: cannot read it as {kind} ({detail})") from None
    if df.empty and not len(df.columns):
        raise CliError(f"{path}: the file holds no bars")
    if isinstance(df.index, pd.DatetimeIndex):
        if not len(df):
            raise CliError(f"{path}: no rows: the file has columns but no bars")
        return df
    if len(df.columns) == 1 and suffix not in (".parquet", ".pq"):
        other = _one_column_separator(df.columns[0], sep)
        if other is not None:
            # Read with the wrong separator, each line is one text field: its dates would
            # be misread rather than refused.
            raise CliError(f"{path}: the file reads as one column; its separator looks like "
                           f"{other!r}: pass --sep {other!r}")
    if not len(df):
        raise CliError(f"{path}: no rows: the file has a header but no bars")
    lowered = {str(c).strip().lower(): c for c in df.columns}
    name = next((lowered[n] for n in _TIME_COLUMNS if n in lowered), df.columns[0])
    column = df[name]
    try:
        if date_format is not None:
            stamps = pd.to_datetime(column.astype(str), format=date_format)
        elif column.dtype.kind in "iuf":
            # pandas would read 20240305 as nanoseconds after 1970 and run on those.
            raise CliError(f"{path}: column {name!r} holds numbers, not dates; say how to "
                           f"read them with --date-format (e.g. --date-format %Y%m%d)")
        elif column.dtype.kind == "M":
            stamps = pd.to_datetime(column)
        else:
            stamps = _text_dates(pd, column, dayfirst)
    except (TypeError, ValueError) as e:
        detail = str(e).splitlines()[0] if str(e) else type(e).__name__
        if date_format is not None:
            raise CliError(f"{path}: column {name!r} does not match --date-format "
                           f"{date_format!r} ({detail})") from None
        hint = "" if dayfirst else "; for dates written day first pass --dayfirst, or "\
            "give their form with --date-format"
        detail = detail.split(". You might want")[0]  # pandas' advice names its own keywords
        raise CliError(f"{path}: column {name!r} does not hold dates and times ({detail})"
                       f"{hint}") from None
    return df.drop(columns=[name]).set_index(pd.DatetimeIndex(stamps, name=str(name)))


def _text_dates(pd, column, dayfirst):
    """Dates written as text, all one way: the way of the first (day first with
    ``dayfirst``), or ISO 8601 in its several forms. Never date by date: 03/04 would read
    as 4 March beside a 13/04 read as 13 April, a calendar of its own."""
    try:
        return pd.to_datetime(column, dayfirst=dayfirst)
    except ValueError:
        try:
            return pd.to_datetime(column, format="ISO8601")
        except ValueError:
            pass
        raise


def _value(text):
    lowered = text.strip().lower()
    if lowered in ("true", "yes", "on"):
        return True
    if lowered in ("false", "no", "off"):
        return False
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def _params(strategy_name, strategy, pairs):
    from .examples import parameters
    known = parameters(strategy)
    out = {}
    for pair in pairs or []:
        name, sep, text = pair.partition("=")
        name = name.strip()
        if not sep or not name:
            raise CliError(f"--param {pair!r}: write it as NAME=VALUE, e.g. --param fast=10")
        if name not in known:
            raise CliError(f"{strategy_name} has no parameter {name!r}; its parameters: "
                           + ", ".join(f"{k}={v}" for k, v in known.items()))
        value = _value(text)
        default = known[name]
        if isinstance(default, bool) and not isinstance(value, bool):
            raise CliError(f"--param {name}: expected true or false, got {text!r}")
        if isinstance(default, int) and not isinstance(default, bool):
            if isinstance(value, float) and value.is_integer():
                value = int(value)
            if not isinstance(value, int) or isinstance(value, bool):
                raise CliError(f"--param {name}: expected a whole number, got {text!r}")
        elif isinstance(default, float) and isinstance(value, int) and not \
                isinstance(value, bool):
            value = float(value)
        if isinstance(default, (int, float)) and not isinstance(value, (int, float)):
            raise CliError(f"--param {name}: expected a number, got {text!r}")
        out[name] = value
    return out


def _format(value):
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, numbers.Integral):
        return f"{int(value):,}"
    try:
        return f"{float(value):,.2f}"
    except (TypeError, ValueError):
        return str(value)


def _print_run(result, name, params, out, trades_shown):
    stats = result.stats
    index = result.index
    given = " ".join(f"{k}={v}" for k, v in params.items())
    print(f"{name}{' ' + given if given else ''} on {result.symbol}: {len(index):,} bars, "
          f"{index[0]:%Y-%m-%d %H:%M} to {index[-1]:%Y-%m-%d %H:%M}", file=out)
    width = max(len(str(k)) for k in stats.index)
    for label, value in stats.items():
        print(f"  {str(label):<{width}}  {_format(value):>18}", file=out)
    trades = result.trades
    if trades_shown and len(trades):
        shown = trades.tail(trades_shown)
        print(f"\nLast {len(shown)} of {len(trades)} trades", file=out)
        cols = ["entry_time", "exit_time", "size", "entry_price", "exit_price", "pnl",
                "return_pct", "fees", "exit_reason"]
        shown = shown[cols].copy()
        daily = all(t.hour == 0 and t.minute == 0 for t in index[:50])
        for col in ("entry_time", "exit_time"):
            shown[col] = shown[col].dt.strftime("%Y-%m-%d" if daily else "%Y-%m-%d %H:%M")
        print(shown.to_string(index=False, float_format=lambda v: f"{v:,.2f}"), file=out)


# What --plot can write: an image drawn by matplotlib, or the interactive chart as a page.
_CHART_FORMATS = (".png", ".svg", ".pdf", ".html")


def _chart_suffix(path):
    from .charts import _STATIC
    suffix = Path(path).suffix.lower()
    if suffix in _STATIC or suffix in (".html", ".htm"):
        return suffix
    shown = f"unknown chart format {suffix!r}" if suffix else "no chart format given"
    raise CliError(f"--plot {path}: {shown}; name a file ending in "
                   + ", ".join(_CHART_FORMATS[:-1]) + f" or {_CHART_FORMATS[-1]}")


def _strategy_spec(text):
    """--strategy: a built-in name, or FILE.py:CLASS (FILE.py alone when the file defines
    one Strategy). Only the form is checked here; the file is read when the run starts."""
    from .examples import STRATEGIES
    if text in STRATEGIES:
        return text
    file, colon, name = text.rpartition(":")
    if (colon and file and name.isidentifier()) or (not colon and text.endswith(".py")):
        return text
    raise argparse.ArgumentTypeError(
        f"unknown strategy {text!r}: use one of {', '.join(STRATEGIES)} or "
        f"path/to/file.py:ClassName")


def _where(error, path):
    """``file:line in function`` of the innermost frame of ``error`` in the user's file."""
    import traceback
    wanted = str(Path(path).resolve())
    frames = [f for f in traceback.extract_tb(error.__traceback__)
              if f.filename and str(Path(f.filename).resolve()) == wanted]
    if not frames:
        return None
    f = frames[-1]
    return f"{path}:{f.lineno} in {f.name}"


def _describe(error):
    text = str(error).splitlines()[0] if str(error) else ""
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def load_strategy(spec):
    """The Strategy class named by ``path/to/file.py:ClassName`` (or ``file.py`` defining
    exactly one), the file run as a module the way ``python file.py`` would see its
    neighbours."""
    import importlib.machinery
    import importlib.util
    from .strategy import Strategy
    file, colon, name = spec.rpartition(":")
    if not colon:
        file, name = spec, None
    path = Path(file)
    if not path.exists():
        raise CliError(f"{path}: no such file")
    if path.is_dir():
        raise CliError(f"{path}: is a directory, not a Python file")
    module_name = f"_quillon_strategy_{abs(hash(str(path.resolve())))}"
    loader = importlib.machinery.SourceFileLoader(module_name, str(path))
    spec_of = importlib.util.spec_from_loader(module_name, loader)
    if spec_of is None:  # pragma: no cover - a source loader always gives one
        raise CliError(f"{path}: cannot be loaded as Python")
    module = importlib.util.module_from_spec(spec_of)
    sys.modules[module_name] = module  # pickling and dataclasses look classes up there
    folder = str(path.resolve().parent)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    try:
        loader.exec_module(module)
    except SyntaxError as e:
        raise CliError(f"{path}:{e.lineno}: cannot load it: SyntaxError: {e.msg}") from None
    except Exception as e:  # whatever the user's module raises as it is imported
        where = _where(e, path) or str(path)
        raise CliError(f"{where}: cannot load it: {_describe(e)}") from None
    found = [k for k, v in vars(module).items() if isinstance(v, type)
             and issubclass(v, Strategy) and v is not Strategy
             and v.__module__ == module_name]
    if name is None:
        if len(found) != 1:
            which = f"defines {len(found)} Strategy classes ({', '.join(found)})" if found \
                else "defines no Strategy class"
            raise CliError(f"{path}: {which}; name one as {path}:ClassName")
        name = found[0]
    klass = getattr(module, name, None)
    if klass is None:
        listed = f"; its Strategy classes: {', '.join(found)}" if found else \
            "; it defines no Strategy class"
        raise CliError(f"{path}: no class {name!r}{listed}")
    if not (isinstance(klass, type) and issubclass(klass, Strategy)) or klass is Strategy:
        raise CliError(f"{path}: {name} is not a subclass of quillon.Strategy")
    return name, klass


def _backtest(args, out):
    from .examples import STRATEGIES
    from .frames import DataError
    from .backtest import Backtest
    if args.plot:
        _chart_suffix(args.plot)  # before the run, not after it
    user_file = None
    if args.strategy in STRATEGIES:
        name, strategy = args.strategy, STRATEGIES[args.strategy]
    else:
        name, strategy = load_strategy(args.strategy)
        user_file = args.strategy.rpartition(":")[0] or args.strategy
    params = _params(name, strategy, args.param)
    df = read_bars(args.file, args.sep, args.date_format, args.dayfirst)
    settings = {k: v for k, v in dict(
        capital=args.capital, fees=args.fees, fee_segment=args.fee_segment,
        slippage=args.slippage, stop=args.stop, target=args.target, trailing=args.trailing,
        stop_atr=args.stop_atr, periods=args.periods).items() if v is not None}
    if args.stop_atr is not None:
        settings["atr_period"] = args.atr_period
    symbol = args.symbol or Path(args.file).stem
    try:
        bt = Backtest(df, strategy, symbol=symbol, tz=args.tz, **settings)
        result = bt.run(**params)
    except DataError as e:
        raise CliError(f"{args.file}: {e}") from None
    except Exception as e:
        # The user's own code failing: where, in their file, and what.
        where = _where(e, user_file) if user_file is not None else None
        if where is not None:
            raise CliError(f"{where}: {_describe(e)}") from None
        if isinstance(e, KeyError):  # its text is the repr of its argument
            raise CliError(str(e.args[0]) if e.args else "unknown key") from None
        if isinstance(e, (ValueError, TypeError)):
            raise CliError(str(e)) from None
        raise
    _print_run(result, name, params, out, args.trades)
    if args.plot:
        result.plot(args.plot)
        print(f"\nChart written to {args.plot}", file=out)
    if args.report:
        result.to_html(args.report)
        print(f"Report written to {args.report}", file=out)


def _strategies(args, out):
    from .examples import STRATEGIES, parameters
    for name, klass in STRATEGIES.items():
        doc = " ".join((klass.__doc__ or "").replace("``", "").split())
        params = ", ".join(f"{k}={v}" for k, v in parameters(klass).items())
        print(f"{name:<18} {params}\n{'':<18} {doc}", file=out)


def _parser():
    from .examples import STRATEGIES
    from .settings import SCHEDULES
    from . import __version__
    p = argparse.ArgumentParser(prog="quillon", description="Backtest bars with a built-in "
                                "strategy or your own on the quillon engine.")
    p.add_argument("--version", action="version", version=f"quillon {__version__}")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    b = sub.add_parser("backtest", help="run a strategy over a CSV or Parquet file of bars",
                       description="Run a strategy over a file of bars (a date/time "
                       "column and open, high, low, close[, volume] columns in any case; "
                       "naive times are read in --tz).")
    b.add_argument("file", help="CSV or Parquet file of bars")
    b.add_argument("--sep", metavar="SEP", help="field separator of a CSV file (default ',')")
    dates = b.add_mutually_exclusive_group()
    dates.add_argument("--date-format", metavar="FORMAT", help="how the dates are written, "
                       "in strftime codes (e.g. %%d/%%m/%%Y or %%Y%%m%%d)")
    dates.add_argument("--dayfirst", action="store_true", help="read 03/04/2024 as 3 April "
                       "(default: 4 March)")
    b.add_argument("--strategy", required=True, type=_strategy_spec, metavar="STRATEGY",
                   help="a built-in strategy (" + ", ".join(STRATEGIES) + "; see `quillon "
                   "strategies`) or your own Strategy class as path/to/file.py:ClassName")
    b.add_argument("--param", action="append", metavar="NAME=VALUE",
                   help="strategy parameter, repeatable (e.g. --param fast=10)")
    b.add_argument("--capital", type=float, help="initial capital (default 100000)")
    b.add_argument("--fees", type=float, help="flat fee as a fraction of notional")
    b.add_argument("--fee-segment", help="statutory cost schedule: " + ", ".join(SCHEDULES) +
                   " (daily bars default to equity_delivery)")
    b.add_argument("--slippage", type=float, help="slippage as a fraction of the price")
    b.add_argument("--stop", type=float, help="stop-loss as a fraction of the entry price")
    b.add_argument("--target", type=float, help="profit target as a fraction of the entry")
    b.add_argument("--trailing", type=float, help="trailing stop as a fraction")
    b.add_argument("--stop-atr", type=float, help="stop at this multiple of the ATR")
    b.add_argument("--atr-period", type=int, default=14, help="ATR period (default 14)")
    b.add_argument("--periods", type=float, help="periods per year for annualisation "
                   "(default: 252 for daily bars, 252 x bars per session intraday)")
    b.add_argument("--symbol", help="symbol shown in the output (default: the file name)")
    b.add_argument("--tz", default="Asia/Kolkata", help="time zone of naive times "
                   "(default Asia/Kolkata)")
    b.add_argument("--trades", type=int, default=5, metavar="N",
                   help="print the last N trades (default 5; 0 for none)")
    b.add_argument("--plot", metavar="PATH", help="save the chart: an image (.png, .svg, "
                   ".pdf) or the interactive chart (.html)")
    b.add_argument("--report", metavar="PATH", help="write a self-contained HTML report")
    b.set_defaults(run=_backtest)
    s = sub.add_parser("strategies", help="list the built-in strategies and their parameters")
    s.set_defaults(run=_strategies)
    return p


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        args.run(args, sys.stdout)
    except CliError as e:
        print(f"quillon: error: {e}", file=sys.stderr)
        return 1
    except ImportError as e:
        print(f"quillon: error: {e}", file=sys.stderr)
        return 1
    except OSError as e:  # writing the chart or the report
        print(f"quillon: error: {e.filename or ''}: {e.strerror or e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
