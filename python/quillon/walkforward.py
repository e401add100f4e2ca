"""Walk-forward analysis: choose parameters on a training window, trade them on the window
that follows, move on, and judge the strategy only by what it did out of sample.

``walk_forward`` makes the windows (positions, usable with ``df.iloc``):

    rolling   train [k*step, k*step + train)          test [k*step + train, ... + test)
    anchored  train [0, k*step + train)               test the same

Windows are made while at least one bar is left to test; the last test window is cut at
the end of the data, so it can be shorter than ``test`` (``partial=False`` drops it
instead). With ``step == test`` (the default) the test windows tile the data after the
first training window without gaps or overlaps.

``walk_forward_optimize`` sweeps the grid on every training window at once (one sweep over
all windows, so one process pool or one set of Dask tasks), keeps each window's best
parameters, and trades them out of sample: the signals of a test window come from its
chosen parameters with the bars from its training window's start up to the test bar as
history (indicators are warmed up, nothing later is seen), and the test windows' signals
are joined into one engine run over the whole out-of-sample span, whose equity is the
stitched out-of-sample equity. A position open at a window's end is carried into the next
window and closed by that window's signals, as it would be when trading the procedure.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np

import _quillon

from .frames import bar_frame, signal_array
from .backtest import Backtest
from .catalog import Selection
from .sweeps import (DEFAULT_METRICS, SweepError, _best_rows, _exit_text, _is_strategy, _plain,
                     sweep)

__all__ = ["Split", "walk_forward", "walk_forward_optimize", "WalkForwardResult"]


class Split(NamedTuple):
    """One walk-forward window: positional slices of the training and test bars."""

    train: slice
    test: slice


def _count(name, value, minimum=1):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number of bars, got {value!r}")
    if value < minimum:
        raise ValueError(f"{name} must be >= {minimum}, got {value}")
    return int(value)


def walk_forward(index_or_n, train, test, step=None, anchored=False, partial=True):
    """The walk-forward windows over ``index_or_n`` bars (a count, or anything with a
    length: an index, a DataFrame, an array) as a list of ``Split(train, test)`` slices.

    ``train`` and ``test`` are numbers of bars; ``step`` (default ``test``) is how far each
    window moves; ``anchored`` keeps every training window starting at bar 0. The last test
    window is cut at the end of the data (dropped when ``partial`` is False)."""
    n = index_or_n if isinstance(index_or_n, (int, np.integer)) else len(index_or_n)
    n = _count("the number of bars", n, 0)
    train, test = _count("train", train), _count("test", test)
    step = test if step is None else _count("step", step)
    if n <= train:
        raise ValueError(f"{n} bars leave nothing to test after a training window of {train}")
    splits = []
    start = train
    while start < n:
        stop = min(start + test, n)
        if stop - start < test and not partial:
            break
        splits.append(Split(slice(0 if anchored else start - train, start), slice(start, stop)))
        start += step
    return splits


@dataclass
class WalkForwardResult:
    """windows: one row per window (its bars, chosen parameters, in- and out-of-sample
    metrics); params: the chosen parameters per window; result: the engine's run over the
    whole out-of-sample span (its ``equity`` is the stitched out-of-sample equity);
    splits: the windows' positions; table: the in-sample sweep of every window."""

    windows: object
    params: list
    result: Any
    splits: list
    table: object

    @property
    def equity(self):
        return self.result.equity


def walk_forward_optimize(strategy, data, grid, train, test, *, anchored=False,
                          maximize="sharpe_ratio", constraint=None, metrics=DEFAULT_METRICS,
                          engine="processes", client=None, chunk_size=None, progress=True,
                          workers=None, start_method=None, config=None, direction=1,
                          symbol=None, **settings):
    """Optimize ``grid`` on each training window of ``data`` (one DataFrame) by
    ``maximize`` (a metric name or ``fn(row) -> float``), trade each window's choice on the
    test window after it, and stitch the test windows into one out-of-sample run. The
    strategy is a signal function ``fn(frame, **params) -> (entries, exits)``. Settings
    and engines as for ``sweep``; ties between combinations go to the first in grid order.
    Returns a WalkForwardResult."""
    import pandas as pd

    if _is_strategy(strategy) or not callable(strategy):
        raise TypeError("walk_forward_optimize takes a signal function fn(frame, **params) -> "
                        "(entries, exits): a test window's signals are computed with the "
                        "training window as history and joined into one run")
    source = None
    if isinstance(data, Selection):
        if len(data) != 1:
            raise TypeError(f"walk_forward_optimize takes one symbol; the Selection has "
                            f"{len(data)}")
        # The windows are swept from the catalog where they run; the stitched
        # out-of-sample run needs the symbol's bars here.
        source, symbol = data, symbol or data.symbols[0]
        data = data.frame(data.symbols[0])[0]
    if not isinstance(data, pd.DataFrame):
        raise TypeError("walk_forward_optimize takes one DataFrame of bars or a catalog "
                        "Selection of one symbol")
    # Every window and history the signal function reads is a slice of this one frame.
    data = bar_frame(data)
    metrics = (metrics,) if isinstance(metrics, str) else tuple(metrics)
    if isinstance(maximize, str) and maximize not in metrics:
        metrics = (maximize, *metrics)
    name = symbol or "ASSET"
    # One configuration for every window: annualisation and costs are read off the whole
    # series, so a short window does not change them.
    whole = Backtest(data, None, config, symbol=name, **settings)
    whole.signals_only("walk_forward_optimize")
    cfg = whole.config
    splits = walk_forward(len(data), train, test, anchored=anchored)

    windows = {str(k): data.iloc[s.train] if source is None else source.window(s.train)
               for k, s in enumerate(splits)}
    table = sweep(strategy, windows, grid, metrics=metrics, engine=engine, client=client,
                  chunk_size=chunk_size, progress=progress, constraint=constraint,
                  workers=workers, start_method=start_method, config=cfg,
                  direction=direction)
    if not len(table):
        raise ValueError("the grid (after the constraint) has no combinations")
    if "error" in table.columns and table["error"].notna().any():  # pragma: no cover
        raise RuntimeError("a combination failed")  # sweep raises first by default
    table = table.rename(columns={"symbol": "window"})
    table["window"] = table["window"].astype(int)
    best = _best_rows(table, maximize, 1, by="window")
    names = [c for c in table.columns if c not in ("window", *metrics)]

    span = slice(splits[0].test.start, splits[-1].test.stop)
    oos = Backtest(data.iloc[span], None, cfg, symbol=name)
    oos._intraday_fees = whole._intraday_fees  # how the schedule was chosen: by the whole
    entries, exits, rows, chosen = [], [], [], []
    for k, (split, pos) in enumerate(zip(splits, best)):
        params = {c: _plain(table[c].iat[pos]) for c in names}
        chosen.append(params)
        history = data.iloc[split.train.start:split.test.stop]
        hist_bars = Backtest(history, None, cfg, symbol=name).bars
        try:
            out = strategy(history, **params)
        except SystemExit as exit_:  # as in the sweep: not the caller's own exit
            raise SweepError(f"combination {params} on the test window {k} failed: "
                             f"{_exit_text(exit_)}", str(k), params) from None
        if not (isinstance(out, tuple) and len(out) == 2):
            raise TypeError(f"a signal function returns (entries, exits), got "
                            f"{type(out).__name__}")
        n_test = split.test.stop - split.test.start
        e = signal_array(out[0], hist_bars, "entries")[-n_test:]
        x = signal_array(out[1], hist_bars, "exits")[-n_test:]
        entries.append(e)
        exits.append(x)
        # The window on its own, from fresh capital, for the per-window table.
        tb = Backtest(data.iloc[split.test], None, cfg, symbol=name).bars
        alone = _quillon.run_single_backtest(tb.timestamps, tb.open, tb.high, tb.low,
                                             tb.close, tb.volume, e, x, direction=direction,
                                             symbol=name, config=cfg).metrics
        row = {"window": k,
               "train_start": data.index[split.train.start],
               "train_end": data.index[split.train.stop - 1],
               "test_start": data.index[split.test.start],
               "test_end": data.index[split.test.stop - 1], **params}
        for m in metrics:
            row[f"train_{m}"] = table[m].iat[pos]
        for m in metrics:
            v = getattr(alone, m)
            row[f"test_{m}"] = np.nan if v is None else v
        rows.append(row)

    b = oos.bars
    raw = _quillon.run_single_backtest(b.timestamps, b.open, b.high, b.low, b.close, b.volume,
                                       np.concatenate(entries), np.concatenate(exits),
                                       direction=direction, symbol=name, config=cfg)
    return WalkForwardResult(pd.DataFrame(rows), chosen, oos._result(raw), splits, table)
