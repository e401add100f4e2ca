"""Strategies as classes, backtests from a DataFrame, results in pandas.

A ``Strategy`` declares its parameters as class attributes (overridable per run), its
indicators in ``init()`` and its decisions in ``next()``, which the engine calls once per bar
after that bar has been stepped, with the data up to that bar. Orders placed in ``next()``
act from the following bar -- a market order fills at the next bar's open
(``Backtest(trade_on_close=True)``: at the next bar's close), a limit or stop works from it --
so an order is never placed for a bar that has already happened.

How the engine fills and sizes them:

- Sizes are whole shares unless told otherwise: ``Backtest(lot_size=75)`` (or
  ``{symbol: lot}``) rounds every entry down to whole lots, ``lot_size=None`` trades
  fractional units. An entry too small for one lot is refused ("zero_size").
- A position's stop and target (``sl=``/``tp=``, ``set_stop``/``set_target``, the
  ``Backtest(stop=, target=)`` fractions) are first tested on the bar after the entry bar:
  the entry bar's own high and low never trigger them. A stop gapped through fills at the
  open.
- Within a bar, a position's stop and target are tested before orders: when a stop is hit
  on the bar a market exit is placed for, the stop closes the position (at the stop, or the
  open if it gapped) and the market exit finds nothing to close.
- One position per symbol: an order on the open position's side is refused when placed
  (there is no pyramiding); ``close()`` then ``buy()`` on the same bar re-enters.
- A bracket's stop and target exit as "StopLoss" and "TakeProfit"; other closing orders as
  "Order".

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

import numbers
from typing import Any, Optional

import numpy as np

import _quillon

from .frames import Bars

__all__ = ["Strategy", "Order"]

_MARKET_AT = ("at_open", "at_close")


def _short_text(value):
    if isinstance(value, bool) or value is None:
        return str(value)
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return f"{float(value):g}"
    if isinstance(value, str) and len(value) <= 12:
        return value
    return None


def indicator_label(func, args, kwargs):
    """``sma(20)``: the function's name and its scalar arguments (the series it reads are
    left out: they are the same bars every indicator reads)."""
    name = getattr(func, "__name__", None) or type(func).__name__
    shown = [s for s in map(_short_text, args) if s is not None]
    shown += [f"{k}={s}" for k, s in ((k, _short_text(v)) for k, v in kwargs.items())
              if s is not None and k != "symbol"]
    return f"{name}({', '.join(shown)})"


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


class Order:
    """An order the strategy placed that has not finished yet (``self.orders``): working,
    triggered, or waiting for its parent to fill. Its fields are what was asked for
    (``modify`` updates them); ``cancel()`` cancels it."""

    __slots__ = ("id", "symbol", "side", "kind", "size", "units", "limit", "stop", "trail",
                 "sl", "tp", "tif", "parent", "bar", "client_id", "_strategy")

    def __init__(self, strategy, oid, symbol, side, kind, size, units, limit, stop, trail,
                 sl, tp, tif, parent, bar, client_id):
        self._strategy = strategy
        self.id, self.symbol, self.side, self.kind = oid, symbol, side, kind
        self.size, self.units, self.limit, self.stop, self.trail = size, units, limit, stop, trail
        self.sl, self.tp, self.tif, self.parent = sl, tp, tif, parent
        self.bar, self.client_id = bar, client_id

    @property
    def is_contingent(self):
        """Whether it is a bracket's stop or target, waiting on or protecting its entry."""
        return self.parent is not None

    def cancel(self):
        """Cancel it; False when it has finished in the meantime."""
        return self._strategy.cancel(self.id, symbol=self.symbol)

    def __repr__(self):
        shown = [f"id={self.id}", f"symbol={self.symbol!r}", f"side={self.side!r}",
                 f"kind={self.kind!r}"]
        shown += [f"{k}={getattr(self, k)!r}" for k in
                  ("size", "units", "limit", "stop", "trail", "sl", "tp", "parent")
                  if getattr(self, k) is not None]
        return f"Order({', '.join(shown + [f'tif={self.tif!r}', f'bar={self.bar}'])})"


def _as_price(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a price (a number), got {value!r}")
    price = float(value)
    if not (np.isfinite(price) and price > 0.0):
        raise ValueError(f"{name} must be a price > 0, got {value!r}")
    return price


def _check_level(name, value, long, ref, what):
    """A stop on the wrong side of the price it protects would fill at once, and a stop of
    0.05 on a 2,000 share is a fraction passed as a price: both are refused, with the price
    they were compared to."""
    price = _as_price(name, value)
    stop = name in ("sl", "stop")
    if price < 1.0 and ref >= 10.0 * price and ref >= 10.0:
        example = "0.95" if stop == long else "1.05"
        raise ValueError(f"{name}={value!r} is a price, not a fraction: it is compared to "
                         f"{ref:g} ({what}); for 5 % away pass {name}=price * {example}, or "
                         f"Backtest(stop=0.05, target=0.05) for fractions of every entry")
    below = stop == long  # a long's stop and a short's target sit below the price
    if (below and not price < ref) or (not below and not price > ref):
        side = "long" if long else "short"
        level = "stop" if stop else "target"
        where = "below" if below else "above"
        raise ValueError(f"{name}={price:g} is not {where} {ref:g} ({what}): a {side}'s "
                         f"{level} must be {where} the price, or it would be hit at once")
    return price


class Strategy:
    """Subclass it: parameters as class attributes, ``init()`` for indicators, ``next()`` for
    decisions. Inside ``next()``: ``self.data`` (bars so far), ``self.position`` (the open
    position or None), ``self.orders`` (the orders not finished yet), ``self.cash``,
    ``self.equity``, and the order methods. Market orders fill at the next bar's open (its
    close with ``Backtest(trade_on_close=True)``); stops and targets are tested from the bar
    after the entry; sizes are whole shares unless ``Backtest(lot_size=...)`` says otherwise.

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
        self._placed: dict = {}  # (symbol, order id) -> Order, for self.orders
        self._trade_on_close = False  # set by the bar loop from Backtest(trade_on_close=)
        self._plotted = []  # (label, feed, series) of each self.I, for the report's chart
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
            self._plotted.append((repr(func), feed, streamed))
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
            revealed: Any = tuple(_Revealed(np.asarray(o), owner) for o in out)
        else:
            revealed = _Revealed(np.asarray(out), owner)
        self._plotted.append((indicator_label(func, args, kwargs), owner, revealed))
        return revealed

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
    def orders(self):
        """The orders placed that have not finished yet (``Order``: working, triggered, or
        a bracket's stop and target waiting for the entry), in the order placed; over
        several symbols, those of every symbol."""
        out: list[Order] = []
        for s, f in self._feeds.items():
            ids = self._session.open_order_ids(*self._where(f))
            out.extend(self._placed[(s, oid)] for oid in ids if (s, oid) in self._placed)
        return out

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
        opening = not reduce_only and parent is None
        if opening:
            self._refuse_adding(feed, side)
        if sl is not None or tp is not None:
            if limit is not None:
                ref, what = _as_price("limit", limit), "the limit price"
            elif stop is not None and trail is None:
                ref, what = _as_price("stop", stop), "the stop price"
            else:
                ref, what = float(feed.bars.close[i]), f"the close of bar {i}"
            if sl is not None:
                sl = _check_level("sl", sl, side == "buy", ref, what)
            if tp is not None:
                tp = _check_level("tp", tp, side == "buy", ref, what)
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
        # A market order fills at the next bar's open (its close with trade_on_close): it is
        # handed over as market-on-open/close, which fills on the first bar after the one
        # it names, like every other order. A bracket child keeps its own rule (the open of
        # the bar after its parent fills).
        if kind == "market" and parent is None and tif not in _MARKET_AT:
            tif = "at_close" if self._trade_on_close else "at_open"
        cid = client_id or f"{side}@{i}"
        oid = self._session.submit_order(
            *self._where(feed), side, kind, i, ts, cid,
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
        self._placed[(feed.symbol, oid)] = Order(self, oid, feed.symbol, side, kind, size,
                                                 units, limit, stop, trail, sl, tp, tif,
                                                 parent, i, cid)
        return oid

    def _refuse_adding(self, feed, side):
        """One position per symbol: the engine refuses an order on the open position's side
        when it fills ("position_open"), so it is refused here, where it can be fixed --
        unless a market order already placed closes the position first."""
        p = self._position_of(feed)
        if p is None or (p.direction > 0) != (side == "buy"):
            return
        for oid in self._session.open_order_ids(*self._where(feed)):
            o = self._placed.get((feed.symbol, oid))
            if o is not None and o.kind == "market" and o.parent is None and o.side != side:
                return  # close() first: this order reverses or re-enters after it
        held = "long" if p.direction > 0 else "short"
        raise ValueError(f"already {held} {p.size:g} {feed.symbol}: adding to an open position "
                         f"is not supported (one position per symbol; the engine would refuse "
                         f"this {side} with 'position_open'). Check self.position before "
                         f"ordering, or close() first to re-enter")

    def buy(self, **kw):
        """Buy: market by default (filled at the next bar's open); ``limit=``, ``stop=`` (or
        both, a stop-limit), ``trail=`` (a trailing stop at that distance; ``trail_kind="bps"``
        for basis points, ``limit_offset=`` for a trailing stop-limit) for the order kind;
        ``size=`` a fraction of the capital (all of it by default) or ``units=``, rounded down
        to whole lots; ``sl=``/``tp=`` put a stop and a target (prices) on the position it
        opens, refused when on the wrong side of the limit, the stop or the current close;
        ``tif=`` ("gtc", "day", "ioc", "fok", "at_open", "at_close") or ``expire=`` (a
        Timestamp) for how long it works. Refused while a long is open (no pyramiding).
        Returns the order id."""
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
        done = self._session.modify_order(
            *self._where(feed), order_id, units=None if units is None else float(units),
            size_frac=None if size is None else float(size),
            limit_price=None if limit is None else float(limit),
            trigger_price=None if stop is None else float(stop))
        o = self._placed.get((feed.symbol, order_id))
        if done and o is not None:
            if units is not None or size is not None:
                o.units, o.size = units, size
            o.limit = o.limit if limit is None else limit
            o.stop = o.stop if stop is None else stop
        return done

    def one_cancels_other(self, *order_ids, symbol=None):
        feed = self._route(symbol)
        self._session.link_oco(*self._where(feed), list(order_ids))

    def set_stop(self, price, position_id=None):
        """Move the open position's stop (None removes it); from the next bar on."""
        if self._portfolio:
            raise TypeError("over several symbols, protect a position with a stop order "
                            "(self.sell(stop=..., symbol=...)) or a bracket")
        self._session.set_stop_price(self._level("stop", price, position_id), position_id)

    def set_target(self, price, position_id=None):
        """Move the open position's target (None removes it); from the next bar on."""
        if self._portfolio:
            raise TypeError("over several symbols, take profit with a limit order "
                            "(self.sell(limit=..., symbol=...)) or a bracket")
        self._session.set_target_price(self._level("target", price, position_id), position_id)

    def _level(self, name, price, position_id):
        """A new stop or target for an open position, checked against the current close."""
        if price is None:
            return None
        ps = self._session.positions()
        p = next((q for q in ps if q.position_id == position_id), None) \
            if position_id is not None else (ps[0] if ps else None)
        if p is None:  # flat (nothing happens) or an unknown id (the session says so)
            return _as_price(name, price)
        feed = self._feed if self._feed is not None else next(iter(self._feeds.values()))
        i = feed._i
        return _check_level(name, price, p.direction > 0, float(feed.bars.close[i]),
                            f"the close of bar {i}")

