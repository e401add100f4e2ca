"""Plain-Python twins of the risk model and the risk decomposition, written straight from
the estimator's formulas: every sum is an explicit loop from 0.0 in the fixed order
(never the built-in sum(), which compensates on newer interpreters), every quantity per
ordered pair is computed for that pair on its own. Failures raise ValueError with the
exact texts."""

import math
from decimal import Decimal

EPS = 2.220446049250313e-16


def plain(x):
    """A float as the messages print it: shortest round trip, never in exponent form, no
    trailing '.0'."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    s = format(Decimal(repr(x)), "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


def fixed(x, decimals):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return f"{x:.{decimals}f}"


def _sq(v):
    return v * v  # not v ** 2: that goes through pow()


def _sum(values):
    acc = 0.0
    for v in values:
        acc += v
    return acc


def estimate_covariance(returns, asset_ids, periods_per_year):
    """`returns`: a 2-D NumPy float64 array. Returns a dict with the model's fields and the
    intermediate quantities."""
    rows, n = returns.shape
    x = returns.tolist()
    for t in range(rows):
        for j in range(n):
            if not math.isfinite(x[t][j]):
                raise ValueError(f"non-finite value at row {t}, col {j}")
    if len(asset_ids) != n:
        raise ValueError(f"shape mismatch: {len(asset_ids)} asset_ids for {n} columns")
    if rows < 2:
        raise ValueError(f"degenerate input: need at least 2 observations, got {rows}")
    if n < 2:
        raise ValueError(f"degenerate input: need at least 2 assets, got {n}")
    if not (periods_per_year > 0.0 and math.isfinite(periods_per_year)):
        raise ValueError("degenerate input: periods_per_year must be a positive finite "
                         f"number, got {plain(periods_per_year)}")
    T = float(rows)

    m = [_sum(x[t][j] for t in range(rows)) / T for j in range(n)]
    c = [[x[t][j] - m[j] for j in range(n)] for t in range(rows)]

    S = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i, n):
            S[i][j] = _sum(c[t][i] * c[t][j] for t in range(rows)) / T
            S[j][i] = S[i][j]

    for j in range(n):
        if S[j][j] <= 0.0 or S[j][j] < m[j] * m[j] * EPS:
            raise ValueError(f"zero-variance asset at index {j}")
    s = [math.sqrt(S[j][j]) for j in range(n)]

    P = n * (n - 1) // 2
    r_bar = _sum(S[i][j] / (s[i] * s[j]) for i in range(n) for j in range(i + 1, n)) / P

    F = [[S[i][i] if i == j else (s[i] * r_bar) * s[j] for j in range(n)] for i in range(n)]

    pi = [[_sum(_sq(c[t][i] * c[t][j] - S[i][j]) for t in range(rows)) / T
           for j in range(n)] for i in range(n)]
    pi_hat = _sum(pi[i][j] for i in range(n) for j in range(n))

    def theta(k, i, j):
        return _sum((c[t][k] * c[t][k] - S[k][k]) * (c[t][i] * c[t][j] - S[i][j])
                    for t in range(rows)) / T

    rho_off = _sum((r_bar / 2) * (math.sqrt(S[j][j] / S[i][i]) * theta(i, i, j)
                                  + math.sqrt(S[i][i] / S[j][j]) * theta(j, i, j))
                   for i in range(n) for j in range(n) if i != j)
    rho_hat = _sum(pi[i][i] for i in range(n)) + rho_off

    gamma_hat = _sum(_sq(F[i][j] - S[i][j]) for i in range(n) for j in range(n))

    # gamma against the squared trace of S: a measure of the correlations' spread that does
    # not depend on the returns' units, compared in square roots (sqrt(EPS) = 2^-26).
    trace = _sum(S[i][i] for i in range(n))
    if math.sqrt(gamma_hat) <= 2.0**-26 * trace:
        kappa, delta = None, 0.0
    else:
        kappa = ((pi_hat - rho_hat) / gamma_hat) / T
        delta = min(1.0, max(0.0, kappa))

    sigma = [[S[i][j] * (1.0 - delta) + F[i][j] * delta for j in range(n)] for i in range(n)]

    L = [[0.0] * n for _ in range(n)]
    for r in range(n):
        for i in range(r + 1):
            v = sigma[r][i] - _sum(L[i][k] * L[r][k] for k in range(i))
            if i < r:
                L[r][i] = v / L[i][i]
            else:
                if not (v > 0.0 and math.isfinite(v)):
                    raise ValueError("covariance not positive definite: "
                                     f"pivot {fixed(v, 3)} at index {r}")
                L[r][r] = math.sqrt(v)

    return {"cov": sigma, "shrinkage_intensity": delta, "kappa": kappa, "S": S, "F": F,
            "r_bar": r_bar, "pi_hat": pi_hat, "rho_hat": rho_hat, "gamma_hat": gamma_hat,
            "mean": m, "n_obs": rows, "n_assets": n, "asset_ids": list(asset_ids),
            "periods_per_year": periods_per_year}


def risk_contributions(cov, model_ids, periods_per_year, weights, asset_ids):
    """`cov`: list of rows; `weights`: list of floats."""
    n = len(model_ids)
    if len(asset_ids) != n:
        raise ValueError(f"asset ids mismatch: model has {n} assets, caller supplied "
                         f"{len(asset_ids)}")
    for k in range(n):
        if asset_ids[k] != model_ids[k]:
            raise ValueError(f"asset ids mismatch: position {k}: model '{model_ids[k]}' vs "
                             f"caller '{asset_ids[k]}'")
    if len(weights) != n:
        raise ValueError(f"shape mismatch: {len(weights)} weights for {n} assets")
    for k in range(n):
        if not math.isfinite(weights[k]):
            raise ValueError(f"non-finite value at row 0, col {k}")
    m = [_sum(cov[i][k] * weights[k] for k in range(n)) for i in range(n)]
    v = _sum(weights[i] * m[i] for i in range(n))
    if v <= 0.0:
        raise ValueError(f"degenerate input: portfolio variance {fixed(v, 3)} is not "
                         "positive; risk decomposition undefined")
    sigma = math.sqrt(v)
    marginal = [m[i] / sigma for i in range(n)]
    contribution = [weights[i] * marginal[i] for i in range(n)]
    pct = [contribution[i] / sigma for i in range(n)]
    return {"sigma": sigma, "marginal": marginal, "contribution": contribution,
            "pct_contribution": pct, "total_vol_annualized": sigma * math.sqrt(periods_per_year)}
