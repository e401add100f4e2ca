"""The tick runner and the windowed tick features.

run_tick_backtest: nanoseconds per tick over 10,000,000 ticks (target < 10 ns), the input
conversion included. return_window and realized_vol_rolling against pandas on 1,000,000
irregular ticks (target: ours at least 10x faster): the return base through
pandas.merge_asof (the vectorised "last tick at or before t - W"), the volatility through a
time-based rolling std of the log-returns. The windows are not defined identically (pandas'
rolling window is (t - W, t]; ours includes its start), so only the timings are compared.
Never asserts.
"""

import numpy as np
import pandas as pd

import _quillon as q
from common import median_time, report

SEC = 1_000_000_000
T0 = 1_700_000_000_000_000_000


def ticks(n, seed, mean_gap_s):
    rng = np.random.default_rng(seed)
    ts = T0 + np.cumsum(np.floor(rng.exponential(mean_gap_s * SEC, n)).astype(np.int64))
    ltp = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.0004, n)))
    half = ltp * 0.0002
    return rng, ts, ltp, ltp - half, ltp + half


def backtest_rows():
    n = 10_000_000
    rng, ts, ltp, bid, ask = ticks(n, 1, 0.25)
    z = np.zeros(n)
    entries = rng.random(n) < 0.01
    exits = rng.random(n) < 0.002
    run = lambda: q.run_tick_backtest(ts, ltp, bid, ask, z, z, z, entries, exits,
                                      stop_loss_pct=0.3, take_profit_pct=0.5,
                                      max_hold_seconds=600, entry_cooldown_ticks=10)
    trades = len(run().trades())
    t = median_time(run, repeat=7, warmup=1)
    print(f"run_tick_backtest: {n:,} ticks, {trades:,} trades, {t * 1e9 / n:.2f} ns per tick "
          f"(target < 10 ns)")
    return [(f"run_tick_backtest ({n // 1_000_000}M ticks)", t, "-", None, "< 10 ns/tick")]


def feature_rows():
    n = 1_000_000
    rows = []
    for mean_gap_s in (1.0, 0.2):
        _, ts, ltp, _, _ = ticks(n, 2, mean_gap_s)
        idx = pd.DatetimeIndex(ts)
        s = pd.Series(ltp, index=idx)
        for window in (60.0, 300.0):
            w = pd.Timedelta(seconds=window)
            left = pd.DataFrame({"t": idx})
            right = pd.DataFrame({"t": idx, "base": ltp})

            def pandas_return():
                base = pd.merge_asof(left.assign(t=left["t"] - w), right, on="t",
                                     allow_exact_matches=True)["base"].to_numpy()
                return (ltp - base) / base * 100.0

            def pandas_vol():
                lr = np.log(s / s.shift(1))
                return lr.rolling(w).std().to_numpy() * 100.0

            label = f"{window:.0f}s, mean gap {mean_gap_s}s"
            rows.append((f"return_window {label}",
                         median_time(lambda: q.return_window(ts, ltp, window)),
                         "pandas merge_asof", median_time(pandas_return), ">= 10x faster"))
            rows.append((f"realized_vol {label}",
                         median_time(lambda: q.realized_vol_rolling(ts, ltp, window), repeat=5),
                         "pandas rolling std", median_time(pandas_vol, repeat=5),
                         ">= 10x faster"))
    return rows


if __name__ == "__main__":
    report(backtest_rows() + feature_rows(), "Tick runner and tick features")
