"""Building a BacktestConfig the way a user means it. The engine takes every value as given;
the values that cannot be meant are refused here with a hint instead: a capital of zero, a
fee of 100 %, a stop of "5" meaning 500 %, a fee segment that does not exist (which the
engine would silently replace by the flat fee). Annualisation is made explicit: exchange bars
count trading days (252), not the calendar spacing the engine infers."""

from __future__ import annotations

import _quillon

__all__ = ["make_config", "fee_segment_code", "periods_per_year", "SCHEDULES"]

# Schedule names (as indian_cost_schedule spells them) -> the configuration's segment codes.
SCHEDULES = {
    "equity_intraday": "NSE",
    "equity_delivery": "NSE-DELIVERY",
    "futures_nfo": "NFO",
    "options_nfo": "NFO-OPT",
    "futures_mcx": "MCX",
    "options_mcx": "MCX-OPT",
    "futures_cds": "CDS",
    "options_cds": "CDS-OPT",
}
_EXCHANGES = {"NSE", "BSE", "NFO", "BFO", "MCX", "CDS", "BCD"}
_PRODUCTS = {"", "DELIVERY", "OPT", "CE", "PE", "FUT"}

NS_PER_DAY = 86_400_000_000_000
TRADING_DAYS = 252.0


def fee_segment_code(segment):
    """The configuration's code for a schedule name or a segment code; anything else is
    refused with the list of names that exist."""
    if segment is None:
        return None
    text = str(segment).strip()
    if text.lower() in SCHEDULES:
        return SCHEDULES[text.lower()]
    exchange, _, product = text.upper().partition("-")
    if exchange in _EXCHANGES and product in _PRODUCTS:
        return text.upper()
    names = ", ".join(sorted(SCHEDULES))
    raise ValueError(f"unknown fee segment {segment!r}: use a schedule name ({names}) or an "
                     f"exchange code such as 'NSE', 'NSE-DELIVERY', 'NFO-OPT', 'MCX'")


def periods_per_year(spacing_ns, session_minutes=_quillon.SESSION_NSE):
    """Bars per year for exchange bars of this spacing: 252 trading days for daily (or
    slower) bars, 252 x bars per session for intraday bars."""
    if not spacing_ns or spacing_ns <= 0:
        return TRADING_DAYS
    if spacing_ns >= NS_PER_DAY:
        if spacing_ns <= NS_PER_DAY * 1.5:  # daily bars: weekends and holidays are not bars
            return TRADING_DAYS
        # Slower bars: five trading days in every seven calendar days.
        return TRADING_DAYS * (7.0 / 5.0) * NS_PER_DAY / spacing_ns
    per_session = session_minutes * 60e9 / spacing_ns
    return TRADING_DAYS * max(per_session, 1.0)


def _fraction(name, value, allow_large):
    if value is None:
        return None
    value = float(value)
    if not value >= 0.0:
        raise ValueError(f"{name} must be a fraction >= 0 (0.05 means 5 %), got {value!r}")
    if value > 1.0 and not allow_large:
        raise ValueError(f"{name}={value!r} means {value * 100:g} %: percentages are fractions "
                         f"here (0.05 means 5 %); pass allow_large=True if you mean it")
    return value


def make_config(config=None, *, capital=None, fees=None, fee_segment=None, slippage=None,
                stop=None, target=None, trailing=None, stop_atr=None, atr_period=14,
                max_positions=None, max_drawdown_pct=None, periods=None,
                allow_large=False, **extra):
    """A BacktestConfig from an optional base and keyword settings, each checked for a value
    that cannot be meant. ``stop``/``target``/``trailing`` are fractions of the entry price,
    ``stop_atr`` a multiple of the ATR over ``atr_period`` bars."""
    c = _quillon.BacktestConfig() if config is None else _copy(config)
    if capital is not None:
        if not float(capital) > 0.0:
            raise ValueError(f"capital must be > 0, got {capital!r}")
        c.initial_capital = float(capital)
    if fees is not None:
        f = float(fees)
        if not 0.0 <= f < 1.0:
            raise ValueError(f"fees must be a fraction in [0, 1) (0.001 means 0.1 %), got {fees!r}")
        c.fees = f
    if fee_segment is not None:
        c.fee_segment = fee_segment_code(fee_segment)
    if slippage is not None:
        c.slippage = _fraction("slippage", slippage, allow_large)
    if stop is not None:
        c.set_fixed_stop(_fraction("stop", stop, allow_large))
    if trailing is not None:
        c.set_trailing_stop(_fraction("trailing", trailing, allow_large))
    if stop_atr is not None:
        if not float(stop_atr) > 0.0:
            raise ValueError(f"stop_atr must be > 0 (a multiple of the ATR), got {stop_atr!r}")
        c.set_atr_stop(float(stop_atr), int(atr_period))
    if target is not None:
        c.set_fixed_target(_fraction("target", target, allow_large))
    if max_positions is not None:
        c.max_positions = int(max_positions)
    if max_drawdown_pct is not None:
        c.max_drawdown_pct = float(max_drawdown_pct)
    if periods is not None:
        c.periods_per_year = float(periods)
    for name, value in extra.items():
        if not hasattr(c, name):
            raise TypeError(f"unknown setting {name!r}")
        setattr(c, name, value)
    if c.fee_segment is not None:
        c.fee_segment = fee_segment_code(c.fee_segment)
    return c


def _copy(config):
    import copy
    return copy.copy(config)
