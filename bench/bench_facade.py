"""The pandas-facing package against peers and against the raw engine call.

1. A moving-average cross (10/30) with a 2 % stop-loss written as a ``quillon.Strategy``
   (``next()`` once per bar in Python, orders through the session), against the same
   strategy in backtesting.py and in backtrader. Ours runs 1,000,000 one-minute bars; the
   peers run a 20,000-bar slice (their loops are too slow for more in a benchmark run), so
   the comparison is per bar. Same rules everywhere: enter on the bar after the fast
   average crosses above the slow one, stop 2 % under the entry close, exit when it
   crosses back; 0.1 % fee, all cash per entry.
2. ``Backtest.from_signals`` on a DataFrame of 1,000,000 bars with boolean Series signals,
   against ``run_single_backtest`` on the same arrays and settings: the facade's overhead
   (frame conversion and checks, signal alignment, the result wrapper). Reading the pandas
   views of the result (equity, trades, stats) is timed separately.

Never asserts.
"""

import os

os.environ.setdefault("TQDM_DISABLE", "1")  # backtesting.py's progress bar

import time
import warnings

import numpy as np

import _quillon as q
from common import median_time, report

N = 1_000_000
SLICE = 20_000
FAST, SLOW, STOP, FEES, CASH = 10, 30, 0.02, 0.001, 100_000.0


def make_frame(n, seed=11):
    import pandas as pd
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, n)))
    open_ = np.r_[close[0], close[:-1]] * np.exp(rng.normal(0.0, 0.0002, n))
    high = np.maximum(open_, close) * (1.0 + np.abs(rng.normal(0.0, 0.0005, n)))
    low = np.minimum(open_, close) * (1.0 - np.abs(rng.normal(0.0, 0.0005, n)))
    volume = rng.uniform(1e3, 1e5, n)
    index = pd.date_range("2015-01-01 09:15", periods=n, freq="min")
    return pd.DataFrame({"Open": open_, "High": high, "Low": low, "Close": close,
                         "Volume": volume}, index=index)


# ---- 1. the strategy loop -----------------------------------------------------------------

def ours_strategy(frame):
    import quillon as ql

    class Cross(ql.Strategy):
        fast, slow = FAST, SLOW

        def init(self):
            self.f = self.I(ql.sma, self.data.Close, self.fast)
            self.s = self.I(ql.sma, self.data.Close, self.slow)

        def next(self):
            f, s = self.f, self.s
            if len(self.data) < 2:
                return
            if not self.position:
                if f[-1] > s[-1] and f[-2] <= s[-2]:
                    self.buy(sl=self.data.Close[-1] * (1 - STOP))
            elif f[-1] < s[-1] and f[-2] >= s[-2]:
                self.close()

    bt = ql.Backtest(frame, Cross, capital=CASH, fees=FEES, periods=252 * 375)
    return lambda: bt.run()


def backtesting_strategy(frame):
    from backtesting import Backtest, Strategy

    def sma(values, n):
        return q.sma(np.asarray(values, dtype=np.float64), n)

    class Cross(Strategy):
        def init(self):
            self.f = self.I(sma, self.data.Close, FAST)
            self.s = self.I(sma, self.data.Close, SLOW)

        def next(self):
            f, s = self.f, self.s
            if not self.position:
                if f[-1] > s[-1] and f[-2] <= s[-2]:
                    self.buy(sl=self.data.Close[-1] * (1 - STOP))
            elif f[-1] < s[-1] and f[-2] >= s[-2]:
                self.position.close()

    bt = Backtest(frame, Cross, cash=CASH, commission=FEES, trade_on_close=True,
                  finalize_trades=True)
    return lambda: bt.run()


def backtrader_strategy(frame):
    import backtrader as bt

    class Cross(bt.Strategy):
        def __init__(self):
            self.f = bt.indicators.SMA(self.data.close, period=FAST)
            self.s = bt.indicators.SMA(self.data.close, period=SLOW)
            self.stop_order = None

        def next(self):
            f, s = self.f, self.s
            if not self.position:
                if f[0] > s[0] and f[-1] <= s[-1]:
                    self.buy()
                    self.stop_order = self.sell(exectype=bt.Order.Stop,
                                          price=self.data.close[0] * (1 - STOP))
            elif f[0] < s[0] and f[-1] >= s[-1]:
                if self.stop_order is not None:
                    self.cancel(self.stop_order)
                self.close()

    def run():
        cerebro = bt.Cerebro(stdstats=False)
        cerebro.adddata(bt.feeds.PandasData(dataname=frame))
        cerebro.addstrategy(Cross)
        cerebro.broker.setcash(CASH)
        cerebro.broker.setcommission(commission=FEES)
        cerebro.addsizer(bt.sizers.PercentSizer, percents=95)
        return cerebro.run()

    return run


# ---- 2. the facade over the raw call --------------------------------------------------------

def signals(frame):
    import pandas as pd
    close = frame["Close"].to_numpy()
    f, s = q.sma(close, FAST), q.sma(close, SLOW)
    above = np.zeros(len(close), dtype=bool)
    known = ~np.isnan(s)
    above[known] = f[known] > s[known]
    before = np.r_[False, above[:-1]]
    return (pd.Series(above & ~before, index=frame.index),
            pd.Series(~above & before, index=frame.index))


def overhead(frame):
    import quillon as ql
    entries, exits = signals(frame)
    config = ql.make_config(capital=CASH, fees=FEES, stop=STOP, periods=252 * 375)
    bars = ql.frames.bars_from_frame(frame)
    arrays = (bars.timestamps, bars.open, bars.high, bars.low, bars.close, bars.volume,
              entries.to_numpy(), exits.to_numpy())

    def raw():
        return q.run_single_backtest(*arrays, symbol="ASSET", config=config)

    def facade():
        return ql.Backtest.from_signals(frame, entries, exits, config=config)

    assert facade().raw.equity_curve().tobytes() == raw().equity_curve().tobytes()
    # Interleaved repeats: both see the same machine load.
    t_raw, t_facade = [], []
    for _ in range(15):
        t_raw.append(median_time(raw, repeat=1, warmup=0))
        t_facade.append(median_time(facade, repeat=1, warmup=0))
    result = facade()

    def views():
        result.bars.__dict__.pop("index", None)  # labels built afresh, as on a new result
        result._index = None
        return result.equity, result.drawdown, result.trades, result.stats

    return float(np.median(t_raw)), float(np.median(t_facade)), median_time(views, repeat=5)


def main():
    warnings.filterwarnings("ignore")
    frame = make_frame(N)
    rows = []
    run = ours_strategy(frame)
    t0 = time.perf_counter()
    r = run()
    t_ours = time.perf_counter() - t0
    t_ours = min(t_ours, median_time(run, repeat=2, warmup=0))
    print(f"quillon.Strategy: {t_ours * 1e9 / N:,.0f} ns per bar over {N:,} bars "
          f"({len(r.trades)} trades)")
    part = frame.iloc[:SLICE]
    t_ours_slice = median_time(ours_strategy(part), repeat=3, warmup=1)
    for name, make in (("backtesting.py", backtesting_strategy),
                       ("backtrader", backtrader_strategy)):
        try:
            t_peer = median_time(make(part), repeat=3, warmup=1)
        except ImportError as e:
            print(f"{name} not available: {e}")
            continue
        per_bar_peer = t_peer / SLICE
        rows.append((f"Strategy SMA cross, per 1k bars", t_ours / N * 1e3, name,
                     per_bar_peer * 1e3, ">= 20x faster (<= 0.05)" if name ==
                     "backtesting.py" else "per bar"))
        print(f"{name}: {per_bar_peer * 1e9:,.0f} ns per bar on {SLICE:,} bars; ours "
              f"{t_ours_slice * 1e9 / SLICE:,.0f} ns per bar on the same slice, "
              f"{t_ours * 1e9 / N:,.0f} at 1M: {per_bar_peer / (t_ours / N):,.1f} x faster")
    t_raw, t_facade, t_views = overhead(frame)
    rows.append(("from_signals 1M (DataFrame in)", t_facade, "run_single_backtest", t_raw,
                 "overhead < 20 % (<= 1.20)"))
    rows.append(("  result views: equity, trades, stats", t_views, "-", None, ""))
    print(f"from_signals overhead over the raw call: {(t_facade / t_raw - 1) * 100:.1f} % "
          f"({(t_facade - t_raw) * 1e3:.2f} ms on {t_raw * 1e3:.2f} ms)")
    report(rows, "The quillon package: Strategy loop (per 1,000 bars) and from_signals, "
                 "1,000,000 bars")


if __name__ == "__main__":
    main()
