"""pandas in: a DataFrame of bars (or a Series of signals) becomes the exact arrays the engine
takes -- int64 UTC nanoseconds, contiguous float64 prices, bool signals -- once, with an
error that names the column and says what to do when the data cannot be used as it is.

The engine casts nothing, so the conversions a pandas user would otherwise trip over are made
here: any datetime resolution (pandas parses CSV dates to microseconds) becomes nanoseconds,
integer and float32 columns become float64, a naive index is read as exchange-local time.
"""

from __future__ import annotations

import numbers
import warnings
from dataclasses import dataclass
from functools import cached_property, lru_cache
from typing import NoReturn

import numpy as np

__all__ = ["Bars", "bars_from_frame", "signal_array", "DataError", "DataWarning",
           "bar_frame", "SESSIONS"]

PRICE_COLUMNS = ("open", "high", "low", "close")
DEFAULT_TZ = "Asia/Kolkata"
NS_PER_DAY = 86_400_000_000_000
SPACING_SAMPLE = 20_000


class DataError(ValueError):
    """Bars or signals that cannot be used as given; the message says what to change."""


class DataWarning(UserWarning):
    """Bars that can be used but probably do not mean what they say (times in the wrong
    zone); the message says what to check."""


# Continuous trading hours in exchange-local time: [open, close) in minutes from midnight.
SESSIONS = {
    "NSE": (9 * 60 + 15, 15 * 60 + 30, "Asia/Kolkata"),
    "BSE": (9 * 60 + 15, 15 * 60 + 30, "Asia/Kolkata"),
    "NFO": (9 * 60 + 15, 15 * 60 + 30, "Asia/Kolkata"),
    "MCX": (9 * 60, 23 * 60 + 30, "Asia/Kolkata"),
    "CDS": (9 * 60, 17 * 60, "Asia/Kolkata"),
}
# The exchanges' zones by the names a user may give.
_ZONES = {"Asia/Kolkata": "Asia/Kolkata", "Asia/Calcutta": "Asia/Kolkata"}
# Above this share of intraday bars outside every session, naive times are taken to be in
# another zone: real data has a few pre-open and post-close prints, never a quarter.
OUTSIDE_SHARE = 0.25


@dataclass(frozen=True)
class Bars:
    """One instrument's bars as the engine takes them, plus the index to label results."""

    tz: object  # the zone results are labelled in
    timestamps: np.ndarray  # int64 ns since the epoch, UTC
    open: np.ndarray
    high: np.ndarray
    low: np.ndarray
    close: np.ndarray
    volume: np.ndarray
    source: object = None  # the frame's own index, to recognise signals built from it

    def __len__(self):
        return len(self.close)

    @cached_property
    def index(self):
        """The bars' times as a tz-aware DatetimeIndex (built when first asked for: a
        one-call run that is never labelled does not pay for it)."""
        return labels(self.timestamps, self.tz)

    def local_offset_ns(self):
        """The zone's offset from UTC when it is the same at the first and the last bar
        (so DAY orders expire on the exchange's dates); None otherwise."""
        if not len(self.timestamps):
            return None
        pd = _pandas()
        first, last = (pd.Timestamp(int(t), tz="UTC").tz_convert(self.tz).utcoffset()
                       for t in (self.timestamps[0], self.timestamps[-1]))
        if first is None or first != last:
            return None
        return int(first.total_seconds()) * 1_000_000_000

    def median_spacing_ns(self):
        # The typical spacing decides annualisation; the first bars show it as well as all
        # of them do, and a median over millions of gaps would cost more than the run.
        gaps = np.diff(self.timestamps[:SPACING_SAMPLE + 1])
        gaps = gaps[gaps > 0]
        return int(np.median(gaps)) if len(gaps) else None


def _pandas():
    try:
        import pandas as pd
    except ImportError as e:  # pragma: no cover - the package's extra installs it
        raise ImportError("quillon's DataFrame interface needs pandas: pip install pandas") from e
    return pd


def _as_datetime_index(index):
    pd = _pandas()
    if not isinstance(index, pd.DatetimeIndex):
        if getattr(getattr(index, "dtype", None), "kind", "O") in "iufb":
            # pandas would read the numbers as nanoseconds since 1970 without a word.
            raise DataError("the index must hold dates and times (a DatetimeIndex), not "
                            "numbers; set it with df.set_index(pd.to_datetime(df['date']))")
        try:
            index = pd.DatetimeIndex(index)
        except (TypeError, ValueError) as e:
            raise DataError("the index must hold dates and times (a DatetimeIndex); set it "
                            "with df.set_index(pd.to_datetime(df['date']))") from e
    return index


_PER_UNIT = {"s": 1_000_000_000, "ms": 1_000_000, "us": 1_000, "ns": 1}


def _ns(index, shift=0):
    """int64 nanoseconds of a DatetimeIndex whatever its resolution (UTC for a tz-aware
    index, the wall-clock reading for a naive one), less ``shift``; a new array."""
    factor = _PER_UNIT.get(getattr(index, "unit", "ns"))
    values = index.asi8
    if factor is None:
        return index.as_unit("ns").asi8 - shift
    if factor == 1:
        return values - shift
    # Scaled in place of pandas' unit conversion (which checks every value as it goes): the
    # bounds are checked once, and pandas is left to raise its own error beyond them.
    limit = (np.iinfo(np.int64).max - abs(shift)) // factor
    if len(values):
        # A sorted index (pandas remembers whether it is) has its extremes at its ends.
        low, high = (values[0], values[-1]) if index.is_monotonic_increasing else \
            (values.min(), values.max())
        if high > limit or low < -limit:
            return index.as_unit("ns").asi8 - shift
    out = np.multiply(values, factor)
    if shift:
        np.subtract(out, shift, out=out)
    return out


def _fixed_offset_ns(tz, first, last):
    """The zone's offset from UTC in ns when it has one offset over [first, last] (no
    daylight saving, no change of standard time), else None. Probed at both ends and on
    1 January and 1 July of every year between: a zone with daylight saving differs between
    the two, one that changed its offset differs across the change."""
    pd = _pandas()
    if last.year - first.year > 300:
        return None
    try:
        ends = {pd.Timestamp(p).tz_localize(tz).utcoffset() for p in (first, last)}
    except (ValueError, TypeError):  # an end in a gap or overlap: not one fixed offset
        return None
    years = _yearly_offsets(str(tz), first.year, last.year)
    if years is None or ends != {years}:
        return None
    return (years.days * 86_400 + years.seconds) * 1_000_000_000 + years.microseconds * 1000


@lru_cache(maxsize=256)
def _yearly_offsets(tz, first_year, last_year):
    """The zone's one offset on 1 January and 1 July of every year in the span, or None
    when they differ (looked up once per zone and span: runs over one frame repeat it)."""
    pd = _pandas()
    try:
        offsets = {pd.Timestamp(year, month, 1).tz_localize(tz).utcoffset()
                   for year in range(first_year, last_year + 1) for month in (1, 7)}
    except (ValueError, TypeError):
        return None
    return offsets.pop() if len(offsets) == 1 else None


def utc_ns(index, tz=DEFAULT_TZ):
    """The int64 UTC nanoseconds of an index of dates (a naive one is local time in ``tz``)
    and the zone its results are labelled in."""
    return _utc_ns(index, tz)[:2]


def _utc_ns(index, tz):
    # Also says whether the index's own order is the order of the instants (a tz-aware
    # index, or local time with one fixed offset).
    index = _as_datetime_index(index)
    if index.hasnans:
        # NaT reads as the smallest int64: left alone it would be reported as "not sorted".
        row = int(np.flatnonzero(index.isna())[0])
        raise DataError(f"the index has no time (NaT) at row {row}: drop those rows "
                        f"(df[df.index.notna()]) or fix their dates")
    if index.tz is not None:
        return _ns(index), index.tz, True
    if len(index):
        offset = _fixed_offset_ns(tz, index[0], index[-1])
        if offset is not None:  # no transitions to look up: one subtraction
            return _ns(index, offset), tz, True
    return _ns(index.tz_localize(tz)), tz, False


def labels(ts, tz):
    """A tz-aware DatetimeIndex of UTC nanoseconds, shown in ``tz``."""
    pd = _pandas()
    # Built as UTC directly (the values are UTC instants already): localising would look
    # every value up against the zone's transitions for nothing.
    utc = pd.DatetimeIndex(np.asarray(ts, dtype=np.int64).view("M8[ns]"),
                           dtype=pd.DatetimeTZDtype("ns", "UTC"))
    return utc.tz_convert(tz)


def utc_index(index, tz=DEFAULT_TZ):
    """A DatetimeIndex in UTC at nanosecond resolution; a naive one is exchange-local time."""
    pd = _pandas()
    if not isinstance(index, pd.DatetimeIndex):
        try:
            index = pd.DatetimeIndex(index)
        except (TypeError, ValueError) as e:
            raise DataError("the index must hold dates and times (a DatetimeIndex); set it "
                            "with df.set_index(pd.to_datetime(df['date']))") from e
    if index.tz is None:
        index = index.tz_localize(tz)
    return index.tz_convert("UTC").as_unit("ns") if hasattr(index, "as_unit") else \
        index.tz_convert("UTC")


_BAR_COLUMNS = (*PRICE_COLUMNS, "volume")


def _lowered(df):
    # Column labels read once into a list: iterating a pandas Index label by label (an
    # Arrow-backed one in particular) costs more than converting the whole of a column.
    labels = df.columns.tolist()
    lowered = {str(c).lower(): c for c in labels}
    if len(lowered) != len(labels):
        # Two columns that read as the same bar column ("Close" twice, or "Close" and
        # "close"): which one is meant cannot be guessed, and taking either would price the
        # run from a column the user may not have meant.
        seen: dict = {}
        for c in labels:
            seen.setdefault(str(c).lower(), []).append(c)
        for name in _BAR_COLUMNS:
            if len(seen.get(name, ())) > 1:
                raise DataError(f"columns {[str(c) for c in seen[name]]} all read as {name!r}: "
                                f"keep one of them (rename or drop the others)")
    return lowered


def _column(df, name, required=True, lowered=None):
    if lowered is None:
        lowered = _lowered(df)
    if name in lowered:
        return df[lowered[name]]
    if required:
        raise DataError(f"missing column {name!r}: the bars need open, high, low and close "
                        f"columns (any letter case); found {list(map(str, df.columns))}")
    return None


def _floats(series, name):
    values = series.to_numpy()
    if values.dtype == object or values.dtype.kind not in "biuf":
        try:
            values = values.astype(np.float64)
        except (TypeError, ValueError) as e:
            raise DataError(f"column {name!r} is not numeric ({series.dtype}); convert it with "
                            f"pd.to_numeric") from e
    return np.ascontiguousarray(values, dtype=np.float64)


def _strictly_increasing(source, ts, same_order):
    """Whether the bars' times strictly increase. Asked of the frame's own index when its
    order is the order of the instants: pandas answers in one pass without a temporary and
    remembers the answer on the index, so a second run over the same frame does not pay
    again."""
    pd = _pandas()
    if same_order and isinstance(source, pd.DatetimeIndex) and len(source) == len(ts):
        return bool(source.is_monotonic_increasing and source.is_unique)
    return not bool((ts[1:] <= ts[:-1]).any())


def bars_from_frame(df, tz=DEFAULT_TZ, allow_nan=False):
    """The bars of a DataFrame with a DatetimeIndex and Open/High/Low/Close[/Volume] columns.

    Refused: a missing price column, two columns that read as the same one ("Close" and
    "close"), an index that is not strictly increasing (unsorted or duplicated) or has a
    NaT, NaN prices (unless ``allow_nan``), a high below its low. A missing volume column
    reads as zeros."""
    pd = _pandas()
    if not isinstance(df, pd.DataFrame):
        raise DataError(f"expected a pandas DataFrame of bars, got {type(df).__name__}")
    raw, local, same_order = _utc_ns(df.index, tz)
    ts = np.ascontiguousarray(raw, dtype=np.int64)
    # Results are labelled in the exchange's local time (the frame's own zone if it had one).
    bars_tz = local
    if len(ts) > 1 and not _strictly_increasing(df.index, ts, same_order):
        index = labels(ts, local)
        steps = np.diff(ts)
        if (steps == 0).any():
            at = index[1:][steps == 0][0]
            raise DataError(f"duplicated timestamp {at}: drop duplicates with "
                            f"df[~df.index.duplicated()]")
        at = index[1:][steps < 0][0]
        raise DataError(f"timestamps are not sorted (at {at}): sort with df.sort_index()")
    lowered = _lowered(df)
    prices = {name: _floats(_column(df, name, lowered=lowered), name) for name in PRICE_COLUMNS}
    vol = _column(df, "volume", required=False, lowered=lowered)
    volume = _floats(vol, "volume") if vol is not None else np.zeros(len(ts))
    # One pass over high and low finds both faults: high >= low fails for a high below its
    # low and for a NaN in either; open and close are summed (NaN when any term is, or when
    # +inf meets -inf). Each column's smallest value (NaN skipped) finds a price at or below
    # zero. Where and what the fault is is looked for only when there is one.
    h, lo = prices["high"], prices["low"]
    suspect = not (h >= lo).all() or \
        (not allow_nan and (np.isnan(prices["open"].sum()) or np.isnan(prices["close"].sum()))) \
        or any(len(v) and np.fmin.reduce(v) <= 0.0 for v in prices.values())
    if suspect:
        index = labels(ts, local)
        if not allow_nan:
            for name, values in prices.items():
                bad = np.isnan(values)
                if bad.any():
                    raise DataError(f"column {name!r} has NaN at {index[bad.argmax()]}: fill "
                                    f"or drop those rows (df.dropna()) first")
        for name, values in prices.items():
            # A price of zero or below cannot be traded: sizing divides by it, and a run
            # through it reports a negative equity and a drawdown beyond 100 %.
            bad = values <= 0.0
            if bad.any():
                row = int(bad.argmax())
                label = str(lowered[name])
                raise DataError(f"column {label!r} has {values[row]:g} at row {row} "
                                f"({index[row]}): prices must be above zero; fix the bar or "
                                f"drop such rows (df[df[{label!r}] > 0])")
        wrong = h < lo
        if wrong.any():
            raise DataError(f"high is below low at {index[wrong.argmax()]}: the bar is "
                            f"malformed")
    if len(ts) > 1 and getattr(df.index, "tz", None) is None:
        _check_sessions(df.index, ts, tz)
    return Bars(bars_tz, ts, prices["open"], h, lo, prices["close"], volume, df.index)


def _session_minutes(zone):
    """Minutes of the day inside some session of an exchange in ``zone`` (a bool per
    minute), or None when no exchange of the zone is known."""
    mask = np.zeros(24 * 60, dtype=bool)
    for opens, closes, exchange_zone in SESSIONS.values():
        if exchange_zone == zone:
            mask[opens:closes] = True
    return mask if mask.any() else None


def _clock(minutes):
    sign = "-" if minutes < 0 else "+"
    return f"{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


def _check_sessions(index, ts, tz):
    """Warn when most intraday bars of a naive index fall outside every session of the
    exchanges in ``tz``: the times were probably written in another zone (UTC most often)
    and read here as local time. Daily bars (at midnight) are left alone. Judged on an
    evenly spread sample of at most SPACING_SAMPLE bars."""
    zone = _ZONES.get(str(tz))
    inside = _session_minutes(zone) if zone else None
    if inside is None:
        return
    gaps = np.diff(ts[:SPACING_SAMPLE + 1])
    gaps = gaps[gaps > 0]
    if not len(gaps) or np.median(gaps) >= NS_PER_DAY:
        return
    pd = _pandas()
    stride = max(1, len(ts) // SPACING_SAMPLE)
    wall = pd.DatetimeIndex(index[::stride])
    minute = np.asarray(wall.hour * 60 + wall.minute, dtype=np.int64)
    counts = np.bincount(minute, minlength=24 * 60)
    outside = int(counts[~inside].sum())
    n = len(minute)
    if outside <= OUTSIDE_SHARE * n:
        return
    # The shift that puts the bars inside the sessions: the zone's own offset first (times
    # written in UTC, by far the most common), then whole and half hours nearest first.
    try:
        offset = pd.Timestamp(wall[0]).tz_localize(zone).utcoffset()
    except (ValueError, TypeError):
        offset = None
    own = int(offset.total_seconds()) // 60 if offset is not None else 0
    candidates = [own] + sorted((s for s in range(-14 * 60, 14 * 60 + 1, 30) if s != own),
                                key=abs)
    hint = ("; check the zone the times were written in and localise the index to it "
            "(df.index = df.index.tz_localize(zone))")
    for shift in candidates:
        # Bars at minute m land on m + shift: the bars inside are the counts at the minutes
        # the mask, moved back by the shift, marks.
        if counts[np.roll(inside, -shift)].sum() >= 0.95 * n:
            source = own - shift
            if source == 0:
                hint = (f": they look like UTC ({_clock(shift)} to reach {zone} time); read "
                        f"them as UTC with df.index = df.index.tz_localize('UTC')")
            else:
                hint = (f": moved by {_clock(shift)} they fall inside, so they look like UTC"
                        f"{_clock(source)} time; localise the index to that zone "
                        f"(df.index = df.index.tz_localize(zone))")
            break
    shown = f"{outside} of {n} sampled" if stride > 1 else f"{outside} of {n}"
    warnings.warn(f"{shown} intraday bars fall outside every session of the exchanges in "
                  f"{zone} (naive times are read as {zone} local time){hint}",
                  DataWarning, stacklevel=3)


def bar_frame(df):
    """The frame a signal function reads: ``df`` with its bar columns named Open, High,
    Low, Close and Volume whatever their letter case (``close`` and ``CLOSE`` read as
    ``Close``), as a backtesting.py user writes them; every other column, the index and the
    values are the user's own (the data is not copied). ``df`` itself when its names are
    already these."""
    lowered = _lowered(df)
    rename = {lowered[n]: n.capitalize() for n in _BAR_COLUMNS
              if n in lowered and lowered[n] != n.capitalize()}
    if not rename:
        return df
    out = df.copy(deep=False)
    out.columns = [rename.get(c, c) for c in df.columns.tolist()]
    return out


def signal_array(signal, bars, name):
    """A bool array aligned with the bars from a Series (matched on the index), an array or
    a list of the bars' length."""
    pd = _pandas()
    if isinstance(signal, pd.Series):
        same = signal.index is bars.source or (
            bars.source is not None and signal.index.equals(bars.source))
        if not same:
            ts, _ = utc_ns(signal.index, bars.tz) if len(signal.index) else (np.array([]), None)
            same = len(ts) == len(bars) and bool((ts == bars.timestamps).all())
        if not same:
            raise DataError(f"{name} is indexed differently from the bars: build it from the "
                            f"same DataFrame (e.g. df['Close'] > ...) or reindex it")
        signal = signal.to_numpy()
    values = np.asarray(signal)
    if values.shape != (len(bars),):
        raise DataError(f"{name} has {values.size} values for {len(bars)} bars")
    return np.ascontiguousarray(signal_bools(values, bars, name))


def signal_bools(values, bars, name):
    """The bool form of a signal's values: missing (NaN, None, pd.NA) is no signal whatever
    the dtype -- np.where(cond, 1.0, np.nan) and a CSV column with blanks mean "only where
    set" -- and a number is a signal when it is not zero. Text, infinities and values of
    other kinds are refused: no reading of them is safe to guess."""
    if values.dtype == bool:
        return values
    kind = values.dtype.kind
    if kind in "iu":
        return values != 0
    if kind == "f":
        bad = np.isinf(values)
        if bad.any():
            _refuse(values, int(np.argmax(bad)), bars, name)
        return (values != 0) & ~np.isnan(values)  # NaN != 0 holds: it must be masked
    if kind != "O":
        raise DataError(f"{name} has dtype {values.dtype}: signals are booleans (or numbers, "
                        f"0 meaning no signal)")
    pd = _pandas()
    missing = np.asarray(pd.isna(values), dtype=bool)
    out = np.zeros(len(values), dtype=bool)
    if pd.api.types.infer_dtype(values, skipna=True) == "boolean":  # bools with gaps
        out[~missing] = values[~missing].astype(bool)
        return out
    for i in np.flatnonzero(~missing):
        v = values[i]
        if isinstance(v, (bool, np.bool_)):
            out[i] = bool(v)
        elif isinstance(v, numbers.Real) and not isinstance(v, (str, bytes)):
            if not np.isfinite(float(v)):
                _refuse(values, i, bars, name)
            out[i] = float(v) != 0.0
        else:
            _refuse(values, i, bars, name)
    return out


def _refuse(values, i, bars, name) -> NoReturn:
    value = values[i].item() if isinstance(values[i], np.generic) else values[i]
    raise DataError(f"{name} has {value!r} at {bars.index[i]} (row {i}): a signal is "
                    f"True/False, a number (0 is no signal) or missing (NaN/None is no "
                    f"signal); convert it first")
