"""The interior-point QP solver on the optimizer's problem (long-only mean-variance with
turnover: x = (w, u), position caps, sector caps, a budget), through the private hook
`_qp_solve`, against cvxpy + Clarabel on the same problem written the way a cvxpy user
writes it. End to end on both sides: from the covariance, alphas and holdings to the
weights, problem construction included. N = 50, 500, 2,000; the covariance is the
constant-correlation shrinkage estimate of seeded factor-model returns.

Never asserts; prints one line per case.
"""

import numpy as np

import _quillon as q
from common import median_time, report

T = 750
LAMBDA, KAPPA, SECTORS = 5.0, 0.002, 11
VERBOSE = False


def inputs(n, seed):
    rng = np.random.default_rng(seed)
    beta = rng.uniform(0.5, 1.5, n)
    market = rng.normal(0.0004, 0.01, T)
    noise = rng.normal(0.0, 0.015, (T, n)) * rng.uniform(0.5, 2.0, n)
    returns = market[:, None] * beta[None, :] + noise
    cov = q.estimate_covariance(returns, [f"A{k}" for k in range(n)], 252.0).cov()
    alpha = rng.normal(0.0, 0.002, n)
    w0 = rng.dirichlet(np.ones(n)) * 0.95
    sector = rng.integers(0, SECTORS, n)
    caps = np.full(SECTORS, 0.25)
    cap = max(0.02, 3.0 / n)
    return cov, alpha, w0, sector, caps, cap


def ours(cov, alpha, w0, sector, caps, cap):
    import scipy.sparse as sp

    n = len(alpha)
    P = np.zeros((2 * n, 2 * n))
    P[:n, :n] = 2.0 * LAMBDA * cov
    qv = np.concatenate([-alpha, np.full(n, KAPPA)])
    eye, zero = sp.identity(n, format="csc"), sp.csc_matrix((n, n))
    ones = sp.csc_matrix(np.ones((1, n)))
    member = sp.csc_matrix((np.ones(n), (sector, np.arange(n))), shape=(len(caps), n))
    A = sp.vstack([
        sp.hstack([ones, sp.csc_matrix((1, n))]), sp.hstack([-ones, sp.csc_matrix((1, n))]),
        sp.hstack([-eye, zero]), sp.hstack([eye, zero]),
        sp.hstack([member, sp.csc_matrix((len(caps), n))]),
        sp.hstack([eye, -eye]), sp.hstack([-eye, -eye])]).tocsc()
    A.sort_indices()
    b = np.concatenate([[1.0, -0.95], np.zeros(n), np.full(n, cap), caps, w0, -w0])
    r = q._qp_solve(P, qv, (A.data, A.indices.astype(np.int64), A.indptr.astype(np.int64)), b,
                    verbose=VERBOSE)
    return r["x"][:n], r


def peer(cov, alpha, w0, sector, caps, cap):
    import cvxpy as cp

    n = len(alpha)
    w, u = cp.Variable(n), cp.Variable(n)
    member = np.zeros((len(caps), n))
    member[sector, np.arange(n)] = 1.0
    problem = cp.Problem(
        cp.Minimize(LAMBDA * cp.quad_form(w, cp.psd_wrap(cov)) - alpha @ w + KAPPA * cp.sum(u)),
        [cp.sum(w) <= 1.0, cp.sum(w) >= 0.95, w >= 0, w <= cap, member @ w <= caps,
         w - u <= w0, -w - u <= -w0])
    problem.solve(solver=cp.CLARABEL)
    return w.value


def main():
    rows = []
    for n, repeat in ((50, 7), (500, 3), (2000, 1)):
        data = inputs(n, n)
        w, result = ours(*data)
        mine = median_time(lambda: ours(*data), repeat=repeat, warmup=1 if n < 2000 else 0)
        theirs, note = None, ""
        try:
            w_ref = peer(*data)
            theirs = median_time(lambda: peer(*data), repeat=repeat, warmup=0)
            note = f"(max |w - w_peer| {np.abs(w - w_ref).max():.1e})"
        except ImportError:
            note = "(cvxpy/clarabel not installed)"
        target = ">= 10x faster (<= 0.10)" if n == 500 else ("< 2 s" if n == 2000 else "")
        rows.append((f"N = {n:,}, {result['iterations']} iterations", mine, "cvxpy+Clarabel",
                     theirs, f"{target} {note}"))
    report(rows, "QP solver, long-only mean-variance with turnover (end to end)")


if __name__ == "__main__":
    main()
