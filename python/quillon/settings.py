"""Building a BacktestConfig the way a user means it. The engine takes every value as given;
the values that cannot be meant are refused here with a hint instead: a capital of zero, a
fee of 100 %, a stop of "5" meaning 500 %, a fee segment that does not exist (which the
engine would silently replace by the flat fee), a setting named as another library names it.
Annualisation is made explicit: exchange bars count trading days (252), not the calendar
spacing the engine infers."""

from __future__ import annotations

import difflib

import _quillon

__all__ = ["make_config", "fee_segment_code", "periods_per_year", "bars_per_session",
           "SCHEDULES", "AMBIGUOUS_CODES"]

# Schedule names (as indian_cost_schedule spells them) -> the configuration's segment codes.
# The intraday schedule is written with its product ("NSE-INTRADAY", which the engine reads
# as "NSE"), so a configuration shows whether the user chose it by name or wrote the bare
# exchange code, which many mean as "NSE shares" whatever the holding period.
SCHEDULES = {
    "equity_intraday": "NSE-INTRADAY",
    "equity_delivery": "NSE-DELIVERY",
    "futures_nfo": "NFO",
    "options_nfo": "NFO-OPT",
    "futures_mcx": "MCX",
    "options_mcx": "MCX-OPT",
    "futures_cds": "CDS",
    "options_cds": "CDS-OPT",
}
_EXCHANGES = {"NSE", "BSE", "NFO", "BFO", "MCX", "CDS", "BCD"}
_PRODUCTS = {"", "DELIVERY", "INTRADAY", "OPT", "CE", "PE", "FUT"}
# Bare exchange codes that select the equity intraday schedule.
AMBIGUOUS_CODES = frozenset({"NSE", "BSE"})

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


def bars_per_session(spacing_ns, session_minutes=_quillon.SESSION_NSE):
    """How many bars of this width one session yields: every bar that starts inside the
    session counts, the last one cut short by the close included, so the count is the
    session's length over the width rounded up (375 minutes of hourly bars are the seven
    bars 09:15, 10:15, ... 15:15, not 6.25).

    Counted from the session's length rather than from the data: a day's bars in real data
    have gaps (missing minutes), extra prints (pre-open, post-close) and short days, and a
    few days of data would annualise differently from a few years of the same bars."""
    session_ns = round(float(session_minutes) * 60e9)
    if session_ns <= 0 or spacing_ns >= session_ns:
        return 1
    # Whole nanoseconds: 375 minutes are exactly 75 five-minute bars, with no float residue
    # to round up into a 76th.
    return max(1, -(-session_ns // int(spacing_ns)))


def periods_per_year(spacing_ns, session_minutes=_quillon.SESSION_NSE):
    """Bars per year for exchange bars of this spacing: 252 trading days for daily (or
    slower) bars, 252 x the bars a session yields (``bars_per_session``) for intraday
    bars. A market without sessions (``session_minutes`` 0, trading around the clock)
    counts 365 days of 24 hours."""
    if not spacing_ns or spacing_ns <= 0:
        return TRADING_DAYS
    if session_minutes is not None and float(session_minutes) <= 0.0:
        return 365.0 * NS_PER_DAY / spacing_ns
    if spacing_ns >= NS_PER_DAY:
        if spacing_ns <= NS_PER_DAY * 1.5:  # daily bars: weekends and holidays are not bars
            return TRADING_DAYS
        # Slower bars: five trading days in every seven calendar days.
        return TRADING_DAYS * (7.0 / 5.0) * NS_PER_DAY / spacing_ns
    return TRADING_DAYS * bars_per_session(spacing_ns, 375.0 if session_minutes is None
                                           else session_minutes)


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
        if name.startswith("_") or not hasattr(c, name):
            raise TypeError(f"unknown setting {name!r}{_hint(name, c)}")
        setattr(c, name, value)
    if c.fee_segment is not None:
        c.fee_segment = fee_segment_code(c.fee_segment)
    return c


# Settings as other backtesting libraries name them -> what they are called here.
PEER_NAMES = {
    "cash": ("capital", "the starting cash, e.g. capital=100_000"),
    "init_cash": ("capital", "the starting cash, e.g. capital=100_000"),
    "initial_cash": ("capital", "the starting cash, e.g. capital=100_000"),
    "commission": ("fees", "a fraction of the traded value per fill (0.001 means 0.1 %), "
                           "or fee_segment='equity_delivery' for the statutory Indian costs"),
    "commissions": ("fees", "a fraction of the traded value per fill (0.001 means 0.1 %)"),
    "fee": ("fees", "a fraction of the traded value per fill (0.001 means 0.1 %)"),
    "sl_stop": ("stop", "a fraction of the entry price (0.05 means 5 %)"),
    "tp_stop": ("target", "a fraction of the entry price (0.05 means 5 %)"),
    "tsl_stop": ("trailing", "a fraction of the entry price (0.05 means 5 %)"),
    "trade_on_close": ("upon_bar_close", "True, the default, fills a signal at the close of "
                                         "its own bar; False at the open of that same bar"),
    "freq": ("periods", "bars per year for annualisation, e.g. periods=252; the bars' "
                        "spacing is read off their index"),
}


def _setting_names(config):
    names = [n for n in (make_config.__kwdefaults__ or {}) if n != "allow_large"]
    names += [n for n in dir(config) if not n.startswith("_")
              and not callable(getattr(config, n, None))]
    return sorted(set(names))


def _hint(name, config):
    """", did you mean ...": the name this package uses for a setting named as a peer
    library names it, else the closest known setting, else nothing."""
    peer = PEER_NAMES.get(name.lower())
    if peer is not None:
        # A peer name that is a real setting by now is not unknown: never reached then.
        return f": did you mean {peer[0]}= ({peer[1]})?"
    close = difflib.get_close_matches(name, _setting_names(config), n=3, cutoff=0.6)
    if close:
        return f": did you mean {' or '.join(close)}?"
    return ""


def _copy(config):
    import copy
    return copy.copy(config)
