"""Several symbols, one cash pool: the result of a run over a dict of frames (a Strategy
through the engine's portfolio session, or one-call signals per symbol).

The session merges every symbol's bars into one schedule (by time, then by the order the
symbols were given) and applies them one at a time; ``next()`` runs once per timestamp,
after the last bar of that timestamp, so it sees every symbol as of that time. The engine
samples the portfolio's equity after every applied bar, so a timestamp with bars of three
symbols gives three samples, the first two valuing some symbols at the previous close. The
equity, drawdown and returns shown are those of the last sample of each timestamp, and so
are the engine's ratios and drawdowns: annualisation is the bars' own (252 for days)."""

from __future__ import annotations

import numpy as np

import _quillon

from .frames import DataError, signal_array
from .results import Result

__all__ = ["PortfolioRun", "portfolio_from_signals"]


class PortfolioRun(Result):
    """A run over several symbols: the portfolio's equity and drawdown by timestamp, the
    trades of every symbol (a ``symbol`` column), and per-symbol attribution."""

    def __init__(self, portfolio, index, samples, periods_per_year, events=None, *,
                 orders=None, bars=None, config=None, settings=None, info=None):
        super().__init__(portfolio.result, index, periods_per_year, None, events,
                         orders=orders, bars=bars, config=config, settings=settings,
                         info=info)
        self.portfolio = portfolio  # the engine's PortfolioResult
        self._samples = samples  # per timestamp: the position of its last equity sample

    def __repr__(self):
        m = self.raw.metrics
        return (f"<quillon.PortfolioRun {len(self.bars)} symbols "
                f"return={m.total_return_pct:.2f}% sharpe={m.sharpe_ratio:.2f} "
                f"trades={m.total_trades}>")

    @property
    def symbols(self):
        return list(self.bars)

    @property
    def stats(self):
        s = super().stats
        s["Symbols"] = len(self.bars)
        s["Rejected Entries"] = self.portfolio.rejected_entries
        s["Halted"] = self.portfolio.halted
        return s

    @property
    def equity(self):
        import pandas as pd
        return pd.Series(self.raw.equity_curve()[self._samples], index=self.index,
                         name="equity")

    def _per_time(self):
        """The equity by timestamp, or None when the engine sampled once per timestamp (its
        own curves are then the ones shown)."""
        if len(self._samples) == len(self.raw.equity_curve()):
            return None
        return self.raw.equity_curve()[self._samples]

    @property
    def drawdown(self):
        """Below the running peak of the equity by timestamp (from the initial capital), in
        percent: a sample between two symbols' bars of one time sets no peak."""
        import pandas as pd
        equity = self._per_time()
        if equity is None:
            return pd.Series(self.raw.drawdown_curve(), index=self.index, name="drawdown [%]")
        peak = np.maximum.accumulate(np.maximum(equity, self.raw.metrics.start_value))
        return pd.Series((peak - equity) / peak * 100.0, index=self.index,
                         name="drawdown [%]")

    @property
    def returns(self):
        """The return of the equity from one timestamp to the next (0 for the first)."""
        import pandas as pd
        equity = self._per_time()
        if equity is None:
            return pd.Series(self.raw.returns(), index=self.index, name="returns")
        out = np.zeros(len(equity))
        if len(equity) > 1:
            before = equity[:-1]
            with np.errstate(divide="ignore", invalid="ignore"):
                out[1:] = np.where(before != 0.0, (equity[1:] - before) / before, 0.0)
        return pd.Series(out, index=self.index, name="returns")

    @property
    def per_symbol(self):
        """Trades, pnl and refused entries per symbol, as the engine attributes them."""
        import pandas as pd
        rows = [(s.symbol, s.trades, s.pnl, s.rejected_entries)
                for s in self.portfolio.per_instrument]
        return pd.DataFrame(rows, columns=["symbol", "trades", "pnl", "rejected_entries"]) \
            .set_index("symbol")


def _union_index(universe):
    import pandas as pd
    stamps = np.unique(np.concatenate([b.timestamps for b in universe.values()]))
    tz = next(iter(universe.values())).index.tz
    return stamps, pd.DatetimeIndex(stamps.astype("datetime64[ns]")).tz_localize("UTC") \
        .tz_convert(tz)


def portfolio_from_signals(bt, entries, exits, direction=1):
    """Entry and exit signals per symbol run in one call over a shared pool; the symbols'
    bars must share one calendar (the one-call runner steps them bar by bar together)."""
    universe = bt.universe
    first_symbol, first = next(iter(universe.items()))
    for symbol, b in universe.items():
        if len(b) != len(first) or not np.array_equal(b.timestamps, first.timestamps):
            raise DataError(f"{symbol} has other timestamps than {first_symbol}: one-call "
                            f"signals need every symbol on the same bars; align them "
                            f"(df.reindex(common_index)) or use a Strategy over the dict")
    for name, given in (("entries", entries), ("exits", exits)):
        if not hasattr(given, "keys") or set(given.keys()) != set(universe):
            raise DataError(f"{name} must be a dict with the same symbols as the data "
                            f"({', '.join(universe)})")
    instruments = [(b.timestamps, b.open, b.high, b.low, b.close, b.volume,
                    signal_array(entries[s], b, f"entries[{s!r}]"),
                    signal_array(exits[s], b, f"exits[{s!r}]"), direction, 1.0, s)
                   for s, b in universe.items()]
    portfolio = _quillon.run_portfolio_backtest(instruments, config=bt.config)
    bt._check_costs(portfolio.result)
    samples = np.arange(len(first), dtype=np.int64)
    return PortfolioRun(portfolio, first.index, samples, bt.config.periods_per_year, None, bars=dict(universe),
                        config=bt.config, settings=bt.settings)
