"""pandas in: a DataFrame of bars (or a Series of signals) becomes the exact arrays the engine
takes -- int64 UTC nanoseconds, contiguous float64 prices, bool signals -- once, with an
error that names the column and says what to do when the data cannot be used as it is.

The engine casts nothing, so the conversions a pandas user would otherwise trip over are made
here: any datetime resolution (pandas parses CSV dates to microseconds) becomes nanoseconds,
integer and float32 columns become float64, a naive index is read as exchange-local time.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

__all__ = ["Bars", "bars_from_frame", "signal_array", "DataError"]

PRICE_COLUMNS = ("open", "high", "low", "close")
DEFAULT_TZ = "Asia/Kolkata"
NS_PER_DAY = 86_400_000_000_000


class DataError(ValueError):
    """Bars or signals that cannot be used as given; the message says what to change."""


@dataclass(frozen=True)
class Bars:
    """One instrument's bars as the engine takes them, plus the index to label results."""

    index: object  # the tz-aware DatetimeIndex of the bars
    timestamps: np.ndarray  # int64 ns since the epoch, UTC
    open: np.ndarray
    high: np.ndarray
    low: np.ndarray
    close: np.ndarray
    volume: np.ndarray

    def __len__(self):
        return len(self.close)

    def median_spacing_ns(self):
        gaps = np.diff(self.timestamps)
        gaps = gaps[gaps > 0]
        return int(np.median(gaps)) if len(gaps) else None


def _pandas():
    try:
        import pandas as pd
    except ImportError as e:  # pragma: no cover - the package's extra installs it
        raise ImportError("quillon's DataFrame interface needs pandas: pip install pandas") from e
    return pd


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


def _column(df, name, required=True):
    lowered = {str(c).lower(): c for c in df.columns}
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


def bars_from_frame(df, tz=DEFAULT_TZ, allow_nan=False):
    """The bars of a DataFrame with a DatetimeIndex and Open/High/Low/Close[/Volume] columns.

    Refused: a missing price column, an index that is not strictly increasing (unsorted or
    duplicated), NaN prices (unless ``allow_nan``), a high below its low. A missing volume
    column reads as zeros."""
    pd = _pandas()
    if not isinstance(df, pd.DataFrame):
        raise DataError(f"expected a pandas DataFrame of bars, got {type(df).__name__}")
    index = utc_index(df.index, tz)
    ts = np.ascontiguousarray(index.asi8, dtype=np.int64)
    # Results are labelled in the exchange's local time (the frame's own zone if it had one).
    local = getattr(df.index, "tz", None) or tz
    index = index.tz_convert(local)
    if len(ts) > 1:
        steps = np.diff(ts)
        if (steps == 0).any():
            at = index[1:][steps == 0][0]
            raise DataError(f"duplicated timestamp {at}: drop duplicates with "
                            f"df[~df.index.duplicated()]")
        if (steps < 0).any():
            at = index[1:][steps < 0][0]
            raise DataError(f"timestamps are not sorted (at {at}): sort with df.sort_index()")
    prices = {name: _floats(_column(df, name), name) for name in PRICE_COLUMNS}
    vol = _column(df, "volume", required=False)
    volume = _floats(vol, "volume") if vol is not None else np.zeros(len(ts))
    if not allow_nan:
        for name, values in prices.items():
            bad = np.isnan(values)
            if bad.any():
                raise DataError(f"column {name!r} has NaN at {index[bad.argmax()]}: fill or drop "
                                f"those rows (df.dropna()) first")
    wrong = prices["high"] < prices["low"]
    if wrong.any():
        raise DataError(f"high is below low at {index[wrong.argmax()]}: the bar is malformed")
    return Bars(index, ts, prices["open"], prices["high"], prices["low"], prices["close"],
                volume)


def signal_array(signal, bars, name):
    """A bool array aligned with the bars from a Series (matched on the index), an array or
    a list of the bars' length."""
    pd = _pandas()
    if isinstance(signal, pd.Series):
        index = utc_index(signal.index)
        if len(index) != len(bars) or not (index.asi8 == bars.timestamps).all():
            raise DataError(f"{name} is indexed differently from the bars: build it from the "
                            f"same DataFrame (e.g. df['Close'] > ...) or reindex it")
        signal = signal.to_numpy()
    values = np.asarray(signal)
    if values.shape != (len(bars),):
        raise DataError(f"{name} has {values.size} values for {len(bars)} bars")
    if values.dtype != bool:
        if values.dtype == object and pd.isna(values).any():
            values = pd.Series(values).fillna(False).to_numpy()
        values = values.astype(bool)
    return np.ascontiguousarray(values)
