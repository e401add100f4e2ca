"""run_options_backtest over 1,000,000 bars: a synthetic premium series next to one-minute
underlying bars, about 1 % of bars with a raw entry and 1 % with a raw exit, percent
sizing with a lot of 50. Timed end to end (argument conversion, the signal processor, the
bar loop, the reduced metric block and the result object), under the flat fee and under
the itemised options schedule. No peer runs option premiums from arrays, so the context
line is run_single_backtest on the underlying's bars of the same length. Never asserts.
"""

import numpy as np

import _quillon as q
from common import median_time, report

N = 1_000_000


def make_inputs(n, seed=11):
    rng = np.random.default_rng(seed)
    close = 20_000.0 * np.exp(np.cumsum(rng.normal(0.0, 0.0005, n)))
    open_ = np.r_[close[0], close[:-1]]
    high = np.maximum(open_, close) * 1.0005
    low = np.minimum(open_, close) * 0.9995
    volume = rng.uniform(1e3, 1e5, n)
    ts = (1_600_000_000 + 60 * np.arange(n, dtype=np.int64)) * 1_000_000_000
    premium = 150.0 * np.exp(np.cumsum(rng.normal(0.0, 0.004, n)))
    entries = rng.random(n) < 0.01
    exits = rng.random(n) < 0.01
    return ts, open_, high, low, close, volume, premium, entries, exits


def main():
    ts, open_, high, low, close, volume, premium, entries, exits = make_inputs(N)
    flat = q.BacktestConfig(fees=0.001)
    itemised = q.BacktestConfig(fee_segment="NFO-OPT")

    def options(cfg):
        return lambda: q.run_options_backtest(ts, open_, high, low, close, volume, premium,
                                              entries, exits, config=cfg, lot_size=50)

    def single():
        return q.run_single_backtest(ts, open_, high, low, close, volume, entries, exits,
                                     config=flat)

    trades = options(flat)().metrics.total_trades
    rows = [
        (f"options, flat fee ({trades} trades)", median_time(options(flat), repeat=7), "-",
         None, ""),
        ("options, NFO-OPT itemised", median_time(options(itemised), repeat=7), "-", None, ""),
        ("(run_single_backtest, same bars)", median_time(single, repeat=7), "-", None, ""),
    ]
    report(rows, f"Options backtest, n = {N:,}")


if __name__ == "__main__":
    main()
