"""PortfolioSession: the per-event cost of a Python driver loop, the schedule's seal against
Python's heapq.merge over the same streams, and a 50-stock daily strategy on real NSE bars
against backtrader with 50 data feeds and one shared broker.

Never asserts; prints one line per case.
"""

import csv
import heapq
import pathlib
import time

import numpy as np

import _quillon as q
from common import median_time, report

DATA = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "nse_daily"
MIN = 60_000_000_000


# ---- (a) a quiet driver loop -------------------------------------------------------------

LOOP_INSTRUMENTS, LOOP_BARS = 3, 200_000


def quiet_session():
    rng = np.random.default_rng(11)
    s = q.PortfolioSession(config=q.BacktestConfig(fees=0.0))
    ts = np.arange(LOOP_BARS, dtype=np.int64) * MIN
    for k in range(LOOP_INSTRUMENTS):
        i = s.add_instrument(f"S{k}")
        c = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.001, LOOP_BARS)))
        s.set_bars(i, ts, c, c * 1.001, c * 0.999, c, np.full(LOOP_BARS, 1e3))
    s.seal()
    return s


def drive(s):
    current, apply = s.current, s.apply_current
    while current() is not None:
        apply()


def bare(s):
    # The same loop shape without the session's work: what Python itself costs per event.
    n = s.remaining()
    x = (0, 0, 0, 1.0, 1.0, 1.0, 1.0, 1.0)
    f = (lambda: x)
    g = (lambda: [])
    for _ in range(n):
        f()
        g()


# ---- (b) sealing ---------------------------------------------------------------------------

def seal_case(streams, per_stream):
    rng = np.random.default_rng(streams)
    cols = []
    for k in range(streams):
        ts = np.cumsum(rng.integers(1, 5, per_stream)).astype(np.int64) * MIN
        c = rng.uniform(90, 110, per_stream)
        cols.append((ts, c))

    def ours():
        s = q.PortfolioSession()
        for k, (ts, c) in enumerate(cols):
            i = s.add_instrument(f"S{k}")
            s.set_bars(i, ts, c, c, c, c, c)
        t0 = time.perf_counter()
        s.seal()
        return time.perf_counter() - t0

    # heapq.merge over the same events as Python tuples with the same total order key
    # (timestamp, kind priority, stream, position); building the tuples is not timed.
    py_streams = [[(int(t), 3, k, j, float(v)) for j, (t, v) in enumerate(zip(ts, c))]
                  for k, (ts, c) in enumerate(cols)]

    def theirs():
        t0 = time.perf_counter()
        for _ in heapq.merge(*py_streams):
            pass
        return time.perf_counter() - t0

    t_ours = min(ours() for _ in range(3))
    t_theirs = min(theirs() for _ in range(2))
    return t_ours, t_theirs


# ---- (c) 50 stocks, daily ------------------------------------------------------------------

FAST, SLOW = 10, 40


def load_daily():
    out = {}
    for path in sorted(DATA.glob("*.csv")):
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
        ts = np.array([np.datetime64(r["timestamp"][:10], "D").astype("datetime64[ns]")
                       .astype(np.int64) for r in rows], dtype=np.int64)
        cols = {k: np.array([float(r[k]) for r in rows]) for k in
                ("open", "high", "low", "close", "volume")}
        out[path.stem] = (ts, cols)
    return out


def sma(x, n):
    out = np.full(len(x), np.nan)
    c = np.cumsum(np.insert(x, 0, 0.0))
    out[n - 1:] = (c[n:] - c[:-n]) / n
    return out


def ours_daily(data):
    signals = {}
    for sym, (ts, c) in data.items():
        fast, slow = sma(c["close"], FAST), sma(c["close"], SLOW)
        above = fast > slow
        signals[sym] = (above & ~np.r_[False, above[:-1]], ~above & np.r_[False, above[:-1]])

    def run():
        s = q.PortfolioSession(config=q.BacktestConfig(fees=0.001, max_positions=10))
        index = {}
        for sym, (ts, c) in data.items():
            i = s.add_instrument(sym)
            index[i] = sym
            s.set_bars(i, ts, c["open"], c["high"], c["low"], c["close"], c["volume"])
        s.seal()
        entries = {i: signals[sym][0].tolist() for i, sym in index.items()}
        exits = {i: signals[sym][1].tolist() for i, sym in index.items()}
        current, apply = s.current, s.apply_current
        while (e := current()) is not None:
            i, k = e[0], e[1]
            apply(entry=entries[i][k], exit=exits[i][k])
        return s.finish()
    return run


def backtrader_daily(data):
    import backtrader as bt
    import pandas as pd

    frames = {sym: pd.DataFrame(c, index=pd.to_datetime(ts)) for sym, (ts, c) in data.items()}

    class Cross(bt.Strategy):
        def __init__(self):
            self.cross = {d: bt.ind.CrossOver(bt.ind.SMA(d.close, period=FAST),
                                              bt.ind.SMA(d.close, period=SLOW))
                          for d in self.datas}

        def next(self):
            for d in self.datas:
                pos = self.getposition(d).size
                if not pos and self.cross[d] > 0:
                    self.order_target_percent(d, target=0.1)
                elif pos and self.cross[d] < 0:
                    self.close(d)

    def run():
        cerebro = bt.Cerebro(stdstats=False)
        for sym, f in frames.items():
            cerebro.adddata(bt.feeds.PandasData(dataname=f), name=sym)
        cerebro.addstrategy(Cross)
        cerebro.broker.setcash(100000.0)
        cerebro.broker.setcommission(commission=0.001)
        return cerebro.run()
    return run


def main():
    rows = []
    s = quiet_session()
    events = s.remaining()
    t0 = time.perf_counter()
    drive(s)
    t_loop = time.perf_counter() - t0
    t_bare = median_time(lambda: bare(quiet_session()), repeat=1, warmup=0)
    rows.append((f"current+apply, {events:,} events", t_loop, "bare Python loop", None, ""))
    for streams, per in ((100, 10_000), (100, 100_000)):
        t_ours, t_theirs = seal_case(streams, per)
        rows.append((f"seal {streams * per:,} events / {streams}", t_ours, "heapq.merge",
                     t_theirs, "ours/peer <= 0.1"))
    data = load_daily()
    bars = sum(len(ts) for ts, _ in data.values())
    t_ours = median_time(ours_daily(data), repeat=3, warmup=1)
    try:
        t_bt = median_time(backtrader_daily(data), repeat=1, warmup=0)
    except ImportError:
        t_bt = None
    rows.append((f"50 stocks daily, {bars:,} bars", t_ours, "backtrader", t_bt, "per-bar ratio"))
    report(rows, "PortfolioSession")
    print(f"apply_current loop: {t_loop / events * 1e9:.0f} ns per event "
          f"(target < 400 ns; session construction excluded)")
    if t_bt:
        print(f"50 stocks: ours {t_ours / bars * 1e9:.0f} ns per instrument-bar, backtrader "
              f"{t_bt / bars * 1e9:.0f} ns ({t_bt / t_ours:.0f}x)")


if __name__ == "__main__":
    main()
