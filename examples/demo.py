"""A moving-average crossover backtest on real NSE daily bars bundled with Quillon.

Run with `make demo`. Trades RELIANCE long when the 20-day average crosses above the
50-day average and exits when it crosses back, deciding at a bar's close and trading at the
next bar's open, with a 2 x ATR(14) stop, whole shares, a little slippage and the statutory
NSE delivery cost schedule (positions are held for days and weeks, so the intraday schedule
would understate the STT). Prints the metrics, the first trades with their itemised costs and
a one-line summary per bundled stock, runs the same rules as a Strategy class, and writes an
equity and drawdown chart to demo_output/.
"""

import sys
from pathlib import Path

import numpy as np

import quillon as ql
from quillon.datasets import available, load_daily

SYMBOL = "RELIANCE"
FAST, SLOW = 20, 50
SLIPPAGE = 0.0005
ATR_STOP, ATR_PERIOD = 2.0, 14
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


def next_open(signals):
    """A signal seen at a bar's close acts on the next bar: shifted one bar on, and filled at
    that bar's open (upon_bar_close=False)."""
    return tuple(np.r_[False, s[:-1]] for s in signals)


def configuration(**kw):
    # "NSE-DELIVERY": the delivery schedule by its code; "NSE" alone is the intraday one.
    # 252 trading days a year, as the Strategy run below: left to itself the engine reads
    # a median spacing of one calendar day as 365 periods a year.
    config = ql.BacktestConfig(initial_capital=1_000_000.0, slippage=SLIPPAGE,
                               fee_segment="NSE-DELIVERY", upon_bar_close=False,
                               periods_per_year=252.0, **kw)
    config.set_atr_stop(ATR_STOP, ATR_PERIOD)
    return config


def backtest(symbol):
    bars = load_daily(symbol)
    entries, exits = next_open(crossover_signals(bars["close"]))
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
    top.set_title(f"{symbol}: SMA {FAST}/{SLOW} crossover, 2 x ATR(14) stop, "
                  f"NSE delivery costs")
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
    """The same rules as a Strategy class, bar by bar through the session engine: decided
    at the close, traded at the next open, the engine's ATR stop (stop_atr= of Backtest)."""

    fast, slow = FAST, SLOW

    def init(self):
        self.f = self.I(ql.sma, self.data.Close, self.fast)
        self.s = self.I(ql.sma, self.data.Close, self.slow)

    def next(self):
        if len(self.data) < 2 or np.isnan(self.s[-2]):
            return
        if not self.position and self.f[-2] <= self.s[-2] and self.f[-1] > self.s[-1]:
            self.buy(tif="at_open")
        elif self.position and self.f[-2] >= self.s[-2] and self.f[-1] < self.s[-1]:
            self.sell(tif="at_open")


def strategy_run(symbol=SYMBOL):
    return ql.Backtest(frame(symbol), SmaCross, capital=1_000_000, symbol=symbol,
                       slippage=SLIPPAGE, fee_segment="equity_delivery", stop_atr=ATR_STOP,
                       atr_period=ATR_PERIOD).run()


def compare(arrays, strategy):
    """What the two runs of the same rules share, and why their returns differ if they do:
    the array run buys whole shares (lot size 1), a Strategy's size= buys fractions."""
    a = [(t.entry_idx, t.exit_idx, t.entry_price, t.exit_price, t.exit_reason)
         for t in arrays.trades()]
    b = list(zip(strategy.trades["entry_bar"], strategy.trades["exit_bar"],
                 strategy.trades["entry_price"], strategy.trades["exit_price"],
                 strategy.trades["exit_reason"].replace({"Order": "Signal"})))
    same_trades = a == b
    same_sizes = same_trades and [t.size for t in arrays.trades()] == \
        list(strategy.trades["size"])
    return same_trades, same_sizes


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
    result = strategy_run()
    print(f"\nThe same rules as a Strategy class (next-open fills, 2 x ATR(14) stop, delivery "
          f"costs, 252 trading days a year): {result!r}")
    _, arrays = backtest(SYMBOL)
    same_trades, same_sizes = compare(arrays, result)
    ours, theirs = result.stats["Return [%]"], arrays.metrics.total_return_pct
    if same_sizes:
        print(f"  the same trades, sizes and return ({ours:.2f} %) as the array run above")
    elif same_trades:
        print(f"  the same {len(result.trades)} trades on the same bars at the same prices as "
              f"the array run above; its return is {ours:.2f} % against {theirs:.2f} % "
              f"because that run buys whole shares and size= buys fractional units")
    else:
        print(f"  return {ours:.2f} % against {theirs:.2f} % for the array run above: the "
              f"trades differ")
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
        print(f"  interactive HTML report (chart, settings, every stat and trade with its "
              f"itemised costs) written to {report}")
    except ImportError as e:
        print(f"  (no HTML report: {e})")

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
        entries, exits = next_open(crossover_signals(bars["close"]))
        universe.append((bars["timestamps"], bars["open"], bars["high"], bars["low"],
                         bars["close"], bars["volume"], entries, exits, 1, 1.0, symbol))
    r = ql.run_portfolio_backtest(universe, config=configuration(max_positions=2))
    m = r.metrics
    print(f"\nThe array rules over {len(universe)} stocks from one shared pool, at most 2 "
          f"positions at a time (so entries are refused while two are open): {r!r}")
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
