"""pandas out: a run's result as a Series of metrics with readable names, a DataFrame of
trades with Timestamps and the itemised costs, and the equity and drawdown on the bars'
DatetimeIndex. Every figure comes from the engine's result, which stays reachable as
``raw``; the object pickles (the engine's result does, and so does pandas)."""

from __future__ import annotations

import numpy as np

__all__ = ["Result", "summary_figures"]

# Metric -> the label users read in `stats`, in the order printed.
_LABELS = [
    ("start_value", "Start Value"), ("end_value", "End Value"),
    ("total_return_pct", "Return [%]"), ("max_drawdown_pct", "Max Drawdown [%]"),
    ("max_drawdown_duration", "Max Drawdown Duration [bars]"),
    ("sharpe_ratio", "Sharpe Ratio"), ("sortino_ratio", "Sortino Ratio"),
    ("calmar_ratio", "Calmar Ratio"), ("omega_ratio", "Omega Ratio"),
    ("total_trades", "Trades"), ("total_closed_trades", "Closed Trades"),
    ("total_open_trades", "Open Trades"), ("open_trade_pnl", "Open Trade PnL"),
    ("winning_trades", "Winning Trades"), ("losing_trades", "Losing Trades"),
    ("win_rate_pct", "Win Rate [%]"), ("best_trade_pct", "Best Trade [%]"),
    ("worst_trade_pct", "Worst Trade [%]"), ("avg_trade_return_pct", "Avg Trade [%]"),
    ("avg_win_pct", "Avg Winning Trade [%]"), ("avg_loss_pct", "Avg Losing Trade [%]"),
    ("avg_winning_duration", "Avg Winning Duration [bars]"),
    ("avg_losing_duration", "Avg Losing Duration [bars]"),
    ("max_consecutive_wins", "Max Consecutive Wins"),
    ("max_consecutive_losses", "Max Consecutive Losses"),
    ("avg_holding_period", "Avg Holding Period [bars]"),
    ("exposure_pct", "Exposure Time [%]"),
    ("profit_factor", "Profit Factor"), ("payoff_ratio", "Payoff Ratio"),
    ("expectancy", "Expectancy"), ("sqn", "SQN"), ("recovery_factor", "Recovery Factor"),
    ("total_fees_paid", "Fees Paid"), ("total_turnover", "Turnover"),
]
_COSTS = ("brokerage", "stt", "exchange_txn", "sebi_fee", "stamp_duty", "gst")
# The figures computed here from the result's series, placed after the engine's label.
_AFTER = {"Return [%]": ("Buy & Hold Return [%]", "CAGR [%]", "Volatility (ann.) [%]"),
          "Avg Holding Period [bars]": ("Avg Trade Duration",)}
DAYS_PER_YEAR = 365.25


def summary_figures(result):
    """What the engine's metrics leave out and every reader asks for, each computed from the
    result's own series, in the units their labels state:

    - Start, End (Timestamps of the first and last bar) and Duration (a Timedelta);
    - CAGR [%]: the compound annual growth rate of the equity over the calendar span,
      (end value / start value) ** (365.25 days / span) - 1;
    - Volatility (ann.) [%]: the sample standard deviation of the per-bar returns (the first
      bar's zero left out) times the square root of the run's annualisation;
    - Buy & Hold Return [%]: holding from the first bar with the same capital and costs,
      through the engine (``Result.buy_and_hold``);
    - Avg Trade Duration: the mean time from entry to exit over every trade (a Timedelta).

    NaN (NaT for times) where a figure cannot be formed: no bars, one bar, a start or end
    value at or below zero, no trades."""
    import pandas as pd
    m = result.raw.metrics
    index = result.index
    nan = float("nan")
    start = end = span = pd.NaT
    cagr = nan
    if index is not None and len(index):
        start, end = index[0], index[-1]
        span = end - start
        if len(index) > 1 and m.start_value > 0 and m.end_value > 0:
            years = span.total_seconds() / (DAYS_PER_YEAR * 86400.0)
            if years > 0:
                cagr = ((m.end_value / m.start_value) ** (1.0 / years) - 1.0) * 100.0
    returns = result.returns.to_numpy()
    vol = nan
    if result.periods_per_year and len(returns) > 2:
        vol = float(np.std(returns[1:], ddof=1) * np.sqrt(result.periods_per_year) * 100.0)
    hold = result.buy_and_hold()
    held = nan if hold is None or not len(hold) or not m.start_value else \
        (float(hold.iloc[-1]) / m.start_value - 1.0) * 100.0
    trades = result.raw.trades()
    held_for = pd.NaT
    if trades:
        ns = sum(t.exit_time - t.entry_time for t in trades)  # exact in integers
        held_for = pd.Timedelta(ns // len(trades), unit="ns")
    return {"Start": start, "End": end, "Duration": span, "CAGR [%]": cagr,
            "Volatility (ann.) [%]": vol, "Buy & Hold Return [%]": held,
            "Avg Trade Duration": held_for}


class Result:
    """What a backtest produced, labelled by the bars' dates."""

    def __init__(self, raw, index, periods_per_year=None, symbol=None, events=None, *,
                 orders=None, bars=None, config=None, settings=None, info=None):
        self.raw = raw
        self._index = index  # None: the bars' own index, built when first read
        self.periods_per_year = periods_per_year
        self.symbol = symbol
        self.bars = bars  # the bars it ran on (a dict of them by symbol for a portfolio)
        self.config = config
        # Engine events are copied into plain rows: the result must pickle.
        if events and not isinstance(events[0][1], str):
            from .records import event_rows
            events = event_rows(events, self._bars_of)
        self._events = events
        self._orders = orders
        self.settings = dict(settings or {})  # the run's keyword settings, as given
        info = info or {}
        self.strategy_name = info.get("strategy")  # the Strategy class's name, if any
        self.params = info.get("params")  # the parameters it ran with
        # The indicators the strategy declared: [{"name", "symbol", "values"}].
        self.indicators = info.get("indicators", [])

    @property
    def index(self):
        """The times the equity and drawdown are labelled with."""
        if self._index is None and self.bars is not None and not isinstance(self.bars, dict):
            self._index = self.bars.index
        return self._index

    def _bars_of(self, symbol):
        return self.bars[symbol] if isinstance(self.bars, dict) else self.bars

    def __repr__(self):
        m = self.raw.metrics
        return (f"<quillon.Result {self.symbol or ''} return={m.total_return_pct:.2f}% "
                f"sharpe={m.sharpe_ratio:.2f} trades={m.total_trades}>")

    @property
    def stats(self):
        """Every figure of the run, each label stating its unit ([%], [bars],
        [periods/year]; times as Timestamps and Timedeltas; amounts in the instrument's
        currency; ratios and counts bare): the engine's metrics, with the span of the bars,
        CAGR, annualised volatility, buy-and-hold return and average trade duration
        (``summary_figures``) beside them."""
        import pandas as pd
        m = self.raw.metrics
        extra = summary_figures(self)
        values = {k: extra[k] for k in ("Start", "End", "Duration")}
        for name, label in _LABELS:
            values[label] = getattr(m, name)
            for after in _AFTER.get(label, ()):
                values[after] = extra[after]
        values["Annualisation [periods/year]"] = self.periods_per_year
        return pd.Series(values, name=self.symbol, dtype=object)

    @property
    def equity(self):
        import pandas as pd
        return pd.Series(self.raw.equity_curve(), index=self.index, name="equity")

    @property
    def drawdown(self):
        import pandas as pd
        return pd.Series(self.raw.drawdown_curve(), index=self.index, name="drawdown [%]")

    @property
    def returns(self):
        import pandas as pd
        return pd.Series(self.raw.returns(), index=self.index, name="returns")

    @property
    def events(self):
        """Every engine event of a session run (None for a one-call run): time, symbol, bar,
        kind ("entered", "order_filled", ...) and the fields that kind carries."""
        if self._events is None:
            return None
        from .records import events_frame
        return events_frame(self._events, getattr(self.index, "tz", None))

    @property
    def orders(self):
        """Every order the strategy placed, with its last state ("filled", "canceled",
        "expired", "rejected", "working", or "pending" when never taken up) and its fill
        (None for a one-call run)."""
        if self._orders is None:
            return None
        from .records import orders_frame
        return orders_frame(self._orders, self._events or [], getattr(self.index, "tz", None))

    def buy_and_hold(self):
        """Equity of buying at the first bar and holding to the end with the same capital
        and costs (no stops), run through the engine; None where it cannot be run."""
        from .benchmark import buy_and_hold
        return buy_and_hold(self)

    def plot(self, path=None, *, static=False, **kwargs):
        """The run's chart. Interactive by default (a ``quillon.charts.Chart``: candlesticks
        and volume, the strategy's indicators, every trade from entry to exit, equity
        against buy-and-hold, drawdown and monthly returns, on one zoomable time axis; it
        shows itself in a notebook). With ``path`` ending in .html that chart is written
        there; with an image path (.png, .svg, .pdf) or ``static=True`` the static
        matplotlib Figure is drawn instead (and saved to ``path``) for scripts and the CLI."""
        from .charts import wants_static
        if static or wants_static(path):
            from .plot import plot
            return plot(self, path, **kwargs)
        from .charts import chart
        out = chart(self, **kwargs)
        if path is not None:
            out.save(path)
        return out

    def to_html(self, path=None, title=None):
        """One self-contained HTML report (interactive chart, run settings and parameters,
        every statistic, monthly returns, trades with their itemised costs) that opens
        offline; written to ``path`` when given; returns the HTML text."""
        from .report import to_html
        return to_html(self, path, title=title)

    @property
    def title(self):
        """The name a chart or report is headed with: the strategy on its symbol(s)."""
        from .charts import run_title
        return run_title(self)

    @property
    def trades(self):
        import pandas as pd
        from .frames import labels
        fields = ("entry_idx", "exit_idx", "symbol", "direction", "size", "entry_price",
                  "exit_price", "pnl", "return_pct", "fees", "entry_fees", "exit_fees",
                  "exit_reason")
        # Built column by column: one pass over the engine's trades, no row dicts.
        cols: dict = {name: [] for name in ("entry_time", "exit_time", *fields, *_COSTS)}
        nan = float("nan")
        for t in self.raw.trades():
            cols["entry_time"].append(t.entry_time)
            cols["exit_time"].append(t.exit_time)
            for name in fields:
                cols[name].append(getattr(t, name))
            breakdown = t.fee_breakdown or {}
            for k in _COSTS:
                cols[k].append(breakdown.get(k, nan))
        tz = getattr(self.index, "tz", None) or "UTC"
        frame = pd.DataFrame({
            "entry_time": labels(np.array(cols["entry_time"], dtype=np.int64), tz),
            "exit_time": labels(np.array(cols["exit_time"], dtype=np.int64), tz),
            "entry_bar": np.array(cols["entry_idx"], dtype=np.int64),
            "exit_bar": np.array(cols["exit_idx"], dtype=np.int64),
            "symbol": pd.Series(cols["symbol"], dtype=object),
            "direction": np.array(cols["direction"], dtype=np.int64),
            **{name: np.array(cols[name], dtype=np.float64)
               for name in ("size", "entry_price", "exit_price", "pnl", "return_pct", "fees",
                            "entry_fees", "exit_fees")},
            "exit_reason": pd.Series(cols["exit_reason"], dtype=object),
            **{k: np.array(cols[k], dtype=np.float64) for k in _COSTS},
        })
        return frame
