"""estimate_covariance / RiskModel and compute_risk_contributions / RiskContributions: the
checks in their fixed order with their texts, the edge cases, bit-for-bit agreement
with the plain-Python twin (tests/reference/risk.py) on seeded returns of many shapes
(tile edges of the native passes included), a cross-check against an independent
implementation of the same estimator, and a run on fifty real NSE stocks."""

import csv
import math
import pathlib
import pickle

import numpy as np
import pytest

import _quillon as q
from reference import risk as R

DATA = pathlib.Path(__file__).parent / "data" / "nse_daily"


def ids(n):
    return [f"A{k}" for k in range(n)]


def factor_returns(rng, rows, cols):
    # A market factor plus noise of unequal sizes: correlations spread around a non-zero
    # mean, so the intensity lands inside (0, 1) rather than at a clamp.
    beta = rng.uniform(0.3, 1.7, cols)
    market = rng.normal(0.0005, 0.012, rows)
    noise = rng.normal(0.0002, 0.015, (rows, cols)) * rng.uniform(0.3, 2.5, cols)
    return market[:, None] * beta[None, :] + noise


def bits(a):
    return np.asarray(a, dtype=np.float64).tobytes()


def assert_model_matches(model, ref):
    assert model.cov().tobytes() == bits(ref["cov"])
    assert model.shrinkage_intensity == ref["shrinkage_intensity"]
    assert model.n_obs == ref["n_obs"]
    assert model.n_assets == ref["n_assets"]
    assert model.asset_ids == ref["asset_ids"]
    assert model.periods_per_year == ref["periods_per_year"]


# ---- bit for bit against the twin ---------------------------------------------------------

# Shapes around the native blocks (rows padded to 16 columns; 4, 8 or 16 neighbouring pairs
# and 1 or 2 pair rows per pass; 256 rows a chunk when the assets are few), and the
# factorization's row groups (8, 16 or 32 rows), plus the smallest legal inputs.
SHAPES = [(2, 2), (2, 5), (3, 2), (5, 4), (7, 3), (31, 9), (32, 8), (33, 17), (40, 31),
          (64, 32), (65, 33), (70, 40), (45, 66), (12, 50), (301, 7), (258, 18),
          (99, 47), (120, 65)]


@pytest.mark.parametrize("rows, cols", SHAPES)
@pytest.mark.parametrize("seed", range(3))
def test_estimate_matches_the_twin_bit_for_bit(rows, cols, seed):
    rng = np.random.default_rng(1000 * rows + 10 * cols + seed)
    x = factor_returns(rng, rows, cols)
    names = ids(cols)
    try:
        ref = R.estimate_covariance(x, names, 252.0)
    except ValueError as e:
        with pytest.raises(ValueError) as info:
            q.estimate_covariance(x, names, 252.0)
        assert str(info.value) == str(e)
        return
    assert_model_matches(q.estimate_covariance(x, names, 252.0), ref)


@pytest.mark.parametrize("seed", range(6))
def test_independent_noise_and_scaled_data_match_the_twin(seed):
    # Independent noise pushes the intensity to the upper clamp, large and small scales
    # test the zero-variance test's relative threshold and the pivot arithmetic.
    rng = np.random.default_rng(seed)
    rows, cols = int(rng.integers(2, 40)), int(rng.integers(2, 40))
    scale = float(10.0 ** rng.integers(-6, 4))
    x = rng.normal(0.0, 1.0, (rows, cols)) * scale + rng.normal(0.0, 1.0, cols) * scale
    names = ids(cols)
    try:
        ref = R.estimate_covariance(x, names, 52.0)
    except ValueError as e:
        with pytest.raises(ValueError) as info:
            q.estimate_covariance(x, names, 52.0)
        assert str(info.value) == str(e)
        return
    assert_model_matches(q.estimate_covariance(x, names, 52.0), ref)


@pytest.mark.parametrize("seed", range(8))
def test_contributions_match_the_twin_bit_for_bit(seed):
    rng = np.random.default_rng(500 + seed)
    rows, cols = int(rng.integers(5, 60)), int(rng.integers(2, 45))
    x = factor_returns(rng, rows, cols)
    names = ids(cols)
    model = q.estimate_covariance(x, names, 365.0)
    w = rng.normal(0.0, 1.0, cols)
    w[rng.random(cols) < 0.2] = 0.0
    ref = R.risk_contributions(model.cov().tolist(), names, 365.0, w.tolist(), names)
    rc = q.compute_risk_contributions(model, w, names)
    assert rc.marginal().tobytes() == bits(ref["marginal"])
    assert rc.contribution().tobytes() == bits(ref["contribution"])
    assert rc.pct_contribution().tobytes() == bits(ref["pct_contribution"])
    assert rc.total_vol_annualized == ref["total_vol_annualized"]


def test_overflowing_returns_fail_the_way_the_twin_does():
    # Finite returns whose squares overflow: the sums go to inf/NaN and only the
    # factorisation can refuse the matrix. Nothing may crash on the way.
    x = np.array([[1e300, -1e300, 3.0], [-1e300, 1e300, 1.0], [1e299, 1e300, 2.0]])
    with pytest.raises(ValueError) as ref:
        R.estimate_covariance(x, ids(3), 252.0)
    with pytest.raises(ValueError) as got:
        q.estimate_covariance(x, ids(3), 252.0)
    assert str(got.value) == str(ref.value)
    assert str(got.value).startswith("covariance not positive definite: pivot ")


# ---- validation, in order -------------------------------------------------------------------

NAN_5x4 = np.ones((5, 4)) + np.arange(20.0).reshape(5, 4) ** 2 * 0.01
NAN_5x4[3, 1] = np.nan
INF_LATE = np.arange(12.0).reshape(3, 4) ** 2
INF_LATE[2, 3] = -np.inf
INF_LATE[1, 0] = np.nan  # the earlier one in row-major order is reported


def good(rows=6, cols=4, seed=3):
    return factor_returns(np.random.default_rng(seed), rows, cols)


@pytest.mark.parametrize("returns, names, ppy, message", [
    # the non-finite scan comes first, even when the ids, T, N and the factor are all wrong
    (NAN_5x4, ids(3), 0.0, "non-finite value at row 3, col 1"),
    (INF_LATE, ids(4), 252.0, "non-finite value at row 1, col 0"),
    (good(), ids(3), 252.0, "shape mismatch: 3 asset_ids for 4 columns"),
    (good(), ids(5), -1.0, "shape mismatch: 5 asset_ids for 4 columns"),
    (good(1), ids(3), 0.0, "shape mismatch: 3 asset_ids for 4 columns"),
    (good(1), ids(4), 0.0, "degenerate input: need at least 2 observations, got 1"),
    (np.zeros((0, 4)), ids(4), 252.0, "degenerate input: need at least 2 observations, got 0"),
    (good(6, 1), ids(1), 0.0, "degenerate input: need at least 2 assets, got 1"),
    (np.zeros((6, 0)), [], 252.0, "degenerate input: need at least 2 assets, got 0"),
    (good(), ids(4), 0.0,
     "degenerate input: periods_per_year must be a positive finite number, got 0"),
    (good(), ids(4), -0.0,
     "degenerate input: periods_per_year must be a positive finite number, got -0"),
    (good(), ids(4), -252.5,
     "degenerate input: periods_per_year must be a positive finite number, got -252.5"),
    (good(), ids(4), float("nan"),
     "degenerate input: periods_per_year must be a positive finite number, got NaN"),
    (good(), ids(4), float("inf"),
     "degenerate input: periods_per_year must be a positive finite number, got inf"),
    (good(), ids(4), float("-inf"),
     "degenerate input: periods_per_year must be a positive finite number, got -inf"),
    (good(), ids(4), 1e20,
     None),  # large but finite: accepted
])
def test_checks_in_order_with_their_texts(returns, names, ppy, message):
    if message is None:
        assert q.estimate_covariance(returns, names, ppy).periods_per_year == ppy
        return
    with pytest.raises(ValueError) as info:
        q.estimate_covariance(returns, names, ppy)
    assert str(info.value) == message
    with pytest.raises(ValueError) as ref:
        R.estimate_covariance(returns, names, ppy)
    assert str(ref.value) == message


def _alternating(rows, low, high):
    return np.where(np.arange(rows) % 2 == 0, low, high)


@pytest.mark.parametrize("column, index", [
    (np.full(8, 0.01), 2),                          # constant returns
    (np.zeros(8), 2),                               # constant zero: variance exactly 0
    (_alternating(8, 1.0, 1.0 + 1e-12), 2),         # tiny against its squared mean
    (_alternating(8, 1e-3, 1e-3 + 1e-17), 2),
])
def test_zero_variance_names_the_first_such_asset(column, index):
    x = good(8, 5)
    x[:, index] = column
    x[:, 4] = 0.5  # a later constant column is not the one reported
    with pytest.raises(ValueError) as info:
        q.estimate_covariance(x, ids(5), 252.0)
    assert str(info.value) == f"zero-variance asset at index {index}"
    with pytest.raises(ValueError, match=f"^zero-variance asset at index {index}$"):
        R.estimate_covariance(x, ids(5), 252.0)


def test_small_variance_against_a_zero_mean_is_accepted():
    # The threshold is relative to the squared mean: the same tiny spread around 0 passes.
    x = good(8, 3)
    x[:, 1] = _alternating(8, -1e-12, 1e-12)
    assert_model_matches(q.estimate_covariance(x, ids(3), 252.0),
                         R.estimate_covariance(x, ids(3), 252.0))


def test_a_singular_sample_with_no_shrinkage_fails_the_factorisation():
    # Two observations of two perfectly correlated assets: the target equals S, so the
    # intensity is 0 and the rank-one S reaches the factorisation, whose second pivot is 0.
    x = np.array([[1.0, 2.0], [3.0, 4.0]])
    with pytest.raises(ValueError) as info:
        q.estimate_covariance(x, ["a", "b"], 252.0)
    assert str(info.value) == "covariance not positive definite: pivot 0.000 at index 1"
    with pytest.raises(ValueError, match="pivot 0.000 at index 1"):
        R.estimate_covariance(x, ["a", "b"], 252.0)


@pytest.mark.parametrize("seed", range(10))
def test_two_observations_still_estimate_and_the_intensity_is_clamped(seed):
    rng = np.random.default_rng(seed)
    cols = int(rng.integers(2, 9))
    x = rng.normal(0.0, 0.02, (2, cols))
    try:
        ref = R.estimate_covariance(x, ids(cols), 12.0)
    except ValueError as e:
        assert str(e).startswith("covariance not positive definite")
        return
    model = q.estimate_covariance(x, ids(cols), 12.0)
    assert_model_matches(model, ref)
    assert 0.0 <= model.shrinkage_intensity <= 1.0
    if ref["kappa"] is not None and not 0.0 <= ref["kappa"] <= 1.0:
        assert model.shrinkage_intensity == min(1.0, max(0.0, ref["kappa"]))


def test_uncorrelated_equal_variance_assets_shrink_towards_the_diagonal():
    x = np.array([[1.0, 1.0], [1.0, -1.0], [-1.0, 1.0], [-1.0, -1.0]]) * 0.01
    ref = R.estimate_covariance(x, ["x", "y"], 252.0)
    assert ref["r_bar"] == 0.0
    assert ref["F"] == [[ref["S"][0][0], 0.0], [0.0, ref["S"][1][1]]]
    model = q.estimate_covariance(x, ["x", "y"], 252.0)
    assert_model_matches(model, ref)
    cov = model.cov()
    assert cov[0, 1] == 0.0 and cov[1, 0] == 0.0
    assert cov[0, 0] == pytest.approx(1e-4, rel=1e-12)


# ---- the intensity does not depend on the returns' units ---------------------------------------

def _intensity(x):
    return q.estimate_covariance(x, ids(x.shape[1]), 252.0).shrinkage_intensity


@pytest.mark.parametrize("seed", range(4))
def test_shrinkage_depended_on_the_units_of_the_returns(seed):
    # Thirty days of three assets at 2 % volatility: the intensity clamps at 1. Every term of
    # kappa scales as the fourth power of the returns, so kappa does not move; the test that
    # decides whether the target is distinguishable from S used an absolute 2.2e-16, which
    # at a hundredth of the scale (0.02 % daily volatility, intraday returns) read the panel
    # as one whose target equals S and gave intensity 0.
    x = np.random.default_rng(seed).normal(0.0, 0.02, (30, 3))
    assert _intensity(x) == 1.0
    for scale in (0.1, 0.01, 1e-4, 1e-6):
        assert _intensity(x * scale) == 1.0, scale


@pytest.mark.parametrize("seed", range(3))
def test_shrinkage_intensity_is_unchanged_under_scaling(seed):
    x = factor_returns(np.random.default_rng(70 + seed), 120, 7)
    base = q.estimate_covariance(x, ids(7), 252.0)
    delta = base.shrinkage_intensity
    assert 0.0 < delta < 1.0
    # A power of two scales every sum exactly, so the intensity and the matrix are the same
    # bits (the matrix scaled by the square).
    for k in (-30, -20, -7, -1, 1, 5, 20):
        scaled = q.estimate_covariance(x * 2.0**k, ids(7), 252.0)
        assert scaled.shrinkage_intensity == delta, k
        assert scaled.cov().tobytes() == (base.cov() * 4.0**k).tobytes(), k
    # Other factors round differently, by a few ulps at most.
    for scale in (0.1, 0.01, 1e-4, 1e-6, 10.0, 1e4):
        assert _intensity(x * scale) == pytest.approx(delta, rel=1e-12, abs=0.0), scale


@pytest.mark.parametrize("scale", [1.0, 1e-4, 1e4, 1e8, 2.0**30])
@pytest.mark.parametrize("seed", [0, 2, 3])
def test_two_assets_never_shrink_at_any_scale(scale, seed):
    # With two assets the target's one correlation is the sample's, so F = S up to rounding:
    # the rounding noise of gamma must not be read as a target to shrink towards, whatever
    # the units. (At 1e8 the absolute test took that noise, about 1, for a signal and
    # reported full shrinkage.)
    x = np.random.default_rng(seed).normal(0.0, 1.0, (25, 2)) * scale
    model = q.estimate_covariance(x, ["a", "b"], 252.0)
    assert model.shrinkage_intensity == 0.0
    ref = R.estimate_covariance(x, ["a", "b"], 252.0)
    assert_model_matches(model, ref)


# ---- the model object ---------------------------------------------------------------------

@pytest.fixture
def model():
    return q.estimate_covariance(good(40, 4), ["RELIANCE", "TCS", "INFY", "HDFCBANK"], 252.0)


def test_repr_and_properties(model):
    delta = model.shrinkage_intensity
    assert 0.0 < delta < 1.0
    assert repr(model) == (f"PyRiskModel(n_assets=4, n_obs=40, shrinkage={delta:.4f}, "
                           "periods_per_year=252)")
    assert type(model.n_assets) is int and type(model.n_obs) is int
    assert type(model.periods_per_year) is float
    assert model.asset_ids == ["RELIANCE", "TCS", "INFY", "HDFCBANK"]


@pytest.mark.parametrize("ppy, shown", [(252.0, "252"), (252.5, "252.5"), (1e16, "10000000000000000"),
                                         (1e-5, "0.00001"), (365.25, "365.25")])
def test_periods_per_year_prints_in_plain_form(ppy, shown):
    m = q.estimate_covariance(good(10, 3), ids(3), ppy)
    assert repr(m).endswith(f", periods_per_year={shown})")


def test_cov_returns_independent_copies(model):
    a, b = model.cov(), model.cov()
    assert a.shape == (4, 4) and a.dtype == np.float64 and a.flags.c_contiguous
    assert a.flags.writeable and a.flags.owndata
    keep = a.copy()
    a[:] = 7.0
    assert b.tobytes() == keep.tobytes()
    assert model.cov().tobytes() == keep.tobytes()


def test_asset_ids_are_kept_exactly_and_copied(model):
    names = ["é", "e\u0301", "", "a b", "é"]  # duplicates and empties are kept as given
    m = q.estimate_covariance(good(12, 5), names, 252.0)
    got = m.asset_ids
    assert got == names
    got.append("x")
    assert m.asset_ids == names


def test_input_is_copied_not_referenced():
    x = good(20, 3)
    m = q.estimate_covariance(x, ids(3), 252.0)
    before = m.cov().tobytes()
    x[:] = 0.0
    assert m.cov().tobytes() == before


@pytest.mark.parametrize("view", ["fortran", "transposed", "strided"])
def test_two_dimensional_arrays_of_any_strides_are_read_as_their_values(view):
    base = good(30, 8)
    x = {"fortran": np.asfortranarray(base[:, :4]),
         "transposed": np.ascontiguousarray(base[:, :4].T).T,
         "strided": base[::2, ::2]}[view]
    want = q.estimate_covariance(np.ascontiguousarray(x), ids(4), 252.0)
    got = q.estimate_covariance(x, ids(4), 252.0)
    assert got.cov().tobytes() == want.cov().tobytes()


@pytest.mark.parametrize("returns, names, ppy, param", [
    (good().tolist(), ids(4), 252.0, "returns"),
    (good()[:, 0].copy(), ids(1), 252.0, "returns"),
    (good().astype(np.float32), ids(4), 252.0, "returns"),
    (np.ones((3, 4), dtype=np.int64), ids(4), 252.0, "returns"),
    (good()[None], ids(4), 252.0, "returns"),
    (good(), "ABCD", 252.0, "asset_ids"),
    (good(), ["A", "B", 3, "D"], 252.0, "asset_ids"),
    (good(), ids(4), "252", "periods_per_year"),
])
def test_wrong_types_are_refused_naming_the_argument(returns, names, ppy, param):
    with pytest.raises(TypeError) as info:
        q.estimate_covariance(returns, names, ppy)
    assert str(info.value).startswith(f"argument '{param}': ")


def test_keywords_and_missing_arguments():
    x = good()
    m = q.estimate_covariance(periods_per_year=12, asset_ids=ids(4), returns=x)
    assert m.periods_per_year == 12.0
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        q.estimate_covariance(x, ids(4))


@pytest.mark.parametrize("cls", ["RiskModel", "RiskContributions"])
def test_no_constructor(cls):
    with pytest.raises(TypeError, match="^No constructor defined$"):
        getattr(q, cls)()


@pytest.mark.parametrize("name", ["asset_ids", "n_assets", "periods_per_year",
                                  "shrinkage_intensity", "n_obs"])
def test_model_properties_are_read_only(model, name):
    with pytest.raises(AttributeError):
        setattr(model, name, getattr(model, name))
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(model, name)


def test_docstrings():
    assert q.estimate_covariance.__doc__.startswith(
        "Estimate a Ledoit-Wolf constant-correlation shrunk covariance.")
    assert "`periods_per_year` is required -- annualization is never inferred." in \
        q.estimate_covariance.__doc__
    assert q.RiskModel.__doc__.startswith(
        "Shrunk covariance matrix plus the context needed to use it safely.")
    assert q.RiskModel.cov.__doc__ == \
        "Covariance of per-period returns as an `n_assets x n_assets` array."
    assert q.compute_risk_contributions.__doc__ == "Risk contributions of `weights` under `model`."
    assert q.RiskContributions.__doc__ == "Euler decomposition of portfolio volatility."
    for name in ("marginal", "contribution", "pct_contribution"):
        assert getattr(q.RiskContributions, name).__doc__ is None
    import inspect
    assert list(inspect.signature(q.estimate_covariance).parameters) == \
        ["returns", "asset_ids", "periods_per_year"]
    assert list(inspect.signature(q.compute_risk_contributions).parameters) == \
        ["model", "weights", "asset_ids"]


def test_pickle_round_trips(model):
    back = pickle.loads(pickle.dumps(model))
    assert type(back) is q.RiskModel
    assert back.cov().tobytes() == model.cov().tobytes()
    assert repr(back) == repr(model)
    assert back.asset_ids == model.asset_ids
    w = np.array([0.4, 0.3, 0.2, 0.1])
    a = q.compute_risk_contributions(model, w, model.asset_ids)
    b = pickle.loads(pickle.dumps(a))
    for name in ("marginal", "contribution", "pct_contribution"):
        assert getattr(b, name)().tobytes() == getattr(a, name)().tobytes()
    assert b.total_vol_annualized == a.total_vol_annualized
    # a model rebuilt from its state is a full model: it decomposes identically
    c = q.compute_risk_contributions(back, w, back.asset_ids)
    assert c.contribution().tobytes() == a.contribution().tobytes()


def test_foreign_or_truncated_state_is_refused(model):
    restore, (state,) = model.__reduce__()
    for bad in (state[:-1], state[:-8], state + b"\0", b"", state[:40]):
        with pytest.raises(ValueError, match="invalid pickled state"):
            restore(bad)
    rc = q.compute_risk_contributions(model, np.ones(4), model.asset_ids)
    other_restore, (other,) = rc.__reduce__()
    with pytest.raises(ValueError):
        restore(other)
    with pytest.raises(ValueError):
        other_restore(state)


def test_state_with_inconsistent_sizes_is_refused(model):
    # The model's matrix is indexed by n_assets without further checks downstream, so a
    # state whose sizes disagree must never become a model.
    restore, (state,) = model.__reduce__()
    n_bytes = np.uint64(4).tobytes()
    at = state.index(n_bytes)  # n_assets is the first field after the fingerprint
    forged = state[:at] + np.uint64(5).tobytes() + state[at + 8:]
    with pytest.raises(ValueError, match="invalid pickled state"):
        restore(forged)


# ---- risk contributions -------------------------------------------------------------------

def test_single_weight_takes_the_whole_risk(model):
    w = np.array([0.0, 0.0, 0.7, 0.0])
    rc = q.compute_risk_contributions(model, w, model.asset_ids)
    assert rc.pct_contribution().tolist() == pytest.approx([0.0, 0.0, 1.0, 0.0], abs=1e-15)
    cov = model.cov()
    assert rc.total_vol_annualized == pytest.approx(0.7 * math.sqrt(cov[2, 2] * 252.0),
                                                    rel=1e-14)


def test_negative_weights_have_negative_shares_that_still_sum_to_one(model):
    w = np.array([1.0, -0.6, 0.5, 0.1])
    rc = q.compute_risk_contributions(model, w, model.asset_ids)
    pct = rc.pct_contribution()
    assert pct.sum() == pytest.approx(1.0, abs=1e-12)
    assert (np.sign(pct) == np.sign(rc.contribution())).all()
    assert (np.sign(rc.contribution()) == np.sign(w * rc.marginal())).all()


@pytest.mark.parametrize("seed", range(5))
def test_contributions_add_up_to_the_volatility(model, seed):
    w = np.random.default_rng(seed).normal(0.0, 1.0, 4)
    rc = q.compute_risk_contributions(model, w, model.asset_ids)
    cov = model.cov()
    sigma = math.sqrt(w @ cov @ w)
    assert rc.contribution().sum() == pytest.approx(sigma, rel=1e-12)
    assert rc.contribution().sum() * math.sqrt(252.0) == pytest.approx(rc.total_vol_annualized,
                                                                       rel=1e-12)
    assert rc.marginal() == pytest.approx(cov @ w / sigma, rel=1e-12)


@pytest.mark.parametrize("weights, names, message", [
    (np.zeros(4), None,
     "degenerate input: portfolio variance 0.000 is not positive; risk decomposition undefined"),
    (np.array([1.0, 2.0, 3.0]), ["RELIANCE", "TCS", "INFY"],
     "asset ids mismatch: model has 4 assets, caller supplied 3"),
    (np.array([1.0, 2.0, 3.0, 4.0, 5.0]), ["RELIANCE", "TCS", "INFY", "HDFCBANK", "X"],
     "asset ids mismatch: model has 4 assets, caller supplied 5"),
    # another order: the position message, before the weights' length and values
    (np.array([np.nan, 1.0]), ["RELIANCE", "INFY", "TCS", "HDFCBANK"],
     "asset ids mismatch: position 1: model 'TCS' vs caller 'INFY'"),
    (np.ones(4), ["RELIANCE", "TCS", "INFY", "hdfcbank"],
     "asset ids mismatch: position 3: model 'HDFCBANK' vs caller 'hdfcbank'"),
    (np.array([1.0, np.nan, 1.0]), None, "shape mismatch: 3 weights for 4 assets"),
    (np.ones(5), None, "shape mismatch: 5 weights for 4 assets"),
    (np.array([], dtype=np.float64), None, "shape mismatch: 0 weights for 4 assets"),
    (np.array([1.0, 0.0, np.inf, np.nan]), None, "non-finite value at row 0, col 2"),
    (np.array([np.nan, 0.0, 0.0, 0.0]), None, "non-finite value at row 0, col 0"),
])
def test_contribution_checks_in_order(model, weights, names, message):
    names = model.asset_ids if names is None else names
    with pytest.raises(ValueError) as info:
        q.compute_risk_contributions(model, weights, names)
    assert str(info.value) == message
    with pytest.raises(ValueError) as ref:
        R.risk_contributions(model.cov().tolist(), model.asset_ids, 252.0, weights.tolist(),
                             names)
    assert str(ref.value) == message


def test_contribution_arguments_are_typed(model):
    w = np.ones(4)
    with pytest.raises(TypeError, match="^argument 'model': "):
        q.compute_risk_contributions(model.cov(), w, model.asset_ids)
    with pytest.raises(TypeError, match="^argument 'weights': "):
        q.compute_risk_contributions(model, [1.0] * 4, model.asset_ids)
    with pytest.raises(TypeError, match="^argument 'asset_ids': "):
        q.compute_risk_contributions(model, w, "RELIANCE")
    with pytest.raises(TypeError):
        q.compute_risk_contributions(model, w)


def test_contribution_arrays_are_fresh_copies(model):
    rc = q.compute_risk_contributions(model, np.ones(4), model.asset_ids)
    for name in ("marginal", "contribution", "pct_contribution"):
        a = getattr(rc, name)()
        keep = a.copy()
        a[:] = 0.0
        assert getattr(rc, name)().tobytes() == keep.tobytes()
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del rc.total_vol_annualized


# ---- an independent implementation of the same estimator ---------------------------------

def test_agrees_with_pyportfolioopt_constant_correlation():
    pd = pytest.importorskip("pandas")
    risk_models = pytest.importorskip("pypfopt.risk_models")
    rng = np.random.default_rng(77)
    rows, cols = 4000, 12
    x = factor_returns(rng, rows, cols)
    model = q.estimate_covariance(x, ids(cols), 252.0)
    peer = risk_models.CovarianceShrinkage(pd.DataFrame(x), returns_data=True, frequency=252)
    shrunk = peer.ledoit_wolf(shrinkage_target="constant_correlation").to_numpy()
    # The peer's sample covariance divides by T - 1 where ours divides by T, and its sums
    # are reordered by BLAS: agreement to a few parts in T, not bit for bit.
    assert 0.0 < model.shrinkage_intensity < 1.0
    assert model.shrinkage_intensity == pytest.approx(peer.delta, rel=5.0 / rows)
    assert model.cov() * 252.0 == pytest.approx(shrunk, rel=5.0 / rows, abs=1e-12)


def test_diagonal_is_the_maximum_likelihood_variance_of_scikit_learn():
    covariance = pytest.importorskip("sklearn.covariance")
    x = factor_returns(np.random.default_rng(5), 300, 7)
    emp = covariance.empirical_covariance(x)  # divisor T, like ours
    model = q.estimate_covariance(x, ids(7), 252.0)
    # The target keeps S's diagonal, so shrinkage leaves the variances (up to rounding).
    assert np.diag(model.cov()) == pytest.approx(np.diag(emp), rel=1e-12)


# ---- real data ----------------------------------------------------------------------------

def nse_returns():
    closes = {}
    for path in sorted(DATA.glob("*.csv")):
        with open(path, newline="") as f:
            closes[path.stem] = {r["timestamp"][:10]: float(r["close"]) for r in csv.DictReader(f)}
    common = sorted(set.intersection(*(set(c) for c in closes.values())))
    names = sorted(closes)
    prices = np.array([[closes[s][d] for s in names] for d in common])
    return prices[1:] / prices[:-1] - 1.0, names


@pytest.mark.slow
def test_fifty_nse_stocks_match_the_twin():
    x, names = nse_returns()
    assert x.shape[1] == 50 and x.shape[0] > 500  # the dates all fifty share
    ref = R.estimate_covariance(x, names, 252.0)
    model = q.estimate_covariance(x, names, 252.0)
    assert_model_matches(model, ref)
    assert 0.0 < model.shrinkage_intensity < 1.0
    np.linalg.cholesky(model.cov())
    w = np.full(50, 1.0 / 50)
    rc = q.compute_risk_contributions(model, w, names)
    want = R.risk_contributions(ref["cov"], names, 252.0, w.tolist(), names)
    assert rc.contribution().tobytes() == bits(want["contribution"])
    assert rc.total_vol_annualized == want["total_vol_annualized"]
    # a plausible equal-weight NIFTY-50 volatility
    assert 0.05 < rc.total_vol_annualized < 0.6
    assert rc.pct_contribution().sum() == pytest.approx(1.0, abs=1e-12)
