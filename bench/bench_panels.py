"""Factor panels against pandas on a 2,500 x 500 panel (ten years of daily dates, a broad
universe), 10 % of the cells missing.

- rank_ic(factor, prices, 5, 20) against pandas: forward returns by shift, the factor and
  the returns masked to the pairs usable on both sides, rank(axis=1) of each, then the
  per-date Pearson correlation of the two rank panels (DataFrame.corrwith(axis=1)) and the
  mean / sample stdev / t-stat of the scored dates.
- zscore_panel(values, 2) against pandas' per-row z-score with the population stdev.
- rank_panel(values, 2) against pandas' rank(axis=1) (average ranks of the same ties).

Our times include the row-major copies of the inputs and the new output arrays. Target: at
least 10x faster (ours/peer <= 0.10). Never asserts: numbers go to bench/README.md.
"""

import numpy as np
import pandas as pd

import _quillon as q
from common import median_time, report

T, N = 2_500, 500
HORIZON, MIN_NAMES = 5, 20
rng = np.random.default_rng(7)
prices = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, (T, N)), axis=0))
prices[rng.random((T, N)) < 0.02] = np.nan
factor = rng.normal(size=(T, N)) + 0.02 * np.roll(np.log(prices), -HORIZON, axis=0)
factor[rng.random((T, N)) < 0.1] = np.nan
values = rng.normal(size=(T, N))
values[rng.random((T, N)) < 0.1] = np.nan
prices_df, factor_df, values_df = pd.DataFrame(prices), pd.DataFrame(factor), pd.DataFrame(values)


def pandas_rank_ic():
    fwd = prices_df.shift(-HORIZON) / prices_df - 1.0
    pair = factor_df.notna() & fwd.notna() & (prices_df > 0) & (prices_df.shift(-HORIZON) > 0)
    fr = factor_df.where(pair).rank(axis=1)
    rr = fwd.where(pair).rank(axis=1)
    ic = fr.corrwith(rr, axis=1)
    ic[pair.sum(axis=1) < MIN_NAMES] = np.nan
    ic = ic.dropna()
    return ic.mean(), ic.std(ddof=1), ic.mean() / (ic.std(ddof=1) / np.sqrt(len(ic)))


def pandas_zscore():
    mean = values_df.mean(axis=1)
    sd = values_df.std(axis=1, ddof=0)
    return values_df.sub(mean, axis=0).div(sd, axis=0)


def check_agreement():
    """The two sides compute the same thing (printed, not asserted)."""
    ours = q.rank_ic(factor, prices, HORIZON, MIN_NAMES)
    mean, sd, t = pandas_rank_ic()
    z_gap = np.nanmax(np.abs(q.zscore_panel(values, 2) - pandas_zscore().to_numpy()))
    print(f"agreement: mean_ic {ours.mean_ic:.12f} vs {mean:.12f}, t_stat {ours.t_stat:.9f} "
          f"vs {t:.9f}; zscore max |diff| {z_gap:.2e}")


rows = [
    (f"rank_ic, {T} x {N}, h={HORIZON}", median_time(
        lambda: q.rank_ic(factor, prices, HORIZON, MIN_NAMES), repeat=7),
     "pandas rank+corr", median_time(pandas_rank_ic, repeat=7), ">= 10x faster (<= 0.10)"),
    (f"zscore_panel, {T} x {N}", median_time(lambda: q.zscore_panel(values, 2), repeat=11),
     "pandas per-row", median_time(pandas_zscore, repeat=11), ">= 10x faster (<= 0.10)"),
    (f"rank_panel, {T} x {N}", median_time(lambda: q.rank_panel(values, 2), repeat=7),
     "pandas rank(axis=1)", median_time(lambda: values_df.rank(axis=1, pct=False), repeat=7),
     ">= 10x faster (<= 0.10)"),
]
report(rows, f"Factor panels, {T} x {N}, 10 % missing")
check_agreement()
