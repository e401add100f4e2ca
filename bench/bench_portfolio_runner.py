"""run_portfolio_backtest against vectorbt's Portfolio.from_signals with one shared cash pool
(cash_sharing=True, group_by=True), on the 50 real NSE stocks (daily) and on 200 synthetic
instruments x 20,000 bars with random signals. Both take the whole remaining pool per entry
("full" here, size=inf there); vectorbt runs with each engine it has, after warm-up. Also the
cost per instrument-bar and the peak extra memory of one call against its input arrays.

Never asserts; prints one line per case.
"""

import csv
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np

import _quillon as q
from common import median_time, report

DATA = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "nse_daily"


def real_universe():
    out, n = [], None
    for path in sorted(DATA.glob("*.csv")):
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
        if n is None:
            n = len(rows)
        if len(rows) != n:
            continue
        ts = np.array([np.datetime64(r["timestamp"][:10], "D").astype("datetime64[ns]")
                       .astype(np.int64) for r in rows], dtype=np.int64)
        c = {k: np.array([float(r[k]) for r in rows]) for k in
             ("open", "high", "low", "close", "volume")}
        fast = np.convolve(c["close"], np.ones(10) / 10, "full")[:n]
        slow = np.convolve(c["close"], np.ones(40) / 40, "full")[:n]
        above = fast > slow
        out.append((ts, c["open"], c["high"], c["low"], c["close"], c["volume"],
                    above & ~np.r_[False, above[:-1]], ~above & np.r_[False, above[:-1]],
                    1, 1.0, path.stem))
    return out


def synthetic_universe(k, n, seed=5):
    rng = np.random.default_rng(seed)
    ts = (1_600_000_000 + 60 * np.arange(n, dtype=np.int64)) * 10**9
    out = []
    for j in range(k):
        c = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.001, n)))
        out.append((ts, c, c * 1.001, c * 0.999, c, np.ones(n), rng.random(n) < 0.01,
                    rng.random(n) < 0.01, 1, 1.0, f"S{j}"))
    return out


UNIVERSES = {
    "50 NSE stocks daily": real_universe,
    "200 x 20,000 synthetic": lambda: synthetic_universe(200, 20_000),
}

CONFIG = q.BacktestConfig(initial_capital=1_000_000.0, fees=0.001)


def ours(universe):
    return lambda: q.run_portfolio_backtest(universe, config=CONFIG, allocation="full")


def vectorbt_run(universe, engine):
    import pandas as pd
    import vectorbt as vbt

    index = pd.to_datetime(universe[0][0])
    close = pd.DataFrame({u[10]: u[4] for u in universe}, index=index)
    entries = pd.DataFrame({u[10]: u[6] for u in universe}, index=index)
    exits = pd.DataFrame({u[10]: u[7] for u in universe}, index=index)
    kw = {} if engine is None else {"engine": engine}

    def run():
        return vbt.Portfolio.from_signals(close, entries, exits, init_cash=1_000_000.0,
                                          fees=0.001, size=np.inf, cash_sharing=True,
                                          group_by=True, freq="1D", **kw)
    run()  # JIT warm-up / first-call set-up
    return run


PEAK_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {bench!r})
    import bench_portfolio_runner as b

    def hwm():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM"):
                return int(line.split()[1]) * 1024
    universe = b.UNIVERSES[{key!r}]()
    size = sum(a.nbytes for u in universe for a in u[:8])
    before = hwm()
    b.ours(universe)()
    print(size, hwm() - before)
""")


def peak_memory(key):
    # A fresh process, so the high-water mark is this call's alone.
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT.format(bench=os.getcwd(), key=key)],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), int(out[1])


def main():
    rows = []
    for name in UNIVERSES:
        universe = UNIVERSES[name]()
        cells = len(universe) * len(universe[0][4])
        t_ours = median_time(ours(universe), repeat=3, warmup=1)
        best = None
        for engine in ("numba", "rust"):
            try:
                t_vbt = median_time(vectorbt_run(universe, engine), repeat=3, warmup=0)
            except Exception as e:  # an engine this vectorbt does not have
                print(f"vectorbt engine {engine}: not available ({type(e).__name__}: {e})")
                continue
            rows.append((f"{name} ({cells:,} cells)", t_ours, f"vectorbt {engine}", t_vbt,
                         "ours/peer <= 0.33"))
            best = t_vbt if best is None else min(best, t_vbt)
        if best is None:
            rows.append((f"{name} ({cells:,} cells)", t_ours, "-", None, ""))
        inputs, extra = peak_memory(name)
        print(f"{name}: {t_ours / cells * 1e9:.1f} ns per instrument-bar; peak extra memory "
              f"{extra / 2**20:.1f} MiB = {extra / inputs:.2f} x the inputs "
              f"({inputs / 2**20:.1f} MiB; target <= 2 x)")
    report(rows, "run_portfolio_backtest")


if __name__ == "__main__":
    main()
