"""Cross-sectional factor panels and rank IC: the edge cases, every failure text
and its order, and each function against the plain-Python twin in reference/panels.py on
seeded panels with NaNs, ties and thin cross-sections (bit for bit: every sum has a fixed
order). rank_ic is also checked against scipy's Spearman correlation per date."""

import copy
import math
import pickle

import numpy as np
import pytest

import quillon as q
from bitwise import assert_same_bits
from reference import panels as ref

NAN = np.nan


def panel(rows):
    return np.array(rows, dtype=np.float64)


def random_panel(rng, T, N, *, nan_frac=0.15, ties=False, thin_frac=0.15, positive=False):
    """Normal values (or prices), some NaN, some rows with 0-3 valid names; `ties` rounds
    values onto a coarse grid so many names share a value."""
    x = rng.normal(size=(T, N))
    if ties:
        x = np.round(x * 2.0) / 2.0
    if positive:
        x = 100.0 * np.exp(0.2 * x)
    x[rng.random((T, N)) < nan_frac] = NAN
    for t in np.flatnonzero(rng.random(T) < thin_frac):
        keep = rng.choice(N, size=min(N, int(rng.integers(0, 4))), replace=False)
        row = np.full(N, NAN)
        row[keep] = x[t, keep]
        x[t] = row
    return x


def as_lists(a):
    return a.tolist()


PANEL_SHAPES = [(1, 1), (3, 2), (17, 5), (40, 12), (60, 30)]
SEEDS = range(6)


# ---- edge cases ----------------------------------------------------------------------------

def test_rank_panel_ties_share_their_average_position():
    got = q.rank_panel(panel([[3.0, 1.0, NAN, 1.0]]), 2)
    assert_same_bits(got, [[1.0, 0.25, NAN, 0.25]])


@pytest.mark.parametrize("row, expected", [
    ([5.0, 1.0, 3.0], [1.0, 0.0, 0.5]),
    ([2.0, 2.0, 2.0, 1.0], [4.0 / 6.0, 4.0 / 6.0, 4.0 / 6.0, 0.0]),
    ([NAN, 7.0, NAN, -7.0], [NAN, 1.0, NAN, 0.0]),
    ([4.0, 4.0], [0.5, 0.5]),
])
def test_rank_panel_rows(row, expected):
    assert_same_bits(q.rank_panel(panel([row]), 2), [expected])


@pytest.mark.parametrize("fn", [q.rank_panel, q.zscore_panel], ids=lambda f: f.__name__)
def test_rows_thinner_than_min_names_stay_nan(fn):
    values = panel([[1.0, 2.0, NAN, 4.0], [1.0, NAN, NAN, 3.0], [NAN] * 4])
    got = fn(values, 3)
    assert not np.isnan(got[0, [0, 1, 3]]).any()
    assert np.isnan(got[1:]).all()


def test_zscore_of_identical_values_is_all_nan():
    got = q.zscore_panel(panel([[2.5, 2.5, NAN, 2.5], [1.0, 2.0, 3.0, 4.0]]), 2)
    assert np.isnan(got[0]).all()
    assert not np.isnan(got[1]).any()


def test_zscore_uses_population_variance():
    got = q.zscore_panel(panel([[1.0, 3.0]]), 2)  # mean 2, population sd 1
    assert_same_bits(got, [[-1.0, 1.0]])


def test_winsorize_with_zero_pct_returns_the_input():
    rng = np.random.default_rng(3)
    values = random_panel(rng, 20, 9)
    assert_same_bits(q.winsorize_panel(values, 0.0), values)


def test_winsorize_ten_values_at_ten_percent_clamps_to_second_extremes():
    row = [9.0, 1.0, 5.0, 3.0, 8.0, 2.0, 7.0, 4.0, 10.0, 6.0]
    got = q.winsorize_panel(panel([row + [NAN]]), 0.1)
    assert_same_bits(got, [[9.0, 2.0, 5.0, 3.0, 8.0, 2.0, 7.0, 4.0, 9.0, 6.0, NAN]])


def test_winsorize_leaves_rows_of_one_valid_value_alone():
    values = panel([[NAN, 5.0, NAN], [NAN, NAN, NAN]])
    assert_same_bits(q.winsorize_panel(values, 0.4), values)


def test_momentum_12_1_leaves_the_first_lookback_rows_nan():
    T, N = 300, 3
    prices = 100.0 + np.arange(T * N, dtype=np.float64).reshape(T, N)
    got = q.momentum_panel(prices, 252, 21)
    assert np.isnan(got[:252]).all()
    assert_same_bits(got[252:], prices[252 - 21:T - 21] / prices[:T - 252] - 1.0)


@pytest.mark.parametrize("bad", [0.0, -3.0, NAN])
@pytest.mark.parametrize("row", [3, 0], ids=["recent", "base"])
def test_momentum_unusable_price_leaves_the_cell_nan(bad, row):
    prices = np.full((6, 2), 10.0)
    prices[row, 0] = bad  # lookback 4, skip 1: date 4 reads rows 3 and 0
    got = q.momentum_panel(prices, 4, 1)
    assert math.isnan(got[4, 0])
    assert got[4, 1] == 0.0


def test_composite_with_equal_weights_averages_the_panels():
    a = panel([[1.0, 2.0], [3.0, NAN]])
    b = panel([[3.0, 6.0], [NAN, 1.0]])
    got = q.composite_scores([a, b], np.array([2.0, 2.0]))
    assert_same_bits(got, [[2.0, 4.0], [NAN, NAN]])


@pytest.mark.parametrize("container", [list, tuple, np.stack], ids=["list", "tuple", "3-d array"])
def test_composite_accepts_any_sequence_of_panels(container):
    rng = np.random.default_rng(5)
    panels = [random_panel(rng, 8, 4) for _ in range(3)]
    weights = np.array([1.0, 0.5, 2.0])
    expected = ref.composite([p.tolist() for p in panels], weights.tolist())
    assert_same_bits(q.composite_scores(container(panels), weights), expected)


def test_composite_treats_negative_zero_weight_as_zero():
    a, b = panel([[1.0]]), panel([[5.0]])
    assert_same_bits(q.composite_scores([a, b], np.array([1.0, -0.0])), [[1.0]])


def test_rank_ic_never_scores_the_last_horizon_dates():
    rng = np.random.default_rng(11)
    prices = random_panel(rng, 30, 8, nan_frac=0.0, thin_frac=0.0, positive=True)
    factor = rng.normal(size=(30, 8))
    r = q.rank_ic(factor, prices, 5, 2)
    daily = r.daily_ic()
    assert daily.shape == (30,)
    assert np.isnan(daily[-5:]).all()
    assert not np.isnan(daily[:-5]).any()
    assert r.n_dates_scored == 25
    assert r.overlap_days == 5
    assert r.n_independent == 5.0


def test_rank_ic_of_a_perfect_factor_is_one_each_date():
    prices = np.cumprod(np.full((6, 4), 1.0) + np.array([0.01, 0.02, 0.03, 0.04]), axis=0)
    factor = np.tile(np.array([1.0, 2.0, 3.0, 4.0]), (6, 1))
    r = q.rank_ic(factor, prices, 1, 2)
    assert_same_bits(r.daily_ic(), [1.0] * 5 + [NAN])
    assert r.mean_ic == 1.0 and r.stdev_ic == 0.0
    assert math.isnan(r.t_stat) and math.isnan(r.t_stat_deflated)  # stdev 0 is not usable


def test_rank_ic_skips_a_date_whose_factor_is_flat():
    prices = panel([[1.0, 1.0, 1.0], [1.1, 1.2, 1.3], [1.0, 1.0, 1.0]])
    factor = panel([[2.0, 2.0, 2.0], [1.0, 2.0, 3.0], [0.0, 0.0, 0.0]])
    r = q.rank_ic(factor, prices, 1, 2)
    assert_same_bits(r.daily_ic(), [NAN, -1.0, NAN])
    assert r.n_dates_scored == 1


def test_rank_ic_with_no_scored_date():
    r = q.rank_ic(np.ones((4, 3)), np.ones((4, 3)), 1, 2)
    assert r.n_dates_scored == 0
    assert r.n_independent == 0.0 and type(r.n_independent) is float
    for name in ("mean_ic", "stdev_ic", "t_stat", "t_stat_deflated", "mean_names"):
        assert math.isnan(getattr(r, name)), name
    assert np.isnan(r.daily_ic()).all()


def test_rank_ic_with_horizon_beyond_the_panel_scores_nothing():
    r = q.rank_ic(np.ones((3, 3)), np.ones((3, 3)), 10, 2)
    assert r.n_dates_scored == 0 and r.overlap_days == 10


def test_rank_ic_with_one_scored_date():
    prices = panel([[1.0, 1.0, 1.0], [1.3, 1.1, 1.2]])
    factor = panel([[3.0, 1.0, 2.0], [0.0, 0.0, 0.0]])
    r = q.rank_ic(factor, prices, 1, 2)
    assert r.n_dates_scored == 1
    assert r.mean_ic == 1.0
    assert math.isnan(r.stdev_ic) and math.isnan(r.t_stat) and math.isnan(r.t_stat_deflated)
    assert r.mean_names == 3.0


def test_rank_ic_pairs_only_names_usable_on_both_dates():
    # Column 1: NaN factor; column 2: zero price at t; column 3: NaN price at t + h.
    prices = panel([[1.0, 1.0, 0.0, 1.0, 1.0], [2.0, 3.0, 1.0, NAN, 1.5]])
    factor = panel([[1.0, NAN, 5.0, 9.0, 0.5], [0.0] * 5])
    r = q.rank_ic(factor, prices, 1, 2)
    assert r.mean_names == 2.0
    assert r.mean_ic == 1.0
    assert q.rank_ic(factor, prices, 1, 3).n_dates_scored == 0


# ---- failures ------------------------------------------------------------------------------

ONE = panel([[1.0, 2.0], [3.0, 4.0]])
INF_AT_1_0 = panel([[1.0, NAN], [-np.inf, 4.0]])

FAILURES = [
    ("winsorize inf", lambda: q.winsorize_panel(INF_AT_1_0, 0.1),
     "non-finite value at row 1, col 0"),
    ("winsorize inf before pct", lambda: q.winsorize_panel(INF_AT_1_0, 0.7),
     "non-finite value at row 1, col 0"),
    ("winsorize pct 0.5", lambda: q.winsorize_panel(ONE, 0.5),
     "degenerate input: winsorize pct must be in [0, 0.5), got 0.5"),
    ("winsorize pct negative", lambda: q.winsorize_panel(ONE, -0.25),
     "degenerate input: winsorize pct must be in [0, 0.5), got -0.25"),
    ("winsorize pct nan", lambda: q.winsorize_panel(ONE, NAN),
     "degenerate input: winsorize pct must be in [0, 0.5), got NaN"),
    ("zscore min_names", lambda: q.zscore_panel(ONE, 1),
     "degenerate input: min_names must be >= 2, got 1"),
    ("zscore inf before min_names", lambda: q.zscore_panel(INF_AT_1_0, 0),
     "non-finite value at row 1, col 0"),
    ("rank min_names", lambda: q.rank_panel(ONE, 0),
     "degenerate input: min_names must be >= 2, got 0"),
    ("rank inf", lambda: q.rank_panel(panel([[np.inf]]), 2), "non-finite value at row 0, col 0"),
    ("momentum skip == lookback", lambda: q.momentum_panel(ONE, 5, 5),
     "degenerate input: need 0 <= skip < lookback, got lookback=5 skip=5"),
    ("momentum lookback 0", lambda: q.momentum_panel(ONE, 0, 0),
     "degenerate input: need 0 <= skip < lookback, got lookback=0 skip=0"),
    ("momentum inf first", lambda: q.momentum_panel(INF_AT_1_0, 0, 0),
     "non-finite value at row 1, col 0"),
    ("composite empty", lambda: q.composite_scores([], np.array([])), "no factor panels supplied"),
    ("composite shape", lambda: q.composite_scores([ONE, ONE, np.ones((2, 3))], np.ones(3)),
     "factor 2 shape 2x3 differs from factor 0 shape 2x2"),
    ("composite shape before weights", lambda: q.composite_scores([ONE, np.ones((3, 2))],
                                                                  np.ones(5)),
     "factor 1 shape 3x2 differs from factor 0 shape 2x2"),
    ("composite weight count", lambda: q.composite_scores([ONE, ONE], np.ones(3)),
     "shape mismatch: 3 weights for 2 factors"),
    ("composite inf before weights", lambda: q.composite_scores([ONE, INF_AT_1_0],
                                                                np.array([-1.0, 1.0])),
     "non-finite value at row 1, col 0"),
    ("composite negative weight", lambda: q.composite_scores([ONE, ONE], np.array([0.5, -0.5])),
     "degenerate input: factor weights must be non-negative and sum to a positive number, "
     "got [0.5, -0.5]"),
    ("composite zero weights", lambda: q.composite_scores([ONE, ONE], np.array([0.0, 0.0])),
     "degenerate input: factor weights must be non-negative and sum to a positive number, "
     "got [0.0, 0.0]"),
    ("composite nan weight", lambda: q.composite_scores([ONE, ONE], np.array([1.0, NAN])),
     "degenerate input: factor weights must be non-negative and sum to a positive number, "
     "got [1.0, NaN]"),
    ("composite weights overflowing", lambda: q.composite_scores([ONE, ONE],
                                                                 np.array([1e308, 1e308])),
     "degenerate input: factor weights must be non-negative and sum to a positive number, "
     "got [1e308, 1e308]"),
    ("rank_ic shapes", lambda: q.rank_ic(ONE, np.ones((3, 2)), 1, 2),
     "factor is 2x2 but prices is 3x2"),
    ("rank_ic factor inf first", lambda: q.rank_ic(INF_AT_1_0, panel([[np.inf, 1.0], [1, 1]]), 1, 2),
     "non-finite value at row 1, col 0"),
    ("rank_ic prices inf", lambda: q.rank_ic(ONE, panel([[1.0, 1.0], [1.0, -np.inf]]), 1, 2),
     "non-finite value at row 1, col 1"),
    ("rank_ic horizon", lambda: q.rank_ic(ONE, ONE, 0, 1), "degenerate input: horizon must be >= 1"),
    ("rank_ic min_names", lambda: q.rank_ic(ONE, ONE, 1, 1),
     "degenerate input: min_names must be >= 2, got 1"),
]


@pytest.mark.parametrize("call, message", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failure_messages(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("factors", ["ab", b"ab"], ids=["str", "bytes"])
def test_composite_refuses_text_as_the_panel_sequence(factors):
    with pytest.raises(TypeError) as info:
        q.composite_scores(factors, np.ones(2))
    assert str(info.value).startswith("argument 'factors': ")


@pytest.mark.parametrize("bad", [
    pytest.param([np.ones(3)], id="1-d element"),
    pytest.param([np.ones((2, 2), dtype=np.float32)], id="float32 element"),
    pytest.param([[[1.0]]], id="nested list"),
    pytest.param(7, id="int"),
])
def test_composite_refuses_anything_but_float64_panels(bad):
    with pytest.raises(TypeError) as info:
        q.composite_scores(bad, np.ones(1))
    assert str(info.value).startswith("argument 'factors': ")


@pytest.mark.parametrize("fn, args", [
    (q.winsorize_panel, (0.1,)), (q.zscore_panel, (2,)), (q.rank_panel, (2,)),
    (q.momentum_panel, (2, 1)),
], ids=lambda v: getattr(v, "__name__", ""))
@pytest.mark.parametrize("bad, reason", [
    (np.ones(4), "dimensionality mismatch:\n from=1, to=2"),
    (np.ones((2, 2), dtype=np.float32), "type mismatch:\n from=float32, to=float64"),
    ([[1.0, 2.0]], "'list' object cannot be converted to 'ndarray'"),
])
def test_panels_are_never_cast(fn, args, bad, reason):
    with pytest.raises(TypeError) as info:
        fn(bad, *args)
    first = "prices" if fn is q.momentum_panel else "values"
    assert str(info.value) == f"argument '{first}': {reason}"


@pytest.mark.parametrize("fn", [q.zscore_panel, q.rank_panel], ids=lambda f: f.__name__)
def test_negative_min_names_is_an_overflow(fn):
    with pytest.raises(OverflowError):
        fn(ONE, -1)


# ---- against the plain-Python twin ---------------------------------------------------------

def _cases():
    for seed in SEEDS:
        for T, N in PANEL_SHAPES:
            for ties in (False, True):
                yield pytest.param(seed, T, N, ties, id=f"s{seed}-{T}x{N}-{'ties' if ties else 'distinct'}")


CASES = list(_cases())


@pytest.mark.parametrize("seed, T, N, ties", CASES)
@pytest.mark.parametrize("pct", [0.0, 0.05, 0.25, 0.49])
def test_winsorize_matches_reference(seed, T, N, ties, pct):
    values = random_panel(np.random.default_rng(seed), T, N, ties=ties)
    assert_same_bits(q.winsorize_panel(values, pct), ref.winsorize(as_lists(values), pct))


@pytest.mark.parametrize("seed, T, N, ties", CASES)
@pytest.mark.parametrize("min_names", [2, 3, 6])
def test_zscore_matches_reference(seed, T, N, ties, min_names):
    values = random_panel(np.random.default_rng(seed), T, N, ties=ties)
    assert_same_bits(q.zscore_panel(values, min_names), ref.zscore(as_lists(values), min_names))


@pytest.mark.parametrize("seed, T, N, ties", CASES)
@pytest.mark.parametrize("min_names", [2, 3, 6])
def test_rank_matches_reference(seed, T, N, ties, min_names):
    values = random_panel(np.random.default_rng(seed), T, N, ties=ties)
    assert_same_bits(q.rank_panel(values, min_names), ref.rank(as_lists(values), min_names))


@pytest.mark.parametrize("seed, T, N, ties", CASES)
@pytest.mark.parametrize("lookback, skip", [(1, 0), (5, 2), (12, 11), (30, 0)])
def test_momentum_matches_reference(seed, T, N, ties, lookback, skip):
    rng = np.random.default_rng(seed)
    prices = random_panel(rng, T, N, ties=ties, positive=True)
    prices[rng.random((T, N)) < 0.05] = 0.0  # unusable, like the NaNs
    prices[rng.random((T, N)) < 0.05] = -1.0
    assert_same_bits(q.momentum_panel(prices, lookback, skip),
                     ref.momentum(as_lists(prices), lookback, skip))


@pytest.mark.parametrize("seed, T, N, ties", CASES)
@pytest.mark.parametrize("count", [1, 2, 4])
def test_composite_matches_reference(seed, T, N, ties, count):
    rng = np.random.default_rng(seed)
    panels = [random_panel(rng, T, N, ties=ties, nan_frac=0.05) for _ in range(count)]
    weights = rng.uniform(0.0, 3.0, count)
    weights[0] = 0.0 if count > 1 else weights[0]  # a zero weight still spreads NaN
    got = q.composite_scores(panels, weights)
    assert_same_bits(got, ref.composite([as_lists(p) for p in panels], weights.tolist()))


def rank_ic_inputs(seed, T, N, ties):
    rng = np.random.default_rng(seed)
    factor = random_panel(rng, T, N, ties=ties)
    prices = random_panel(rng, T, N, ties=ties, positive=True, nan_frac=0.05, thin_frac=0.05)
    prices[rng.random((T, N)) < 0.03] = 0.0
    return factor, prices


def assert_rank_ic_matches(r, daily, stats):
    assert_same_bits(r.daily_ic(), daily)
    for name, value in stats.items():
        got = getattr(r, name)
        assert type(got) is type(value), name
        assert_same_bits(got, value)


@pytest.mark.parametrize("seed, T, N, ties", CASES)
@pytest.mark.parametrize("horizon, min_names", [(1, 2), (3, 3), (5, 6)])
def test_rank_ic_matches_reference(seed, T, N, ties, horizon, min_names):
    factor, prices = rank_ic_inputs(seed, T, N, ties)
    r = q.rank_ic(factor, prices, horizon, min_names)
    daily, stats = ref.rank_ic(as_lists(factor), as_lists(prices), horizon, min_names)
    assert_rank_ic_matches(r, daily, stats)


def close_values(rng, T, N):
    """Rows whose values share their leading 32 bits in long runs: distinct values a few
    ulps apart (ordered only by their low bits), some of them equal, some negative zeros."""
    base = rng.choice([1.0, -3.0, 0.0], size=(T, 1))
    x = base + rng.integers(-40, 40, size=(T, N)) * 2.0**-44 * np.maximum(np.abs(base), 1.0)
    x[rng.random((T, N)) < 0.1] = -0.0
    x[rng.random((T, N)) < 0.1] = NAN
    return x


# Row counts around the row groups, column counts around the register widths and past the
# long-run limit of the rank sort, with ties, near-ties and missing values.
@pytest.mark.parametrize("T, N", [(5, 3), (9, 17), (6, 45), (7, 130)])
@pytest.mark.parametrize("kind", ["normal", "ties", "close"])
def test_wide_rows_match_reference_bit_for_bit(T, N, kind):
    rng = np.random.default_rng(T * 1000 + N)
    if kind == "close":
        values = close_values(rng, T, N)
    else:
        values = random_panel(rng, T, N, ties=kind == "ties", thin_frac=0.1)
    rows = as_lists(values)
    assert_same_bits(q.zscore_panel(values, 2), ref.zscore(rows, 2))
    assert_same_bits(q.rank_panel(values, 2), ref.rank(rows, 2))
    prices = random_panel(rng, T, N, positive=True, nan_frac=0.05, thin_frac=0.0)
    for horizon in (1, 2):
        daily, stats = ref.rank_ic(rows, as_lists(prices), horizon, 2)
        assert_rank_ic_matches(q.rank_ic(values, prices, horizon, 2), daily, stats)


def test_an_infinity_after_many_rows_is_reported_where_it_is():
    values = random_panel(np.random.default_rng(4), 11, 9)
    values[9, 3] = -np.inf
    values[10, 0] = np.inf
    for call in (lambda v: q.zscore_panel(v, 2), lambda v: q.rank_panel(v, 2)):
        with pytest.raises(ValueError, match=r"^non-finite value at row 9, col 3$"):
            call(values)
    with pytest.raises(ValueError, match=r"^non-finite value at row 9, col 3$"):
        q.zscore_panel(values, 1)  # the scan comes before the min_names check


@pytest.mark.parametrize("seed", SEEDS)
def test_rank_ic_matches_scipy_spearman_per_date(seed):
    stats = pytest.importorskip("scipy.stats")
    factor, prices = rank_ic_inputs(seed, 60, 30, True)
    horizon = 2
    daily = q.rank_ic(factor, prices, horizon, 4).daily_ic()
    checked = 0
    for t in range(60 - horizon):
        p0, p1, f = prices[t], prices[t + horizon], factor[t]
        ok = (p0 > 0) & (p1 > 0) & np.isfinite(p0) & np.isfinite(p1) & np.isfinite(f)
        if ok.sum() < 4 or np.ptp(f[ok]) == 0:
            assert math.isnan(daily[t])
            continue
        fwd = p1[ok] / p0[ok] - 1.0
        if np.ptp(fwd) == 0:
            assert math.isnan(daily[t])
            continue
        expected = stats.spearmanr(f[ok], fwd).statistic
        assert daily[t] == pytest.approx(expected, rel=1e-12, abs=1e-14)
        checked += 1
    assert checked > 20  # the comparison really ran on most dates


def test_rank_ic_statistics_follow_their_definitions():
    factor, prices = rank_ic_inputs(4, 80, 25, False)
    r = q.rank_ic(factor, prices, 4, 3)
    ics = r.daily_ic()[~np.isnan(r.daily_ic())]
    q_ = len(ics)
    assert r.n_dates_scored == q_ > 2
    assert r.mean_ic == pytest.approx(ics.mean(), rel=1e-13)
    assert r.stdev_ic == pytest.approx(ics.std(ddof=1), rel=1e-13)
    assert r.t_stat == pytest.approx(ics.mean() / (ics.std(ddof=1) / math.sqrt(q_)), rel=1e-12)
    assert r.t_stat_deflated == pytest.approx(r.t_stat / 2.0, rel=1e-15)
    assert r.n_independent == q_ / 4


# ---- inputs, outputs and the result class --------------------------------------------------

@pytest.mark.parametrize("layout", ["fortran", "transposed view", "strided rows"])
def test_panels_of_any_strides_give_the_row_major_result(layout):
    rng = np.random.default_rng(9)
    base = random_panel(rng, 12, 7)
    if layout == "fortran":
        given = np.asfortranarray(base)
    elif layout == "transposed view":
        given = np.ascontiguousarray(base.T).T
    else:
        wide = np.repeat(base, 2, axis=0)
        given = wide[::2]
    assert_same_bits(q.rank_panel(given, 2), q.rank_panel(base.copy(), 2))
    assert_same_bits(q.zscore_panel(given, 2), q.zscore_panel(base.copy(), 2))


@pytest.mark.parametrize("call", [
    lambda v: q.winsorize_panel(v, 0.2), lambda v: q.zscore_panel(v, 2),
    lambda v: q.rank_panel(v, 2), lambda v: q.momentum_panel(np.abs(v) + 1.0, 2, 1),
    lambda v: q.composite_scores([v, v], np.ones(2)),
])
def test_outputs_are_new_arrays_and_inputs_are_untouched(call):
    values = random_panel(np.random.default_rng(2), 10, 6)
    before = values.copy()
    got = call(values)
    assert_same_bits(values, before)
    assert got.shape == values.shape and got.dtype == np.float64
    assert got.flags.c_contiguous and got.flags.writeable
    assert not np.shares_memory(got, values)


@pytest.mark.parametrize("fn, args", [
    (q.winsorize_panel, (0.1,)), (q.zscore_panel, (2,)), (q.rank_panel, (2,)),
    (q.momentum_panel, (1, 0)),
], ids=lambda v: getattr(v, "__name__", ""))
@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (5, 0)])
def test_empty_panels_give_empty_panels(fn, args, shape):
    got = fn(np.empty(shape), *args)
    assert got.shape == shape and got.dtype == np.float64


def test_rank_ic_of_an_empty_panel():
    r = q.rank_ic(np.empty((0, 3)), np.empty((0, 3)), 1, 2)
    assert r.n_dates_scored == 0 and r.daily_ic().shape == (0,)


def test_rank_ic_class_surface():
    r = q.rank_ic(*rank_ic_inputs(1, 20, 6, False), 2, 2)
    assert type(r).__doc__ == "Measured rank IC of a factor against forward returns."
    assert type(r).t_stat_deflated.__doc__ == "Overlap-corrected t-stat. Decide on THIS, not `t_stat`."
    assert type(r).n_independent.__doc__ == (
        "Roughly how many non-overlapping forward windows back the measurement.")
    with pytest.raises(TypeError, match="No constructor defined"):
        q.RankIC()
    with pytest.raises(AttributeError):
        r.mean_ic = 1.0
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del r.mean_ic
    assert type(r.n_dates_scored) is int and type(r.overlap_days) is int
    first = r.daily_ic()
    first[:] = 42.0
    assert not (r.daily_ic() == 42.0).any()


def test_docstrings_show_the_signatures():
    assert q.rank_ic.__text_signature__ == "(factor, prices, horizon, min_names)"
    assert q.composite_scores.__text_signature__ == "(factors, weights)"
    assert q.momentum_panel.__doc__.splitlines()[-1] == (
        "Price momentum with a skip window (12-1 daily: lookback=252, skip=21).")
    assert "never zero-filled" in q.rank_ic.__doc__


@pytest.mark.parametrize("clone", [lambda r: pickle.loads(pickle.dumps(r)), copy.copy,
                                   copy.deepcopy], ids=["pickle", "copy", "deepcopy"])
def test_rank_ic_pickles_with_every_value(clone):
    r = q.rank_ic(*rank_ic_inputs(2, 40, 10, True), 3, 2)
    c = clone(r)
    assert type(c) is q.RankIC
    assert_same_bits(c.daily_ic(), r.daily_ic(), nan_payload=True)
    for name in ("mean_ic", "stdev_ic", "t_stat", "t_stat_deflated", "n_dates_scored",
                 "n_independent", "overlap_days", "mean_names"):
        assert_same_bits(getattr(c, name), getattr(r, name))


def test_rank_ic_refuses_a_foreign_state():
    r = q.rank_ic(np.ones((3, 2)), np.ones((3, 2)), 1, 2)
    restore, (state,) = r.__reduce__()
    with pytest.raises(ValueError):
        restore(state[:-3])
    with pytest.raises(ValueError):
        restore(state + b"\0")


# The rank sort orders by order-preserving integer keys: -0.0 and 0.0 must still tie (they
# compare equal), negative values sort below them, and huge magnitudes of either sign keep
# their place. Expected ranks from the formula: average 0-based position / (n - 1).
@pytest.mark.parametrize("row, expected", [
    ([-0.0, 0.0, 1.0, -1.0], [0.5, 0.5, 1.0, 0.0]),
    ([0.0, -0.0, -0.0, 2.0], [1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0, 1.0]),
    ([-1e308, 1e308, -5e-324, 5e-324, 0.0], [0.0, 1.0, 0.25, 0.75, 0.5]),
    ([-2.0, -3.0, -2.0, np.nan, -1.0], [0.5, 0.0, 0.5, np.nan, 1.0]),
])
def test_rank_panel_sorts_signed_zeros_and_extremes_as_numbers(row, expected):
    got = q.rank_panel(np.array([row]), 2)[0]
    np.testing.assert_array_equal(got, np.array(expected))
