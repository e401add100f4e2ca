"""The ``quillon`` command: backtest a file of bars with a built-in strategy.

    quillon backtest bars.csv --strategy sma_cross --param fast=10 --param slow=40 \\
        --fee-segment equity_delivery --stop-atr 2 --plot out.png --report out.html
    quillon strategies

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


def read_bars(path, sep=None):
    """A DataFrame of bars from a CSV or Parquet file: the index is the first column named
    like a time (datetime, timestamp, date, time), else the first column. ``sep`` is the
    CSV's field separator (a comma when None)."""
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
    try:
        stamps = pd.to_datetime(df[name], format="mixed") if df[name].dtype == object \
            else pd.to_datetime(df[name])
    except (TypeError, ValueError) as e:
        raise CliError(f"{path}: column {name!r} does not hold dates and times "
                       f"({str(e).splitlines()[0]})") from None
    return df.drop(columns=[name]).set_index(pd.DatetimeIndex(stamps, name=str(name)))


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


def _backtest(args, out):
    from .examples import STRATEGIES
    from .frames import DataError
    from .backtest import Backtest
    strategy = STRATEGIES[args.strategy]
    params = _params(args.strategy, strategy, args.param)
    df = read_bars(args.file, args.sep)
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
    except KeyError as e:  # its text is the repr of its argument
        raise CliError(str(e.args[0]) if e.args else "unknown key") from None
    except (ValueError, TypeError) as e:
        raise CliError(str(e)) from None
    _print_run(result, args.strategy, params, out, args.trades)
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
    p = argparse.ArgumentParser(prog="quillon", description="Backtest bars with a built-in "
                                "strategy on the quillon engine.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    b = sub.add_parser("backtest", help="run a strategy over a CSV or Parquet file of bars",
                       description="Run a built-in strategy over a file of bars (a date/time "
                       "column and open, high, low, close[, volume] columns in any case; "
                       "naive times are read in --tz).")
    b.add_argument("file", help="CSV or Parquet file of bars")
    b.add_argument("--sep", metavar="SEP", help="field separator of a CSV file (default ',')")
    b.add_argument("--strategy", required=True, choices=sorted(STRATEGIES),
                   help="built-in strategy (see `quillon strategies`)")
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
    b.add_argument("--plot", metavar="PATH", help="save the chart (PNG, SVG or PDF)")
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
