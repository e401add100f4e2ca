"""simulate_rebalance_policy: the edge cases, every validation text in its order,
the walk against the plain-Python twin in reference/rebalance.py on seeded panels (bit for
bit, every segment and both policies), and a run on the real NSE daily closes."""

import copy
import csv
import math
import pathlib
import pickle

import numpy as np
import pytest

import quillon as q
from bitwise import assert_same_bits
from reference import fees as fees_ref
from reference import rebalance as ref

DATA = pathlib.Path(__file__).parent / "data" / "nse_daily"
SERIES = ("equity_curve", "turnover", "cost_regulatory", "cost_brokerage", "cost_dp")
UNKNOWN_SEGMENT = (
    "unknown segment '{}'; expected one of equity_delivery, equity_intraday, futures_nfo, "
    "options_nfo, futures_mcx, options_mcx, futures_cds, options_cds")


def walk(rng, T, N, vol=0.02):
    return 100.0 * np.exp(np.cumsum(rng.normal(0.0, vol, (T, N)), axis=0))


def random_weights(rng, T, N, *, zero_frac=0.2, cash_frac=0.1):
    """Long-only rows summing to at most one, some names at zero, some rows partly cash,
    and targets that change only now and then (as a real target series does)."""
    w = rng.random((T, N))
    w[rng.random((T, N)) < zero_frac] = 0.0
    sums = w.sum(axis=1, keepdims=True)
    sums[sums == 0.0] = 1.0
    w = w / sums * np.where(rng.random((T, 1)) < cash_frac, 0.7, 1.0)
    hold = rng.random(T) < 0.7
    for t in range(1, T):
        if hold[t]:
            w[t] = w[t - 1]
    # Division leaves some rows a hair above one; the engine's tolerance is 1e-9.
    return np.minimum(w, 1.0)


def run(prices, weights, *args, **kwargs):
    return q.simulate_rebalance_policy(prices, weights, *args, **kwargs)


def reference(prices, weights, *args, **kwargs):
    return ref.simulate(prices.tolist(), weights.tolist(), *args, **kwargs)


def assert_matches_reference(got, expected):
    for name in SERIES:
        assert_same_bits(getattr(got, name)(), expected[name])
    assert got.n_rebalances == expected["n_rebalances"]
    assert got.n_trades == expected["n_trades"]
    assert_same_bits(got.total_cost_drag_annualized, expected["total_cost_drag_annualized"])


# ---- against the plain-Python twin ---------------------------------------------------------

POLICIES = [("calendar", 1.0), ("calendar", 3.0), ("Calendar", 7.0), ("band", 0.01),
            ("BAND", 0.05), ("band", 0.2)]


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("policy, param", POLICIES)
@pytest.mark.parametrize("segment", fees_ref.SEGMENTS)
def test_walk_matches_reference(seed, policy, param, segment):
    rng = np.random.default_rng(seed)
    T, N = 40, 6
    prices, weights = walk(rng, T, N), random_weights(rng, T, N)
    args = (250_000.0, policy, param, segment)
    assert_matches_reference(run(prices, weights, *args), reference(prices, weights, *args))


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("min_trade_value, dp, ppy", [
    (0.0, 15.34, 252.0), (500.0, 15.34, 252.0), (2_000.0, 0.0, 52.0), (0.0, 100.0, 12.0),
])
@pytest.mark.parametrize("policy, param", [("calendar", 2.0), ("band", 0.03)])
def test_optional_parameters_match_reference(seed, min_trade_value, dp, ppy, policy, param):
    rng = np.random.default_rng(100 + seed)
    T, N = 60, 9
    prices, weights = walk(rng, T, N, vol=0.03), random_weights(rng, T, N)
    kwargs = dict(segment="equity_intraday", min_trade_value=min_trade_value,
                  dp_charge_per_isin=dp, periods_per_year=ppy)
    assert_matches_reference(run(prices, weights, 1e6, policy, param, **kwargs),
                             reference(prices, weights, 1e6, policy, param, **kwargs))


@pytest.mark.parametrize("T, N", [(1, 1), (1, 5), (7, 1), (3, 2)])
def test_tiny_panels_match_reference(T, N):
    rng = np.random.default_rng(T * 10 + N)
    prices, weights = walk(rng, T, N), random_weights(rng, T, N, zero_frac=0.0)
    for policy, param in (("calendar", 1.0), ("band", 0.001)):
        assert_matches_reference(run(prices, weights, 1e5, policy, param),
                                 reference(prices, weights, 1e5, policy, param))


# ---- edge cases --------------------------------------------------------------------------

@pytest.mark.parametrize("policy", ["calendar", "CALENDAR", "Calendar", "band", "BaNd"])
def test_policy_is_case_insensitive(policy):
    prices, weights = np.full((3, 2), 10.0), np.full((3, 2), 0.5)
    lower = run(prices, weights, 1e4, policy.lower(), 1.0)
    assert_same_bits(run(prices, weights, 1e4, policy, 1.0).equity_curve(), lower.equity_curve())


def test_calendar_every_three_rebalances_on_dates_0_3_6():
    rng = np.random.default_rng(8)
    prices, weights = walk(rng, 10, 3, vol=0.05), np.full((10, 3), 1.0 / 3.0)
    r = run(prices, weights, 1e6, "calendar", 3.0)
    assert list(np.flatnonzero(r.turnover())) == [0, 3, 6, 9]
    assert r.n_rebalances == 4 and r.n_trades == 12


def test_band_rebalances_only_when_half_the_drift_exceeds_the_band():
    # Asset 0 doubles on date 1: holdings 2/3 vs target 1/2, drift |2/3-1/2|*2 = 1/3 -> 1/6.
    prices = np.array([[1.0, 1.0], [2.0, 1.0], [2.0, 1.0]])
    weights = np.full((3, 2), 0.5)
    wide = run(prices, weights, 1e6, "band", 0.17)
    narrow = run(prices, weights, 1e6, "band", 0.16)
    assert wide.n_rebalances == 1 and list(np.flatnonzero(wide.turnover())) == [0]
    assert narrow.n_rebalances == 2 and list(np.flatnonzero(narrow.turnover())) == [0, 1]


@pytest.mark.parametrize("policy, param", [("calendar", 5.0), ("band", 0.5)])
def test_date_zero_always_rebalances_and_the_rest_stays_cash(policy, param):
    prices, weights = np.full((4, 2), 50.0), np.full((4, 2), 0.3)
    r = run(prices, weights, 1e5, policy, param, segment="equity_delivery")
    assert r.turnover()[0] == pytest.approx(0.3)  # (0.6 of 1e5 traded / 1e5) / 2
    # Only the two buys' charges leave the account; 40 % stays as cash.
    assert r.equity_curve()[0] == pytest.approx(1e5 - r.cost_regulatory()[0], rel=1e-12)


def test_all_zero_targets_without_holdings_trade_nothing():
    prices = np.full((3, 2), 10.0)
    weights = np.array([[0.0, 0.0], [0.5, 0.5], [0.5, 0.5]])
    r = run(prices, weights, 1e4, "calendar", 1.0)
    assert r.turnover()[0] == 0.0 and r.cost_regulatory()[0] == 0.0 and r.cost_dp()[0] == 0.0
    assert r.n_rebalances == 2  # date 1 buys; date 2 trims what date 1's charges left over
    assert r.equity_curve()[0] == 1e4


def test_min_trade_value_above_every_trade_executes_nothing():
    rng = np.random.default_rng(4)
    prices, weights = walk(rng, 12, 4), random_weights(rng, 12, 4)
    r = run(prices, weights, 1e4, "calendar", 1.0, min_trade_value=1e9)
    assert r.n_rebalances == 0 and r.n_trades == 0
    assert r.total_cost_drag_annualized == 0.0
    assert_same_bits(r.equity_curve(), np.full(12, 1e4))
    for name in SERIES[1:]:
        assert_same_bits(getattr(r, name)(), np.zeros(12))


def test_a_trade_of_exactly_min_trade_value_is_executed():
    prices, weights = np.full((1, 1), 10.0), np.full((1, 1), 0.5)
    assert run(prices, weights, 1000.0, "calendar", 1.0, min_trade_value=500.0).n_trades == 1
    assert run(prices, weights, 1000.0, "calendar", 1.0,
               min_trade_value=np.nextafter(500.0, 1e9)).n_trades == 0


@pytest.mark.parametrize("segment", fees_ref.SEGMENTS)
def test_two_sales_on_a_date_pay_two_dp_charges(segment):
    prices = np.array([[10.0, 20.0, 30.0], [10.0, 20.0, 30.0]])
    weights = np.array([[0.3, 0.3, 0.3], [0.1, 0.1, 0.7]])
    r = run(prices, weights, 1e6, "calendar", 1.0, segment=segment)
    assert r.cost_dp()[1] == 2 * 15.34
    assert_same_bits(r.cost_dp()[1], 30.68)
    assert r.cost_dp()[0] == 0.0  # buys only


def test_equity_delivery_buy_of_ten_thousand():
    r = run(np.full((1, 1), 100.0), np.ones((1, 1)), 10_000.0, "calendar", 1.0)
    # stt 10.0 + exchange_txn 0.307 + sebi_fee 0.01 + stamp_duty 1.5 + gst 0.05706
    assert r.cost_regulatory()[0] == pytest.approx(11.87406, rel=1e-12)
    assert r.cost_brokerage()[0] == 0.0
    assert r.equity_curve()[0] == pytest.approx(10_000.0 - 11.87406, rel=1e-12)


@pytest.mark.parametrize("segment, brokerage", [
    ("options_nfo", 20.0), ("options_cds", 20.0), ("equity_intraday", 15.0),
    ("futures_nfo", 15.0), ("equity_delivery", 0.0),
])
def test_brokerage_per_leg(segment, brokerage):
    # One buy of 50,000: percentage brokerage is 15.0 under the cap, options pay the flat 20.
    r = run(np.full((1, 1), 50.0), np.full((1, 1), 0.5), 100_000.0, "calendar", 1.0,
            segment=segment)
    assert r.cost_brokerage()[0] == pytest.approx(brokerage, rel=1e-12)


def test_default_dp_charge_is_the_exported_schedule_value():
    prices = np.array([[10.0, 20.0], [10.0, 20.0]])
    weights = np.array([[0.5, 0.5], [0.2, 0.2]])
    default = run(prices, weights, 1e5, "calendar", 1.0)
    explicit = run(prices, weights, 1e5, "calendar", 1.0,
                   dp_charge_per_isin=q.indian_cost_schedule("equity_delivery")[
                       "dp_sell_charge_per_isin_per_day"])
    assert_same_bits(default.cost_dp(), explicit.cost_dp())
    assert default.cost_dp()[1] == 2 * 15.34


def test_charges_beyond_the_capital_do_not_stop_the_walk():
    # 20.0 brokerage per options leg on 10.0 of capital: value goes negative on date 0 and the
    # walk carries on, so the average equity is negative and the drag is undefined.
    prices, weights = np.full((5, 2), 1.0), np.full((5, 2), 0.5)
    with pytest.raises(ValueError) as info:
        run(prices, weights, 10.0, "calendar", 1.0, segment="options_nfo")
    assert str(info.value) == (
        "degenerate input: average equity or horizon not positive; cost drag undefined")
    with pytest.raises(ValueError):
        reference(prices, weights, 10.0, "calendar", 1.0, segment="options_nfo")


# ---- validation ----------------------------------------------------------------------------

P = np.full((3, 2), 10.0)
W = np.full((3, 2), 0.5)


def with_cell(a, r, c, value):
    a = a.copy()
    a[r, c] = value
    return a


VALIDATION = [
    ("shape before policy", lambda f: f(P, np.ones((2, 2)), 1e4, "weekly", 1.0),
     "target_weights shape 2x2 differs from prices 3x2"),
    ("unknown policy before segment", lambda f: f(P, W, 1e4, "Weekly", 1.0, segment="x"),
     "unknown policy 'weekly'; expected 'calendar' or 'band'"),
    ("empty policy", lambda f: f(P, W, 1e4, "", 1.0),
     "unknown policy ''; expected 'calendar' or 'band'"),
    ("calendar 2.5", lambda f: f(P, W, 1e4, "calendar", 2.5),
     "calendar policy_param must be a whole number >= 1, got 2.5"),
    ("calendar 0", lambda f: f(P, W, 1e4, "calendar", 0.0),
     "calendar policy_param must be a whole number >= 1, got 0"),
    ("calendar -3", lambda f: f(P, W, 1e4, "calendar", -3.0),
     "calendar policy_param must be a whole number >= 1, got -3"),
    ("calendar nan", lambda f: f(P, W, 1e4, "calendar", math.nan),
     "calendar policy_param must be a whole number >= 1, got NaN"),
    ("calendar inf", lambda f: f(P, W, 1e4, "calendar", math.inf),
     "calendar policy_param must be a whole number >= 1, got inf"),
    ("calendar before segment", lambda f: f(P, W, 1e4, "calendar", 0.5, segment="nse"),
     "calendar policy_param must be a whole number >= 1, got 0.5"),
    ("unknown segment", lambda f: f(P, W, 1e4, "band", 0.1, segment="NSE"),
     UNKNOWN_SEGMENT.format("nse")),
    ("segment before prices", lambda f: f(with_cell(P, 0, 0, math.nan), W, 1e4, "band", 0.1,
                                          segment="x"), UNKNOWN_SEGMENT.format("x")),
    ("nan price", lambda f: f(with_cell(P, 2, 1, math.nan), W, 1e4, "band", 0.1),
     "non-finite value at row 2, col 1"),
    ("prices before weights", lambda f: f(with_cell(P, 2, 1, math.inf),
                                          with_cell(W, 0, 0, math.nan), 1e4, "band", 0.1),
     "non-finite value at row 2, col 1"),
    ("inf weight", lambda f: f(P, with_cell(W, 1, 0, -math.inf), 1e4, "band", 0.1),
     "non-finite value at row 1, col 0"),
    ("empty", lambda f: f(np.empty((0, 3)), np.empty((0, 3)), 1e4, "band", 0.1),
     "degenerate input: empty panel"),
    ("no assets", lambda f: f(np.empty((4, 0)), np.empty((4, 0)), 1e4, "calendar", 1.0),
     "degenerate input: empty panel"),
    ("zero price", lambda f: f(with_cell(P, 1, 1, 0.0), W, 1e4, "band", 0.1),
     "degenerate input: non-positive price 0 at row 1, col 1"),
    ("negative price", lambda f: f(with_cell(P, 2, 0, -2.5), W, 1e4, "band", 0.1),
     "degenerate input: non-positive price -2.5 at row 2, col 0"),
    ("price before weights", lambda f: f(with_cell(P, 2, 0, -2.5), with_cell(W, 0, 0, -1.0),
                                         1e4, "band", 0.1),
     "degenerate input: non-positive price -2.5 at row 2, col 0"),
    ("short weight", lambda f: f(P, with_cell(W, 1, 0, -1e-11), 1e4, "band", 0.1),
     "degenerate input: target weights on date 1 must be long-only and sum <= 1 "
     "(sum 0.500000)"),
    ("overweight", lambda f: f(P, with_cell(W, 2, 1, 0.50001), 1e4, "band", 0.1),
     "degenerate input: target weights on date 2 must be long-only and sum <= 1 "
     "(sum 1.000010)"),
    ("weights before capital", lambda f: f(P, with_cell(W, 0, 1, 0.6), -1.0, "band", 0.1),
     "degenerate input: target weights on date 0 must be long-only and sum <= 1 "
     "(sum 1.100000)"),
    ("zero capital", lambda f: f(P, W, 0.0, "band", 0.1),
     "degenerate input: initial_capital must be > 0, got 0"),
    ("nan capital", lambda f: f(P, W, math.nan, "band", 0.1),
     "degenerate input: initial_capital must be > 0, got NaN"),
    ("infinite capital", lambda f: f(P, W, math.inf, "band", 0.1),
     "degenerate input: initial_capital must be > 0, got inf"),
    ("capital before dp", lambda f: f(P, W, -5.0, "band", 0.1, dp_charge_per_isin=-1.0),
     "degenerate input: initial_capital must be > 0, got -5"),
    ("negative dp", lambda f: f(P, W, 1e4, "band", 0.1, dp_charge_per_isin=-0.01),
     "degenerate input: dp_charge_per_isin and min_trade_value must be >= 0"),
    ("negative min trade", lambda f: f(P, W, 1e4, "band", 0.1, min_trade_value=-1.0),
     "degenerate input: dp_charge_per_isin and min_trade_value must be >= 0"),
    ("dp before periods", lambda f: f(P, W, 1e4, "band", 0.1, dp_charge_per_isin=-1.0,
                                      periods_per_year=0.0),
     "degenerate input: dp_charge_per_isin and min_trade_value must be >= 0"),
    ("zero periods", lambda f: f(P, W, 1e4, "band", 0.1, periods_per_year=0.0),
     "degenerate input: periods_per_year must be > 0, got 0"),
    ("infinite periods", lambda f: f(P, W, 1e4, "calendar", 1.0, periods_per_year=math.inf),
     "degenerate input: periods_per_year must be > 0, got inf"),
    ("periods before band", lambda f: f(P, W, 1e4, "band", 0.0, periods_per_year=-252.0),
     "degenerate input: periods_per_year must be > 0, got -252"),
    ("band zero", lambda f: f(P, W, 1e4, "band", 0.0),
     "degenerate input: Band band must be a positive finite fraction"),
    ("band negative", lambda f: f(P, W, 1e4, "band", -0.1),
     "degenerate input: Band band must be a positive finite fraction"),
    ("band nan", lambda f: f(P, W, 1e4, "band", math.nan),
     "degenerate input: Band band must be a positive finite fraction"),
    ("band inf", lambda f: f(P, W, 1e4, "band", math.inf),
     "degenerate input: Band band must be a positive finite fraction"),
]


@pytest.mark.parametrize("call, message", [v[1:] for v in VALIDATION], ids=[v[0] for v in VALIDATION])
def test_validation_messages_and_order(call, message):
    with pytest.raises(ValueError) as info:
        call(run)
    assert str(info.value) == message


@pytest.mark.parametrize("call, message", [v[1:] for v in VALIDATION], ids=[v[0] for v in VALIDATION])
def test_reference_validates_alike(call, message):
    # The twin must refuse the same inputs with the same texts, or the walk comparisons
    # above would prove less than they seem to.
    with pytest.raises(ValueError) as info:
        call(reference)
    assert str(info.value) == message


@pytest.mark.parametrize("weight, accepted", [(-1e-13, True), (-1e-11, False)])
def test_weight_floor_tolerates_rounding_noise(weight, accepted):
    weights = with_cell(W, 1, 0, weight)
    if accepted:
        assert run(P, weights, 1e4, "calendar", 1.0).n_trades > 0
    else:
        with pytest.raises(ValueError, match="must be long-only"):
            run(P, weights, 1e4, "calendar", 1.0)


@pytest.mark.parametrize("second, accepted", [(0.5000000005, True), (0.50001, False)])
def test_row_sum_cap_tolerates_rounding_noise(second, accepted):
    weights = with_cell(W, 0, 1, second)
    if accepted:
        run(P, weights, 1e4, "calendar", 1.0)
    else:
        with pytest.raises(ValueError, match=r"\(sum 1\.000010\)"):
            run(P, weights, 1e4, "calendar", 1.0)


def test_huge_calendar_period_saturates():
    r = run(P, W, 1e4, "calendar", 1e30)
    assert r.n_rebalances == 1 and list(np.flatnonzero(r.turnover())) == [0]


@pytest.mark.parametrize("name, bad", [
    ("prices", np.ones(3)), ("target_weights", np.ones((3, 2), dtype=np.float32)),
    ("initial_capital", "1e4"), ("policy", 1), ("policy_param", None), ("segment", None),
])
def test_conversion_failures_name_the_argument(name, bad):
    args = dict(prices=P, target_weights=W, initial_capital=1e4, policy="band", policy_param=0.1)
    args[name] = bad
    with pytest.raises(TypeError) as info:
        q.simulate_rebalance_policy(**args)
    assert str(info.value).startswith(f"argument '{name}': ")


# ---- the result class ----------------------------------------------------------------------

def sample_result():
    rng = np.random.default_rng(21)
    return run(walk(rng, 30, 5), random_weights(rng, 30, 5), 1e6, "band", 0.02)


def test_result_class_surface():
    r = sample_result()
    assert type(r).__doc__ == "Result of a rebalance-policy simulation."
    with pytest.raises(TypeError, match="No constructor defined"):
        q.RebalanceSimResult()
    assert type(r.n_rebalances) is int and type(r.n_trades) is int
    assert type(r.total_cost_drag_annualized) is float
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del r.n_trades
    with pytest.raises(AttributeError):
        r.n_trades = 3
    assert repr(r).startswith("<_quillon.RebalanceSimResult object")
    for name in SERIES:
        first = getattr(r, name)()
        assert first.dtype == np.float64 and first.shape == (30,)
        first[:] = -1.0
        assert not (getattr(r, name)() == -1.0).all()


def test_signature():
    assert q.simulate_rebalance_policy.__text_signature__ == (
        '(prices, target_weights, initial_capital, policy, policy_param, '
        'segment="equity_delivery", min_trade_value=0.0, dp_charge_per_isin=..., '
        'periods_per_year=252.0)')


@pytest.mark.parametrize("clone", [lambda r: pickle.loads(pickle.dumps(r)), copy.copy,
                                   copy.deepcopy], ids=["pickle", "copy", "deepcopy"])
def test_result_pickles_with_every_value(clone):
    r = sample_result()
    c = clone(r)
    assert type(c) is q.RebalanceSimResult
    for name in SERIES:
        assert_same_bits(getattr(c, name)(), getattr(r, name)(), nan_payload=True)
    assert (c.n_rebalances, c.n_trades) == (r.n_rebalances, r.n_trades)
    assert_same_bits(c.total_cost_drag_annualized, r.total_cost_drag_annualized)


def test_result_refuses_a_truncated_state():
    restore, (state,) = sample_result().__reduce__()
    with pytest.raises(ValueError):
        restore(state[:-8])


def test_inputs_are_untouched():
    rng = np.random.default_rng(2)
    prices, weights = walk(rng, 10, 3), random_weights(rng, 10, 3)
    before = prices.copy(), weights.copy()
    run(prices, weights, 1e5, "band", 0.01)
    assert_same_bits((prices, weights), before)


# ---- real NSE daily closes -----------------------------------------------------------------

def nse_closes():
    """Closes of the stocks that traded on every date of the sample, aligned by date."""
    series = {}
    for path in sorted(DATA.glob("*.csv")):
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
        series[path.stem] = {r["timestamp"]: float(r["close"]) for r in rows}
    common = set.intersection(*(set(s) for s in series.values() if len(s) > 1000))
    names = [n for n, s in series.items() if common <= set(s)]
    dates = sorted(common)
    return names, np.array([[series[n][d] for n in names] for d in dates])


@pytest.fixture(scope="module")
def nse():
    names, closes = nse_closes()
    assert closes.shape[0] > 1000 and len(names) >= 40
    return names, closes


@pytest.mark.parametrize("policy, param", [("calendar", 21.0), ("band", 0.05)])
def test_equal_weight_on_nse_closes_matches_reference(nse, policy, param):
    _, closes = nse
    T, N = closes.shape
    weights = np.full((T, N), 1.0 / N)
    got = run(closes, weights, 1e7, policy, param)
    assert_matches_reference(got, reference(closes, weights, 1e7, policy, param))


def test_nse_policies_compare_sensibly(nse):
    _, closes = nse
    T, N = closes.shape
    weights = np.full((T, N), 0.98 / N)
    daily = run(closes, weights, 1e7, "calendar", 1.0)
    monthly = run(closes, weights, 1e7, "calendar", 21.0)
    band = run(closes, weights, 1e7, "band", 0.05)
    assert daily.n_rebalances == T
    assert monthly.n_rebalances == -(-T // 21)
    assert 1 <= band.n_rebalances < monthly.n_rebalances
    # Trading daily costs more than monthly; every cost is non-negative, equity stays positive.
    assert daily.total_cost_drag_annualized > monthly.total_cost_drag_annualized > 0.0
    assert band.total_cost_drag_annualized > 0.0
    for r in (daily, monthly, band):
        assert (r.equity_curve() > 0).all()
        for name in SERIES[1:]:
            assert (getattr(r, name)() >= 0).all()
        assert (r.cost_brokerage() == 0.0).all()  # equity_delivery pays none
