"""Seeded random tick streams and the bundled minute bars read as ticks, shared by the tick
runner and tick feature tests."""

import csv
import datetime
import pathlib

import numpy as np

T0 = 1_700_000_000_000_000_000
SEC = 1_000_000_000
DATA = pathlib.Path(__file__).parent / "data" / "reliance_1m.csv"


def stream(rng, n, gap_scale=2.0, missing=0.02, vol=0.003):
    """Irregular timestamps (exponential gaps, some repeated stamps), a random-walk ltp with
    occasional missing prints (0, NaN, negative), and bid/ask around it with occasional
    zero quotes."""
    gaps = np.floor(rng.exponential(gap_scale * SEC, n)).astype(np.int64)
    gaps[rng.random(n) < 0.05] = 0
    ts = T0 + np.cumsum(gaps)
    ltp = 100.0 * np.exp(np.cumsum(rng.normal(0.0, vol, n)))
    half = ltp * rng.uniform(0.0, 0.002, n)
    bid, ask = ltp - half, ltp + half
    holes = rng.random(n)
    ltp[holes < missing / 2] = 0.0
    ltp[(holes >= missing / 2) & (holes < missing * 0.75)] = np.nan
    ltp[(holes >= missing * 0.75) & (holes < missing)] = -1.0
    bid[rng.random(n) < missing] = 0.0
    ask[rng.random(n) < missing] = 0.0
    buy = np.cumsum(rng.integers(0, 50, n).astype(np.float64))
    sell = np.cumsum(rng.integers(0, 50, n).astype(np.float64))
    if n > 1:
        reset = int(rng.integers(1, n))
        buy[reset:] -= buy[reset]  # a session reset: the totals fall back to zero
        sell[reset:] -= sell[reset]
    oi = 1e6 + np.cumsum(rng.normal(0.0, 500.0, n))
    return dict(ts=ts, ltp=ltp, bid=bid, ask=ask, buy=buy, sell=sell, oi=oi)


def reliance():
    """The minute bars as one tick per bar: close as ltp, low/high as bid/ask, cumulative
    volume as traded quantity."""
    ts, o, h, lo, c, v = [], [], [], [], [], []
    with open(DATA, newline="") as f:
        for row in csv.DictReader(f):
            dt = datetime.datetime.fromisoformat(row["datetime"]).replace(
                tzinfo=datetime.timezone.utc)
            ts.append(int(dt.timestamp()) * SEC)
            o.append(float(row["open"]))
            h.append(float(row["high"]))
            lo.append(float(row["low"]))
            c.append(float(row["close"]))
            v.append(float(row["volume"]))
    return dict(ts=np.array(ts, dtype=np.int64), ltp=np.array(c), bid=np.array(lo),
                ask=np.array(h), open=np.array(o), volume=np.array(v))
