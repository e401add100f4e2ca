"""The portfolio analytics on DataFrames (quillon.analytics): inputs lined up by asset label
whatever their column order, results labelled by asset and date, and the engine's refusals
naming the asset and the date instead of a row and a column number.

The oracle is the engine called directly on arrays put in order by hand: the package adds no
arithmetic, so a label lined up wrongly shows as a different number."""

from pathlib import Path

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import _quillon  # noqa: E402
import quillon.analytics as qa  # noqa: E402

NSE = Path(__file__).parent / "data" / "nse_daily"
NAMES = ["INFY", "TCS", "HDFCBANK", "RELIANCE", "ITC", "SBIN"]


@pytest.fixture(scope="module")
def prices():
    closes = {}
    for name in NAMES:
        df = pd.read_csv(NSE / f"{name}.csv")
        closes[name] = pd.Series(df["close"].to_numpy(),
                                 index=pd.to_datetime(df["timestamp"].str[:10]))
    return pd.DataFrame(closes).iloc[:400]


@pytest.fixture(scope="module")
def returns(prices):
    return prices.pct_change().iloc[1:]


def config(n, **kw):
    return _quillon.OptimizerConfig(risk_aversion=5.0, turnover_penalty=0.001,
                                    position_cap=0.4, sector_ids=[0] * n, sector_caps=[1.0],
                                    **kw)


def test_covariance_takes_the_columns_as_asset_ids(returns):
    model = qa.estimate_covariance(returns, periods_per_year=252)
    want = _quillon.estimate_covariance(returns.to_numpy(), NAMES, 252.0)
    assert model.asset_ids == NAMES
    assert model.cov().tobytes() == want.cov().tobytes()
    cov = qa.covariance_frame(model, annualized=True)
    assert list(cov.index) == list(cov.columns) == NAMES
    assert cov.loc["TCS", "INFY"] == want.cov()[1, 0] * 252.0


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_a_non_finite_return_is_named_by_date_and_asset(returns, value):
    bad = returns.copy()
    bad.iloc[12, 3] = value
    with pytest.raises(ValueError) as e:
        qa.estimate_covariance(bad, 252)
    date = returns.index[12].strftime("%Y-%m-%d")
    assert str(e.value) == f"non-finite value at {date} for RELIANCE (row 12, col 3)"


def test_a_constant_column_is_named(returns):
    flat = returns.assign(ITC=0.001)
    with pytest.raises(ValueError, match=r"^zero-variance asset at index 4 \(ITC\)$"):
        qa.estimate_covariance(flat, 252)


@pytest.mark.parametrize("bad, error, message", [
    (lambda r: r["INFY"], TypeError, "not a Series"),
    (lambda r: r.to_numpy(), TypeError, "must be a DataFrame"),
    (lambda r: r.rename(columns={"TCS": "INFY"}), ValueError, "'INFY' appears in more than"),
    (lambda r: r.assign(TCS="x"), TypeError, "column 'TCS' is not numeric"),
])
def test_what_is_not_a_frame_of_returns_is_refused(returns, bad, error, message):
    with pytest.raises(error, match=message):
        qa.estimate_covariance(bad(returns), 252)


@pytest.fixture(scope="module")
def model(returns):
    return qa.estimate_covariance(returns, 252)


def test_optimize_lines_alpha_and_holdings_up_by_asset(model):
    alpha = pd.Series([0.0004, 0.0001, 0.0003, 0.0002, 0.0005, 0.0],
                      index=NAMES)
    held = pd.Series({"SBIN": 0.3, "INFY": 0.2})  # the rest is not held
    cfg = config(len(NAMES))
    book = qa.optimize_portfolio(model, alpha.iloc[::-1], cfg, w_current=held)
    w_now = np.array([0.2, 0, 0, 0, 0, 0.3])
    want = _quillon.optimize_portfolio(model, alpha.to_numpy(), w_now, NAMES, cfg)
    assert list(book.weights.index) == NAMES
    assert book.weights.to_numpy().tobytes() == want.weights().tobytes()
    assert book.trades.to_numpy().tobytes() == want.trades().tobytes()
    assert book.turnover == want.turnover and book.vol_annualized == want.vol_annualized
    assert book.snapped.dtype == bool and list(book.snapped) == want.snapped


@pytest.mark.parametrize("alpha, held, message", [
    ({"INFY": 0.001}, None, "alpha has no value for TCS, HDFCBANK, RELIANCE, ITC, SBIN"),
    (dict.fromkeys(NAMES + ["WIPRO"], 0.001), None, "alpha names WIPRO, not in the model"),
    (dict.fromkeys(NAMES, 0.001), {"WIPRO": 0.1}, "w_current names WIPRO, not in the model"),
    ({**dict.fromkeys(NAMES, 0.001), "ITC": np.nan}, None,
     r"^non-finite value in alpha for ITC \(row 0, col 4\)$"),
    (dict.fromkeys(NAMES, 0.001), {"HDFCBANK": np.inf}, r"in w_current for HDFCBANK"),
    (dict.fromkeys(NAMES, 0.001), {"RELIANCE": -0.1},
     r"w_current\[3\] \(RELIANCE\) = -0.1 is negative"),
])
def test_optimize_refusals_name_the_asset(model, alpha, held, message):
    with pytest.raises(ValueError, match=message):
        qa.optimize_portfolio(model, alpha, config(len(NAMES)), w_current=held)


def test_risk_contributions_by_asset(model):
    weights = pd.Series({"ITC": 0.5, "TCS": 0.25, "INFY": 0.25})
    table = qa.compute_risk_contributions(model, weights)
    w = np.array([0.25, 0.25, 0, 0, 0.5, 0])
    want = _quillon.compute_risk_contributions(model, w, NAMES)
    assert list(table.index) == NAMES
    assert table["pct_contribution"].to_numpy().tobytes() == want.pct_contribution().tobytes()
    assert table["marginal"].to_numpy().tobytes() == want.marginal().tobytes()
    assert table.attrs["total_vol_annualized"] == want.total_vol_annualized
    assert table.loc["SBIN", "contribution"] == 0.0


def test_monte_carlo_takes_histories_of_different_lengths(returns):
    r = returns.iloc[:, :3].copy()
    r.iloc[:50, 2] = np.nan  # HDFCBANK listed later
    corr = pd.DataFrame([[1.0, 0.3, 0.2], [0.3, 1.0, 0.1], [0.2, 0.1, 1.0]],
                        index=NAMES[:3], columns=NAMES[:3])
    shuffled = corr.loc[NAMES[2::-1], NAMES[1::-1] + [NAMES[2]]]
    weights = pd.Series({"HDFCBANK": 0.2, "INFY": 0.5, "TCS": 0.3})
    got = qa.simulate_portfolio_mc(r, weights, 1e6, correlation=shuffled, n_simulations=200,
                                   horizon_days=20, seed=3)
    series = [np.ascontiguousarray(r[c].dropna().to_numpy()) for c in NAMES[:3]]
    rows = [np.array([1.0, 0.3, 0.2]), np.array([0.3, 1.0, 0.1]), np.array([0.2, 0.1, 1.0])]
    want = _quillon.simulate_portfolio_mc(series, np.array([0.5, 0.3, 0.2]), rows, 1e6, n_simulations=200,
                                          horizon_days=20, seed=3)
    assert got["final_values"].tobytes() == want["final_values"].tobytes()
    assert got["var_95"] == want["var_95"] and got["cvar_95"] == want["cvar_95"]
    paths = got["percentile_paths"]
    assert list(paths.columns) == [5.0, 25.0, 50.0, 75.0, 95.0] and len(paths) == 21
    assert list(paths[50.0]) == want["percentile_paths"][2][1]


def test_monte_carlo_names_the_assets_of_a_bad_correlation(returns):
    r = returns[["INFY", "TCS"]]
    ones = pd.DataFrame(1.0, index=["INFY", "TCS"], columns=["INFY", "TCS"])
    with pytest.raises(ValueError, match=r"singular \(zero pivot at asset 0 \(INFY\)\)|"
                                         r"at asset 1 \(TCS\)"):
        qa.simulate_portfolio_mc(r, {"INFY": 0.5, "TCS": 0.5}, 1e6, correlation=ones,
                                 n_simulations=10, horizon_days=2)
    with pytest.raises(ValueError, match="correlation has no row or column for TCS"):
        qa.simulate_portfolio_mc(r, {"INFY": 0.5, "TCS": 0.5}, 1e6,
                                 correlation=ones.loc[["INFY"], ["INFY"]])


def test_panels_keep_their_labels(prices):
    mom = qa.momentum_panel(prices, 60, 5)
    assert mom.index.equals(prices.index) and list(mom.columns) == NAMES
    want = _quillon.momentum_panel(prices.to_numpy(), 60, 5)
    assert mom.to_numpy().tobytes() == want.tobytes()
    ranked = qa.rank_panel(mom, 3)
    assert ranked.to_numpy().tobytes() == _quillon.rank_panel(want, 3).tobytes()
    both = qa.composite_scores([mom, mom[NAMES[::-1]] * 2.0], [1.0, 1.0])
    assert both.to_numpy().tobytes() == _quillon.composite_scores(
        [want, want * 2.0], np.array([1.0, 1.0])).tobytes()


def test_rank_ic_matches_columns_by_label(prices):
    factor = qa.momentum_panel(prices, 60, 5)
    got = qa.rank_ic(factor[NAMES[::-1]], prices, horizon=5, min_names=4)
    want = _quillon.rank_ic(factor.to_numpy(), prices.to_numpy(), 5, 4)
    assert got.daily_ic.index.equals(prices.index)
    assert got.daily_ic.to_numpy().tobytes() == want.daily_ic().tobytes()
    assert got.mean_ic == want.mean_ic and got.n_dates_scored == want.n_dates_scored > 100


def test_rank_ic_names_an_infinite_factor(prices):
    factor = qa.momentum_panel(prices, 60, 5)
    factor.iloc[100, 1] = np.inf
    date = prices.index[100].strftime("%Y-%m-%d")
    with pytest.raises(ValueError, match=rf"^non-finite value at {date} for TCS \(row 100, "
                                         rf"col 1\)$"):
        qa.rank_ic(factor, prices, 5, 4)
    with pytest.raises(ValueError, match="factor and prices must hold the same assets: no "
                                         "column for SBIN"):
        qa.rank_ic(factor.drop(columns="SBIN"), prices, 5, 4)


def test_rebalance_by_date(prices):
    targets = pd.DataFrame(1.0 / len(NAMES), index=prices.index, columns=NAMES[::-1])
    run = qa.simulate_rebalance_policy(prices, targets, 1e7, "band", 0.02)
    want = _quillon.simulate_rebalance_policy(prices.to_numpy(),
                                              np.full(prices.shape, 1.0 / len(NAMES)), 1e7,
                                              "band", 0.02)
    assert run.table.index.equals(prices.index)
    assert run.table["equity"].to_numpy().tobytes() == want.equity_curve().tobytes()
    assert run.n_trades == want.n_trades and run.n_rebalances == want.n_rebalances
    over = targets.copy()
    over.iloc[7] = 0.5
    date = prices.index[7].strftime("%Y-%m-%d")
    with pytest.raises(ValueError, match=rf"target weights on date 7 \({date}\) must be"):
        qa.simulate_rebalance_policy(prices, over, 1e7, "band", 0.02)
