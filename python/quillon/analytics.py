"""The portfolio analytics on pandas objects, for a user who holds returns and prices as
DataFrames (dates down, assets across) and weights as Series keyed by asset.

Each function lines its inputs up by asset label, calls the engine's function of the same
name on the arrays it takes, and labels what comes back by asset and date. The engine does
every check and every figure; what changes is the wording of its refusals: "non-finite value
at row 12, col 3" becomes "non-finite value at 2024-03-05 for INFY (row 12, col 3)", and an
asset's index is followed by its name.

    import quillon.analytics as qa
    model = qa.estimate_covariance(returns, periods_per_year=252)
    book = qa.optimize_portfolio(model, alpha, config, w_current=holdings)
    book.weights                       # Series by asset
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any, Callable, Optional, Sequence

import numpy as np

import _quillon

from .frames import _pandas

__all__ = ["estimate_covariance", "covariance_frame", "optimize_portfolio", "OptimizedBook",
           "compute_risk_contributions", "simulate_portfolio_mc", "simulate_rebalance_policy",
           "RebalanceRun", "winsorize_panel", "zscore_panel", "rank_panel", "momentum_panel",
           "composite_scores", "rank_ic", "RankICResult"]

_NON_FINITE = re.compile(r"non-finite value at row (\d+), col (\d+)")


def _when(label):
    """A row label as a message shows it: a date alone when it is midnight."""
    pd = _pandas()
    if isinstance(label, pd.Timestamp):
        return str(label.date()) if label == label.normalize() else str(label)
    return str(label)


class _Labels:
    """How the engine's row and column numbers read in a message."""

    def __init__(self, assets: Sequence[Any], dates: Optional[Sequence[Any]] = None,
                 rows: Optional[Sequence[str]] = None):
        self.assets = [str(a) for a in assets]
        self.dates = dates
        self.rows = rows  # what a row number means when rows are not dates

    def asset(self, j: int) -> str:
        return self.assets[j] if 0 <= j < len(self.assets) else f"asset {j}"

    def cell(self, match: "re.Match[str]") -> str:
        r, c = int(match.group(1)), int(match.group(2))
        if self.rows is not None and r < len(self.rows):
            where = f"in {self.rows[r]}"
        elif self.dates is not None and r < len(self.dates):
            where = f"at {_when(self.dates[r])}"
        else:
            where = f"in row {r}"
        return f"non-finite value {where} for {self.asset(c)} (row {r}, col {c})"

    def reword(self, text: str) -> str:
        text = _NON_FINITE.sub(self.cell, text)
        named = lambda m: f"{m.group(0)} ({self.asset(int(m.group(1)))})"  # noqa: E731
        # The engine's texts that point at an asset by its position.
        for pattern in (r"zero-variance asset at index (\d+)", r"w_current\[(\d+)\]",
                        r"sector_ids\[(\d+)\]", r"on asset (\d+)", r"at asset (\d+)"):
            text = re.sub(pattern, named, text)
        text = re.sub(r"assets (\d+) and (\d+)", lambda m: f"assets {m.group(1)} and "
                      f"{m.group(2)} ({self.asset(int(m.group(1)))} and "
                      f"{self.asset(int(m.group(2)))})", text)
        dates = self.dates
        if dates is not None:
            def dated(m: "re.Match[str]") -> str:
                t = int(m.group(1))
                return f"on date {t} ({_when(dates[t])})" if t < len(dates) else m.group(0)
            text = re.sub(r"on date (\d+)", dated, text)
        return text


def _call(labels: _Labels, func: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    try:
        return func(*args, **kwargs)
    except ValueError as e:
        text = str(e)
        reworded = labels.reword(text)
        if reworded == text:
            raise
        raise ValueError(reworded) from None


def _frame(df: Any, what: str):
    pd = _pandas()
    if isinstance(df, pd.Series):
        raise TypeError(f"{what} must be a DataFrame (dates down, assets across), not a "
                        f"Series; df = series.to_frame() for one asset")
    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"{what} must be a DataFrame (dates down, assets across), got "
                        f"{type(df).__name__}")
    duplicated = df.columns[df.columns.duplicated()]
    if len(duplicated):
        raise ValueError(f"{what}: asset {duplicated[0]!r} appears in more than one column")
    return df


def _matrix(df, what: str) -> np.ndarray:
    for name, dtype in df.dtypes.items():
        if dtype.kind not in "iufb":
            raise TypeError(f"{what}: column {name!r} is not numeric ({dtype}); convert it "
                            f"with pd.to_numeric")
    return np.ascontiguousarray(df.to_numpy(dtype=np.float64))


def _by_asset(values: Any, assets: Sequence[str], what: str, missing: Optional[float]):
    """``values`` (a Series or mapping keyed by asset) as a float64 array in ``assets``
    order. An asset it lacks is ``missing`` (None: refused); a label the universe does not
    hold is refused, as it would otherwise be dropped without a word."""
    pd = _pandas()
    series = values if isinstance(values, pd.Series) else pd.Series(dict(values))
    labels = {str(k): k for k in series.index}
    if len(labels) != len(series):
        raise ValueError(f"{what}: an asset appears more than once")
    extra = [k for k in labels if k not in set(assets)]
    if extra:
        raise ValueError(f"{what} names {', '.join(extra[:5])}"
                         f"{' ...' if len(extra) > 5 else ''}, not in the model's assets")
    absent = [a for a in assets if a not in labels]
    if absent and missing is None:
        raise ValueError(f"{what} has no value for {', '.join(absent[:5])}"
                         f"{' ...' if len(absent) > 5 else ''}")
    out = np.full(len(assets), missing if missing is not None else np.nan, dtype=np.float64)
    for i, a in enumerate(assets):
        if a in labels:
            out[i] = float(series[labels[a]])
    return out


# ---- risk model, optimizer, risk contributions ----------------------------------------------

def estimate_covariance(returns, periods_per_year: float) -> _quillon.RiskModel:
    """The engine's shrunk covariance of ``returns`` (a DataFrame of per-period simple
    returns, one column per asset; the column labels become the model's ``asset_ids``).
    ``periods_per_year`` is required: annualisation is never inferred."""
    df = _frame(returns, "returns")
    labels = _Labels(df.columns, dates=df.index)
    return _call(labels, _quillon.estimate_covariance, _matrix(df, "returns"),
                 labels.assets, float(periods_per_year))


def covariance_frame(model: _quillon.RiskModel, annualized: bool = False):
    """The model's covariance as a DataFrame labelled by asset (per period, or times
    ``periods_per_year`` with ``annualized=True``)."""
    pd = _pandas()
    cov = model.cov()
    if annualized:
        cov = cov * model.periods_per_year
    ids = model.asset_ids
    return pd.DataFrame(cov, index=ids, columns=ids)


@dataclass(frozen=True)
class OptimizedBook:
    """One optimized book, labelled by asset; ``raw`` is the engine's OptimizationResult."""

    weights: Any  # Series by asset, after the no-trade band
    trades: Any  # Series: weights - w_current
    snapped: Any  # Series of bool: the band or the minimum trade value held the asset back
    turnover: float
    cash: float
    gross_exposure: float
    net_exposure: float
    vol_annualized: float
    objective: float
    solver_status: str
    iterations: int
    raw: Any


def optimize_portfolio(model: _quillon.RiskModel, alpha, config: _quillon.OptimizerConfig,
                       w_current=None) -> OptimizedBook:
    """Target weights for one book. ``alpha`` is the expected return of each asset per
    period (the period of the model's returns), a Series or mapping keyed by asset covering
    every asset of the model; ``w_current`` the weights held now, keyed by asset (an asset
    left out is not held; None: nothing held). ``config.sector_ids`` is in the model's
    asset order."""
    pd = _pandas()
    ids = model.asset_ids
    a = _by_asset(alpha, ids, "alpha", missing=None)
    w = np.zeros(len(ids)) if w_current is None else \
        _by_asset(w_current, ids, "w_current", missing=0.0)
    labels = _Labels(ids, rows=["alpha", "w_current"])
    r = _call(labels, _quillon.optimize_portfolio, model, a, w, ids, config)
    index = pd.Index(ids, name="asset")
    return OptimizedBook(
        weights=pd.Series(r.weights(), index=index, name="weight"),
        trades=pd.Series(r.trades(), index=index, name="trade"),
        snapped=pd.Series(r.snapped, index=index, name="snapped", dtype=bool),
        turnover=r.turnover, cash=r.cash, gross_exposure=r.gross_exposure,
        net_exposure=r.net_exposure, vol_annualized=r.vol_annualized, objective=r.objective,
        solver_status=r.solver_status, iterations=r.iterations, raw=r)


def compute_risk_contributions(model: _quillon.RiskModel, weights):
    """Euler risk contributions of ``weights`` (keyed by asset; an asset left out weighs
    0): a DataFrame by asset with ``marginal``, ``contribution`` (both per period) and
    ``pct_contribution`` (fractions summing to 1); ``.attrs["total_vol_annualized"]``."""
    pd = _pandas()
    ids = model.asset_ids
    w = _by_asset(weights, ids, "weights", missing=0.0)
    rc = _call(_Labels(ids, rows=["weights"]), _quillon.compute_risk_contributions, model, w,
               ids)
    out = pd.DataFrame({"marginal": rc.marginal(), "contribution": rc.contribution(),
                        "pct_contribution": rc.pct_contribution()},
                       index=pd.Index(ids, name="asset"))
    out.attrs["total_vol_annualized"] = rc.total_vol_annualized
    return out


# ---- Monte Carlo -------------------------------------------------------------------------

def simulate_portfolio_mc(returns, weights, initial_value: float, correlation=None,
                          n_simulations: int = 10000, horizon_days: int = 252,
                          seed: int = 42) -> dict:
    """The engine's Monte Carlo projection of a portfolio of the assets in ``returns`` (a
    DataFrame of per-period returns, one column per asset; each column's missing values are
    left out, so histories may start on different dates). ``weights`` is keyed by asset
    (every column needs one); ``correlation`` a DataFrame labelled by asset on both axes
    (default: the sample correlation of ``returns``). The dict is the engine's, with
    "percentile_paths" as a DataFrame (one column per percentile, one row per step);
    "expected_return", "var_95" and "cvar_95" are percentages of ``initial_value``,
    "probability_of_loss" a fraction."""
    pd = _pandas()
    df = _frame(returns, "returns")
    ids = [str(c) for c in df.columns]
    series = [np.ascontiguousarray(df[c].dropna().to_numpy(dtype=np.float64))
              for c in df.columns]
    w = _by_asset(weights, ids, "weights", missing=None)
    if correlation is None:
        corr = np.ascontiguousarray(df.corr().to_numpy(dtype=np.float64))
    else:
        c = _frame(correlation, "correlation")
        c = c.rename(index=str, columns=str)
        absent = [a for a in ids if a not in c.index or a not in c.columns]
        if absent:
            raise ValueError(f"correlation has no row or column for {', '.join(absent[:5])}")
        corr = np.ascontiguousarray(c.loc[ids, ids].to_numpy(dtype=np.float64))
    out = _call(_Labels(ids), _quillon.simulate_portfolio_mc, series, w, list(corr),
                float(initial_value), n_simulations=n_simulations, horizon_days=horizon_days,
                seed=seed)
    paths = out["percentile_paths"]
    out["percentile_paths"] = pd.DataFrame({p: path for p, path in paths},
                                           index=pd.RangeIndex(len(paths[0][1]), name="step"))
    return out


# ---- rebalance simulation ------------------------------------------------------------------

@dataclass(frozen=True)
class RebalanceRun:
    """A rebalance-policy simulation labelled by date: ``table`` has the equity, turnover
    and the three costs per date; ``raw`` is the engine's RebalanceSimResult."""

    table: Any
    n_rebalances: int
    n_trades: int
    total_cost_drag_annualized: float
    raw: Any


def _aligned(prices, other, what: str):
    """``other`` on ``prices``' dates and assets (same sets, any order)."""
    p = _frame(prices, "prices")
    o = _frame(other, what)
    if set(map(str, o.columns)) != set(map(str, p.columns)):
        lacking = [str(c) for c in p.columns if str(c) not in set(map(str, o.columns))]
        extra = [str(c) for c in o.columns if str(c) not in set(map(str, p.columns))]
        detail = "; ".join(x for x in (
            f"no column for {', '.join(lacking[:5])}" if lacking else "",
            f"{', '.join(extra[:5])} not in prices" if extra else "") if x)
        raise ValueError(f"{what} and prices must hold the same assets: {detail}")
    if len(o.index) != len(p.index) or not o.index.equals(p.index):
        if len(o.index) == len(p.index) and set(o.index) == set(p.index):
            o = o.loc[p.index]
        else:
            raise ValueError(f"{what} and prices must cover the same dates "
                             f"({len(o.index)} and {len(p.index)} rows)")
    o = o.rename(columns=str)[[str(c) for c in p.columns]]
    return p, o


def simulate_rebalance_policy(prices, target_weights, initial_capital: float, policy: str,
                              policy_param: float, **kwargs: Any) -> RebalanceRun:
    """The engine's rebalance simulation over ``prices`` and ``target_weights``
    (DataFrames with the same dates and assets; the weights' columns are matched to the
    prices' by label). Other keywords are the engine's (``segment``, ``min_trade_value``,
    ``dp_charge_per_isin``, ``periods_per_year``)."""
    pd = _pandas()
    p, t = _aligned(prices, target_weights, "target_weights")
    labels = _Labels(p.columns, dates=p.index)
    r = _call(labels, _quillon.simulate_rebalance_policy, _matrix(p, "prices"),
              _matrix(t, "target_weights"), float(initial_capital), policy,
              float(policy_param), **kwargs)
    table = pd.DataFrame({"equity": r.equity_curve(), "turnover": r.turnover(),
                          "cost_regulatory": r.cost_regulatory(),
                          "cost_brokerage": r.cost_brokerage(), "cost_dp": r.cost_dp()},
                         index=p.index)
    return RebalanceRun(table=table, n_rebalances=r.n_rebalances, n_trades=r.n_trades,
                        total_cost_drag_annualized=r.total_cost_drag_annualized, raw=r)


# ---- factor panels and rank IC -----------------------------------------------------------

def _panel(func: Callable[..., Any], values, what: str, *args: Any):
    pd = _pandas()
    df = _frame(values, what)
    out = _call(_Labels(df.columns, dates=df.index), func, _matrix(df, what), *args)
    return pd.DataFrame(out, index=df.index, columns=df.columns)


def winsorize_panel(values, pct: float):
    """Each date's cross-section clamped to its ``pct`` tails; same labels."""
    return _panel(_quillon.winsorize_panel, values, "values", float(pct))


def zscore_panel(values, min_names: int):
    """Each date's cross-section as z-scores; same labels."""
    return _panel(_quillon.zscore_panel, values, "values", min_names)


def rank_panel(values, min_names: int):
    """Each date's cross-section ranked into [0, 1], ties averaged; same labels."""
    return _panel(_quillon.rank_panel, values, "values", min_names)


def momentum_panel(prices, lookback: int, skip: int):
    """Price momentum with a skip window (12-1 daily: lookback=252, skip=21); same labels."""
    return _panel(_quillon.momentum_panel, prices, "prices", lookback, skip)


def composite_scores(factors: Sequence[Any], weights: Sequence[float]):
    """Weighted composite of factor DataFrames with the same dates and assets (matched by
    label to the first one's order)."""
    pd = _pandas()
    if isinstance(factors, (str, bytes)) or not len(factors):
        # The engine's own refusal.
        return _quillon.composite_scores(factors, np.asarray(weights, dtype=np.float64))
    first = _frame(factors[0], "factors[0]")
    panels = [first] + [_aligned(first, f, f"factors[{k}]")[1]
                        for k, f in enumerate(factors[1:], start=1)]
    out = _call(_Labels(first.columns, dates=first.index), _quillon.composite_scores,
                [_matrix(f, "factors") for f in panels],
                np.ascontiguousarray(np.asarray(weights, dtype=np.float64)))
    return pd.DataFrame(out, index=first.index, columns=first.columns)


@dataclass(frozen=True)
class RankICResult:
    """Rank IC of a factor, labelled by date; ``raw`` is the engine's RankIC. Decide on
    ``t_stat_deflated`` (overlap-corrected), not ``t_stat``."""

    daily_ic: Any  # Series by date, NaN where the date was not scored
    mean_ic: float
    stdev_ic: float
    t_stat: float
    t_stat_deflated: float
    n_dates_scored: int
    n_independent: float
    overlap_days: int
    mean_names: float
    raw: Any


def rank_ic(factor, prices, horizon: int, min_names: int) -> RankICResult:
    """Rank IC of ``factor`` against ``horizon``-ahead returns of ``prices`` (DataFrames
    with the same dates and assets; the factor's columns are matched to the prices' by
    label)."""
    pd = _pandas()
    p, f = _aligned(prices, factor, "factor")
    r = _call(_Labels(p.columns, dates=p.index), _quillon.rank_ic, _matrix(f, "factor"),
              _matrix(p, "prices"), horizon, min_names)
    return RankICResult(daily_ic=pd.Series(r.daily_ic(), index=p.index, name="rank_ic"),
                        mean_ic=r.mean_ic, stdev_ic=r.stdev_ic, t_stat=r.t_stat,
                        t_stat_deflated=r.t_stat_deflated, n_dates_scored=r.n_dates_scored,
                        n_independent=r.n_independent, overlap_days=r.overlap_days,
                        mean_names=r.mean_names, raw=r)
