"""The bar loops that run a Strategy through the engine's sessions, and what they run on.

``Setup`` turns a DataFrame (or a dict of them, one per symbol) into the engine's bars and
the resolved configuration. ``run_strategy`` runs a Strategy subclass over it: one symbol
through a ``KernelSession``, bar by bar, or several through a ``PortfolioSession`` that
merges their bars into one schedule (by time, then by the order the symbols were given)
and applies them one at a time; ``next()`` then runs once per timestamp, after the last bar
of that timestamp, so it sees every symbol as of that time.

The ``Backtest`` facade and the sweeps both build on these; neither is imported here.
"""

from __future__ import annotations

import warnings
from collections.abc import Mapping
from typing import Any, Optional

import numpy as np

import _quillon

from .frames import NS_PER_DAY, Bars, bar_frame, bars_from_frame
from .multi import PortfolioRun, _union_index
from .results import Result
from .runinfo import run_info
from .settings import AMBIGUOUS_CODES, make_config, periods_per_year
from .strategy import _Feed

__all__ = ["Setup", "run_strategy", "run_single", "run_portfolio", "atr_series"]

# The configuration's own flat fee: a configuration with another one was given a fee.
_FLAT_FEES = _quillon.BacktestConfig().fees


class Setup:
    """One instrument's bars (a DataFrame with a DatetimeIndex and
    Open/High/Low/Close[/Volume] columns; naive times are exchange-local, ``tz``), or
    several instruments' (a dict {symbol: DataFrame}), and the configuration they run with:
    annualisation, fee schedule and session offset read off the bars unless given.

    Unless a fee or a fee segment is given, equity costs follow the bars: daily (or slower)
    bars pay the delivery schedule ("equity_delivery"), intraday bars the intraday one
    ("equity_intraday"). A run that holds positions overnight under the intraday schedule
    chosen that way, or written as the bare code "NSE" (or "BSE"), warns once: such
    positions pay the delivery schedule."""

    def __init__(self, data, config=None, symbol=None, tz="Asia/Kolkata",
                 session_minutes=_quillon.SESSION_NSE, **settings):
        # How a Strategy's orders are filled and sized; signals (from_signals) take neither.
        self.strategy_options: dict[str, Any] = {
            k: settings.pop(k) for k in ("trade_on_close", "lot_size") if k in settings}
        self.trade_on_close = bool(self.strategy_options.get("trade_on_close", False))
        self.universe: Optional[dict] = None  # {symbol: Bars} over several symbols
        self.bars: Any = None  # one symbol's Bars
        self.symbol: Optional[str] = None
        # One symbol's frame as a signal function reads it (``bar_frame``); None for Bars.
        self.frame: Any = None
        first: Bars
        if isinstance(data, Mapping):
            if not data:
                raise ValueError("the dict of frames is empty: give one DataFrame per symbol")
            self.universe = {str(s): d if isinstance(d, Bars) else bars_from_frame(d, tz=tz)
                             for s, d in data.items()}
            first = next(iter(self.universe.values()))
        else:
            self.bars = data if isinstance(data, Bars) else bars_from_frame(data, tz=tz)
            if not isinstance(data, Bars):
                self.frame = bar_frame(data)
            self.symbol = symbol or "ASSET"
            first = self.bars
        spacing = first.median_spacing_ns()
        if "periods" not in settings and (config is None or config.periods_per_year is None):
            settings["periods"] = periods_per_year(spacing, session_minutes)
        # How the intraday schedule came to be chosen, if it was: "default" or "code".
        self._intraday_fees: Optional[str] = None
        if "fee_segment" not in settings and "fees" not in settings and \
                (config is None or (config.fee_segment is None and config.fees == _FLAT_FEES)):
            # Equity costs by holding period: multi-day strategies pay the delivery
            # schedule, intraday bars the intraday one, unless told otherwise.
            if (spacing or 0) >= NS_PER_DAY:
                settings["fee_segment"] = "equity_delivery"
            elif spacing:
                settings["fee_segment"] = "equity_intraday"
                self._intraday_fees = "default"
        given = settings.get("fee_segment", None if config is None else config.fee_segment)
        if isinstance(given, str) and given.strip().upper() in AMBIGUOUS_CODES:
            self._intraday_fees = "code"
        if "session_tz_offset_ns" not in settings and \
                (config is None or not config.session_tz_offset_ns):
            offset = first.local_offset_ns()
            if offset:
                settings["session_tz_offset_ns"] = offset
        self.config = make_config(config, **settings)
        self.lot_sizes = _lot_sizes(self.strategy_options.get("lot_size", 1.0),
                                    list(self.universe) if self.universe is not None
                                    else [self.symbol])
        # As given (with the defaults chosen above), for the report.
        self.settings: dict[str, Any] = dict(settings)
        self.settings.update(self.strategy_options)

    def instrument_config(self, symbol):
        """The per-instrument terms a Strategy's session trades ``symbol`` with: its lot
        size (whole shares unless told otherwise), or None for fractional units."""
        lot = self.lot_sizes.get(symbol)
        return None if lot is None else _quillon.InstrumentConfig(lot_size=lot)

    def signals_only(self, what):
        """Refuse the Strategy-only settings for a run of precomputed signals, which are
        filled by the configuration (``upon_bar_close``) and sized as fractions."""
        if self.strategy_options:
            names = ", ".join(sorted(self.strategy_options))
            raise TypeError(f"{names} apply to Strategy runs; {what} fills signals as the "
                            f"configuration says (upon_bar_close) and sizes them as fractions "
                            f"of capital")

    def _result(self, raw, events=None, orders=None, info=None):
        self._check_costs(raw)
        return Result(raw, None, self.config.periods_per_year, self.symbol, events,
                      orders=orders, bars=self.bars, config=self.config,
                      settings=self.settings, info=info)

    def _check_costs(self, raw):
        """Warn once when the intraday schedule, chosen by default or as the bare code
        "NSE", was charged on positions held across a trading day's end."""
        if self._intraday_fees is None:
            return
        trades = raw.trades()
        if not trades:
            return
        offset = int(self.config.session_tz_offset_ns or 0)
        entry = np.fromiter((t.entry_time for t in trades), np.int64, len(trades))
        exit_ = np.fromiter((t.exit_time for t in trades), np.int64, len(trades))
        overnight = int(((entry + offset) // NS_PER_DAY != (exit_ + offset) // NS_PER_DAY).sum())
        if not overnight:
            return
        if self._intraday_fees == "code":
            code = self.config.fee_segment
            why = (f'fee_segment "{code}" is the equity intraday schedule')
        else:
            why = ("intraday bars default to the equity intraday schedule "
                   "(fee_segment=\"equity_intraday\")")
        warnings.warn(f"{why}, but {overnight} of {len(trades)} trades were held overnight, "
                      f"and positions held overnight pay the delivery schedule: did you mean "
                      f'fee_segment="equity_delivery"? (Pass fee_segment="equity_intraday" to '
                      f"keep the intraday schedule.)", UserWarning, stacklevel=4)


def _lot(value, symbol):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"lot_size for {symbol} must be a number of units per lot (or None "
                        f"for fractional units), got {value!r}")
    lot = float(value)
    if not (np.isfinite(lot) and lot > 0.0):
        raise ValueError(f"lot_size for {symbol} must be > 0 units per lot (or None for "
                         f"fractional units), got {value!r}")
    return lot


def _lot_sizes(given, symbols):
    """{symbol: units per lot or None}: one value for every symbol, or a mapping naming
    some of them (the others trade whole shares)."""
    if isinstance(given, Mapping):
        unknown = [str(s) for s in given if str(s) not in symbols]
        if unknown:
            raise ValueError(f"lot_size names {', '.join(unknown)}, which the data does not "
                             f"have; its symbols are {', '.join(symbols)}")
        named = {str(s): v for s, v in given.items()}
        return {s: _lot(named.get(s, 1.0), s) for s in symbols}
    return {s: _lot(given, s) for s in symbols}


def atr_series(config, bars):
    """The ATR an ATR-based stop or target of ``config`` reads on each bar, computed once
    over the whole series exactly as the one-call backtest computes it; None when neither
    is ATR-based. A session is handed it once (``set_atr``) and reads it bar by bar: it has
    no bars of its own to look back on, so without it such a stop would never be set."""
    period = _quillon.resolve_atr_period(config)
    if not period:
        return None
    if period >= len(bars):
        return np.full(len(bars), np.nan)
    return _quillon.atr(bars.high, bars.low, bars.close, int(period))


def run_strategy(setup, strategy, params):
    """``strategy`` (a Strategy subclass) over ``setup``'s bars, ``params`` overriding its
    class attributes: a Result, or a PortfolioRun over several symbols."""
    if setup.universe is not None:
        return run_portfolio(setup, strategy, params)
    return run_single(setup, strategy, params)


def run_single(setup, strategy, params):
    b = setup.bars
    session = _quillon.KernelSession(symbol=setup.symbol or "ASSET", config=setup.config,
                                     instrument_config=setup.instrument_config(setup.symbol))
    feed = _Feed(setup.symbol, b)
    strat = strategy(session, {setup.symbol: feed}, params)
    strat._trade_on_close = setup.trade_on_close
    strat.init()
    step, decide, streams = session.step, strat.next, feed.streams
    # The bars are walked through memoryviews in step: each value comes out as a Python
    # number as it is needed, with neither an index lookup per column nor a list of
    # every value held for the whole run.
    columns = [np.ascontiguousarray(a).data for a in
               (b.timestamps, b.open, b.high, b.low, b.close, b.volume)]
    events = []
    atr = atr_series(setup.config, b)
    if atr is not None:
        session.set_atr(np.ascontiguousarray(atr, dtype=np.float64))
    for i, t, op, hi, lw, cl, vo in zip(range(len(b)), *columns):
        out = step(i, t, op, hi, lw, cl, vo)
        if out:
            events.extend(out)
        feed._i = i
        if streams:
            feed.feed_streams()
        decide()
    raw = session.finish()
    return setup._result(raw, [(setup.symbol, e) for e in events], strat._orders,
                         run_info(strat))


def run_portfolio(setup, strategy, params):
    universe = setup.universe
    _, index = _union_index(universe)
    config = setup.config
    session = _quillon.PortfolioSession(config=config)
    feeds = {}
    for symbol, b in universe.items():
        inst = session.add_instrument(symbol, instrument_config=setup.instrument_config(symbol))
        session.set_bars(inst, b.timestamps, b.open, b.high, b.low, b.close, b.volume)
        atr = atr_series(config, b)
        if atr is not None:
            session.set_atr(inst, np.ascontiguousarray(atr, dtype=np.float64))
        feeds[symbol] = _Feed(symbol, b, inst)
    session.seal()
    strat = strategy(session, feeds, params)
    strat._trade_on_close = setup.trade_on_close
    strat.init()
    for f in feeds.values():
        f._i = -1  # nothing of any symbol has happened before the first event
    by_inst = list(feeds.values())
    current, apply, decide = session.current, session.apply_current, strat.next
    events: list = []
    samples: list = []
    applied = 0
    ev = current()
    while ev is not None:
        inst, k, ts = ev[0], ev[1], ev[2]
        out = apply()
        feed = by_inst[inst]
        if out:
            events.extend((feed.symbol, e) for e in out)
        feed._i = k
        if feed.streams:
            feed.feed_streams()
        applied += 1
        ev = current()
        if ev is None or ev[2] != ts:
            samples.append(applied - 1)
            strat._step = len(samples) - 1
            strat._ts = ts
            decide()
    portfolio = session.finish()
    setup._check_costs(portfolio.result)
    return PortfolioRun(portfolio, index, np.asarray(samples, dtype=np.int64),
                        config.periods_per_year, events, orders=strat._orders,
                        bars=dict(universe), config=config, settings=setup.settings,
                        info=run_info(strat))
