"""Parameter sweeps: one backtest per (symbol, parameter combination), run serially, on a
local process pool or on a Dask cluster, returned as one pandas DataFrame.

What is swept is either a *signal function* or a ``Strategy`` subclass:

    def sma_cross(df, fast, slow):
        close = df["Close"].to_numpy()
        ...
        return entries, exits          # bool arrays (or Series on df.index), len(df) each

    table = quillon.sweep(sma_cross, df, {"fast": [5, 10, 20], "slow": [50, 100]})

A signal function is called as ``fn(frame, **params)`` with the symbol's DataFrame, its bar
columns named ``Open``, ``High``, ``Low``, ``Close`` and ``Volume`` whatever their case in the
data (``quillon.frames.bar_frame``: other columns and the index as given), the same frame
``sweep``, ``Backtest.optimize`` and ``walk_forward_optimize`` all pass; it returns
``(entries, exits)``: two bool arrays, lists or Series indexed like the frame, one value per
bar. It must not modify the frame. Workers started
by fork inherit it; the others (a fork server, spawn, Dask) are sent it by cloudpickle (the
sweep extra installs it): a function or class defined in a notebook, in code fed on stdin
or in the main script travels by value, a module-level one of an importable module by
name. A Strategy subclass is run as
``Backtest(frame, cls).run(**params)``: the grid's keys must be its class attributes.

Every number in the table is the engine's: a row's metrics are those of the same run made
directly with ``Backtest.from_signals(frame, entries, exits, **settings)`` (or
``Backtest(frame, cls, **settings).run(**params)``), bit for bit, whichever engine and chunk
size ran it. Only metrics travel between processes; ``results=k`` re-runs the k best rows
per symbol in this process (runs are deterministic) and returns their full ``Result``.
"""

from __future__ import annotations

import itertools
import os
import pickle
import sys
import traceback
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Optional

import numpy as np

import _quillon

from .catalog import Selection
from .drivers import Setup, run_strategy
from .frames import bar_frame, signal_array
from .strategy import Strategy
from .workers import SweepError, WorkerDied, available_cpus, default_start_method, run_dask, \
    run_processes

__all__ = ["sweep", "build_grid", "optimize_backtest", "SweepError", "WorkerDied",
           "DEFAULT_METRICS", "METRICS", "available_cpus", "default_start_method"]

DEFAULT_METRICS = ("total_return_pct", "sharpe_ratio", "max_drawdown_pct", "total_trades",
                   "win_rate_pct")
METRICS = tuple(name for name in dir(_quillon.BacktestMetrics)
                if not name.startswith("_")
                and isinstance(getattr(_quillon.BacktestMetrics, name, None),
                               type(_quillon.BacktestMetrics.sharpe_ratio)))
ENGINES = ("serial", "processes", "dask")

# A bar is drawn only once a sweep has run this long (tqdm's own delay): short sweeps stay
# quiet even on a terminal.
PROGRESS_DELAY = 1.0


# ---- the grid ------------------------------------------------------------------------------

def _values(name, value):
    if isinstance(value, (list, tuple, range, np.ndarray)):
        values = list(value)
        if not values:
            raise ValueError(f"grid parameter {name!r} has no values")
        return values
    return [value]  # a scalar is a parameter held fixed


def build_grid(grid, constraint=None):
    """The combinations of a grid as a list of dicts, in a fixed order.

    A dict of lists is crossed in key order with the last key varying fastest (a scalar
    value is held fixed); a list of dicts is taken as it is. ``constraint(params) -> bool``
    drops the combinations it rejects."""
    if isinstance(grid, dict):
        names = [str(k) for k in grid]
        columns = [_values(k, v) for k, v in grid.items()]
        combos = [dict(zip(names, values)) for values in itertools.product(*columns)]
    elif isinstance(grid, (list, tuple)):
        combos = []
        for i, combo in enumerate(grid):
            if not isinstance(combo, dict):
                raise TypeError(f"grid entry {i} is {type(combo).__name__}, expected a dict of "
                                f"parameter values")
            combos.append(dict(combo))
    else:
        raise TypeError(f"grid must be a dict of value lists or a list of dicts, got "
                        f"{type(grid).__name__}")
    if constraint is not None:
        combos = [c for c in combos if constraint(dict(c))]
    return combos


def _param_names(combos):
    names: dict = {}
    for c in combos:
        for k in c:
            names.setdefault(k, None)
    return list(names)


# ---- one unit of work ----------------------------------------------------------------------

@dataclass
class _Symbol:
    name: str
    frame: object  # the DataFrame with the bar columns' names made one case (what a
    # signal function sees)
    setup: Optional[Setup]  # bars and the resolved configuration
    # A catalog Selection of one symbol, read by whichever process runs it (frame and setup
    # are then None): only the catalog's address travels, never the bars.
    source: object = None
    config: object = None
    settings: object = None


# The one symbol a process has read from a catalog, kept while its combinations run: a
# worker holds one symbol's bars at a time however many symbols the sweep has.
_LOADED: dict = {}


def _loaded(sym):
    """The symbol's frame and Setup, read from its catalog on first use in this process."""
    if sym.source is None:
        return sym.frame, sym.setup
    key = (sym.source.key(sym.source.symbols[0]), id(sym))
    hit = _LOADED.get(key)
    if hit is None:
        _LOADED.clear()
        frame, bars = sym.source.frame(sym.source.symbols[0])
        # Built exactly as from a frame given in memory: the same configuration follows.
        hit = (bar_frame(frame), Setup(bars, sym.config, symbol=sym.name, **sym.settings), sym)
        _LOADED[key] = hit
    return hit[0], hit[1]


@dataclass
class _Job:
    """Everything the workers need, shipped once per worker."""

    target: object  # signal function or Strategy subclass
    symbols: list
    metrics: tuple
    direction: int


def _is_strategy(target):
    return isinstance(target, type) and issubclass(target, Strategy)


def _run(job, sym, params):
    """The engine's result for one combination on one symbol."""
    frame, bt = _loaded(sym)
    if _is_strategy(job.target):
        return run_strategy(bt, job.target, params).raw
    out = job.target(frame, **params)
    if not (isinstance(out, tuple) and len(out) == 2):
        raise TypeError(f"a signal function returns (entries, exits), got "
                        f"{type(out).__name__}")
    b = bt.bars
    return _quillon.run_single_backtest(
        b.timestamps, b.open, b.high, b.low, b.close, b.volume,
        signal_array(out[0], b, "entries"), signal_array(out[1], b, "exits"),
        direction=job.direction, symbol=bt.symbol, config=bt.config)


def _metrics_row(job, raw):
    m = raw.metrics
    return tuple(getattr(m, name) for name in job.metrics)


def _portable(exc):
    try:
        pickle.dumps(exc)
        return exc
    except Exception:
        return None


def _run_chunk(shipped, items, progress=None):
    """Metrics (or an error record) for each (symbol index, combination index) item."""
    job, combos = shipped
    out = []
    pid = os.getpid()
    for s, c in items:
        if progress is not None:  # which process runs what, should one of them die
            progress[s * len(combos) + c] = pid
        try:
            row: tuple = ("ok", _metrics_row(job, _run(job, job.symbols[s], combos[c])))
        except Exception as e:  # reported with its parameters; BaseException stops the sweep
            text = "".join(traceback.format_exception_only(type(e), e)).strip()
            row = ("error", text, traceback.format_exc(), _portable(e))
        except SystemExit as e:
            # sys.exit() in the user's code is not the caller's own exit: let through, it
            # would end the caller's program with that status and no word (a worker's
            # comes back to the caller as the same SystemExit). It stops the sweep, as any
            # BaseException does, but as an error naming the combination.
            out.append(("exit", _exit_text(e), traceback.format_exc(), None))
            if progress is not None:
                progress[s * len(combos) + c] = -1
            break
        out.append(row)
        if progress is not None:
            progress[s * len(combos) + c] = -1
    return out


def _exit_text(e):
    return (f"it called sys.exit({e.code!r}) (SystemExit): a combination cannot end the "
            f"program")


# ---- the sweep -----------------------------------------------------------------------------

def _symbols(target, data, config, symbol, settings):
    try:
        import pandas as pd
    except ImportError as e:  # pragma: no cover - the package's extra installs it
        raise ImportError("sweeps take pandas DataFrames: pip install pandas") from e
    if isinstance(data, pd.DataFrame):
        data = {symbol or "ASSET": data}
    if isinstance(data, Selection):
        data = {name: data.one(name) for name in data.symbols}
    if not isinstance(data, dict) or not data:
        raise TypeError("data must be a DataFrame of bars, a non-empty dict of them or a "
                        "catalog Selection (Catalog.select)")
    out = []
    for name, frame in data.items():
        own = dict(settings)
        if isinstance(own.get("lot_size"), Mapping):  # each symbol runs alone: its own lot
            own["lot_size"] = {str(k): v for k, v in own["lot_size"].items()}.get(str(name), 1.0)
        if isinstance(frame, Selection):
            if len(frame) != 1:
                raise TypeError(f"{name!r} names a Selection of {len(frame)} symbols: one "
                                f"symbol per key")
            out.append(_Symbol(str(name), None, None, frame, config, own))
            continue
        setup = Setup(frame, config, symbol=str(name), **own)
        if not _is_strategy(target):
            setup.signals_only("a sweep of a signal function")
        out.append(_Symbol(str(name), setup.frame, setup))
    return out


def _bar(total, progress):
    if not progress or total == 0:
        return None
    stream = sys.stderr
    try:
        if not stream.isatty():
            return None
    except (AttributeError, ValueError):
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None

    class Bar(tqdm):
        monitor_interval = 0  # no monitor thread: the next sweep may still fork

    return Bar(total=total, delay=PROGRESS_DELAY, file=stream, unit="run", desc="sweep",
                dynamic_ncols=True)


class _Collector:
    """Results by item position, whatever order chunks come back in."""

    def __init__(self, job, symbols, combos, items, errors, bar):
        self.job, self.symbols, self.combos, self.items = job, symbols, combos, items
        self.errors, self.bar = errors, bar
        self.rows: list = [None] * len(items)

    def add(self, start, results):
        for k, row in enumerate(results):
            self.rows[start + k] = row
            if row[0] == "exit" or (row[0] == "error" and self.errors == "raise"):
                s, c = self.items[start + k]
                sym, params = self.symbols[s].name, self.combos[c]
                err = SweepError(f"combination {params} on {sym} failed: {row[1]}\n{row[2]}",
                                 sym, params)
                raise err from row[3]
        if self.bar is not None:
            self.bar.update(len(results))


def _serial(job, combos, chunks, collector):
    for start, chunk in chunks:
        collector.add(start, _run_chunk((job, combos), chunk))


def _label(job, combos):
    """Item i as (symbol, parameters), for the error naming what a dead worker ran."""
    def label(i):
        s, c = divmod(i, len(combos))
        return job.symbols[s].name, combos[c]
    return label




def sweep(strategy, data, grid, *, metrics=DEFAULT_METRICS, engine="processes", client=None,
          chunk_size=None, progress=True, errors="raise", constraint=None, results=0,
          maximize=None, workers=None, start_method=None, config=None, direction=1,
          symbol=None, **settings):
    """Backtest every combination of ``grid`` on every symbol of ``data``.

    strategy: a signal function ``fn(frame, **params) -> (entries, exits)`` or a Strategy
        subclass (see the module's documentation for the contract).
    data: a DataFrame of bars (named ``symbol``, "ASSET" by default), a dict
        ``{symbol: DataFrame}``, or a catalog Selection (``Catalog.select``): each symbol is
        then read by the process that runs it (on a Dask worker, from where the catalog
        lives), and only the catalog's address, the strategy and the parameters are sent.
    grid: a dict of value lists (crossed, last key fastest) or a list of parameter dicts;
        ``constraint(params) -> bool`` filters them.
    metrics: names of ``BacktestMetrics`` fields to report (``quillon.sweeps.METRICS``).
    engine: "serial", "processes" (a local pool of ``workers`` processes, by default one per
        processor this process may use, started by ``start_method`` "fork", "forkserver" or
        "spawn": by default fork while this process runs no other Python thread, else a
        fork server), or "dask" (on ``client``; a LocalCluster started and closed here if None).
        With "forkserver" or "spawn", a script that sweeps at top level needs the usual
        ``if __name__ == "__main__":`` guard, as for any multiprocessing code.
    chunk_size: combinations per task (chosen from the work size when None).
    progress: a progress bar on stderr when it is a terminal and the sweep lasts over a
        second (needs tqdm).
    errors: "raise" (a failing combination raises SweepError naming its parameters) or
        "collect" (its row gets NaN metrics and the error text in an ``error`` column). A
        worker process that dies raises WorkerDied either way; a combination that calls
        ``sys.exit()`` raises SweepError naming it either way (it does not end the program).
    results, maximize: with ``results=k``, the k best rows per symbol by ``maximize`` (a
        metric name, by default the first metric, or ``fn(row) -> float``) get their full
        ``Result`` in a ``result`` column, re-run here.
    config, direction, **settings: the backtest settings, as for ``Backtest``.

    Returns a DataFrame with one row per (symbol, combination) -- symbols in the order
    given, combinations in grid order -- and columns ``symbol``, the parameters, then the
    metrics. Ctrl-C stops the sweep and its worker processes and raises KeyboardInterrupt.
    """
    import pandas as pd

    if engine not in ENGINES:
        raise ValueError(f"engine must be one of {', '.join(ENGINES)}, got {engine!r}")
    if errors not in ("raise", "collect"):
        raise ValueError(f"errors must be 'raise' or 'collect', got {errors!r}")
    if isinstance(metrics, str):
        metrics = (metrics,)
    metrics = tuple(metrics)
    unknown = [m for m in metrics if m not in METRICS]
    if unknown or not metrics:
        raise ValueError(f"unknown metric(s) {unknown}: choose from {', '.join(METRICS)}")
    if not (_is_strategy(strategy) or callable(strategy)):
        raise TypeError("strategy must be a signal function or a Strategy subclass")
    if chunk_size is not None and int(chunk_size) < 1:
        raise ValueError(f"chunk_size must be >= 1, got {chunk_size!r}")

    combos = build_grid(grid, constraint)
    if _is_strategy(strategy):
        for c in combos:
            for k in c:
                if not hasattr(strategy, k) or k.startswith("_"):
                    raise TypeError(f"{strategy.__name__} has no parameter {k!r}")
    syms = _symbols(strategy, data, config, symbol, settings)
    job = _Job(strategy, syms, metrics, int(direction))
    items = [(s, c) for s in range(len(syms)) for c in range(len(combos))]

    cpus = workers or available_cpus()
    if chunk_size is None:
        # About four tasks per worker: enough to balance uneven combinations, few enough
        # that the per-task round trip stays small next to the runs.
        chunk_size = max(1, -(-len(items) // (cpus * 4)))
    size = int(chunk_size)
    chunks = [(i, items[i:i + size]) for i in range(0, len(items), size)]

    if engine == "processes" and start_method is None:
        start_method = default_start_method()  # before the bar, which may start a thread
    bar = _bar(len(items), progress)
    collector = _Collector(job, syms, combos, items, errors, bar)
    try:
        if not items:
            pass
        elif engine == "serial":
            _serial(job, combos, chunks, collector)
        elif engine == "processes":
            run_processes(_run_chunk, (job, combos), chunks, collector.add, len(items),
                          _label(job, combos), workers, start_method)
        else:
            run_dask(_run_chunk, (job, combos), chunks, collector.add, _label(job, combos),
                     client)
    finally:
        if bar is not None:
            bar.close()
        _LOADED.clear()

    names = _param_names(([{str(k): None for k in grid}] if isinstance(grid, dict) else [])
                         + combos)
    records = []
    any_error = False
    for (s, c), row in zip(items, collector.rows):
        rec = {"symbol": syms[s].name}
        for k in names:
            rec[k] = combos[c].get(k, np.nan)
        if row[0] == "ok":
            for k, v in zip(metrics, row[1]):
                rec[k] = np.nan if v is None else v
            rec["error"] = None
        else:
            any_error = True
            for k in metrics:
                rec[k] = np.nan
            rec["error"] = row[1]
        records.append(rec)
    columns = ["symbol", *names, *metrics] + (["error"] if any_error else [])
    table = pd.DataFrame.from_records(records, columns=columns) if records else \
        pd.DataFrame(columns=columns)
    try:
        if results:
            _attach_results(table, job, combos, items, int(results), maximize or metrics[0])
    finally:
        _LOADED.clear()  # a catalog symbol read here is not kept past the sweep
    return table


def _ranking(table, maximize):
    if callable(maximize):
        score = table.apply(maximize, axis=1).astype(float)
    else:
        if maximize not in table.columns:
            raise ValueError(f"maximize={maximize!r} is not a column of the sweep: add it to "
                             f"metrics")
        score = _numeric(table[maximize])
    return score


def _numeric(column):
    import pandas as pd
    return pd.to_numeric(column, errors="coerce").astype(float)


def _best_rows(table, maximize, k, by="symbol"):
    """Positions of the k best rows per symbol; ties keep grid order, NaN ranks last."""
    score = _ranking(table, maximize).to_numpy()
    best = []
    symbols = table[by].to_numpy()
    for name in dict.fromkeys(symbols):
        rows = np.flatnonzero(symbols == name)
        key = np.where(np.isnan(score[rows]), -np.inf, score[rows])
        order = rows[np.argsort(-key, kind="stable")]
        best.extend(order[:k].tolist())
    return best


def _full_result(job, sym, params):
    bt = _loaded(sym)[1]
    try:
        if _is_strategy(job.target):
            return run_strategy(bt, job.target, params)
        return bt._result(_run(job, sym, params))
    except SystemExit as e:  # as in the sweep itself
        raise SweepError(f"combination {params} on {sym.name} failed: {_exit_text(e)}",
                         sym.name, params) from None


def _attach_results(table, job, combos, items, k, maximize):
    column = [None] * len(table)
    for pos in _best_rows(table, maximize, k):
        if "error" in table.columns and table["error"].iat[pos] is not None:
            continue
        s, c = items[pos]
        column[pos] = _full_result(job, job.symbols[s], combos[c])
    table["result"] = column


def optimize_backtest(bt, grid, maximize="sharpe_ratio", constraint=None, *,
                      metrics=None, **sweep_kw):
    """The best combination of ``grid`` for a Backtest's strategy and settings: its full
    Result, with ``params`` (the chosen parameters) and ``table`` (the whole sweep) set."""
    if bt.strategy is None:
        raise TypeError("this Backtest has no strategy to optimize: pass a Strategy subclass "
                        "or a signal function")
    if metrics is None:
        metrics = DEFAULT_METRICS
    metrics = (metrics,) if isinstance(metrics, str) else tuple(metrics)
    if isinstance(maximize, str) and maximize not in metrics:
        metrics = (maximize, *metrics)
    table = sweep(bt.strategy, {bt.symbol: _frame_of(bt)}, grid, metrics=metrics,
                  constraint=constraint, config=bt.config, results=1, maximize=maximize,
                  **sweep_kw)
    if not len(table):
        raise ValueError("the grid (after the constraint) has no combinations")
    best = _best_rows(table, maximize, 1)[0]
    result = table["result"].iat[best]
    if result is None:
        raise SweepError("every combination failed", bt.symbol)
    names = [c for c in table.columns if c not in ("symbol", "result", "error", *metrics)]
    result.params = {k: _plain(table[k].iat[best]) for k in names}
    result.table = table.drop(columns=["result"])
    return result


def _plain(value):
    return value.item() if isinstance(value, np.generic) else value


def _frame_of(bt):
    """The Backtest's bars as the DataFrame a signal function reads (kept when it was built
    from one)."""
    frame = getattr(bt, "frame", None)
    if frame is not None:
        return frame
    import pandas as pd
    b = bt.bars
    return pd.DataFrame({"Open": b.open, "High": b.high, "Low": b.low, "Close": b.close,
                         "Volume": b.volume}, index=b.index)
