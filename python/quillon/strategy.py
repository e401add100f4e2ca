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

Given a dict of DataFrames (one per symbol) the same class runs over all of them from one
cash pool: ``self.data`` is then a dict of the symbols' bars, ``next()`` runs once per
timestamp after every symbol with a bar at that time has been stepped, orders name their
``symbol=`` and ``self.position`` is a dict of the open positions by symbol.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Optional

import numpy as np

import _quillon

from .frames import Bars, bars_from_frame, signal_array
from .results import Result
from .settings import make_config, periods_per_year

__all__ = ["Strategy", "Backtest", "run_strategy_backtest"]

_MARKET_AT = ("at_open", "at_close")


class _Revealed:
    """A full-length series shown only up to the bar being decided: x[-1] is the current
    bar's value, len(x) the bars so far."""

    __slots__ = ("_full", "_owner", "_item")

    def __init__(self, full, owner):
        self._full, self._owner = full, owner
        # next() reads x[-1], x[-2] on every bar: a memoryview hands out Python floats
        # without building a NumPy scalar each time (and copies nothing).
        try:
            self._item = memoryview(full) if full.ndim == 1 and full.dtype.kind in "fiub" \
                else full
        except (TypeError, ValueError, BufferError):
            self._item = full

    def _upto(self):
        return self._full[: self._owner._i + 1]

    def __getitem__(self, key):
        if key.__class__ is int and key < 0:
            j = self._owner._i + 1 + key
            if j >= 0:
                return self._item[j]
            raise IndexError(f"index {key} is before the first bar ({j - key} bars so far)")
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


class _Streamed:
    """A streaming ``Indicator`` fed one bar at a time before each ``next()``: x[-1] is its
    value after the current bar (None while it warms up), len(x) the bars it has seen."""

    __slots__ = ("indicator", "_seen")

    def __init__(self, indicator):
        self.indicator, self._seen = indicator, []

    def _update(self, o, h, low, c):
        self._seen.append(self.indicator.update_bar(o, h, low, c))

    def __getitem__(self, key):
        return self._seen[key]

    def __len__(self):
        return len(self._seen)

    def __float__(self):
        value = self._seen[-1] if self._seen else None
        return float("nan") if value is None else float(value)

    def __repr__(self):
        return f"<streamed {self.indicator!r} value={self.value!r}>"

    @property
    def value(self):
        return self.indicator.value

    @property
    def values(self):
        """Every value so far, NaN where the indicator was still warming up (single-valued
        kinds; tuple-valued kinds give a list)."""
        if self._seen and not isinstance(next((v for v in self._seen if v is not None), 0.0),
                                         tuple):
            return np.array([np.nan if v is None else v for v in self._seen])
        return list(self._seen)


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

    @property
    def symbol(self):
        return self._owner.symbol

    def __len__(self):
        return self._owner._i + 1


class _Feed:
    """One symbol's bars, how far the run has got through them, and where its orders go
    (the instrument index in a portfolio session; None for a single-instrument session)."""

    __slots__ = ("symbol", "bars", "inst", "_i", "data", "streams")

    def __init__(self, symbol, bars, inst=None):
        self.symbol, self.bars, self.inst = symbol, bars, inst
        self._i = len(bars) - 1  # init() sees every bar; the loop moves the cursor
        self.data = _Data(bars, self)
        self.streams = []

    def feed_streams(self):
        i, b = self._i, self.bars
        for s in self.streams:
            s._update(b.open[i], b.high[i], b.low[i], b.close[i])


def _expire_ns(expire):
    if expire is None:
        return None
    if isinstance(expire, (int, np.integer)):
        return int(expire)
    import pandas as pd
    stamp = pd.Timestamp(expire)
    if stamp.tzinfo is None:
        raise ValueError(f"expire={expire!r} has no time zone: pass a tz-aware Timestamp "
                         f"(e.g. pd.Timestamp('2024-01-05 15:30', tz='Asia/Kolkata'))")
    return int(stamp.as_unit("ns").value) if hasattr(stamp, "as_unit") else int(stamp.value)


class Strategy:
    """Subclass it: parameters as class attributes, ``init()`` for indicators, ``next()`` for
    decisions. Inside ``next()``: ``self.data`` (bars so far), ``self.position`` (the open
    position or None), ``self.cash``, ``self.equity``, and the order methods.

    Over several symbols (a dict of frames): ``self.data[symbol]``, ``self.symbols``,
    ``self.position`` a dict {symbol: open position}, and ``symbol=`` on every order."""

    def __init__(self, session, feeds, params):
        for name, value in params.items():
            if not hasattr(type(self), name) or name.startswith("_") or hasattr(Strategy, name):
                raise TypeError(f"{type(self).__name__} has no parameter {name!r}")
            setattr(self, name, value)
        if isinstance(feeds, Bars):  # one instrument's bars, as earlier versions took them
            feeds = {"ASSET": _Feed("ASSET", feeds)}
        self._session = session
        self._feeds = dict(feeds)
        self._portfolio = isinstance(session, _quillon.PortfolioSession)
        self._single = None if self._portfolio else session.position
        self.symbols = list(self._feeds)
        first = next(iter(self._feeds.values()))
        self._feed = first if len(self._feeds) == 1 else None
        # One symbol's bars by column, or {symbol: bars} over several symbols.
        self.data: Any = {s: f.data for s, f in self._feeds.items()} if self._portfolio \
            else first.data
        self._orders = []  # what was submitted, for the result's order table
        self._step = len(first.bars) - 1
        self._ts: Optional[int] = None

    # ---- to override ----
    def init(self):
        """Declare indicators with ``self.I(...)``."""

    def next(self):
        """Decide on the current bar."""

    # ---- indicators ----
    def I(self, func, *args, **kwargs):  # noqa: E743 - the conventional short name
        """An indicator computed once over the whole series (the arguments' full arrays) and
        revealed bar by bar. ``func`` returns an array (or a tuple of arrays).

        ``func`` may also be a streaming ``quillon.Indicator`` (``Indicator.ema(20)``): it is
        fed every bar of ``symbol=`` (the only symbol by default) before ``next()``."""
        if isinstance(func, _quillon.Indicator):
            if args or set(kwargs) - {"symbol"}:
                raise TypeError("a streaming Indicator takes only symbol=: it is fed each "
                                "bar's open, high, low and close")
            feed = self._route(kwargs.get("symbol"))
            streamed = _Streamed(func)
            feed.streams.append(streamed)
            return streamed
        owner = None
        plain = []
        for a in args:
            if isinstance(a, _Revealed):
                owner = owner or a._owner
                plain.append(np.asarray(a._full))
            else:
                plain.append(a)
        out = func(*plain, **kwargs)
        owner = owner or self._feed or next(iter(self._feeds.values()))
        if isinstance(out, tuple):
            return tuple(_Revealed(np.asarray(o), owner) for o in out)
        return _Revealed(np.asarray(out), owner)

    # ---- state ----
    def _route(self, symbol):
        if symbol is None:
            if self._feed is None:
                raise TypeError(f"this strategy trades several symbols "
                                f"({', '.join(self.symbols)}): pass symbol=")
            return self._feed
        try:
            return self._feeds[symbol]
        except KeyError:
            raise KeyError(f"unknown symbol {symbol!r}; the data has "
                           f"{', '.join(self.symbols)}") from None

    def _where(self, feed):
        return () if feed.inst is None else (feed.inst,)

    @property
    def position(self):
        """The open position (a PositionSnapshot) or None; over several symbols, a dict of
        the open positions by symbol (empty when flat everywhere)."""
        if self._single is not None:
            return self._single()
        out = {}
        for s, f in self._feeds.items():
            p = self._session.position(f.inst)
            if p is not None:
                out[s] = p
        return out

    @property
    def positions(self):
        if not self._portfolio:
            return self._session.positions()
        return {s: self._session.positions(f.inst) for s, f in self._feeds.items()}

    @property
    def cash(self):
        return self._session.cash()

    @property
    def equity(self):
        return self._session.equity()

    @property
    def bar(self):
        """Index of the current bar (over several symbols: of the current timestamp)."""
        return self._feed._i if self._feed is not None and not self._portfolio else self._step

    @property
    def time(self):
        """The current bar's time (a Timestamp in the exchange's time zone)."""
        if self._feed is not None and not self._portfolio:
            return self._feed.bars.index[self._feed._i]
        import pandas as pd
        tz = next(iter(self._feeds.values())).bars.index.tz
        if self._ts is None:  # init(): nothing has been stepped yet
            return None
        return pd.Timestamp(int(self._ts), unit="ns", tz="UTC").tz_convert(tz)

    # ---- orders (they act from the next bar) ----
    def _submit(self, side, *, symbol=None, size=None, units=None, limit=None, stop=None,
                sl=None, tp=None, tif="gtc", expire=None, trail=None, trail_kind="price",
                limit_offset=None, reduce_only=False, parent=None, client_id=None):
        if size is not None and units is not None:
            raise ValueError("pass size (a fraction of capital) or units, not both")
        if size is not None and not 0.0 < float(size) <= 1.0:
            raise ValueError(f"size is a fraction of the available capital in (0, 1], got {size!r}; "
                             f"use units= for a number of shares")
        if units is not None and not float(units) > 0.0:
            raise ValueError(f"units must be > 0, got {units!r}")
        feed = self._route(symbol)
        i = feed._i
        if i < 0:
            raise ValueError(f"{feed.symbol} has no bar yet: orders for it can be placed once "
                             f"its first bar has been seen")
        ts = int(feed.bars.timestamps[i])
        expire_ns = _expire_ns(expire)
        if expire_ns is not None and tif == "gtc":
            tif = "gtd"
        if trail is not None:
            if limit is not None:
                raise ValueError("a trailing stop-limit takes its limit as a distance from the "
                                 "trailing stop: pass limit_offset=, not limit=")
            kind = "trailing_stop_market" if limit_offset is None else "trailing_stop_limit"
        elif limit is not None and stop is not None:
            kind = "stop_limit"
        elif limit is not None:
            kind = "limit"
        elif stop is not None:
            kind = "stop_market"
        else:
            kind = "market"
        # A plain market order fills in the pass of the bar it names: the next one. Every
        # other order (market-on-open/close and bracket children included) takes part from
        # the bar after the one it names: it names the current bar.
        plain_market = kind == "market" and tif not in _MARKET_AT and parent is None
        submitted = i + 1 if plain_market else i
        cid = client_id or f"{side}@{i}"
        oid = self._session.submit_order(
            *self._where(feed), side, kind, submitted, ts, cid,
            units=None if units is None else float(units),
            size_frac=None if size is None else float(size),
            limit_price=None if limit is None else float(limit),
            trigger_price=None if stop is None else float(stop), tif=tif, expire_ns=expire_ns,
            stop_price=None if sl is None else float(sl),
            target_price=None if tp is None else float(tp),
            offset=None if trail is None else float(trail), offset_kind=trail_kind,
            limit_offset=0.0 if limit_offset is None else float(limit_offset),
            reduce_only=bool(reduce_only), parent_id=parent)
        self._orders.append((feed.symbol, oid, cid, side, kind, tif, units, size, limit, stop,
                             trail, sl, tp, parent, i, ts))
        return oid

    def buy(self, **kw):
        """Buy: market by default; ``limit=``, ``stop=`` (or both, a stop-limit), ``trail=``
        (a trailing stop at that distance; ``trail_kind="bps"`` for basis points,
        ``limit_offset=`` for a trailing stop-limit) for the order kind; ``size=`` a fraction
        of the capital (all of it by default) or ``units=``; ``sl=``/``tp=`` put a stop and a
        target on the position it opens; ``tif=`` ("gtc", "day", "ioc", "fok", "at_open",
        "at_close") or ``expire=`` (a Timestamp) for how long it works. Returns the order id."""
        if "size" not in kw and "units" not in kw:
            kw["size"] = 1.0
        return self._submit("buy", **kw)

    def sell(self, **kw):
        """Sell: opens a short when flat, closes (all of) a long otherwise. As ``buy``."""
        if "size" not in kw and "units" not in kw and \
                self._position_of(self._route(kw.get("symbol"))) is None:
            kw["size"] = 1.0
        return self._submit("sell", **kw)

    def _position_of(self, feed):
        return self._session.position(*self._where(feed))

    def close(self, symbol=None):
        """Close the open position at the next bar (nothing when flat). Over several symbols
        without ``symbol=``: every open position; returns the list of order ids."""
        if symbol is None and self._feed is None:
            return [oid for s in self.symbols for oid in [self.close(s)] if oid is not None]
        feed = self._route(symbol)
        p = self._position_of(feed)
        if p is None:
            return None
        return self._submit("sell" if p.direction > 0 else "buy", symbol=feed.symbol)

    def bracket(self, side="buy", *, stop, target, symbol=None, **entry):
        """An entry with a protective stop and a profit target as child orders: both start
        working when the entry fills, and whichever fills first cancels the other. ``entry``
        takes the order arguments of ``buy`` (``limit=`` for a limit entry, ``size=``...).
        Returns (entry id, stop id, target id)."""
        if side not in ("buy", "sell"):
            raise ValueError(f"side must be 'buy' or 'sell', got {side!r}")
        if "size" not in entry and "units" not in entry:
            entry["size"] = 1.0
        parent = self._submit(side, symbol=symbol, **entry)
        out = "sell" if side == "buy" else "buy"
        s = self._submit(out, symbol=symbol, stop=stop, parent=parent, reduce_only=True,
                         client_id=f"stop-of-{parent}")
        t = self._submit(out, symbol=symbol, limit=target, parent=parent, reduce_only=True,
                         client_id=f"target-of-{parent}")
        self.one_cancels_other(s, t, symbol=symbol)
        return parent, s, t

    def cancel(self, order_id, symbol=None):
        feed = self._route(symbol)
        return self._session.cancel_order(*self._where(feed), max(feed._i, 0), order_id)

    def cancel_all(self, symbol=None):
        feed = self._route(symbol)
        return self._session.cancel_all_orders(*self._where(feed), max(feed._i, 0))

    def modify(self, order_id, symbol=None, *, units=None, size=None, limit=None, stop=None):
        """Replace a working order's limit and/or stop price and/or its quantity."""
        feed = self._route(symbol)
        return self._session.modify_order(
            *self._where(feed), order_id, units=None if units is None else float(units),
            size_frac=None if size is None else float(size),
            limit_price=None if limit is None else float(limit),
            trigger_price=None if stop is None else float(stop))

    def one_cancels_other(self, *order_ids, symbol=None):
        feed = self._route(symbol)
        self._session.link_oco(*self._where(feed), list(order_ids))

    def set_stop(self, price, position_id=None):
        """Move the open position's stop (None removes it); from the next bar on."""
        if self._portfolio:
            raise TypeError("over several symbols, protect a position with a stop order "
                            "(self.sell(stop=..., symbol=...)) or a bracket")
        self._session.set_stop_price(None if price is None else float(price), position_id)

    def set_target(self, price, position_id=None):
        """Move the open position's target (None removes it); from the next bar on."""
        if self._portfolio:
            raise TypeError("over several symbols, take profit with a limit order "
                            "(self.sell(limit=..., symbol=...)) or a bracket")
        self._session.set_target_price(None if price is None else float(price), position_id)


def atr_series(config, bars):
    """The ATR an ATR-based stop or target of ``config`` reads on each bar, computed once
    over the whole series exactly as the one-call backtest computes it; None when neither
    is ATR-based. A session is handed it bar by bar (it has no bars of its own to look back
    on), so without it such a stop would never be set."""
    period = _quillon.resolve_atr_period(config)
    if not period:
        return None
    if period >= len(bars):
        return np.full(len(bars), np.nan)
    return _quillon.atr(bars.high, bars.low, bars.close, int(period))


class Backtest:
    """A backtest of one instrument's bars (a DataFrame with a DatetimeIndex and
    Open/High/Low/Close[/Volume] columns; naive times are exchange-local, ``tz``), or of
    several instruments from one cash pool (a dict {symbol: DataFrame})."""

    def __init__(self, data, strategy=None, config=None, symbol=None, tz="Asia/Kolkata",
                 session_minutes=_quillon.SESSION_NSE, **settings):
        self.strategy = strategy
        self.universe: Optional[dict] = None  # {symbol: Bars} over several symbols
        self.bars: Any = None  # one symbol's Bars
        self.symbol: Optional[str] = None
        first: Bars
        if isinstance(data, Mapping):
            if not data:
                raise ValueError("the dict of frames is empty: give one DataFrame per symbol")
            self.universe = {str(s): d if isinstance(d, Bars) else bars_from_frame(d, tz=tz)
                             for s, d in data.items()}
            first = next(iter(self.universe.values()))
        else:
            self.bars = data if isinstance(data, Bars) else bars_from_frame(data, tz=tz)
            self.symbol = symbol or "ASSET"
            first = self.bars
        spacing = first.median_spacing_ns()
        self._explicit_periods = "periods" in settings or \
            (config is not None and config.periods_per_year is not None)
        if "periods" not in settings and (config is None or config.periods_per_year is None):
            settings["periods"] = periods_per_year(spacing, session_minutes)
        if "fee_segment" not in settings and (config is None or config.fee_segment is None) \
                and "fees" not in settings:
            # Multi-day equity strategies pay the delivery schedule unless told otherwise.
            if (spacing or 0) >= 86_400_000_000_000:
                settings["fee_segment"] = "equity_delivery"
        if "session_tz_offset_ns" not in settings and \
                (config is None or not config.session_tz_offset_ns):
            offset = first.local_offset_ns()
            if offset:
                settings["session_tz_offset_ns"] = offset
        self.config = make_config(config, **settings)

    def _result(self, raw, events=None, orders=None):
        return Result(raw, None, self.config.periods_per_year, self.symbol, events,
                      orders=orders, bars=self.bars, config=self.config)

    def run(self, **params):
        """Run the strategy class (parameters override its class attributes)."""
        if self.strategy is None:
            raise TypeError("this Backtest has no strategy: use Backtest.from_signals or pass "
                            "a Strategy subclass")
        if not (isinstance(self.strategy, type) and issubclass(self.strategy, Strategy)):
            raise TypeError(f"strategy must be a quillon.Strategy subclass, got "
                            f"{self.strategy!r}")
        if self.universe is not None:
            from .multi import run_portfolio
            return run_portfolio(self, params)
        b = self.bars
        session = _quillon.KernelSession(symbol=self.symbol or "ASSET", config=self.config)
        feed = _Feed(self.symbol, b)
        strat = self.strategy(session, {self.symbol: feed}, params)
        strat.init()
        step, decide, streams = session.step, strat.next, feed.streams
        # The bars are walked through memoryviews in step: each value comes out as a Python
        # number as it is needed, with neither an index lookup per column nor a list of
        # every value held for the whole run.
        columns = [np.ascontiguousarray(a).data for a in
                   (b.timestamps, b.open, b.high, b.low, b.close, b.volume)]
        events = []
        atr = atr_series(self.config, b)
        if atr is None:
            for i, t, op, hi, lw, cl, vo in zip(range(len(b)), *columns):
                out = step(i, t, op, hi, lw, cl, vo)
                if out:
                    events.extend(out)
                feed._i = i
                if streams:
                    feed.feed_streams()
                decide()
        else:
            atr_view = np.ascontiguousarray(atr, dtype=np.float64).data
            for i, t, op, hi, lw, cl, vo, a in zip(range(len(b)), *columns, atr_view):
                out = step(i, t, op, hi, lw, cl, vo, False, False, a)
                if out:
                    events.extend(out)
                feed._i = i
                if streams:
                    feed.feed_streams()
                decide()
        raw = session.finish()
        return self._result(raw, [(self.symbol, e) for e in events], strat._orders)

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
        """Entry and exit signals (bool Series on the bars' index, or arrays) run in one call.

        With a dict of frames, ``entries`` and ``exits`` are dicts with the same symbols and
        the symbols share one cash pool (equal shares of it by default)."""
        bt = cls(data, None, config, symbol=symbol, tz=tz, **settings)
        if bt.universe is not None:
            from .multi import portfolio_from_signals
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
