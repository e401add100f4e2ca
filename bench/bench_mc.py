"""simulate_portfolio_mc at its defaults (10,000 paths x 252 days), 10 assets, against the
same simulation in vectorised NumPy: drift and volatility per asset, the Cholesky factor,
all correlated normal shocks at once, the growth of every step, the cumulative product of
each path and the same summary (sorted finals, expected return, loss probability, VaR and
CVaR at 95 %). NumPy draws its normals with its own generator, so the numbers agree in
distribution, not path by path.

Scaling: the same call in child processes whose CPU affinity allows one processor, then
all of this process's processors, set before the module is imported (the worker pool has
one worker per processor the process may run on).

Targets: ours at least 1.5x faster than NumPy on 2 cores (ours/peer <= 0.67), and at least
1.8x faster on 2 workers than on 1. Never asserts: numbers go to bench/README.md.
"""

import os
import subprocess
import sys

import numpy as np

import _quillon as q
from common import median_time, report

S, H, N = 10_000, 252, 10
SEED = 42
rng = np.random.default_rng(11)
returns = [rng.normal(0.0004, 0.012, 750) for _ in range(N)]
corr = np.full((N, N), 0.3) + 0.7 * np.eye(N)
weights = np.full(N, 1.0 / N)
INITIAL = 1_000_000.0


def ours():
    return q.simulate_portfolio_mc(returns, weights, corr, INITIAL, S, H, SEED)


def numpy_mc():
    mu = np.array([r.mean() for r in returns])
    sigma = np.maximum(np.array([r.std() for r in returns]), 1e-10)
    chol = np.linalg.cholesky(corr)
    z = np.random.default_rng(SEED).standard_normal((S, H, N))
    y = z @ chol.T
    growth = (np.exp(sigma * y + (mu - 0.5 * sigma**2)) - 1.0) @ weights + 1.0
    paths = INITIAL * np.cumprod(growth, axis=1)
    finals = np.sort(paths[:, -1])
    k = min(int(np.floor(0.05 * (S - 1) + 0.5)), S - 1)
    return {
        "final_values": finals,
        "expected_return": (finals.mean() / INITIAL - 1.0) * 100.0,
        "probability_of_loss": float(np.mean(finals < INITIAL)),
        "var_95": max(0.0, (INITIAL - finals[k]) / INITIAL * 100.0),
        "cvar_95": max(0.0, (INITIAL - finals[: k + 1].mean()) / INITIAL * 100.0),
    }


CHILD = r"""
import os, sys
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {bench!r})
import _quillon
import bench_mc
print(bench_mc.median_time(bench_mc.ours, repeat=5, warmup=1))
"""


def timed_in_child(cpus):
    code = CHILD.format(cpus=set(cpus), bench=os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env={**os.environ, "QUILLON_BENCH_CHILD": "1"})
    return float(out.stdout.strip().splitlines()[-1])


def main():
    a, b = ours(), numpy_mc()
    print(f"agreement (in distribution): expected_return {a['expected_return']:.3f} vs "
          f"{b['expected_return']:.3f}, var_95 {a['var_95']:.3f} vs {b['var_95']:.3f}")
    cpus = sorted(os.sched_getaffinity(0))
    rows = [
        (f"MC {S} x {H}, {N} assets, {len(cpus)} workers", median_time(ours, repeat=7),
         "numpy vectorised", median_time(numpy_mc, repeat=5), "<= 0.67"),
    ]
    report(rows, "simulate_portfolio_mc")
    if len(cpus) >= 2:
        one = timed_in_child(cpus[:1])
        two = timed_in_child(cpus[:2])
        print(f"scaling: 1 worker {one * 1e3:.1f} ms, 2 workers {two * 1e3:.1f} ms, "
              f"speed-up {one / two:.2f}x (target >= 1.8x)")


if __name__ == "__main__" and "QUILLON_BENCH_CHILD" not in os.environ:
    main()
