"""Buy-and-hold, the line every strategy is read against, run through the engine itself:
bought on the first bar with the same capital, costs and slippage as the strategy, held to
the end without stops. A line drawn from the closes alone would leave out the costs the
strategy had to pay, and flatter neither side honestly."""

from __future__ import annotations

import numpy as np

import _quillon

__all__ = ["buy_and_hold", "hold_config"]

_CARRIED = ("initial_capital", "fees", "slippage", "upon_bar_close", "apply_slippage",
            "periods_per_year", "risk_free_rate", "session_minutes", "fee_segment",
            "session_tz_offset_ns", "limit_slippage")


def hold_config(config):
    """The strategy's money settings without its stops, targets and position limits."""
    hold = _quillon.BacktestConfig()
    if config is not None:
        for name in _CARRIED:
            setattr(hold, name, getattr(config, name))
    return hold


def _signals(n):
    entries = np.zeros(n, dtype=bool)
    entries[:1] = True
    return entries, np.zeros(n, dtype=bool)


def buy_and_hold(result):
    """The equity of holding, as a Series on the result's index; over several symbols an
    equal share of the pool in each (when their bars share one calendar), else None."""
    import pandas as pd
    bars = result.bars
    if bars is None:
        return None
    config = hold_config(result.config)
    if isinstance(bars, dict):
        first = next(iter(bars.values()))
        if any(len(b) != len(first) or not np.array_equal(b.timestamps, first.timestamps)
               for b in bars.values()):
            return None
        entries, exits = _signals(len(first))
        universe = [(b.timestamps, b.open, b.high, b.low, b.close, b.volume, entries, exits,
                     1, 1.0, s) for s, b in bars.items()]
        curve = _quillon.run_portfolio_backtest(universe, config=config).result.equity_curve()
        index = first.index
    else:
        if not len(bars):
            return None
        entries, exits = _signals(len(bars))
        curve = _quillon.run_single_backtest(
            bars.timestamps, bars.open, bars.high, bars.low, bars.close, bars.volume, entries,
            exits, symbol=result.symbol or "ASSET", config=config).equity_curve()
        index = bars.index
    series = pd.Series(curve, index=index, name="buy and hold")
    return series.reindex(result.index) if not series.index.equals(result.index) else series
