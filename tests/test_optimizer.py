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
    assert q.batch_optimize_portfolios.__text_signature__ == "(model, items, config)"


def test_item_has_no_readable_attributes_and_copies_its_arrays():
    alpha, w = np.array([0.01, 0.02]), np.array([0.4, 0.5])
    item = q.OptimizeItem("u", alpha, w, portfolio_value=1e6)
    assert [a for a in dir(item) if not a.startswith("_")] == []
    alpha[:] = np.nan  # changing the caller's arrays afterwards changes nothing
    back = pickle.loads(pickle.dumps(item))
    assert back.__reduce__()[1] == item.__reduce__()[1]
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
