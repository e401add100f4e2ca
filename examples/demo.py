"""A moving-average crossover backtest on real NSE daily bars bundled with Quillon.

Run with `make demo`. Trades RELIANCE long when the 20-day average crosses above the
50-day average and exits when it crosses back, with a 2 x ATR(14) stop, whole shares,
a little slippage and the statutory NSE intraday cost schedule. Prints the metrics, the
first trades with their itemised costs and a one-line summary per bundled stock, and
writes an equity and drawdown chart to demo_output/.
"""

import sys
from pathlib import Path

import numpy as np

import quillon as ql
from quillon.datasets import available, load_daily

SYMBOL = "RELIANCE"
FAST, SLOW = 20, 50
OUTPUT = Path(__file__).resolve().parent.parent / "demo_output"


def date_of(ns):
    return str(np.datetime64(int(ns) + ql.IST_OFFSET_NS, "ns").astype("datetime64[D]"))


def crossover_signals(close):
    """Entries where the fast average crosses above the slow one, exits where it crosses
    back below (no signal while either average is still warming up)."""
    fast, slow = ql.sma(close, FAST), ql.sma(close, SLOW)
    above = np.zeros(len(close), dtype=bool)
    known = np.isfinite(fast) & np.isfinite(slow)
    above[known] = fast[known] > slow[known]
    before = np.r_[False, above[:-1]]
    was_known = np.r_[False, known[:-1]]
    entries = above & ~before & was_known
    exits = ~above & before & known
    return entries, exits


def configuration():
    config = ql.BacktestConfig(initial_capital=1_000_000.0, slippage=0.0005, fee_segment="NSE")
    config.set_atr_stop(2.0, 14)
    return config


def backtest(symbol):
    bars = load_daily(symbol)
    entries, exits = crossover_signals(bars["close"])
    result = ql.run_single_backtest(
        bars["timestamps"], bars["open"], bars["high"], bars["low"], bars["close"],
        bars["volume"], entries, exits, symbol=symbol, config=configuration(),
        instrument_config=ql.InstrumentConfig(lot_size=1.0))
    return bars, result


def print_metrics(result):
    print("\nMetrics")
    for key, value in result.metrics.to_dict().items():
        if value is None:
            text = "unbounded"
        elif isinstance(value, int):
            text = f"{value:d}"
        else:
            text = f"{value:,.2f}"
        print(f"  {key:<28} {text:>16}")


def print_trades(result, count=8):
    trades = result.trades()
    print(f"\nFirst {min(count, len(trades))} of {len(trades)} trades")
    print(f"  {'entry':>10} {'exit':>10} {'shares':>7} {'buy':>9} {'sell':>9} {'pnl':>11} "
          f"{'return':>8} {'costs':>8} {'stt':>7}  reason")
    for t in trades[:count]:
        costs = t.fee_breakdown or {}
        print(f"  {date_of(t.entry_time):>10} {date_of(t.exit_time):>10} {t.size:>7.0f} "
              f"{t.entry_price:>9.2f} {t.exit_price:>9.2f} {t.pnl:>11,.2f} {t.return_pct:>7.2f}% "
              f"{t.fees:>8.2f} {costs.get('stt', 0.0):>7.2f}  {t.exit_reason}")


def plot(symbol, bars, result):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    dates = (bars["timestamps"] + ql.IST_OFFSET_NS).astype("datetime64[ns]")
    equity, drawdown = result.equity_curve(), result.drawdown_curve()
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 6), sharex=True,
                                      gridspec_kw={"height_ratios": [3, 1]})
    top.plot(dates, equity, color="tab:blue", linewidth=1.2, label="strategy equity")
    hold = bars["close"] / bars["close"][0] * equity[0]
    top.plot(dates, hold, color="tab:gray", linewidth=0.8, alpha=0.7, label="buy and hold")
    for t in result.trades():
        top.axvspan(dates[t.entry_idx], dates[t.exit_idx], color="tab:green", alpha=0.06)
    top.set_title(f"{symbol}: SMA {FAST}/{SLOW} crossover, 2 x ATR(14) stop, NSE costs")
    top.set_ylabel("equity (INR)")
    top.legend(loc="upper left")
    top.grid(alpha=0.3)
    bottom.fill_between(dates, -drawdown, 0.0, color="tab:red", alpha=0.4)
    bottom.set_ylabel("drawdown (%)")
    bottom.grid(alpha=0.3)
    fig.tight_layout()
    OUTPUT.mkdir(exist_ok=True)
    path = OUTPUT / f"backtest_{symbol}.png"
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return path


class SmaCross(ql.Strategy):
    """The same rules as a Strategy class, bar by bar through the session engine."""

    fast, slow = FAST, SLOW

    def init(self):
        self.f = self.I(ql.sma, self.data.Close, self.fast)
        self.s = self.I(ql.sma, self.data.Close, self.slow)
        self.atr = self.I(ql.atr, self.data.High, self.data.Low, self.data.Close, 14)

    def next(self):
        if len(self.data) < 2 or np.isnan(self.s[-2]) or np.isnan(self.atr[-1]):
            return
        crossed_up = self.f[-2] <= self.s[-2] and self.f[-1] > self.s[-1]
        if not self.position and crossed_up:
            # Whole shares, with room for the next bar's move and the costs.
            shares = int(0.95 * self.cash // self.data.Close[-1])
            if shares > 0:
                self.buy(units=shares, sl=self.data.Close[-1] - 2.0 * self.atr[-1])
        elif self.position and self.f[-1] < self.s[-1]:
            self.close()


def frame(symbol):
    import pandas as pd
    bars = load_daily(symbol)
    index = pd.to_datetime(bars["timestamps"] + ql.IST_OFFSET_NS)
    return pd.DataFrame({"Open": bars["open"], "High": bars["high"], "Low": bars["low"],
                         "Close": bars["close"], "Volume": bars["volume"]}, index=index)


class Rotation(ql.Strategy):
    """Every bundled stock from one cash pool: a third of the free cash into a stock whose
    20-day average crosses above its 50-day one, with a bracket (7 % stop, 15 % target)."""

    fast, slow = FAST, SLOW

    def init(self):
        self.f = {s: self.I(ql.sma, d.Close, self.fast) for s, d in self.data.items()}
        self.s = {s: self.I(ql.sma, d.Close, self.slow) for s, d in self.data.items()}

    def next(self):
        held = self.position
        for sym in self.symbols:
            f, s = self.f[sym], self.s[sym]
            if len(f) < 2 or np.isnan(s[-2]):
                continue
            if sym not in held and f[-2] <= s[-2] and f[-1] > s[-1]:
                close = self.data[sym].Close[-1]
                self.bracket(symbol=sym, size=0.33, stop=close * 0.93, target=close * 1.15)
            elif sym in held and f[-1] < s[-1]:
                self.close(sym)


def strategy_section():
    try:
        import pandas  # noqa: F401
    except ImportError:
        print("\n(pandas is not installed: skipping the Strategy-class example)")
        return
    df = frame(SYMBOL)
    result = ql.Backtest(df, SmaCross, capital=1_000_000, symbol=SYMBOL).run()
    print(f"\nAs a Strategy class (delivery costs, 252 trading days a year): {result!r}")
    stats = result.stats
    for label in ("Return [%]", "Sharpe Ratio", "Max Drawdown [%]", "Trades", "Win Rate [%]",
                  "Fees Paid", "Annualisation [periods/year]"):
        print(f"  {label:<30} {stats[label]:>14,.2f}")
    print(result.trades[["entry_time", "exit_time", "size", "pnl", "exit_reason"]]
          .head(4).to_string(index=False))
    orders = result.orders
    print(f"  {len(orders)} orders: " + ", ".join(
        f"{n} {status}" for status, n in orders["status"].value_counts().items()))
    try:
        OUTPUT.mkdir(exist_ok=True)
        report = OUTPUT / f"report_{SYMBOL}.html"
        result.to_html(report)
        print(f"  HTML report (chart, metrics, every trade) written to {report}")
    except ImportError:
        print("  (matplotlib is not installed: no report)")

    universe = {symbol: frame(symbol) for symbol in available()}
    run = ql.Backtest(universe, Rotation, capital=1_000_000).run()
    stats = run.stats
    print(f"\nOne Strategy over all {len(universe)} bundled stocks from one cash pool, "
          f"bracket orders: {run!r}")
    for label in ("Return [%]", "Sharpe Ratio", "Max Drawdown [%]", "Trades", "Fees Paid"):
        print(f"  {label:<30} {stats[label]:>14,.2f}")
    print(run.per_symbol.to_string(float_format=lambda v: f"{v:,.2f}"))
    exits = run.trades["exit_reason"].value_counts()
    print("  exits: " + ", ".join(f"{n} {reason}" for reason, n in exits.items()))


def portfolio_section():
    universe = []
    for symbol in available():
        bars = load_daily(symbol)
        entries, exits = crossover_signals(bars["close"])
        universe.append((bars["timestamps"], bars["open"], bars["high"], bars["low"],
                         bars["close"], bars["volume"], entries, exits, 1, 1.0, symbol))
    config = ql.BacktestConfig(initial_capital=1_000_000.0, fee_segment="NSE-DELIVERY",
                               max_positions=2, periods_per_year=252.0)
    r = ql.run_portfolio_backtest(universe, config=config)
    m = r.metrics
    print(f"\nOne shared pool over {len(universe)} stocks, at most 2 positions: {r!r}")
    print(f"  return {m.total_return_pct:.2f}%  sharpe {m.sharpe_ratio:.2f}  "
          f"max drawdown {m.max_drawdown_pct:.2f}%")
    for s in r.per_instrument:
        print(f"  {s!r}")


def main():
    print(f"Quillon {ql.__version__} - SMA {FAST}/{SLOW} crossover on bundled NSE daily bars")
    bars, result = backtest(SYMBOL)
    n = len(bars["close"])
    print(f"\n{SYMBOL}: {n} daily bars, {date_of(bars['timestamps'][0])} to "
          f"{date_of(bars['timestamps'][-1])}")
    print_metrics(result)
    print_trades(result)
    print(f"\nChart written to {plot(SYMBOL, bars, result)}")

    print("\nSame strategy on every bundled stock")
    for symbol in available():
        _, r = backtest(symbol)
        m = r.metrics
        print(f"  {symbol:<10} {r!r}  sharpe {m.sharpe_ratio:5.2f}  "
              f"win rate {m.win_rate_pct:5.1f}%  costs {m.total_fees_paid:>10,.2f}")
    strategy_section()
    portfolio_section()
    return 0


if __name__ == "__main__":
    sys.exit(main())
