"""A parameter sweep against vectorbt's broadcast from_signals: a 20 x 20 moving-average
crossover grid over 10 real NSE stocks (4,000 backtests of ~1,240 daily bars).

Same rules for both: long only, all cash in at the close of an entry bar, out at the
close of an exit bar, a flat 0.1 % fee per fill, 100,000 starting cash; entry when the
fast mean crosses above the slow one, exit when it crosses below. Ours: quillon.sweep with
a signal function that computes the two means with NumPy per combination and the run and
its metrics by the engine, on one core (engine="serial"), on a process pool of 2 workers,
and on a Dask LocalCluster of 2 process workers; each returns the table of five metrics
per (stock, combination). vectorbt: the grid broadcast in one call (MA.run with a
parameter product, crossings, Portfolio.from_signals) and the same five metrics per
column, timed after numba's warm-up; and, for scale, its from_signals call alone with the
signals already built and no metrics. The pool and the cluster are started before timing
(a fork server stays up between sweeps; a cluster is long-lived). Never asserts.
"""

import os
import sys

os.environ.setdefault("TQDM_DISABLE", "1")

import numpy as np
import pandas as pd

import quillon as ql
from common import median_time, report

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data",
                    "nse_daily")
SYMBOLS = ["ADANIENT", "APOLLOHOSP", "ASIANPAINT", "AXISBANK", "BEL", "BHARTIARTL", "CIPLA",
           "COALINDIA", "INFY", "RELIANCE"]
FAST = list(range(2, 42, 2))      # 20 values
SLOW = list(range(45, 245, 10))   # 20 values
FEES, CASH = 0.001, 100_000.0
METRICS = ("total_return_pct", "sharpe_ratio", "max_drawdown_pct", "total_trades",
           "win_rate_pct")


def load(symbol):
    df = pd.read_csv(os.path.join(DATA, f"{symbol}.csv"))
    index = pd.DatetimeIndex(pd.to_datetime(df["timestamp"].str[:19]))
    return pd.DataFrame({"Open": df["open"].to_numpy(), "High": df["high"].to_numpy(),
                         "Low": df["low"].to_numpy(), "Close": df["close"].to_numpy(),
                         "Volume": df["volume"].to_numpy(float)}, index=index)


def rolling_mean(x, n):
    c = np.cumsum(x)
    out = np.full(len(x), np.nan)
    out[n - 1:] = c[n - 1:]
    out[n:] -= c[:-n]
    out[n - 1:] /= n
    return out


def sma_cross(df, fast, slow):
    close = df["Close"].to_numpy()
    above = rolling_mean(close, fast) > rolling_mean(close, slow)
    before = np.empty_like(above)
    before[0] = False
    before[1:] = above[:-1]
    return above & ~before, ~above & before


def ours(data, **engine):
    return ql.sweep(sma_cross, data, {"fast": FAST, "slow": SLOW}, metrics=METRICS,
                    progress=False, fees=FEES, capital=CASH, **engine)


def vectorbt_sweep(data):
    import vectorbt as vbt

    close = pd.DataFrame({s: df["Close"] for s, df in data.items()})

    pairs = [(f, w) for f in FAST for w in SLOW]

    def signals():
        # Every (fast, slow) pair on every stock, one column each: 400 windows x 10 stocks.
        fast = vbt.MA.run(close, [f for f, _ in pairs], short_name="fast")
        slow = vbt.MA.run(close, [w for _, w in pairs], short_name="slow")
        above = fast.ma.to_numpy() > slow.ma.to_numpy()
        before = np.zeros_like(above)
        before[1:] = above[:-1]
        columns = fast.ma.columns
        entries = pd.DataFrame(above & ~before, index=close.index, columns=columns)
        exits = pd.DataFrame(~above & before, index=close.index, columns=columns)
        price = pd.DataFrame(np.tile(close.to_numpy(), len(pairs)), index=close.index,
                             columns=columns)
        return price, entries, exits

    def simulate(price, entries, exits):
        return vbt.Portfolio.from_signals(price, entries, exits, fees=FEES, init_cash=CASH,
                                          size=np.inf, direction="longonly", freq="1D")

    def run():
        pf = simulate(*signals())
        return (pf.total_return(), pf.sharpe_ratio(), pf.max_drawdown(),
                pf.trades.count(), pf.trades.win_rate())

    ready = signals()
    return run, lambda: simulate(*ready)


def cpu_seconds(fn):
    """CPU time of one call, this process and its (waited-for) workers together: what the
    pool costs over the serial loop, whatever else the machine is running."""
    before = os.times()
    fn()
    after = os.times()
    return sum(getattr(after, f) - getattr(before, f)
               for f in ("user", "system", "children_user", "children_system"))


def main():
    data = {s: load(s) for s in SYMBOLS}
    n = len(SYMBOLS) * len(FAST) * len(SLOW)
    rows = []

    serial = median_time(lambda: ours(data, engine="serial"), repeat=3, warmup=1)
    pool = median_time(lambda: ours(data, engine="processes", workers=2), repeat=3,
                       warmup=1)

    # Before any Dask client exists: its threads would make the pool start from a fork
    # server, whose workers are not this process's children to account for.
    cpu_serial = cpu_seconds(lambda: ours(data, engine="serial"))
    cpu_pool = cpu_seconds(lambda: ours(data, engine="processes", workers=2))

    vbt_time = vbt_sim = None
    try:
        run, simulate = vectorbt_sweep(data)
        vbt_time = median_time(run, repeat=3, warmup=1)
        vbt_sim = median_time(simulate, repeat=3, warmup=1)
    except ImportError:
        print("vectorbt not installed: peer column empty", file=sys.stderr)

    rows.append((f"sweep {n:,} runs, serial", serial, "vectorbt broadcast", vbt_time,
                 "<= 1.00 (one core)"))
    rows.append((f"sweep {n:,} runs, 2 processes", pool, "vectorbt broadcast", vbt_time,
                 "<= 0.56 (>= 1.8x faster)"))
    rows.append(("  same, serial", serial, "vbt from_signals only", vbt_sim,
                 "(signals ready, no metrics)"))
    rows.append(("  same, 2 processes", pool, "vbt from_signals only", vbt_sim, ""))

    dask_time = None
    try:
        from distributed import Client, LocalCluster
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            dask_time = median_time(lambda: ours(data, engine="dask", client=client),
                                    repeat=3, warmup=1)
    except ImportError:
        print("dask.distributed not installed: no Dask row", file=sys.stderr)
    if dask_time is not None:
        rows.append((f"sweep {n:,} runs, Dask 2 workers", dask_time, "our 2 processes", pool,
                     "overhead over the pool"))

    report(rows, f"Parameter sweep, {len(FAST)} x {len(SLOW)} MA grid x {len(SYMBOLS)} NSE "
                 f"stocks ({len(next(iter(data.values()))):,} daily bars)")
    print(f"per run: serial {serial / n * 1e6:.1f} us, 2 processes {pool / n * 1e6:.1f} us; "
          f"processes speed-up over serial {serial / pool:.2f}x on "
          f"{ql.sweeps.available_cpus()} CPUs")
    print(f"CPU seconds, this process and its workers: serial {cpu_serial:.2f}, "
          f"2 processes {cpu_pool:.2f} (the pool's own cost: {cpu_pool / cpu_serial:.2f}x)")


if __name__ == "__main__":
    main()
