"""optimize_portfolio against the same quadratic program written in cvxpy and solved by
Clarabel, end to end from Python (building the problem included), at N = 50, 500 and 2000
on seeded factor-model books; the two optima are compared before timing. Then
batch_optimize_portfolios of 64 books against a serial loop of optimize_portfolio over the
same books (the batch runs them on the worker pool without the interpreter lock).

Never asserts; prints one line per case.
"""

import numpy as np

import _quillon as q
from common import median_time, report

SIZES = (50, 500, 2000)
BATCH_BOOKS, BATCH_N = 64, 50


def factor_returns(rows, cols, seed):
    rng = np.random.default_rng(seed)
    beta = rng.uniform(0.5, 1.5, cols)
    market = rng.normal(0.0004, 0.01, rows)
    noise = rng.normal(0.0, 0.015, (rows, cols)) * rng.uniform(0.5, 2.0, cols)
    return market[:, None] * beta[None, :] + noise


def setup(n, seed):
    ids = [f"A{k}" for k in range(n)]
    model = q.estimate_covariance(factor_returns(max(2 * n, 250), n, seed), ids, 252.0)
    rng = np.random.default_rng(seed + 1)
    alpha = rng.normal(0.0005, 0.001, n)
    w = rng.dirichlet(np.ones(n)) * 0.95
    sectors = 10
    cfg = dict(risk_aversion=3.0, turnover_penalty=0.0005, position_cap=min(1.0, 20.0 / n),
               sector_ids=[k % sectors for k in range(n)], sector_caps=[0.2] * sectors,
               cash_max=0.05)
    return model, ids, alpha, w, cfg


def peer_problem(model, alpha, w_current, cfg):
    import cvxpy as cp

    n = len(alpha)
    w, u = cp.Variable(n), cp.Variable(n)
    objective = (cfg["risk_aversion"] * cp.quad_form(w, cp.psd_wrap(model.cov())) - alpha @ w
                 + cfg["turnover_penalty"] * cp.sum(u))
    sector_of = np.array(cfg["sector_ids"])
    cons = [cp.sum(w) <= 1.0, cp.sum(w) >= 1.0 - cfg["cash_max"], w >= 0.0,
            w <= cfg["position_cap"], w - u <= w_current, -w - u <= -w_current]
    cons += [cp.sum(w[np.flatnonzero(sector_of == s)]) <= cap
             for s, cap in enumerate(cfg["sector_caps"])]
    return cp.Problem(cp.Minimize(objective), cons), w


def peer_solve(model, alpha, w_current, cfg):
    prob, w = peer_problem(model, alpha, w_current, cfg)
    prob.solve(solver="CLARABEL", tol_gap_abs=1e-8, tol_gap_rel=1e-8, tol_feas=1e-8,
               max_iter=200)
    return w.value, prob.value


def main():
    rows = []
    for n in SIZES:
        model, ids, alpha, w, cfg = setup(n, n)
        config = q.OptimizerConfig(**cfg)
        ours = median_time(lambda: q.optimize_portfolio(model, alpha, w, ids, config),
                           repeat=5 if n < 2000 else 3, warmup=1)
        result = q.optimize_portfolio(model, alpha, w, ids, config)
        peer, theirs, note = "cvxpy+Clarabel", None, ""
        try:
            x, value = peer_solve(model, alpha, w, cfg)
            diff = np.max(np.abs(result.weights() - x))
            rel = abs(result.objective - value) / abs(value)
            note = f"(max |dw| {diff:.1e}, objective rel. {rel:.1e}, {result.iterations} it.)"
            theirs = median_time(lambda: peer_solve(model, alpha, w, cfg),
                                 repeat=3 if n < 2000 else 1, warmup=0 if n == 2000 else 1)
        except ImportError:
            peer = "cvxpy n/a"
        rows.append((f"optimize_portfolio N={n}", ours, peer, theirs, "< 1.00 " + note))

    model, ids, _, _, cfg = setup(BATCH_N, 11)
    config = q.OptimizerConfig(**cfg)
    books = []
    for k in range(BATCH_BOOKS):
        rng = np.random.default_rng(100 + k)
        books.append((f"u{k}", rng.normal(0.0005, 0.001, BATCH_N),
                      rng.dirichlet(np.ones(BATCH_N)) * 0.95))
    items = [q.OptimizeItem(*b) for b in books]

    def loop():
        return [(k, q.optimize_portfolio(model, a, w, ids, config)) for k, a, w in books]

    batch = median_time(lambda: q.batch_optimize_portfolios(model, items, config), repeat=7)
    serial = median_time(loop, repeat=7)
    same = all(a[1].weights().tobytes() == b[1].weights().tobytes()
               for a, b in zip(q.batch_optimize_portfolios(model, items, config), loop()))
    rows.append((f"batch of {BATCH_BOOKS} books, N={BATCH_N}", batch, "serial loop", serial,
                 f"<= 0.56 (>= 1.8x; identical: {same})"))
    report(rows, "Portfolio optimizer")


if __name__ == "__main__":
    main()
