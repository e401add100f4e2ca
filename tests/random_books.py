"""Random optimizer books for the randomized comparisons against an independent solver
(Clarabel, called directly on the same quadratic program): the model, the holdings and an
OptimizerConfig drawn over the whole option space, with the shapes that used to trip the
solver drawn on purpose (a sector row that repeats the budget, caps that sum exactly to
the required investment, one asset far more volatile than the rest, alphas in currency
units, a net range of zero width)."""

import numpy as np

import _quillon as q

DEFAULTS = {"no_trade_band": 0.0, "min_trade_value": 0.0, "portfolio_value": 0.0,
            "cash_max": 0.0, "max_iter": 200, "tolerance": 1e-8, "short_cap": 0.0,
            "gross_max": 1.0, "net_min": 0.0, "net_max": 1.0}

_models = {}
# Alphas per period, annualised, and in currency units.
ALPHA_SCALES = [1e-4, 1e-3, 1e-2, 0.1, 1.0]
CURRENCY_SCALES = [1e4, 1e8]


def model(n, seed, scale=1.0, wild=None, rows=None):
    """A factor-model RiskModel over n assets, returns scaled by `scale`, and asset `wild`
    (if any) a thousand times as volatile as the others. Cached: estimation is the slow
    part of a large book."""
    key = (n, seed, scale, wild, rows)
    if key not in _models:
        rng = np.random.default_rng(seed)
        t = rows or max(60, min(2 * n, 600))
        beta = rng.uniform(0.3, 1.7, n)
        market = rng.normal(0.0005, 0.012, t)
        noise = rng.normal(0.0002, 0.015, (t, n)) * rng.uniform(0.3, 2.5, n)
        x = (market[:, None] * beta[None, :] + noise) * scale
        if wild is not None:
            x[:, wild] *= 1000.0
        if len(_models) > 16:
            _models.clear()
        _models[key] = q.estimate_covariance(x, [f"A{k}" for k in range(n)], 252.0)
    return _models[key]


def log_uniform(rng, lo, hi):
    return float(np.exp(rng.uniform(np.log(lo), np.log(hi))))


def draw_book(rng, n_lo=10, n_hi=300, hard=False):
    """(model, alpha, w_current, cfg dict). Every drawn book passes validation.

    `hard` adds the books the solver does not yet solve reliably: alphas in currency units
    (a linear term 1e4 to 1e8 times the curvature, where the static regularisation swamps
    the weights of the turnover rows), and books without a strictly feasible point (sector
    caps adding up exactly to the required investment, or in long/short mode a net range of
    zero width that the gross rows pin from the other side)."""
    n = int(round(log_uniform(rng, n_lo, n_hi)))
    scale = float(rng.choice([1.0, 1.0, 0.1, 10.0, np.sqrt(252.0)]))
    wild = int(rng.integers(n)) if rng.random() < 0.1 else None
    m = model(n, int(rng.integers(4)), scale, wild)
    shorts = rng.random() < 0.35
    cfg = dict(DEFAULTS)
    cfg["risk_aversion"] = log_uniform(rng, 0.1, 300.0)
    cfg["turnover_penalty"] = 0.0 if rng.random() < 0.3 else log_uniform(rng, 1e-6, 1e-2)
    # Alphas per period, annualised, or in currency units.
    alpha_scale = float(rng.choice(ALPHA_SCALES + (CURRENCY_SCALES if hard else []))) * scale
    alpha = rng.normal(0.3, 1.0, n) * alpha_scale
    cfg["tolerance"] = float(rng.choice([1e-8, 1e-8, 1e-8, 1e-9, 1e-7, 1e-6]))
    # The position cap: anywhere from just enough to hold the book to no cap at all, and
    # now and then exactly enough (every position at its cap).
    need = 1.0 / n
    u = rng.random()
    if u < 0.08:
        cap = need
    elif u < 0.2:
        cap = 1.0
    else:
        cap = min(1.0, need * log_uniform(rng, 1.05, 40.0))
    cfg["position_cap"] = cap
    sectors = int(rng.choice([1, 1, 2, 3, 5, 11]))
    ids = rng.integers(0, sectors, n)
    ids[:sectors] = np.arange(sectors)[: min(sectors, n)]
    members = np.bincount(ids, minlength=sectors)
    kind = rng.random()
    if sectors == 1:
        caps = [float(rng.choice([1.0, 1.0, 1.5, 1.0 + 1e-12, 2.0]))]
    elif kind < 0.2 and hard:  # caps adding up exactly to the whole book
        share = members / members.sum()
        caps = list(np.maximum(share, 1e-3) / np.maximum(share, 1e-3).sum())
    else:
        caps = list(rng.uniform(0.2, 1.0, sectors))
    cfg["sector_ids"] = [int(v) for v in ids]
    if shorts:
        cfg["short_cap"] = float(rng.choice([0.01, 0.05, 0.2, 0.3, 1.0]))
        cfg["gross_max"] = float(rng.choice([1.0, 1.3, 1.6, 2.0]))
        lo = float(rng.choice([-0.2, 0.0, 0.5, 0.9, 1.0]))
        lo = min(lo, cfg["gross_max"])
        width = float(rng.choice([0.05, 0.3, 1.0] + ([0.0] if hard else [])))
        hi = min(cfg["gross_max"], lo + width)
        cfg["net_min"], cfg["net_max"] = lo, max(lo, hi)
        caps = [max(c, 0.05) * cfg["gross_max"] for c in caps]
        required = cfg["net_min"]
    else:
        cfg["cash_max"] = float(rng.choice([0.0, 0.0, 0.0, 1e-12, 0.02, 0.1, 0.5]))
        required = 1.0 - cfg["cash_max"]
    # Keep the book reachable: raise the caps just enough where needed.
    reach = sum(min(c, k * cap) for c, k in zip(caps, members))
    if required > reach:
        caps = [max(c, k * cap) for c, k in zip(caps, members)]
        if required > n * cap:
            cfg["position_cap"] = cap = min(1.0, required / n * 1.0000001)
    cfg["sector_caps"] = [float(c) for c in caps]
    # Holdings: cash, a random feasible book, the equal-weight book or a concentrated one.
    h = rng.random()
    if h < 0.3:
        w = np.zeros(n)
    elif h < 0.5:
        w = np.full(n, min(cap, 1.0 / n))
    else:
        w = rng.dirichlet(np.ones(n) * float(rng.choice([0.2, 1.0, 5.0]))) * rng.uniform(0.5, 1.0)
        w = np.minimum(w, cap)
    if shorts:
        w = w - rng.dirichlet(np.ones(n)) * rng.uniform(0.0, 0.3) * (rng.random() < 0.5)
        w = np.maximum(w, -cfg["short_cap"])
    o = rng.random()
    if o < 0.15:
        cfg["no_trade_band"] = log_uniform(rng, 1e-5, 1e-2)
    elif o < 0.25:
        cfg["min_trade_value"] = log_uniform(rng, 10.0, 1e4)
        cfg["portfolio_value"] = log_uniform(rng, 1e5, 1e8)
    return m, alpha, w, cfg


def problem(m, alpha, w_current, cfg):
    """The optimizer's quadratic program, written out here from its documented rows:
    (P dense, q, A as scipy CSC, b)."""
    n = len(alpha)
    shorts = cfg["short_cap"] > 0.0
    nv = 3 * n if shorts else 2 * n
    P = np.zeros((nv, nv))
    P[:n, :n] = 2.0 * cfg["risk_aversion"] * m.cov()
    qv = np.concatenate([-alpha, np.full(n, cfg["turnover_penalty"])]
                        + ([np.zeros(n)] if shorts else []))
    rows, cols, vals, b = [], [], [], []
    idx = np.arange(n)

    def block(r0, c, v, rhs):
        rows.extend(r0 + np.arange(len(c)) if np.ndim(r0) == 0 else r0)
        cols.extend(c)
        vals.extend(v)
        b.extend(rhs)

    r = 0
    rows.extend([0] * n + [1] * n)
    cols.extend(list(idx) * 2)
    vals.extend([1.0] * n + [-1.0] * n)
    b.extend([cfg["net_max"] if shorts else 1.0,
              -cfg["net_min"] if shorts else -(1.0 - cfg["cash_max"])])
    r = 2
    block(r, idx, -np.ones(n), np.full(n, cfg["short_cap"])); r += n
    block(r, idx, np.ones(n), np.full(n, cfg["position_cap"])); r += n
    sid = np.asarray(cfg["sector_ids"])
    held = 2 * n + idx if shorts else idx
    rows.extend(r + sid)
    cols.extend(held)
    vals.extend(np.ones(n))
    b.extend(cfg["sector_caps"])
    r += len(cfg["sector_caps"])
    for sign, rhs in ((1.0, w_current), (-1.0, -w_current)):
        rows.extend(r + idx); cols.extend(idx); vals.extend(np.full(n, sign))
        rows.extend(r + idx); cols.extend(n + idx); vals.extend(-np.ones(n))
        b.extend(rhs)
        r += n
    if shorts:
        for sign in (1.0, -1.0):
            rows.extend(r + idx); cols.extend(idx); vals.extend(np.full(n, sign))
            rows.extend(r + idx); cols.extend(2 * n + idx); vals.extend(-np.ones(n))
            b.extend(np.zeros(n))
            r += n
        rows.extend([r] * n); cols.extend(2 * n + idx); vals.extend(np.ones(n))
        b.append(cfg["gross_max"])
        r += 1
    import scipy.sparse as sp  # here: the module imports where scipy is not installed

    A = sp.csc_matrix((vals, (rows, cols)), shape=(r, nv))
    A.sum_duplicates()
    A.sort_indices()
    return P, qv, A, np.asarray(b, dtype=np.float64)


def clarabel_solve(P, qv, A, b, tol=1e-11):
    """Clarabel on  min 1/2 x'Px + q'x  s.t.  Ax <= b: (status, x, objective)."""
    import clarabel
    import scipy.sparse as sp

    s = clarabel.DefaultSettings()
    s.verbose = False
    s.tol_gap_abs = s.tol_gap_rel = s.tol_feas = tol
    s.max_iter = 500
    solver = clarabel.DefaultSolver(sp.csc_matrix(np.triu(P)), qv, sp.csc_matrix(A), b,
                                    [clarabel.NonnegativeConeT(len(b))], s)
    res = solver.solve()
    return str(res.status), np.array(res.x), float(res.obj_val)


def objective_scale(P, qv, x):
    """The size of the objective's terms at x, which a relative comparison is taken against
    (the terms can cancel, leaving the objective itself near zero), and at least the size
    of the linear term (a book that barely trades has an objective of nearly nothing)."""
    return max(0.5 * abs(x @ P @ x) + float(np.abs(qv * x).sum()), float(np.abs(qv).max()))
