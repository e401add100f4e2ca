"""Three classic strategies, ready to run and to read: a moving-average cross, RSI mean
reversion and a Donchian channel breakout. The command line runs them by name
(``quillon backtest FILE --strategy sma_cross``); in Python they are ordinary Strategy
classes to run, subclass or copy.

Each decides on the bar it has just seen and trades from the next one; channel levels are
those of the bars before the current one, so a breakout is a close beyond a level that was
already known."""

from __future__ import annotations

import math

import _quillon

from .strategy import Strategy

__all__ = ["SmaCross", "RsiReversion", "DonchianBreakout", "STRATEGIES", "parameters"]


def _ready(*values):
    return all(v is not None and not math.isnan(v) for v in values)


class SmaCross(Strategy):
    """Long while the fast simple moving average is above the slow one: buy when it crosses
    above, close when it crosses back below."""

    fast = 10
    slow = 40
    size = 1.0  # fraction of the available capital per entry

    def init(self):
        if not 0 < self.fast < self.slow:
            raise ValueError(f"sma_cross needs 0 < fast < slow, got fast={self.fast}, "
                             f"slow={self.slow}")
        self.f = self.I(_quillon.sma, self.data.Close, int(self.fast))
        self.s = self.I(_quillon.sma, self.data.Close, int(self.slow))

    def next(self):
        if len(self.data) < 2 or not _ready(self.s[-2], self.f[-2]):
            return
        up = self.f[-2] <= self.s[-2] and self.f[-1] > self.s[-1]
        down = self.f[-2] >= self.s[-2] and self.f[-1] < self.s[-1]
        if up and not self.position:
            self.buy(size=self.size)
        elif down and self.position:
            self.close()


class RsiReversion(Strategy):
    """Buy an oversold market (RSI below ``lower``), sell once it is overbought (RSI above
    ``upper``)."""

    period = 14
    lower = 30.0
    upper = 70.0
    size = 1.0

    def init(self):
        if not 0 <= self.lower < self.upper <= 100:
            raise ValueError(f"rsi_reversion needs 0 <= lower < upper <= 100, got "
                             f"lower={self.lower}, upper={self.upper}")
        self.rsi = self.I(_quillon.rsi, self.data.Close, int(self.period))

    def next(self):
        value = self.rsi[-1]
        if not _ready(value):
            return
        if not self.position and value < self.lower:
            self.buy(size=self.size)
        elif self.position and value > self.upper:
            self.close()


class DonchianBreakout(Strategy):
    """Buy a close above the highest high of the previous ``period`` bars; close below the
    lowest low of the previous ``exit_period`` bars."""

    period = 20
    exit_period = 10
    size = 1.0

    def init(self):
        if self.period < 1 or self.exit_period < 1:
            raise ValueError("donchian_breakout needs period >= 1 and exit_period >= 1")
        self.upper = self.I(_quillon.rolling_max, self.data.High, int(self.period))
        self.lower = self.I(_quillon.rolling_min, self.data.Low, int(self.exit_period))

    def next(self):
        if len(self.data) < 2:
            return
        close = self.data.Close[-1]
        if not self.position and _ready(self.upper[-2]) and close > self.upper[-2]:
            self.buy(size=self.size)
        elif self.position and _ready(self.lower[-2]) and close < self.lower[-2]:
            self.close()


STRATEGIES = {
    "sma_cross": SmaCross,
    "rsi_reversion": RsiReversion,
    "donchian_breakout": DonchianBreakout,
}


def parameters(strategy):
    """A strategy class's parameters and their defaults, in declaration order."""
    out = {}
    for klass in reversed(strategy.__mro__):
        if klass is object or klass is Strategy or not issubclass(klass, Strategy):
            continue
        for name, value in vars(klass).items():
            if name.startswith("_") or callable(value) or isinstance(
                    value, (property, staticmethod, classmethod)) or hasattr(Strategy, name):
                continue
            out[name] = value
    return out
