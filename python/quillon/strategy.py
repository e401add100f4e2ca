"""Strategies as classes, backtests from a DataFrame, results in pandas.

A ``Strategy`` declares its parameters as class attributes (overridable per run), its
indicators in ``init()`` and its decisions in ``next()``, which the engine calls once per bar
after that bar has been stepped, with the data up to that bar. Orders placed in ``next()``
act from the following bar -- a market order fills on the next bar, a limit or stop works
from it -- so an order is never placed for a bar that has already happened.

    class SmaCross(quillon.Strategy):
        fast, slow = 10, 40

        def init(self):
            self.f = self.I(quillon.sma, self.data.Close, self.fast)
            self.s = self.I(quillon.sma, self.data.Close, self.slow)

        def next(self):
            if not self.position and self.f[-1] > self.s[-1]:
                self.buy(sl=self.data.Close[-1] * 0.95)
            elif self.position and self.f[-1] < self.s[-1]:
                self.close()

    result = quillon.Backtest(df, SmaCross, fee_segment="equity_delivery").run(fast=20)
    result.stats, result.trades, result.equity
"""

from __future__ import annotations

import numpy as np

import _quillon

from .frames import Bars, bars_from_frame, signal_array
from .results import Result
from .settings import make_config, periods_per_year

__all__ = ["Strategy", "Backtest", "run_strategy_backtest"]


class _Revealed:
    """A full-length series shown only up to the bar being decided: x[-1] is the current
    bar's value, len(x) the bars so far."""

    __slots__ = ("_full", "_owner")

    def __init__(self, full, owner):
        self._full, self._owner = full, owner

    def _upto(self):
        return self._full[: self._owner._i + 1]

    def __getitem__(self, key):
        if isinstance(key, int) and key < 0:
            return self._full[self._owner._i + 1 + key] if -key <= self._owner._i + 1 else \
                self._upto()[key]
        return self._upto()[key]

    def __len__(self):
        return self._owner._i + 1

    def __array__(self, dtype=None, copy=None):
        a = self._upto()
        return a.astype(dtype) if dtype is not None else a

    def __float__(self):
        return float(self[-1])

    def __repr__(self):
        return f"<revealed {self._upto()!r}>"

    @property
    def values(self):
        return self._upto()


class _Data:
    """The bars up to the current one, by the usual column names."""

    def __init__(self, bars, owner):
        self._bars = bars
        self.Open = _Revealed(bars.open, owner)
        self.High = _Revealed(bars.high, owner)
        self.Low = _Revealed(bars.low, owner)
        self.Close = _Revealed(bars.close, owner)
        self.Volume = _Revealed(bars.volume, owner)
        self._owner = owner

    @property
    def index(self):
        return self._bars.index[: self._owner._i + 1]

    def __len__(self):
        return self._owner._i + 1


class Strategy:
    """Subclass it: parameters as class attributes, ``init()`` for indicators, ``next()`` for
    decisions. Inside ``next()``: ``self.data`` (bars so far), ``self.position`` (the open
    position or None), ``self.cash``, ``self.equity``, and the order methods."""

    def __init__(self, session, bars, params):
        for name, value in params.items():
            if not hasattr(type(self), name) or name.startswith("_"):
                raise TypeError(f"{type(self).__name__} has no parameter {name!r}")
            setattr(self, name, value)
        self._session = session
        self._bars = bars
        self._i = len(bars) - 1  # init() sees every bar; the loop moves the cursor
        self.data = _Data(bars, self)

    # ---- to override ----
    def init(self):
        """Declare indicators with ``self.I(...)``."""

    def next(self):
        """Decide on the current bar."""

    # ---- indicators ----
    def I(self, func, *args, **kwargs):  # noqa: E743 - the conventional short name
        """An indicator computed once over the whole series (the arguments' full arrays) and
        revealed bar by bar. ``func`` returns an array (or a tuple of arrays)."""
        args = [np.asarray(a._full) if isinstance(a, _Revealed) else a for a in args]
        out = func(*args, **kwargs)
        if isinstance(out, tuple):
            return tuple(_Revealed(np.asarray(o), self) for o in out)
        return _Revealed(np.asarray(out), self)

    # ---- state ----
    @property
    def position(self):
        return self._session.position()

    @property
    def positions(self):
        return self._session.positions()

    @property
    def cash(self):
        return self._session.cash()

    @property
    def equity(self):
        return self._session.equity()

    @property
    def bar(self):
        """Index of the current bar."""
        return self._i

    # ---- orders (they act from the next bar) ----
    def _submit(self, side, *, size=None, units=None, limit=None, stop=None, sl=None, tp=None,
                tif="gtc", trail=None, trail_kind="price", client_id=None):
        if size is not None and units is not None:
            raise ValueError("pass size (a fraction of capital) or units, not both")
        if size is not None and not 0.0 < float(size) <= 1.0:
            raise ValueError(f"size is a fraction of the available capital in (0, 1], got {size!r}; "
                             f"use units= for a number of shares")
        i, ts = self._i, int(self._bars.timestamps[self._i])
        if trail is not None:
            kind = "trailing_stop_market" if limit is None else "trailing_stop_limit"
        elif limit is not None and stop is not None:
            kind = "stop_limit"
        elif limit is not None:
            kind = "limit"
        elif stop is not None:
            kind = "stop_market"
        else:
            kind = "market"
        # A market order fills in the pass of the bar it names: the next one. Working orders
        # take part from the bar after the one they name: this one names the current bar.
        submitted = i + 1 if kind == "market" else i
        return self._session.submit_order(
            side, kind, submitted, ts, client_id or f"{side}@{i}",
            units=None if units is None else float(units),
            size_frac=None if size is None else float(size),
            limit_price=None if limit is None else float(limit),
            trigger_price=None if stop is None else float(stop), tif=tif,
            stop_price=None if sl is None else float(sl),
            target_price=None if tp is None else float(tp),
            offset=None if trail is None else float(trail), offset_kind=trail_kind)

    def buy(self, **kw):
        """Buy: market by default; ``limit=``, ``stop=`` (or both), ``trail=`` for the order
        kind; ``size=`` a fraction of the capital (all of it by default) or ``units=``;
        ``sl=``/``tp=`` put a stop and a target on the position it opens. Returns the order id."""
        if "size" not in kw and "units" not in kw:
            kw["size"] = 1.0
        return self._submit("buy", **kw)

    def sell(self, **kw):
        """Sell: opens a short when flat, closes (all of) a long otherwise. As ``buy``."""
        if "size" not in kw and "units" not in kw and not self.position:
            kw["size"] = 1.0
        return self._submit("sell", **kw)

    def close(self):
        """Close the open position at the next bar (nothing when flat)."""
        p = self.position
        if p is None:
            return None
        return self._submit("sell" if p.direction > 0 else "buy")

    def cancel(self, order_id):
        return self._session.cancel_order(self._i, order_id)

    def one_cancels_other(self, *order_ids):
        self._session.link_oco(list(order_ids))


class Backtest:
    """A backtest of one instrument's bars (a DataFrame with a DatetimeIndex and
    Open/High/Low/Close[/Volume] columns; naive times are exchange-local, ``tz``)."""

    def __init__(self, data, strategy=None, config=None, symbol=None, tz="Asia/Kolkata",
                 session_minutes=375.0, **settings):
        self.bars = data if isinstance(data, Bars) else bars_from_frame(data, tz=tz)
        self.strategy = strategy
        self.symbol = symbol or "ASSET"
        if "periods" not in settings and (config is None or config.periods_per_year is None):
            settings["periods"] = periods_per_year(self.bars.median_spacing_ns(),
                                                   session_minutes)
        if "fee_segment" not in settings and (config is None or config.fee_segment is None) \
                and "fees" not in settings:
            # Multi-day equity strategies pay the delivery schedule unless told otherwise.
            spacing = self.bars.median_spacing_ns() or 0
            if spacing >= 86_400_000_000_000:
                settings["fee_segment"] = "equity_delivery"
        self.config = make_config(config, **settings)

    def _result(self, raw, events=None):
        return Result(raw, self.bars.index, self.config.periods_per_year, self.symbol, events)

    def run(self, **params):
        """Run the strategy class (parameters override its class attributes)."""
        if self.strategy is None:
            raise TypeError("this Backtest has no strategy: use Backtest.from_signals or pass "
                            "a Strategy subclass")
        b = self.bars
        session = _quillon.KernelSession(symbol=self.symbol, config=self.config)
        strat = self.strategy(session, b, params)
        strat.init()
        step, decide = session.step, strat.next
        ts, o, h, lo, c, v = (b.timestamps.tolist(), b.open.tolist(), b.high.tolist(),
                              b.low.tolist(), b.close.tolist(), b.volume.tolist())
        events = []
        for i in range(len(b)):
            events.extend(step(i, ts[i], o[i], h[i], lo[i], c[i], v[i]))
            strat._i = i
            decide()
        return self._result(session.finish(), events)

    def optimize(self, grid, maximize="sharpe_ratio", constraint=None, **sweep_options):
        """The best parameters of ``grid`` for this strategy (a Strategy subclass or a signal
        function ``fn(frame, **params) -> (entries, exits)``) by ``maximize`` (a metric name
        or ``fn(row) -> float``), among the combinations ``constraint(params)`` accepts; a
        signal function reads the bars as a frame with Open, High, Low, Close and Volume
        columns. Returns the best run's Result with ``params`` and ``table`` (the whole sweep)
        set; the other options are ``quillon.sweep``'s."""
        from .sweeps import optimize_backtest
        return optimize_backtest(self, grid, maximize, constraint, **sweep_options)

    @classmethod
    def from_signals(cls, data, entries, exits, config=None, direction=1, symbol=None,
                     tz="Asia/Kolkata", **settings):
        """Entry and exit signals (bool Series on the bars' index, or arrays) run in one call."""
        bt = cls(data, None, config, symbol=symbol, tz=tz, **settings)
        b = bt.bars
        raw = _quillon.run_single_backtest(
            b.timestamps, b.open, b.high, b.low, b.close, b.volume,
            signal_array(entries, b, "entries"), signal_array(exits, b, "exits"),
            direction=direction, symbol=bt.symbol, config=bt.config)
        return bt._result(raw)


def run_strategy_backtest(data, strategy, config=None, symbol=None, **params):
    """Run a Strategy subclass over a DataFrame of bars; ``params`` override its class
    attributes. The same as ``Backtest(data, strategy, config, symbol).run(**params)``."""
    return Backtest(data, strategy, config, symbol=symbol).run(**params)
