"""batch_spread_backtest against a serial loop of run_spread_backtest over the same 200
spreads (4-leg iron condors, 5,000 five-minute bars each), and a demonstration that the
batch releases the interpreter lock: another Python thread counts loop iterations while the
batch runs, compared with the count it reaches in the same time next to the serial loop
(which holds the lock throughout).

Never asserts; prints one line per case.
"""

import os
import threading
import time

import numpy as np

import _quillon as q
from common import median_time, report

ITEMS, BARS = 200, 5_000
MIN = 60_000_000_000


def inputs(seed=20261212):
    rng = np.random.default_rng(seed)
    ts = 1_704_067_200_000_000_000 + np.arange(BARS, dtype=np.int64) * 5 * MIN
    underlying = 20000.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, BARS)))
    legs = [("CE", 20500.0, -1, 50), ("CE", 20700.0, 1, 50), ("PE", 19500.0, -1, 50),
            ("PE", 19300.0, 1, 50)]
    items, singles = [], []
    for k in range(ITEMS):
        premiums = [np.maximum(0.05, base * np.exp(np.cumsum(rng.normal(0.0, 0.01, BARS))))
                    for base in (120.0, 60.0, 110.0, 55.0)]
        entries, exits = rng.random(BARS) < 0.02, rng.random(BARS) < 0.01
        kw = dict(max_loss=float(rng.uniform(2000, 8000)), target_profit=float(rng.uniform(2000, 8000)))
        items.append(q.BatchSpreadItem(f"condor{k}", premiums, legs, entries, exits, **kw))
        singles.append((premiums, entries, exits, kw))
    return ts, underlying, legs, items, singles


def main():
    ts, underlying, legs, items, singles = inputs()
    config = q.BacktestConfig(fee_segment="NFO-OPT", squareoff_time="15:20",
                              session_tz_offset_ns=q.IST_OFFSET_NS)

    def batch():
        return q.batch_spread_backtest(ts, underlying, items, config)

    def serial():
        return [q.run_spread_backtest(ts, underlying, p, legs, e, x, config=config, **kw)
                for p, e, x, kw in singles]

    t_batch = median_time(batch, repeat=7, warmup=1)
    t_serial = median_time(serial, repeat=7, warmup=1)
    workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    report([
        (f"{ITEMS} spreads x {BARS} bars", t_batch, "serial loop", t_serial,
         f"speed-up {t_serial / t_batch:.2f}x on {workers} workers (target >= 1.8x on 2)"),
    ], "batch_spread_backtest against a serial loop of run_spread_backtest")

    # The other thread: a pure-Python loop that needs the lock for every iteration.
    def counted_during(fn, seconds_floor=0.0):
        count, stop = [0], threading.Event()

        def spin():
            while not stop.is_set():
                count[0] += 1

        t = threading.Thread(target=spin)
        t.start()
        t0 = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - t0
        stop.set()
        t.join()
        return count[0], elapsed

    n_batch, e_batch = counted_during(batch)
    n_serial, e_serial = counted_during(serial)
    print(f"\nanother Python thread during the call (iterations per ms of the call):")
    print(f"  batch_spread_backtest   {n_batch:>10,} iterations in {e_batch * 1e3:8.1f} ms"
          f"  ({n_batch / (e_batch * 1e3):8.1f} / ms)")
    print(f"  serial run_spread loop  {n_serial:>10,} iterations in {e_serial * 1e3:8.1f} ms"
          f"  ({n_serial / (e_serial * 1e3):8.1f} / ms)")


if __name__ == "__main__":
    main()
