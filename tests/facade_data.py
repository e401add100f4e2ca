"""Frames of the bundled NSE daily bars, shared by the package's tests."""

import numpy as np

from quillon.datasets import load_daily

IST = 19_800_000_000_000


def frame(symbol="RELIANCE", n=None):
    """The bundled daily bars of ``symbol`` as a DataFrame on a naive local-date index."""
    import pandas as pd
    b = load_daily(symbol)
    index = pd.to_datetime(b["timestamps"] + IST).tz_localize(None)
    df = pd.DataFrame({"Open": b["open"], "High": b["high"], "Low": b["low"],
                       "Close": b["close"], "Volume": b["volume"]}, index=index)
    return df if n is None else df.iloc[:n]


def arrays(df):
    """The engine's arrays of a frame built by ``frame`` (UTC nanoseconds)."""
    ts = df.index.as_unit("ns").asi8 - IST
    return (np.ascontiguousarray(ts, dtype=np.int64),
            *(np.ascontiguousarray(df[c].to_numpy(), dtype=np.float64)
              for c in ("Open", "High", "Low", "Close", "Volume")))
