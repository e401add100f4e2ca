"""run_basket_backtest: a basket of 10 instruments over 200,000 bars in each synchronizer
mode, against a plain NumPy loop doing the same vote count and cash bookkeeping. The peer
is our own Python twin of the rules (tests/reference is too slow to time at this size), so
the ratio shows what the native loop saves, not a competitor's speed.

Never asserts; prints one line per case.
"""

import numpy as np

import _quillon as q
from common import median_time, report

MEMBERS, BARS = 10, 200_000


def basket(seed=7):
    rng = np.random.default_rng(seed)
    ts = np.arange(BARS, dtype=np.int64) * 60_000_000_000
    out = []
    for k in range(MEMBERS):
        c = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.001, BARS)))
        out.append((ts, c, c, c, c, np.full(BARS, 1e3), rng.random(BARS) < 0.6,
                    rng.random(BARS) < 0.3, 1, float(k + 1), f"S{k}"))
    return out


def numpy_peer(instruments, mode):
    # Vote counts vectorised, the bar loop in Python over the (few) basket entry/exit bars.
    n = len(instruments)
    e = np.sum([t[6] for t in instruments], axis=0)
    x = np.sum([t[7] for t in instruments], axis=0)
    h = n - n // 2
    enter, leave = {"all": (e == n, x >= 1), "any": (e >= 1, x == n),
                    "majority": (e >= h, x >= h),
                    "master": (instruments[0][6], instruments[0][7])}[mode]
    closes = np.array([t[4] for t in instruments])
    weights = np.array([t[9] for t in instruments])
    cash, sizes, inside = 100_000.0, np.zeros(n), False
    for i in np.flatnonzero(enter | leave):
        if not inside and enter[i]:
            sizes = weights / weights.sum() * cash / closes[:, i]
            cash -= float(sizes @ closes[:, i]) * 1.001
            inside = True
        elif inside and leave[i] and not enter[i]:
            cash += float(sizes @ closes[:, i]) * 0.999
            sizes[:] = 0.0
            inside = False
    return cash + closes.T @ sizes


def main():
    instruments = basket()
    rows = []
    for mode in ("all", "any", "majority", "master"):
        ours = median_time(lambda: q.run_basket_backtest(instruments, None, mode), repeat=7)
        peer = median_time(lambda: numpy_peer(instruments, mode), repeat=3, warmup=1)
        rows.append((f"basket {MEMBERS}x{BARS // 1000}k {mode}", ours, "numpy loop", peer,
                     "faster than peer"))
    report(rows, f"Basket backtest, {MEMBERS} instruments x {BARS:,} bars")
    per = rows[0][1] * 1e9 / (MEMBERS * BARS)
    print(f"per member-bar ('all', conversion included): {per:.1f} ns")


if __name__ == "__main__":
    main()
