"""optimize_portfolio / batch_optimize_portfolios with OptimizerConfig, OptimizeItem and
OptimizationResult: the checks in their fixed order with their texts (against the
plain-Python twin in tests/reference/optimizer.py), the records' Python surface, optima
against an independent solver (cvxpy with Clarabel) on the same problem followed by the
twin's post-processing, the snapping edge cases, and the batch against a serial loop."""

import pickle
import threading

import numpy as np
import pytest

import _quillon as q
import random_books
from interrupts import check_stopped_early, interrupt, sized
from reference import optimizer as R
from test_risk_model import factor_returns, nse_returns

FIELDS = ["risk_aversion", "turnover_penalty", "position_cap", "sector_ids", "sector_caps",
          "no_trade_band", "min_trade_value", "portfolio_value", "cash_max", "max_iter",
          "tolerance", "short_cap", "gross_max", "net_min", "net_max"]
DEFAULTS = {"no_trade_band": 0.0, "min_trade_value": 0.0, "portfolio_value": 0.0,
            "cash_max": 0.0, "max_iter": 200, "tolerance": 1e-8, "short_cap": 0.0,
            "gross_max": 1.0, "net_min": 0.0, "net_max": 1.0}


def ids(n):
    return [f"A{k}" for k in range(n)]


def make_model(n, seed=0, rows=None, ppy=252.0):
    rng = np.random.default_rng(seed)
    return q.estimate_covariance(factor_returns(rng, rows or max(3 * n, 60), n), ids(n), ppy)


def settings(n, **over):
    """A dict of every config field: a plausible long-only book over three sectors."""
    cfg = dict(DEFAULTS, risk_aversion=2.0, turnover_penalty=0.0005, position_cap=0.3,
               sector_ids=[k % 3 for k in range(n)], sector_caps=[0.5, 0.5, 0.5], cash_max=0.05)
    cfg.update(over)
    return cfg


def config(cfg):
    return q.OptimizerConfig(**cfg)


def book(n, seed):
    rng = np.random.default_rng(seed)
    alpha = rng.normal(0.0005, 0.001, n)
    w = rng.dirichlet(np.ones(n)) * 0.9
    return alpha, w


def message(fn, *args):
    with pytest.raises(ValueError) as info:
        fn(*args)
    return str(info.value)


# ---- the records' surface ---------------------------------------------------------------------

def test_config_stores_every_field_unchecked_with_its_defaults():
    c = q.OptimizerConfig(-1.0, float("nan"), 7.0, [5, 0], [0.0])
    got = {f: getattr(c, f) for f in FIELDS}
    assert got["risk_aversion"] == -1.0 and np.isnan(got["turnover_penalty"])
    assert got["position_cap"] == 7.0 and got["sector_ids"] == [5, 0]
    assert got["sector_caps"] == [0.0]
    assert {k: got[k] for k in DEFAULTS} == DEFAULTS
    assert type(got["max_iter"]) is int and type(got["sector_caps"][0]) is float


def test_config_properties_write_and_read_fresh_lists():
    c = q.OptimizerConfig(1.0, 0.0, 0.5, [0, 1], [0.6, 0.7])
    ids_a = c.sector_ids
    ids_a.append(9)
    assert c.sector_ids == [0, 1] and c.sector_ids is not c.sector_ids
    c.sector_ids = (2, 3, 4)
    c.sector_caps = [1, 2.5]
    c.max_iter = 7
    c.short_cap = 0.25
    assert (c.sector_ids, c.sector_caps, c.max_iter, c.short_cap) == ([2, 3, 4], [1.0, 2.5], 7, 0.25)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.sector_caps
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.net_max


@pytest.mark.parametrize("field, value, error", [
    ("sector_ids", [-1], OverflowError),
    ("sector_ids", "012", TypeError),
    ("sector_ids", np.array([0, 1]), TypeError),
    ("sector_caps", np.array([0.5]), TypeError),
    ("sector_caps", ["x"], TypeError),
    ("max_iter", -1, OverflowError),
    ("max_iter", 2**32, OverflowError),
    ("tolerance", "1e-8", TypeError),
])
def test_config_conversions_refuse_the_wrong_kinds(field, value, error):
    c = q.OptimizerConfig(1.0, 0.0, 0.5, [0], [1.0])
    with pytest.raises(error):
        setattr(c, field, value)
    with pytest.raises(error):
        q.OptimizerConfig(**dict(settings(1), **{field: value}))


def test_docstrings_and_signatures():
    assert q.OptimizerConfig.__doc__ == (
        "Constraint and objective configuration for the long-only optimizer.")
    assert q.OptimizationResult.__doc__ == "Result of one optimization."
    assert q.OptimizeItem.__doc__.startswith(
        "One user's book for `batch_optimize_portfolios`.\n\n")
    assert q.optimize_portfolio.__doc__.startswith(
        "Optimize one long-only book seeded from current holdings.\n\n`asset_ids` must match")
    assert "Deterministic: results are identical to a serial loop, order-preserving by item." \
        in q.batch_optimize_portfolios.__doc__
    assert q.OptimizerConfig.__text_signature__ == (
        "(risk_aversion, turnover_penalty, position_cap, sector_ids, sector_caps, "
        "no_trade_band=0.0, min_trade_value=0.0, portfolio_value=0.0, cash_max=0.0, "
        "max_iter=200, tolerance=1e-08, short_cap=0.0, gross_max=1.0, net_min=0.0, net_max=1.0)")
    assert q.OptimizeItem.__text_signature__ == "(item_id, alpha, w_current, portfolio_value=None)"
    assert q.optimize_portfolio.__text_signature__ == "(model, alpha, w_current, asset_ids, config)"
    assert q.batch_optimize_portfolios.__text_signature__ == (
        "(model, items, config, errors='raise')")
    assert "errors: 'raise' (the default)" in q.batch_optimize_portfolios.__doc__


def test_item_has_no_readable_attributes_and_copies_its_arrays():
    alpha, w = np.array([0.01, 0.02]), np.array([0.4, 0.5])
    item = q.OptimizeItem("u", alpha, w, portfolio_value=1e6)
    assert [a for a in dir(item) if not a.startswith("_")] == []
    before = item.__reduce__()[1]
    alpha[:] = np.nan  # changing the caller's arrays afterwards changes nothing
    w.resize(0, refcheck=False)
    assert item.__reduce__()[1] == before
    back = pickle.loads(pickle.dumps(item))
    assert back.__reduce__()[1] == before
    with pytest.raises(TypeError):
        q.OptimizeItem("u", [0.1], np.ones(1))
    with pytest.raises(TypeError):
        q.OptimizeItem("u", np.ones(1, dtype=np.float32), np.ones(1))


def test_result_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined"):
        q.OptimizationResult()


def test_config_pickles_whole():
    c = config(settings(4, short_cap=0.1, sector_caps=[0.25, 1e300, 7.0], max_iter=3))
    back = pickle.loads(pickle.dumps(c))
    assert {f: getattr(back, f) for f in FIELDS} == {f: getattr(c, f) for f in FIELDS}


# ---- validation, in order -------------------------------------------------------------------

N = 5
# (what changes, on top of a valid call). Each row also runs through the twin, which must
# raise the same text; rows after the first change stack up, so earlier checks win.
CASES = [
    ("alpha", np.array([0.1, 0.2])),
    ("w_current", np.ones(6) / 6),
    ("alpha", np.array([0.1, np.nan, 0.1, np.inf, 0.1])),
    ("w_current", np.array([0.1, 0.1, np.inf, 0.1, 0.1])),
    ("w_current", np.array([0.1, -0.5, np.nan, 0.1, 0.1])),
    ("w_current", np.array([0.1, -1e-12, 0.1, 0.1, -2e-12])),
    ("w_current", np.array([0.3, 0.3, 0.3, 0.1, 0.0000011])),
    ("short_cap", 1.5), ("short_cap", float("nan")), ("short_cap", -0.1),
    ("short_cap+gross_max", (0.2, 0.0)), ("short_cap+gross_max", (0.2, float("inf"))),
    ("short_cap+net_min+net_max", (0.2, 0.5, 0.4)), ("short_cap+net_min+net_max", (0.2, float("nan"), 0.4)),
    ("short_cap+net_min+net_max", (0.2, 1.5, 1.6)), ("short_cap+net_min+net_max", (0.2, -2.0, -1.2)),
    ("risk_aversion", 0.0), ("risk_aversion", float("inf")), ("risk_aversion", float("nan")),
    ("turnover_penalty", -1e-9), ("turnover_penalty", float("inf")),
    ("position_cap", 0.0), ("position_cap", 1.0000001), ("position_cap", float("nan")),
    ("cash_max", 1.0), ("cash_max", -0.01),
    ("no_trade_band", -0.01), ("min_trade_value", -1.0), ("no_trade_band", float("nan")),
    ("min_trade_value", 1000.0), ("min_trade_value+portfolio_value", (1000.0, float("inf"))),
    ("sector_ids", [0, 1, 2, 0]), ("sector_ids", [0, 1, 3, 0, 4]),
    ("sector_caps", [0.5, 0.0, -1.0]), ("sector_caps", [0.5, float("inf"), 0.5]),
    ("position_cap", 0.1), ("position_cap+cash_max", (0.1, 0.45)),
    ("sector_caps", [0.2, 0.3, 0.4]), ("sector_caps", [0.2, 0.3, 0.4, 5.0]),
    ("short_cap+net_min+position_cap", (0.2, 0.6, 0.1)),
    ("short_cap+net_min+sector_caps", (0.2, 0.6, [0.1, 0.1, 0.1])),
]


def apply_case(cfg, args, key, value):
    if key in ("alpha", "w_current"):
        args[key] = value
    elif "+" in key:
        for name, v in zip(key.split("+"), value):
            cfg[name] = v
    else:
        cfg[key] = value


def twin_message(model, args, cfg, asset_ids=None):
    with pytest.raises(ValueError) as info:
        R.validate(model.asset_ids, [float(v) for v in args["alpha"]],
                   [float(v) for v in args["w_current"]], cfg,
                   asset_ids)
    return str(info.value)


@pytest.mark.parametrize("key, value", CASES, ids=[f"{k}={v!r}"[:40] for k, v in CASES])
def test_each_check_names_its_failure_like_the_twin(key, value):
    model = make_model(N)
    cfg = settings(N)
    args = {"alpha": np.full(N, 0.001), "w_current": np.full(N, 0.15)}
    apply_case(cfg, args, key, value)
    want = twin_message(model, args, cfg)
    got = message(q.optimize_portfolio, model, args["alpha"], args["w_current"], ids(N),
                  config(cfg))
    assert got == want
    # The batch runs the same checks and names the item.
    items = [q.OptimizeItem("first", args["alpha"], args["w_current"])]
    assert message(q.batch_optimize_portfolios, model, items, config(cfg)) == f"item 'first': {want}"


def test_stacked_failures_report_the_earliest_check():
    model = make_model(N)
    cfg = settings(N)
    args = {"alpha": np.full(N, 0.001), "w_current": np.full(N, 0.15)}
    seen = []
    for key, value in reversed(CASES):  # each added failure comes earlier than the last
        apply_case(cfg, args, key, value)
        want = twin_message(model, args, cfg)
        assert message(q.optimize_portfolio, model, args["alpha"], args["w_current"], ids(N),
                       config(cfg)) == want
        seen.append(want)
    assert seen[-1].startswith("shape mismatch: model has 5 assets; alpha has 2")


@pytest.mark.parametrize("given, want", [
    (["A0", "A1", "A2", "A3"], "asset ids mismatch: model has 5 assets, caller supplied 4"),
    (["A0", "A1", "A3", "A2", "A4"], "asset ids mismatch: position 2: model 'A2' vs caller 'A3'"),
    (["A0", "A1", "A2", "A3", "a4"], "asset ids mismatch: position 4: model 'A4' vs caller 'a4'"),
])
def test_asset_ids_are_checked_first(given, want):
    model = make_model(N)
    cfg = settings(N, risk_aversion=-1.0)
    assert message(q.optimize_portfolio, model, np.ones(2), np.full(3, np.nan), given,
                   config(cfg)) == want


def test_messages_spell_floats_as_the_system_does():
    model = make_model(N)
    cfg = settings(N, position_cap=0.15, cash_max=0.0)
    assert message(q.optimize_portfolio, model, np.zeros(N), np.zeros(N), ids(N), config(cfg)) == (
        "infeasible constraints: position_cap 0.15 x 5 assets = 0.7500 cannot reach required "
        "investment 1.0000")
    cfg = settings(N, portfolio_value=0.0, min_trade_value=1000.0)
    assert message(q.optimize_portfolio, model, np.zeros(N), np.zeros(N), ids(N), config(cfg)) == (
        "degenerate input: min_trade_value set but portfolio_value is 0")
    cfg = settings(N, sector_ids=[0, 1, 2, 3, 0])
    assert message(q.optimize_portfolio, model, np.zeros(N), np.zeros(N), ids(N), config(cfg)) == (
        "shape mismatch: sector_ids[3] = 3 out of range for 3 sector_caps")


def test_arguments_are_converted_in_order():
    model = make_model(3)
    cfg = config(settings(3))
    with pytest.raises(TypeError, match="argument 'model'"):
        q.optimize_portfolio(cfg, np.zeros(3), np.zeros(3), ids(3), cfg)
    with pytest.raises(TypeError, match="argument 'alpha'"):
        q.optimize_portfolio(model, [0.0, 0.0, 0.0], np.zeros(3), ids(3), cfg)
    with pytest.raises(TypeError, match="argument 'w_current'"):
        q.optimize_portfolio(model, np.zeros(3), np.zeros(3, np.float32), ids(3), cfg)
    with pytest.raises(TypeError, match="argument 'asset_ids'"):
        q.optimize_portfolio(model, np.zeros(3), np.zeros(3), "A0A1A2", cfg)
    with pytest.raises(TypeError, match="argument 'config'"):
        q.optimize_portfolio(model, np.zeros(3), np.zeros(3), ids(3), None)
    with pytest.raises(TypeError, match="argument 'items'"):
        q.batch_optimize_portfolios(model, "abc", cfg)
    with pytest.raises(TypeError, match="argument 'items'"):
        q.batch_optimize_portfolios(model, 3, cfg)
    with pytest.raises(TypeError, match="argument 'items'"):
        q.batch_optimize_portfolios(model, [q.OptimizeItem("a", np.zeros(3), np.zeros(3)), 1], cfg)
    assert q.batch_optimize_portfolios(model, [], cfg) == []
    assert q.batch_optimize_portfolios(model, (), cfg) == []


# ---- optima against an independent solver ------------------------------------------------------

def reference_point(model, alpha, w_current, cfg):
    """The same problem written in cvxpy and solved by Clarabel at tight tolerances: the
    weights (first n entries of the point) and the objective value."""
    cp = pytest.importorskip("cvxpy")
    n = len(alpha)
    cov = model.cov()
    shorts = cfg["short_cap"] > 0.0
    w, u = cp.Variable(n), cp.Variable(n)
    objective = (cfg["risk_aversion"] * cp.quad_form(w, cp.psd_wrap(cov)) - alpha @ w
                 + cfg["turnover_penalty"] * cp.sum(u))
    cons = [w - u <= w_current, -w - u <= -w_current, w <= cfg["position_cap"],
            -w <= cfg["short_cap"]]
    sector_of = np.array(cfg["sector_ids"])
    if shorts:
        g = cp.Variable(n)
        cons += [cp.sum(w) <= cfg["net_max"], cp.sum(w) >= cfg["net_min"], w - g <= 0,
                 -w - g <= 0, cp.sum(g) <= cfg["gross_max"]]
        held = g
    else:
        cons += [cp.sum(w) <= 1.0, cp.sum(w) >= 1.0 - cfg["cash_max"]]
        held = w
    for s, cap in enumerate(cfg["sector_caps"]):
        members = np.flatnonzero(sector_of == s)
        if len(members):
            cons.append(cp.sum(held[members]) <= cap)
    prob = cp.Problem(cp.Minimize(objective), cons)
    prob.solve(solver="CLARABEL", tol_gap_abs=1e-12, tol_gap_rel=1e-12, tol_feas=1e-12,
               max_iter=400)
    assert prob.status == "optimal"
    return np.array(w.value), float(prob.value)


def check_limits(result, w_current, cfg, eps=1e-7):
    w = result.weights()
    shorts = cfg["short_cap"] > 0.0
    assert np.all(w <= cfg["position_cap"] + eps)
    assert np.all(w >= -cfg["short_cap"] - eps)
    sectors = np.array(cfg["sector_ids"])
    for s, cap in enumerate(cfg["sector_caps"]):
        held = np.abs(w[sectors == s]) if shorts else w[sectors == s]
        assert held.sum() <= cap + eps
    if shorts:
        assert np.abs(w).sum() <= cfg["gross_max"] + eps
        assert cfg["net_min"] - eps <= w.sum() <= cfg["net_max"] + eps
        assert result.cash == 1.0 - result.net_exposure
    else:
        assert 0.0 <= result.cash <= cfg["cash_max"]
    assert np.array_equal(result.trades(), w - w_current)
    assert result.solver_status == "Solved"


def optimize_like_the_reference(model, alpha, w_current, cfg):
    """Our result, checked against the independent optimum put through the twin's
    post-processing; when the twin refuses the snapped book, ours must refuse it alike."""
    x, value = reference_point(model, alpha, w_current, cfg)
    try:
        R.finish(x.tolist(), value, w_current.tolist(), cfg, model.cov().tolist(),
                 model.periods_per_year)
    except ValueError as e:
        assert message(q.optimize_portfolio, model, alpha, w_current, model.asset_ids,
                       config(cfg)) == str(e)
        return None
    result = q.optimize_portfolio(model, alpha, w_current, model.asset_ids, config(cfg))
    check_against_reference(model, alpha, w_current, cfg, result, (x, value))
    return result


def check_against_reference(model, alpha, w_current, cfg, result, point=None):
    x, value = point or reference_point(model, alpha, w_current, cfg)
    assert abs(result.objective - value) <= 1e-7 * abs(value)
    want = R.finish(x.tolist(), value, w_current.tolist(), cfg, model.cov().tolist(),
                    model.periods_per_year)
    np.testing.assert_allclose(result.weights(), want["weights"], rtol=0, atol=1e-5)
    assert result.snapped == want["snapped"]
    for name in ("cash", "gross_exposure", "net_exposure", "turnover", "vol_annualized"):
        assert getattr(result, name) == pytest.approx(want[name], abs=5e-5), name
    check_limits(result, w_current, cfg)


def scaled_book(n, seed, shorts=False):
    """Alphas and risk of comparable size, so the objective is well away from zero and a
    relative comparison of it means something."""
    rng = np.random.default_rng(seed)
    alpha = rng.normal(0.02, 0.04, n)
    w = rng.dirichlet(np.ones(n)) * rng.uniform(0.8, 1.0)
    if shorts:
        w = w * 0.9 - rng.dirichlet(np.ones(n)) * 0.2
    return alpha, w


LONG_ONLY = [
    dict(),
    dict(turnover_penalty=0.0, cash_max=0.0),
    dict(turnover_penalty=0.002, no_trade_band=0.003, cash_max=0.1),
    dict(position_cap=0.12, sector_caps=[0.3, 0.45, 0.6], risk_aversion=8.0),
    dict(min_trade_value=2500.0, portfolio_value=1e6, cash_max=0.2),
]
LONG_SHORT = [
    dict(short_cap=0.1, gross_max=1.6, net_min=0.0, net_max=0.3, sector_caps=[0.6, 0.6, 0.6]),
    dict(short_cap=0.25, gross_max=1.2, net_min=0.9, net_max=1.0, position_cap=0.4,
         sector_caps=[0.5, 0.6, 0.7]),
    dict(short_cap=0.05, gross_max=1.0, net_min=-0.2, net_max=0.2, turnover_penalty=0.0,
         sector_caps=[1.0, 1.0, 1.0]),
]


@pytest.mark.parametrize("n", [4, 15, 60])
@pytest.mark.parametrize("case", range(len(LONG_ONLY + LONG_SHORT)))
def test_optimum_matches_an_independent_solver(n, case):
    over = (LONG_ONLY + LONG_SHORT)[case]
    shorts = over.get("short_cap", 0.0) > 0.0
    if n == 4 and not shorts:
        over = dict(over, position_cap=0.5, sector_caps=[0.7, 0.7, 0.7])
    # A tolerance a notch below the default: the comparison is of optima, not of how
    # early each solver stops.
    cfg = settings(n, tolerance=1e-9, risk_aversion=10.0 * over.get("risk_aversion", 3.0))
    cfg.update(over)
    model = make_model(n, seed=100 + n)
    alpha, w = scaled_book(n, seed=7 * n + case, shorts=shorts)
    if not shorts:
        w = np.minimum(w, cfg["position_cap"])
    result = optimize_like_the_reference(model, alpha, w, cfg)
    assert result is None or result.iterations > 0


@pytest.mark.parametrize("shorts", [False, True])
def test_fifty_nse_stocks(shorts):
    x, names = nse_returns()
    model = q.estimate_covariance(x, names, 252.0)
    # The recent mean daily return as the view. Alpha, risk aversion and turnover penalty
    # are scaled alike (the optimum does not move) so the objective is of order one and
    # the solvers' stopping tolerances mean the same thing relative to it.
    alpha = 100.0 * x[-120:].mean(axis=0)
    cfg = settings(50, risk_aversion=500.0, turnover_penalty=0.02, position_cap=0.08,
                   sector_ids=[k % 6 for k in range(50)], sector_caps=[0.25] * 6,
                   cash_max=0.02, tolerance=1e-9)
    w = np.full(50, 0.019)
    if shorts:
        cfg.update(short_cap=0.03, gross_max=1.3, net_min=0.95, net_max=1.0)
    result = q.optimize_portfolio(model, alpha, w, names, config(cfg))
    check_against_reference(model, alpha, w, cfg, result)
    vol = np.sqrt(252.0) * np.sqrt(result.weights() @ model.cov() @ result.weights())
    assert result.vol_annualized == pytest.approx(vol, rel=1e-12)
    assert 0.02 < result.vol_annualized < 0.6
    if shorts:
        assert (result.weights() < -1e-6).any()


@pytest.mark.parametrize("shorts", [False, True])
@pytest.mark.parametrize("risk_aversion, turnover_penalty", [(5.0, 1e-4), (20.0, 5e-4)])
def test_fifty_nse_stocks_per_period_at_the_default_tolerance(shorts, risk_aversion,
                                                              turnover_penalty):
    # Daily returns and the per-period covariance as they come, fully invested (the budget
    # rows an equality pair), and a current book many of whose weights the optimum keeps,
    # so that they sit at the turnover kink.
    x, names = nse_returns()
    model = q.estimate_covariance(x, names, 252.0)
    alpha = x[-120:].mean(axis=0)
    cfg = settings(50, risk_aversion=risk_aversion, turnover_penalty=turnover_penalty,
                   position_cap=0.08, sector_ids=[k % 6 for k in range(50)],
                   sector_caps=[0.25] * 6, cash_max=0.0)
    assert cfg["tolerance"] == 1e-8
    w = np.full(50, 0.019)
    w[::5], w[1::7] = 0.03, 0.0
    if shorts:
        cfg.update(short_cap=0.03, gross_max=1.3, net_min=0.95, net_max=1.0)
    result = q.optimize_portfolio(model, alpha, w, names, config(cfg))
    check_against_reference(model, alpha, w, cfg, result)


def assert_matches_clarabel(model, alpha, w_current, cfg, result, rel=1e-8):
    """The objective against Clarabel's on the same program, relative to the size of the
    objective's terms (they can cancel)."""
    pytest.importorskip("clarabel")
    pytest.importorskip("scipy.sparse")
    P, qv, A, b = random_books.problem(model, alpha, w_current, cfg)
    status, x, value = random_books.clarabel_solve(P, qv, A, b)
    assert status == "Solved"
    assert abs(result.objective - value) <= rel * random_books.objective_scale(P, qv, x)
    check_limits(result, w_current, cfg)


def daily_book(n, seed, wild=None):
    x = factor_returns(np.random.default_rng(seed), 2 * n, n)
    if wild is not None:
        x[:, wild] *= 1000.0
    return q.estimate_covariance(x, ids(n), 252.0)


@pytest.mark.parametrize("risk_aversion, draws", [(1.0, [4, 7]), (5.0, [5, 11]),
                                                  (100.0, [1, 3])])
def test_sector_cap_repeating_the_budget_is_solved(risk_aversion, draws):
    # A user without sectors fills in one sector capped at 1: its row repeats the budget row,
    # which cash_max = 0 makes an equality. These alpha draws ended "AlmostSolved" while the
    # same books with the cap at 1.5 solved.
    n = 300
    model = daily_book(n, 0)
    cfg = settings(n, risk_aversion=risk_aversion, turnover_penalty=0.0, position_cap=0.05,
                   sector_ids=[0] * n, sector_caps=[1.0], cash_max=0.0)
    for d in draws:
        alpha = np.random.default_rng(1000 + d).normal(0.0005, 0.001, n)
        result = q.optimize_portfolio(model, alpha, np.zeros(n), ids(n), config(cfg))
        assert_matches_clarabel(model, alpha, np.zeros(n), cfg, result)


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("sectors", [1, 3])
def test_one_asset_a_thousand_times_as_volatile(seed, sectors):
    n = 300
    model = daily_book(n, seed, wild=0)
    cfg = settings(n, risk_aversion=5.0, turnover_penalty=0.0, position_cap=0.05,
                   sector_ids=[k % sectors for k in range(n)],
                   sector_caps=[1.0] if sectors == 1 else [0.5] * sectors, cash_max=0.0)
    alpha = np.random.default_rng(seed + 7).normal(0.0005, 0.001, n)
    result = q.optimize_portfolio(model, alpha, np.zeros(n), ids(n), config(cfg))
    assert result.weights()[0] < 1e-6  # the volatile asset is not held
    assert_matches_clarabel(model, alpha, np.zeros(n), cfg, result)


def test_long_short_sector_caps_limit_gross_exposure():
    n = 12
    model = make_model(n, seed=3)
    rng = np.random.default_rng(4)
    # Strong opposite views inside sector 0: net exposure there would be small, gross not.
    alpha = rng.normal(0.0, 0.001, n)
    alpha[0::3] = [0.03, -0.03, 0.03, -0.03]
    cfg = settings(n, short_cap=0.2, gross_max=2.0, net_min=0.0, net_max=1.0,
                   sector_caps=[0.4, 1.0, 1.0], position_cap=0.3, turnover_penalty=0.0,
                   risk_aversion=1.0, tolerance=1e-10)
    result = q.optimize_portfolio(model, alpha, np.zeros(n), ids(n), config(cfg))
    w = result.weights()
    assert np.abs(w[0::3]).sum() == pytest.approx(0.4, abs=1e-6)  # the cap binds on gross
    assert abs(w[0::3].sum()) < 0.35
    check_against_reference(model, alpha, np.zeros(n), cfg, result)


def test_result_surface():
    n = 6
    model = make_model(n, seed=9)
    alpha, w = scaled_book(n, seed=9)
    cfg = settings(n, position_cap=0.4, sector_caps=[0.6, 0.6, 0.6], cash_max=0.1)
    r = q.optimize_portfolio(model, alpha, np.minimum(w, 0.4), ids(n), config(cfg))
    assert repr(r) == (f"PyOptimizationResult(turnover={r.turnover:.4f}, cash={r.cash:.4f}, "
                       f"vol_annualized={r.vol_annualized:.4f}, status=Solved)")
    a = r.weights()
    a[:] = 7.0
    assert not np.array_equal(r.weights(), a) and r.weights() is not r.weights()
    assert type(r.iterations) is int and type(r.snapped) is list
    assert r.snapped is not r.snapped
    back = pickle.loads(pickle.dumps(r))
    assert back.weights().tobytes() == r.weights().tobytes() and back.snapped == r.snapped
    assert repr(back) == repr(r) and back.objective == r.objective
    for name in ("cash", "weights", "snapped"):
        with pytest.raises(AttributeError):
            setattr(r, name, 1.0)


# ---- the snapping edge cases -----------------------------------------------------------------

def test_a_book_at_its_optimum_is_reproduced_exactly():
    n = 10
    model = make_model(n, seed=21)
    alpha, w0 = scaled_book(n, seed=21)
    cfg = settings(n, turnover_penalty=0.001)
    first = q.optimize_portfolio(model, alpha, w0, ids(n), config(cfg))
    held = first.weights()
    again = q.optimize_portfolio(model, alpha, held, ids(n), config(cfg))
    assert again.weights().tobytes() == held.tobytes()
    assert np.all(again.trades() == 0.0) and again.turnover == 0.0
    assert again.cash == min(max(1.0 - R._sum(held.tolist()), 0.0), 1.0)


def test_fully_invested_cash_comes_back_as_zero():
    n = 8
    model = make_model(n, seed=5)
    alpha, w = scaled_book(n, seed=5)
    for seed in range(4):
        alpha = np.random.default_rng(seed).normal(0.002, 0.004, n)
        r = q.optimize_portfolio(model, alpha, w, ids(n), config(settings(n, cash_max=0.0)))
        assert r.cash == 0.0
        assert abs(r.net_exposure - 1.0) < 1e-7


def optimum_without_turnover(n, seed, **over):
    """With no turnover penalty the optimum does not depend on the holdings, so holdings
    can be placed at a chosen distance from it."""
    model = make_model(n, seed=seed)
    alpha = np.random.default_rng(seed).normal(0.002, 0.004, n)
    cfg = settings(n, turnover_penalty=0.0, position_cap=0.5, sector_caps=[1.0, 1.0, 1.0],
                   **over)
    target = q.optimize_portfolio(model, alpha, np.zeros(n), ids(n), config(cfg)).weights()
    return model, alpha, cfg, target


def test_band_snaps_a_small_change_and_checks_cash_afterwards():
    n = 6
    model, alpha, cfg, target = optimum_without_turnover(n, seed=31, cash_max=0.0)
    a, b = np.argsort(target)[-2:]  # two clearly held assets
    held = target.copy()
    held[a] -= 0.005  # a change below the band: snapped back
    held[b] -= 0.05   # a change above it: traded
    cfg.update(no_trade_band=0.01, cash_max=0.01)
    r = q.optimize_portfolio(model, alpha, held, ids(n), config(cfg))
    # Changes at the solver's noise level are snapped too; the clear trade is not.
    assert r.snapped[a] and not r.snapped[b]
    assert r.weights()[a] == held[a] and r.trades()[a] == 0.0
    assert r.cash == pytest.approx(0.005, abs=1e-7)
    cfg.update(cash_max=0.0)
    got = message(q.optimize_portfolio, model, alpha, held, ids(n), config(cfg))
    assert got.startswith("infeasible constraints: post-snap cash 0.005000 outside [0, 0.000000]; "
                          "snapping stranded 0.005000 of weight -- widen cash_max")
    # The same through the twin's post-processing of the independent optimum.
    x, value = reference_point(model, alpha, held, cfg)
    with pytest.raises(ValueError) as info:
        R.finish(x.tolist(), value, held.tolist(), cfg, model.cov().tolist(), 252.0)
    assert str(info.value) == got


def test_band_snapping_a_reducing_trade_fails_on_the_cap():
    n = 6
    model, alpha, cfg, target = optimum_without_turnover(n, seed=32, cash_max=0.2)
    top = int(np.argmax(target))
    cap = float(target[top]) - 0.004  # the optimum sits above the cap: the solver trims it
    other = int(np.argsort(target)[-2])
    held = np.minimum(target, 1.0).copy()
    held[other] = max(0.0, held[other] - 0.05)
    cfg.update(position_cap=cap, no_trade_band=0.01)
    got = message(q.optimize_portfolio, model, alpha, held, ids(n), config(cfg))
    assert got.startswith(f"infeasible constraints: post-snap weight {held[top]:.6f} on asset "
                          f"{top} exceeds position_cap {cap:.6f}; the no-trade band snapped")


def test_a_book_kept_only_by_snapping_is_still_checked():
    # The holdings sit just over the cap and every trade the solver wants is below the band:
    # nothing would trade, but the book left in place breaks the cap, so the call fails.
    n = 6
    model, alpha, cfg, target = optimum_without_turnover(n, seed=32, cash_max=0.2)
    top = int(np.argmax(target))
    cap = float(target[top]) - 0.004
    cfg.update(position_cap=cap, no_trade_band=0.01)
    held = target.copy()
    got = message(q.optimize_portfolio, model, alpha, held, ids(n), config(cfg))
    assert got.startswith(f"infeasible constraints: post-snap weight {held[top]:.6f} on asset "
                          f"{top} exceeds position_cap {cap:.6f}")
    # Under the cap the optimum is found anew: the same snapping leaves the book exactly
    # as it was.
    cfg.update(position_cap=0.5)
    held[top] -= 0.003
    r = q.optimize_portfolio(model, alpha, held, ids(n), config(cfg))
    assert r.weights().tobytes() == held.tobytes() and r.turnover == 0.0


@pytest.mark.parametrize("shorts", [False, True])
def test_loose_tolerance_does_not_return_an_infeasible_book_as_already_optimal(shorts):
    # 200 assets from cash, fully invested required: at tolerance 1e-3 the slack is 0.01 and
    # every weight the solver can choose (at most the 0.009 cap) is within it, yet the book
    # must move from cash to fully invested. The holdings are no answer: they break the
    # budget.
    n = 200
    model = make_model(n, seed=61)
    alpha = np.random.default_rng(61).normal(0.0005, 0.001, n)
    cfg = settings(n, tolerance=1e-3, cash_max=0.0, position_cap=0.009, sector_ids=[0] * n,
                   sector_caps=[1.0], turnover_penalty=0.0)
    if shorts:  # the net range demands 0.9 to 1.0 invested
        cfg.update(short_cap=0.01, gross_max=1.2, net_min=0.9, net_max=1.0, sector_caps=[1.2])
    r = q.optimize_portfolio(model, alpha, np.zeros(n), ids(n), config(cfg))
    assert r.solver_status == "Solved"
    check_limits(r, np.zeros(n), cfg, eps=10 * cfg["tolerance"])
    assert r.net_exposure >= 0.9 - 0.01 and r.turnover > 0.4
    if not shorts:
        assert r.cash == 0.0


def test_min_trade_value_needs_a_book_value_before_solving():
    model = make_model(4)
    cfg = settings(4, min_trade_value=1000.0, portfolio_value=0.0, position_cap=0.5)
    assert message(q.optimize_portfolio, model, np.zeros(4), np.zeros(4), ids(4), config(cfg)) \
        == "degenerate input: min_trade_value set but portfolio_value is 0"


def test_short_cap_switches_to_long_short_mode():
    n = 6
    model = make_model(n, seed=12)
    held = np.array([0.3, -0.1, 0.2, 0.25, -0.05, 0.1])
    cfg = settings(n, position_cap=0.4, sector_caps=[1.0, 1.0, 1.0])
    assert message(q.optimize_portfolio, model, np.zeros(n), held, ids(n), config(cfg)) == (
        "degenerate input: w_current[1] = -0.1 is negative; this optimizer is long-only unless "
        "short_cap > 0")
    cfg.update(short_cap=0.2, gross_max=1.5, net_min=0.5, net_max=0.7)
    r = q.optimize_portfolio(model, np.full(n, 0.001), held, ids(n), config(cfg))
    assert r.cash == 1.0 - r.net_exposure  # not clamped
    assert r.cash > 0.29
    check_limits(r, held, cfg)


# ---- the batch ---------------------------------------------------------------------------------

def states(results):
    return [(name, r.__reduce__()[1][0]) for name, r in results]


def batch_case(n=20, count=12, seed=40):
    """A model, the books as plain tuples, the same books as items, and a configuration
    whose minimum trade value makes each item's own book value matter. Each book's
    optimum is an interior point (alpha = 2 lambda Sigma t for a target t inside every
    limit), and its holdings sit off t by 0.0001 to 0.002 per asset: the trades back to t
    are real ones, snapped or not by the book's value, and whatever is snapped leaves the
    cash inside its range."""
    model = make_model(n, seed=seed)
    cov = model.cov()
    cfg = settings(n, turnover_penalty=0.0, position_cap=0.5, sector_caps=[1.0, 1.0, 1.0],
                   min_trade_value=500.0, portfolio_value=2e6, cash_max=0.15)
    rng = np.random.default_rng(seed)
    books = []
    for k in range(count):
        target = rng.dirichlet(np.full(n, 3.0)) * 0.9
        alpha = 2.0 * cfg["risk_aversion"] * (cov @ target)
        held = np.maximum(target + rng.choice([-1.0, 1.0], n) * rng.uniform(1e-4, 2e-3, n), 0.0)
        # Small books snap every trade, large ones none, the configured value some.
        value = [None, 1e5, 1e7][k % 3]
        books.append((f"user{k}", alpha, held,
                      value and value * float(rng.uniform(1.0, 2.0))))
    items = [q.OptimizeItem(*b) for b in books]
    return model, books, items, config(cfg)


def serial_loop(model, books, cfg):
    """optimize_portfolio book by book, each with its own book value: (id, result) pairs,
    with the ValueError in place of the result for a book that fails."""
    out = []
    for item_id, alpha, w, value in books:
        c = pickle.loads(pickle.dumps(cfg))
        if value is not None:
            c.portfolio_value = value
        try:
            out.append((item_id, q.optimize_portfolio(model, alpha, w, model.asset_ids, c)))
        except ValueError as e:
            out.append((item_id, e))
    return out


def test_batch_equals_a_serial_loop_bit_for_bit():
    model, books, items, cfg = batch_case()
    got = q.batch_optimize_portfolios(model, items, cfg)
    want = serial_loop(model, books, cfg)
    assert [name for name, _ in got] == [b[0] for b in books]
    assert states(got) == states(want)
    snapped = [sum(r.snapped) for _, r in got]
    assert snapped[1::3] == [len(books[0][1])] * 4 and snapped[2::3] == [0] * 4
    # A book whose snapping strands weight fails the whole batch, named.
    stranded = q.OptimizeItem("tight", books[1][1], books[1][2], portfolio_value=1e5)
    tight = pickle.loads(pickle.dumps(cfg))
    tight.cash_max = 0.09
    got = message(q.batch_optimize_portfolios, model, items[:4] + [stranded] + items[4:], tight)
    first = next((name, e) for name, e in serial_loop(
        model, books[:4] + [("tight", books[1][1], books[1][2], 1e5)] + books[4:], tight)
        if isinstance(e, ValueError))
    assert got == f"item '{first[0]}': {first[1]}"
    assert "post-snap cash" in got


def test_batch_from_four_threads_at_once_equals_the_serial_loop():
    model, books, items, cfg = batch_case(n=15, count=16, seed=50)
    want = states(serial_loop(model, books, cfg))
    outcomes, errors = [None] * 4, []
    start = threading.Barrier(4)

    def run(k):
        try:
            start.wait()
            outcomes[k] = [states(q.batch_optimize_portfolios(model, items, cfg))
                           for _ in range(3)]
        except BaseException as e:  # reported below, not lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert all(o == [want] * 3 for o in outcomes)


def test_item_book_value_replaces_the_configured_one():
    n = 5
    model = make_model(n, seed=2)
    alpha, w = scaled_book(n, seed=2)
    cfg = config(settings(n, min_trade_value=1000.0, portfolio_value=0.0, position_cap=0.4,
                          sector_caps=[0.8, 0.8, 0.8], cash_max=0.2))
    ok = q.OptimizeItem("valued", alpha, w, portfolio_value=1e6)
    bare = q.OptimizeItem("bare", alpha, w)
    [(name, r)] = q.batch_optimize_portfolios(model, [ok], cfg)
    assert name == "valued" and r.solver_status == "Solved"
    assert message(q.batch_optimize_portfolios, model, [ok, bare], cfg) == (
        "item 'bare': degenerate input: min_trade_value set but portfolio_value is 0")
    assert cfg.portfolio_value == 0.0  # the caller's configuration is never written


@pytest.mark.parametrize("late", ["validation", "post-snap"])
def test_batch_names_the_first_failing_item_whatever_the_scheduling(late):
    n = 6
    model, alpha, cfgd, target = optimum_without_turnover(n, seed=31, cash_max=0.0)
    a, b = np.argsort(target)[-2:]
    stranded = target.copy()
    stranded[a] -= 0.005
    stranded[b] -= 0.05
    cfgd.update(no_trade_band=0.01)
    # The other books are held at the optimum already.
    items = [q.OptimizeItem(f"u{k}", alpha, target) for k in range(8)]
    # Item 2 fails only after solving (or in validation); item 5 fails at once in validation.
    items[2] = (q.OptimizeItem("u2", alpha, stranded) if late == "post-snap"
                else q.OptimizeItem("u2", alpha, np.full(n, np.nan)))
    items[5] = q.OptimizeItem("u5", np.ones(n + 1), target)
    first = message(q.batch_optimize_portfolios, model, items, config(cfgd))
    assert first.startswith("item 'u2': ")
    for _ in range(10):
        assert message(q.batch_optimize_portfolios, model, items, config(cfgd)) == first
    assert message(q.batch_optimize_portfolios, model, items[3:], config(cfgd)) == (
        "item 'u5': shape mismatch: model has 6 assets; alpha has 7, w_current has 6")


def refused_in_the_middle():
    """The batch case's books with three refused ones among them: one caught by validation,
    one by the post-snap check (after solving) and one by the shape check."""
    model, books, items, cfg = batch_case(n=12, count=9, seed=44)
    n = len(books[0][1])
    refused = [("nan", books[0][1], np.full(n, np.nan), None),
               ("stranded", books[1][1], books[1][2], 1e5),
               ("short", np.ones(n - 1), books[2][2], None)]
    mixed = books[:2] + refused[:1] + books[2:5] + refused[1:] + books[5:]
    return model, mixed, [q.OptimizeItem(*b) for b in mixed], cfg


def test_one_failing_book_does_not_abort_a_batch_run_with_errors_return():
    model, books, items, cfg = refused_in_the_middle()
    tight = pickle.loads(pickle.dumps(cfg))
    tight.cash_max = 0.09  # strands the "stranded" book's snapped cash
    got = q.batch_optimize_portfolios(model, items, tight, errors="return")
    want = serial_loop(model, books, tight)
    assert [name for name, _ in got] == [b[0] for b in books]
    failed = 0
    for (name, r), (_, w) in zip(got, want):
        if isinstance(w, ValueError):
            failed += 1
            # The message optimize_portfolio raises for that book, without the item prefix.
            assert not r.ok and r.error == str(w) and r.solver_status == "Failed"
            assert r.snapped == [] and r.iterations == 0
            assert all(np.isnan(getattr(r, f)) for f in (
                "cash", "gross_exposure", "net_exposure", "turnover", "objective",
                "vol_annualized"))
            for method in (r.weights, r.trades):
                with pytest.raises(ValueError,
                                   match="^this book failed and has no (weights|trades): "):
                    method()
            assert repr(r) == f'PyOptimizationResult(status=Failed, error="{w}")'
            back = pickle.loads(pickle.dumps(r))
            assert not back.ok and back.error == r.error and repr(back) == repr(r)
        else:
            assert r.ok and r.error is None
            assert r.__reduce__()[1] == w.__reduce__()[1]
    # The tight cash range also strands the other books that snap every trade.
    assert [n for n, r in got if not r.ok] == [n for n, w in want if isinstance(w, ValueError)]
    assert {"nan", "stranded", "short"} <= {n for n, r in got if not r.ok}
    assert 3 <= failed < len(books) - 3
    # The default, and errors="raise" spelled out, still fail the batch on the first one.
    first = next(f"item '{n}': {e}" for n, e in want if isinstance(e, ValueError))
    assert message(q.batch_optimize_portfolios, model, items, tight) == first
    assert message(q.batch_optimize_portfolios, model, items, tight, "raise") == first
    # Without failures both modes return the same books.
    clean = [it for it, (_, w) in zip(items, want) if not isinstance(w, ValueError)]
    assert states(q.batch_optimize_portfolios(model, clean, tight, errors="return")) == states(
        q.batch_optimize_portfolios(model, clean, tight))


@pytest.mark.parametrize("errors, exc", [("ignore", ValueError), ("RAISE", ValueError),
                                         ("", ValueError), (None, TypeError), (1, TypeError)])
def test_errors_takes_raise_or_return_only(errors, exc):
    model, _, items, cfg = batch_case(n=6, count=2)
    with pytest.raises(exc) as info:
        q.batch_optimize_portfolios(model, items, cfg, errors=errors)
    if exc is ValueError:
        assert str(info.value) == f"errors must be 'raise' or 'return', got \"{errors}\""
    else:
        assert str(info.value).startswith("argument 'errors': ")


@pytest.mark.parametrize("errors", ["raise", "return"])
def test_ctrl_c_stops_batch_optimize_portfolios_between_items(errors):
    model, books, items, cfg = batch_case(n=30, count=6, seed=61)
    small = states(q.batch_optimize_portfolios(model, items, cfg, errors))

    def make(count):
        return lambda: q.batch_optimize_portfolios(model, (items * count)[:count], cfg, errors)

    count, full = sized(make, 6)
    got = interrupt(make(count), q.batch_optimize_portfolios)
    check_stopped_early(got, q.batch_optimize_portfolios, full)
    assert states(q.batch_optimize_portfolios(model, items, cfg, errors)) == small


class Item(q.OptimizeItem):
    pass


class Config(q.OptimizerConfig):
    pass


def test_subclasses_of_the_records_are_accepted():
    n = 5
    model = make_model(n, seed=8)
    alpha, w = scaled_book(n, seed=8)
    cfg = settings(n, position_cap=0.4, sector_caps=[0.8, 0.8, 0.8], cash_max=0.2)
    [(name, got)] = q.batch_optimize_portfolios(model, [Item("sub", alpha, w)], Config(**cfg))
    want = q.optimize_portfolio(model, alpha, w, ids(n), config(cfg))
    assert name == "sub" and got.__reduce__()[1] == want.__reduce__()[1]
    back = pickle.loads(pickle.dumps(Config(**cfg)))
    assert type(back) is Config and back.sector_caps == cfg["sector_caps"]
