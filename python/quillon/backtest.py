"""``Backtest``: bars from a DataFrame (or a dict of them), then a Strategy run over them,
one-call entry/exit signals, or the best parameters of a grid.

    result = quillon.Backtest(df, SmaCross, fee_segment="equity_delivery").run(fast=20)
    result.stats, result.trades, result.equity
"""

from __future__ import annotations

import _quillon

from .catalog import Selection
from .drivers import Setup, run_strategy
from .frames import signal_array
from .multi import portfolio_from_signals
from .strategy import Strategy
from .sweeps import optimize_backtest

__all__ = ["Backtest", "run_strategy_backtest"]


class Backtest(Setup):
    """A backtest of one instrument's bars (a DataFrame with a DatetimeIndex and
    Open/High/Low/Close[/Volume] columns; naive times are exchange-local, ``tz``), or of
    several instruments from one cash pool (a dict {symbol: DataFrame}); a catalog
    Selection (``Catalog.select``) stands for either."""

    def __init__(self, data, strategy=None, config=None, symbol=None, tz="Asia/Kolkata",
                 session_minutes=_quillon.SESSION_NSE, **settings):
        self.strategy = strategy
        if isinstance(data, Selection):  # catalog symbols: read here, as frames
            frames = {s: data.frame(s)[0] for s in data.symbols}
            symbol = symbol or (data.symbols[0] if len(frames) == 1 else None)
            data = frames[data.symbols[0]] if len(frames) == 1 else frames
        super().__init__(data, config, symbol, tz, session_minutes, **settings)

    def run(self, **params):
        """Run the strategy class (parameters override its class attributes)."""
        if self.strategy is None:
            raise TypeError("this Backtest has no strategy: use Backtest.from_signals or pass "
                            "a Strategy subclass")
        if not (isinstance(self.strategy, type) and issubclass(self.strategy, Strategy)):
            raise TypeError(f"strategy must be a quillon.Strategy subclass, got "
                            f"{self.strategy!r}")
        return run_strategy(self, self.strategy, params)

    def optimize(self, grid, maximize="sharpe_ratio", constraint=None, **sweep_options):
        """The best parameters of ``grid`` for this strategy (a Strategy subclass or a signal
        function ``fn(frame, **params) -> (entries, exits)``) by ``maximize`` (a metric name
        or ``fn(row) -> float``), among the combinations ``constraint(params)`` accepts; a
        signal function reads the bars as a frame with Open, High, Low, Close and Volume
        columns. Returns the best run's Result with ``params`` and ``table`` (the whole sweep)
        set; the other options are ``quillon.sweep``'s."""
        return optimize_backtest(self, grid, maximize, constraint, **sweep_options)

    @classmethod
    def from_signals(cls, data, entries, exits, config=None, direction=1, symbol=None,
                     tz="Asia/Kolkata", **settings):
        """Entry and exit signals (bool Series on the bars' index, or arrays) run in one call.

        With a dict of frames, ``entries`` and ``exits`` are dicts with the same symbols and
        the symbols share one cash pool (equal shares of it by default)."""
        bt = cls(data, None, config, symbol=symbol, tz=tz, **settings)
        bt.signals_only("from_signals")
        if bt.universe is not None:
            return portfolio_from_signals(bt, entries, exits, direction)
        b = bt.bars
        raw = _quillon.run_single_backtest(
            b.timestamps, b.open, b.high, b.low, b.close, b.volume,
            signal_array(entries, b, "entries"), signal_array(exits, b, "exits"),
            direction=direction, symbol=bt.symbol or "ASSET", config=bt.config)
        return bt._result(raw)


def run_strategy_backtest(data, strategy, config=None, symbol=None, **params):
    """Run a Strategy subclass over a DataFrame of bars (or a dict of them); ``params``
    override its class attributes. The same as ``Backtest(data, strategy, config,
    symbol).run(**params)``."""
    return Backtest(data, strategy, config, symbol=symbol).run(**params)
