"""Coarser bars from finer ones, as a pandas user expects them: ``quillon.resample(df,
"15min")`` gives the bars ``df.resample("15min").agg(...)`` gives -- left-closed windows
labelled by their start, aligned to midnight of the first day (pandas' default origin) --
without the empty windows pandas fills with NaN (nights, weekends), built by the engine's
aggregation.

Naming an exchange session drops the prints outside it first: pre-open auction prints
(09:07-09:08 on NSE) and post-close prints would otherwise open or close a bar at a price
no one could trade continuously."""

from __future__ import annotations

import numpy as np

import _quillon

from .frames import NS_PER_DAY, SESSIONS, _as_datetime_index, _ns, bars_from_frame

__all__ = ["resample", "SESSIONS"]

# Widths the engine counts in, largest first: a width is sent in the largest unit it is a
# whole number of (the step is a 32-bit count).
_UNITS = (("m", 60_000_000_000), ("s", 1_000_000_000), ("ms", 1_000_000))


def _width_ns(rule):
    from pandas.tseries.frequencies import to_offset
    try:
        offset = to_offset(rule)
    except (TypeError, ValueError) as e:
        raise ValueError(f"cannot read the rule {rule!r}: use a pandas frequency such as "
                         f"'15min', '1h', '30s' or '1D'") from e
    try:
        width = int(offset.nanos)
    except ValueError:
        raise ValueError(f"rule {rule!r} has no fixed width (weeks, months and years vary in "
                         f"length): use minutes, hours or days, e.g. '1D'") from None
    if width <= 0:
        raise ValueError(f"rule {rule!r} must be a positive width")
    return width


def _session(session):
    if session is None:
        return None
    key = str(session).upper()
    if key not in SESSIONS:
        raise ValueError(f"unknown session {session!r}: one of {', '.join(SESSIONS)}")
    return SESSIONS[key]


def _column_names(df):
    lowered = {str(c).lower(): c for c in df.columns}
    return [lowered.get(n, n.capitalize()) for n in ("open", "high", "low", "close", "volume")], \
        "volume" in lowered


def _is_days(rule):
    from pandas.tseries.frequencies import to_offset
    from pandas.tseries.offsets import Day
    return isinstance(to_offset(rule), Day)


def _wall_clock_ns(df, bars):
    """Each bar's local wall-clock time as if it were UTC, in ns: the readings of a naive
    index, or of a tz-aware one in its own zone."""
    if getattr(df.index, "tz", None) is None:
        return np.ascontiguousarray(_ns(_as_datetime_index(df.index)), dtype=np.int64)
    return np.ascontiguousarray(bars.index.tz_localize(None).asi8, dtype=np.int64)


def resample(df, rule, session=None, *, tz="Asia/Kolkata", offset=None):
    """Aggregate the bars of ``df`` (a DatetimeIndex and Open/High/Low/Close[/Volume]
    columns, naive times meaning ``tz``) into bars of width ``rule`` ("15min", "1h", "1D"):
    first open, highest high, lowest low, last close, summed volume.

    ``session="NSE"`` (or "MCX", "CDS", ...) first keeps only the bars that start within
    the exchange's continuous session. ``offset`` shifts the windows as pandas' ``offset=``
    does (``offset="15min"`` with ``"1h"`` gives NSE's 09:15, 10:15, ... hours).

    Returns a DataFrame with the same column names, labelled by each window's start, in the
    index's own time zone (naive when the input was naive)."""
    import pandas as pd
    width = _width_ns(rule)
    hours = _session(session)
    bars = bars_from_frame(df, tz=tz)
    (o_name, h_name, l_name, c_name, v_name), has_volume = _column_names(df)
    naive = getattr(df.index, "tz", None) is None
    # Days are calendar days, as pandas makes them: a day with a daylight-saving change is
    # 23 or 25 hours long, so days are cut on the wall clock, not every 24 hours of
    # elapsed time. A naive index is binned on its own wall clock whatever the width, as
    # pandas bins it. Other widths on a tz-aware index are elapsed time from the first
    # day's midnight, as in pandas.
    calendar = naive or _is_days(rule)
    wall = _wall_clock_ns(df, bars) if calendar else None
    ts = wall if wall is not None else bars.timestamps
    o, h, lo, c, v = bars.open, bars.high, bars.low, bars.close, bars.volume
    first = 0  # the first bar kept, whose day the windows start from
    if hours is not None:
        opens, closes, zone = hours
        local = bars.index.tz_convert(zone)
        minute = np.asarray(local.hour * 60 + local.minute)
        keep = (minute >= opens) & (minute < closes)
        first = int(keep.argmax()) if keep.any() else 0
        ts, o, h, lo, c, v = (np.ascontiguousarray(a[keep]) for a in (ts, o, h, lo, c, v))
    whole = [(u, n) for u, n in _UNITS if width % n == 0]
    if not whole:
        raise ValueError(f"rule {rule!r} is not a whole number of milliseconds")
    unit, size = whole[0]
    step = width // size
    if step > 0xFFFFFFFF:
        raise ValueError(f"rule {rule!r} is too wide")
    # Windows start at midnight (exchange-local) of the first bar's day plus multiples of the
    # width, as pandas' default origin puts them; the engine aligns windows to multiples of
    # the width after adding its offset, so the offset is minus that origin, mod the width.
    shift = 0 if offset is None else int(pd.Timedelta(offset).value)
    if not len(bars):
        origin = shift
    elif wall is not None:
        origin = int(wall[first]) // NS_PER_DAY * NS_PER_DAY + shift
    else:
        origin = int(bars.index[first].normalize().value) + shift
    align = (-origin) % width
    out = _quillon.aggregate_bars(ts, o, h, lo, c, v, int(step), unit, tz_offset_ns=align)
    # The engine stamps a window by its end (a bar labelled t holds only data before t);
    # pandas labels it by its start.
    starts = (out[0] - width).astype("datetime64[ns]")
    if wall is not None:
        index = pd.DatetimeIndex(starts)
        if not naive:
            # A midnight the clocks skip or repeat (zones that change at 00:00) is labelled
            # by the first instant of that day.
            index = index.tz_localize(bars.index.tz, ambiguous=np.ones(len(index), bool),
                                      nonexistent="shift_forward")
    else:
        index = pd.DatetimeIndex(starts).tz_localize("UTC").tz_convert(bars.index.tz)
    index.name = df.index.name
    frame = pd.DataFrame({o_name: out[1], h_name: out[2], l_name: out[3], c_name: out[4]},
                         index=index)
    if has_volume:
        frame[v_name] = out[5]
    return frame

