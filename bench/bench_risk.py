"""estimate_covariance (constant-correlation shrinkage, every per-pair sum in index order)
against PyPortfolioOpt's constant-correlation Ledoit-Wolf shrinkage (BLAS matrix products,
sums in whatever order BLAS picks) on the same seeded factor-model returns, T = 1,000 and
N = 200, 500 and 1,000 (target: at least 2x faster, ours/peer <= 0.50); plus
compute_risk_contributions on the N = 500 model.

Never asserts; prints one line per case.
"""

import numpy as np

import _quillon as q
from common import median_time, report

T, N = 1_000, 500
SIZES = (200, 500, 1_000)


def factor_returns(rows, cols, seed):
    # A market factor plus idiosyncratic noise: realistic average correlation, so the
    # shrinkage intensity lands inside (0, 1) instead of at a bound.
    rng = np.random.default_rng(seed)
    beta = rng.uniform(0.5, 1.5, cols)
    market = rng.normal(0.0004, 0.01, rows)
    noise = rng.normal(0.0, 0.015, (rows, cols)) * rng.uniform(0.5, 2.0, cols)
    return market[:, None] * beta[None, :] + noise


def covariance_row(cols):
    x = factor_returns(T, cols, 7)
    ids = [f"A{k}" for k in range(cols)]
    repeat = 7 if cols < 1_000 else 3
    ours = median_time(lambda: q.estimate_covariance(x, ids, 252.0), repeat=repeat, warmup=1)
    model = q.estimate_covariance(x, ids, 252.0)

    peer_name, theirs, note = "PyPortfolioOpt", None, ""
    try:
        import pandas as pd
        from pypfopt.risk_models import CovarianceShrinkage

        frame = pd.DataFrame(x, columns=ids)

        def peer():
            return CovarianceShrinkage(frame, returns_data=True, frequency=252).ledoit_wolf(
                shrinkage_target="constant_correlation")

        theirs = median_time(peer, repeat=repeat, warmup=1)
        shrunk = peer().to_numpy() / 252.0
        # The peer divides the sample covariance by T - 1 (we divide by T), so the two agree
        # only to about 1/T.
        rel = np.max(np.abs(shrunk - model.cov())) / np.max(np.abs(model.cov()))
        note = f"(peer max rel. diff {rel:.1e}; its S uses T - 1)"
    except ImportError:
        peer_name = "PyPortfolioOpt n/a"
    rows = [(f"estimate_covariance {T}x{cols}", ours, peer_name, theirs, "<= 0.50 " + note),
            (f"  shrinkage intensity {model.shrinkage_intensity:.4f}", 0.0, "-", None, "")]
    return rows, model


def main():
    rows = []
    for cols in SIZES:
        more, model = covariance_row(cols)
        rows += more
        if cols == N:
            kept = model
    ids = [f"A{k}" for k in range(N)]
    w = np.full(N, 1.0 / N)
    contrib = median_time(lambda: q.compute_risk_contributions(kept, w, ids), repeat=15)
    rows.append((f"compute_risk_contributions N={N}", contrib, "-", None, ""))
    report(rows, "Risk model")


if __name__ == "__main__":
    main()
