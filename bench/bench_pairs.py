"""run_pairs_backtest on 1,000,000 one-minute bars, static and rolling hedge ratio, against
the same run written with NumPy: signal cleaning and the rolling least-squares slope
vectorised (sliding-window sums), then one Python step per round trip that prices it and
fills its slice of the equity curve with array arithmetic. Flat 0.1 % fees on both legs.
Our time is end to end (conversion, the run, the metric block, the result object). The
NumPy run's equity is compared with ours and its largest relative gap printed. Never
asserts.
"""

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import _quillon as q
from common import median_time, report

N = 1_000_000
FEES, CASH, WINDOW = 0.001, 100_000.0, 21


def make_pair(n, seed=11):
    rng = np.random.default_rng(seed)
    x = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, n)))
    y = 1.8 * x + 15.0 + rng.normal(0.0, 0.3, n)
    ts = (1_600_000_000 + 60 * np.arange(n, dtype=np.int64)) * 1_000_000_000
    ones = np.ones(n)
    entries = rng.random(n) < 0.01
    exits = rng.random(n) < 0.01
    return (ts, y, y, y, y, ones, ts, x, x, x, x, ones, entries, exits)


def ours(arrays, dynamic):
    return q.run_pairs_backtest(*arrays, config=q.BacktestConfig(fees=FEES),
                                dynamic_hedge=dynamic)


def clean(e, x):
    # In position after bar t when the last bar with a raw entry, or a raw exit without
    # entry, was an entry.
    event = np.where(e, 1, np.where(x, 0, -1))
    idx = np.where(event >= 0, np.arange(len(e)), -1)
    last = np.maximum.accumulate(idx)
    state = np.where(last >= 0, event[np.maximum(last, 0)], 0).astype(bool)
    before = np.r_[False, state[:-1]]
    return e & ~before, x & ~e & before


def rolling_ratio(y, x, fixed, dynamic):
    ratio = np.full(len(y), fixed)
    if not dynamic:
        return ratio
    wx, wy = sliding_window_view(x, WINDOW), sliding_window_view(y, WINDOW)
    sx, sy = wx.sum(1), wy.sum(1)
    d = WINDOW * (wx * wx).sum(1) - sx * sx
    slope = np.clip((WINDOW * (wx * wy).sum(1) - sx * sy) / np.where(d == 0, 1, d), 0.1, 10.0)
    ratio[WINDOW - 1:] = np.where(np.abs(d) >= 1e-10, slope, fixed)
    return ratio


def numpy_run(arrays, dynamic):
    y, x, e, xx = arrays[4], arrays[10], arrays[12], arrays[13]
    n = len(y)
    ce, cx = clean(e, xx)
    ratio = rolling_ratio(y, x, 1.0, dynamic)
    starts = np.flatnonzero(ce)
    ends = np.flatnonzero(cx)
    equity = np.empty(n)
    cash, pos = CASH, 0
    for k, s in enumerate(starts):
        equity[pos:s] = cash
        n1 = cash * 0.5
        n2 = n1 * ratio[s]
        s1, s2 = n1 / y[s], n2 / x[s]
        cash -= n1 + n2 + (s1 * y[s] + s2 * x[s]) * FEES
        end = ends[k] if k < len(ends) else n
        hold = slice(s, end)
        equity[hold] = cash + n1 + n2 + s1 * (y[hold] - y[s]) - s2 * (x[hold] - x[s])
        if end < n:
            gross = s1 * (y[end] - y[s]) - s2 * (x[end] - x[s])
            cash += n1 + n2 + gross - (s1 * y[end] + s2 * x[end]) * FEES
            equity[end] = cash
            pos = end + 1
        else:
            pos = n
    equity[pos:] = cash
    peak = np.maximum.accumulate(np.r_[CASH, equity])[1:]
    drawdown = (peak - equity) / peak * 100.0
    returns = np.r_[0.0, np.diff(equity) / equity[:-1]]
    return equity, drawdown, returns


def main():
    arrays = make_pair(N)
    rows = []
    for dynamic in (False, True):
        label = "rolling ratio" if dynamic else "static ratio"
        got = ours(arrays, dynamic).equity_curve()
        want = numpy_run(arrays, dynamic)[0]
        gap = float(np.max(np.abs(got - want) / np.abs(want)))
        ours_t = median_time(lambda: ours(arrays, dynamic), repeat=7)
        peer_t = median_time(lambda: numpy_run(arrays, dynamic), repeat=7)
        rows.append((f"pairs, {label}, n = 1,000,000", ours_t, "NumPy", peer_t,
                     f"equity gap {gap:.1e}"))
    report(rows, "Pairs backtest")


if __name__ == "__main__":
    main()
