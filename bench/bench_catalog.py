"""The market-data catalog: reading one symbol-year of 1-minute bars, and a sweep whose Dask
workers read their own symbols.

1. Read: one symbol-year of generated 1-minute bars (250 sessions x 375 bars, float64
   OHLCV) by ``Catalog.read_arrays`` (the engine's arrays: int64 UTC ns and float64
   columns), against a bare ``pyarrow.parquet.read_table`` of the same file (target: ours at
   most 1.2x) and against pandas ``read_csv`` of the same rows (dates parsed).
2. Sweep: a catalog of ``--symbols`` generated symbols x ``--days`` sessions of 1-minute
   bars, swept by a moving-average crossover grid on a Dask LocalCluster of 2 process
   workers, at the full universe and at a quarter of it. Reported: wall time, the client's
   peak resident memory above its level before the sweep (sampled every 10 ms; it must not
   grow with the number of symbols), and the bytes the client sends to the workers (the
   pickled job scattered to each worker plus every task's item list). For comparison, the
   bytes the same sweep would ship from frames held in memory.

    python bench/bench_catalog.py                      # 200 symbols x 250 sessions
    python bench/bench_catalog.py --symbols 8 --days 20  # a quick check

Never asserts. The catalog is built in a temporary folder (``--root`` to keep one).
"""

import argparse
import os
import pickle
import sys
import tempfile
import threading
import time

os.environ.setdefault("TQDM_DISABLE", "1")

import numpy as np
import pandas as pd

import quillon as ql
from quillon import sweeps as sweep_module
from common import median_time, report

BARS_PER_DAY = 375
GRID = {"fast": [5, 10, 20], "slow": [60, 120]}


def minute_frame(seed, days, year=2023):
    """``days`` sessions of 09:15-15:29 IST 1-minute bars from a random walk."""
    rng = np.random.default_rng(seed)
    sessions = pd.bdate_range(f"{year}-01-02", periods=days)
    minutes = np.arange(BARS_PER_DAY) * np.timedelta64(1, "m")
    local = (sessions.values.astype("M8[m]")[:, None] + np.timedelta64(555, "m")
             + minutes[None, :]).ravel()
    n = len(local)
    close = 1000.0 * np.exp(np.cumsum(rng.normal(0, 5e-4, n)))
    open_ = np.r_[close[0], close[:-1]]
    spread = np.abs(rng.normal(0, 4e-4, n)) * close
    return pd.DataFrame({"Open": open_, "High": np.maximum(open_, close) + spread,
                         "Low": np.minimum(open_, close) - spread, "Close": close,
                         "Volume": rng.integers(100, 10_000, n).astype(np.float64)},
                        index=pd.DatetimeIndex(local.astype("M8[ns]")))


def moving_mean(x, n):
    c = np.cumsum(x)
    out = np.full(len(x), np.nan)
    out[n - 1:] = c[n - 1:]
    out[n:] -= c[:-n]
    return out / n


def sma_cross(df, fast, slow):
    close = df["Close"].to_numpy()
    above = moving_mean(close, fast) > moving_mean(close, slow)
    before = np.r_[False, above[:-1]]
    return above & ~before, ~above & before


def bench_read(root, days):
    import pyarrow.parquet as pq
    cat = ql.Catalog(os.path.join(root, "read"))
    frame = minute_frame(1, days)
    cat.ingest(frame, symbol="ONE", kind="minute")
    csv = os.path.join(root, "ONE.csv")
    frame.rename_axis("datetime").to_csv(csv)
    [path] = [os.path.join(dp, f) for dp, _, fs in os.walk(os.path.join(cat.root, "minute"))
              for f in fs]

    def ours():
        cat.read_arrays("ONE", kind="minute")

    def ours_range():  # the year asked for by its dates: the same file, read whole
        cat.read_arrays("ONE", kind="minute", start="2023-01-01", end="2024-01-01")

    def bare():
        pq.read_table(path)

    def with_pandas():
        pd.read_csv(csv, index_col=0, parse_dates=[0])

    n = len(frame)
    # Taken in turns, so that a loaded machine slows each of them alike.
    t = interleaved({"ours": ours, "range": ours_range, "bare": bare}, repeat=41)
    rows = [(f"read_arrays, {n:,} bars", t["ours"], "pq.read_table", t["bare"], "<= 1.2x"),
            ("read_arrays with its year range", t["range"], "pq.read_table", t["bare"],
             "<= 1.2x"),
            ("read_arrays", t["ours"], "pandas read_csv",
             median_time(with_pandas, repeat=5, warmup=1), "")]
    report(rows, f"Catalog read: one symbol-year of 1-minute bars ({n:,} rows)")


def interleaved(fns, repeat):
    """Median seconds of each function, the functions run in turns."""
    for fn in fns.values():
        fn()
    times: dict = {k: [] for k in fns}
    for _ in range(repeat):
        for k, fn in fns.items():
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return {k: float(np.median(v)) for k, v in times.items()}


class PeakRSS:
    """The process's peak resident memory while the block runs, sampled every 10 ms."""

    def __enter__(self):
        import psutil
        self.proc = psutil.Process()
        self.base = self.peak = self.proc.memory_info().rss
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()
        return self

    def _watch(self):
        while not self.done.wait(0.01):
            self.peak = max(self.peak, self.proc.memory_info().rss)

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.peak = max(self.peak, self.proc.memory_info().rss)
        return False


def sent_bytes(data, n_items, chunk_size):
    """What the client sends: the job pickled once per worker, plus each task's items."""
    import cloudpickle
    syms = sweep_module._symbols(sma_cross, data, None, None, {})
    combos = sweep_module.build_grid(GRID)
    job = sweep_module._Job(sma_cross, syms, sweep_module.DEFAULT_METRICS, 1)
    shipped = len(cloudpickle.dumps((sweep_module._run_chunk, (job, combos))))
    items = [(s, c) for s in range(len(syms)) for c in range(len(combos))]
    tasks = sum(len(pickle.dumps(items[i:i + chunk_size]))
                for i in range(0, len(items), chunk_size))
    return shipped, tasks


def bench_sweep(root, n_symbols, days):
    from distributed import Client, LocalCluster
    cat = ql.Catalog(os.path.join(root, "universe"))
    t0 = time.perf_counter()
    for k in range(n_symbols):  # one symbol at a time: the generator holds one, too
        cat.ingest(minute_frame(100 + k, days), symbol=f"S{k:03d}", kind="minute")
    print(f"\nbuilt a catalog of {n_symbols} symbols x {days * BARS_PER_DAY:,} 1-minute bars "
          f"in {time.perf_counter() - t0:.1f} s")
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           dashboard_address=":0")
    client = Client(cluster)
    print(f"{'symbols':>8} {'runs':>6} {'seconds':>8} {'client peak +MB':>16} "
          f"{'job bytes':>10} {'task bytes':>11} {'from memory, job bytes':>23}")
    try:
        for n in sorted({max(1, n_symbols // 4), n_symbols}):
            sel = cat.select([f"S{k:03d}" for k in range(n)], kind="minute")
            chunk = len(sweep_module.build_grid(GRID))  # one symbol per task
            t0 = time.perf_counter()
            with PeakRSS() as mem:
                table = ql.sweep(sma_cross, sel, GRID, engine="dask", client=client,
                                 chunk_size=chunk)
            wall = time.perf_counter() - t0
            job, tasks = sent_bytes(sel, len(table), chunk)
            # The same sweep from frames would pickle every symbol's bars into the job;
            # estimated from one symbol's share.
            one = {"S000": cat.read_frame("S000", kind="minute")}
            from_memory = sent_bytes(one, len(GRID), chunk)[0] * n
            print(f"{n:>8} {len(table):>6} {wall:>8.2f} "
                  f"{(mem.peak - mem.base) / 2**20:>16.1f} {job:>10,} {tasks:>11,} "
                  f"{from_memory:>23,}")
    finally:
        client.close()
        cluster.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--symbols", type=int, default=200)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--root", default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = args.root or tmp
        bench_read(root, args.days)
        bench_sweep(root, args.symbols, args.days)


if __name__ == "__main__":
    sys.exit(main())
