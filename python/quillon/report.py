"""A run as one HTML file that opens anywhere: the interactive chart with its JavaScript
inline, the run's settings and parameters, every statistic, the monthly returns and the
trades with their itemised costs as plain tables, the styles inline. Nothing is fetched (no
scripts, fonts or stylesheets from a network), so the file can be mailed, archived or
opened on a machine without a connection and still show everything; the tables scroll
sideways on a phone instead of squeezing the page."""

from __future__ import annotations

import html
import math
import numbers

import numpy as np

__all__ = ["to_html", "TRADE_COLUMNS", "COST_COLUMNS", "summary"]

# Trade columns shown, with their headings.
TRADE_COLUMNS = [
    ("entry_time", "Entry"), ("exit_time", "Exit"), ("symbol", "Symbol"),
    ("direction", "Side"), ("size", "Size"), ("entry_price", "Entry Price"),
    ("exit_price", "Exit Price"), ("pnl", "PnL"), ("return_pct", "Return [%]"),
    ("fees", "Fees"), ("exit_reason", "Exit Reason"),
]
# The itemised Indian costs of each trade (entry and exit legs together).
COST_COLUMNS = [
    ("brokerage", "Brokerage"), ("stt", "STT"), ("exchange_txn", "Exchange Txn"),
    ("sebi_fee", "SEBI Fee"), ("stamp_duty", "Stamp Duty"), ("gst", "GST"),
]
_MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")

_STYLE = """
body { font-family: -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
       margin: 16px auto; max-width: 1180px; padding: 0 12px; color: #222; }
h1 { font-size: 1.4em; margin-bottom: 0.2em; overflow-wrap: anywhere; }
h2 { font-size: 1.1em; margin-top: 1.6em; }
p.sub { color: #666; margin-top: 0; }
div.chart { width: 100%; min-height: 200px; }
div.scroll { overflow-x: auto; max-width: 100%; -webkit-overflow-scrolling: touch; }
div.cols { display: flex; flex-wrap: wrap; gap: 0 32px; }
/* A column may shrink below its widest cell: its table then scrolls inside it. */
div.cols > div { min-width: 0; max-width: 100%; }
table { border-collapse: collapse; font-size: 0.86em; }
th, td { padding: 3px 9px; border-bottom: 1px solid #e4e4e4; white-space: nowrap; }
th { background: #f4f4f4; text-align: left; position: sticky; top: 0; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
table.metrics td:first-child, table.settings td:first-child { color: #444; }
tr.win td.pnl { color: #1a7f37; } tr.loss td.pnl { color: #c62828; }
table.monthly td { text-align: right; min-width: 3.2em; }
"""


def _missing(value):
    try:
        return bool(value != value)  # NaN and NaT are the values unequal to themselves
    except (TypeError, ValueError):
        return False


def _cell(value):
    """Text of one value, and whether it is a number (right-aligned)."""
    if value is None or _missing(value):
        return "", False
    if isinstance(value, bool):
        return ("yes" if value else "no"), False
    if isinstance(value, numbers.Integral):
        return f"{int(value):,}", True
    if isinstance(value, numbers.Real):
        v = float(value)
        if math.isinf(v):
            return ("inf" if v > 0 else "-inf"), True
        return f"{v:,.2f}", True
    if hasattr(value, "strftime"):
        return value.strftime("%Y-%m-%d %H:%M") if (value.hour or value.minute) else \
            value.strftime("%Y-%m-%d"), False
    return str(value), False


def _td(value, cls=""):
    text, numeric = _cell(value)
    classes = " ".join(c for c in (cls, "num" if numeric else "") if c)
    attr = f' class="{classes}"' if classes else ""
    return f"<td{attr}>{html.escape(text)}</td>"


def _rows_table(cls, heading, rows):
    body = "".join(f"<tr><td>{html.escape(str(label))}</td>{_td(value)}</tr>"
                   for label, value in rows)
    return (f'<div class="scroll"><table class="{cls}"><thead><tr><th>{heading[0]}</th>'
            f"<th>{heading[1]}</th></tr></thead><tbody>{body}</tbody></table></div>")


def summary(result):
    """CAGR, annualised volatility and buy-and-hold return of a run, as ``Result.stats``
    shows them (computed there, once for the package)."""
    stats = result.stats
    return {k: stats[k] for k in ("CAGR [%]", "Volatility (ann.) [%]", "Buy & Hold Return [%]")}


def _settings_rows(result):
    rows = []
    if result.strategy_name:
        rows.append(("Strategy", result.strategy_name))
    bars = result.bars
    if isinstance(bars, dict):
        rows.append(("Symbols", ", ".join(bars)))
    elif result.symbol and result.symbol != "ASSET":
        rows.append(("Symbol", result.symbol))
    index = result.index
    if index is not None and len(index):
        rows.append(("From", index[0]))
        rows.append(("To", index[-1]))
        rows.append(("Bars", len(index)))
    c = result.config
    if c is not None:
        rows.append(("Capital", c.initial_capital))
        if c.fee_segment:
            rows.append(("Fee schedule", c.fee_segment))
        else:
            rows.append(("Fee rate", f"{c.fees:g}"))
        rows.append(("Slippage", f"{c.slippage:g}"))
        rows.append(("Fills", "at the bar's close" if c.upon_bar_close else
                     "at the next bar's open"))
        rows.append(("Periods per year", c.periods_per_year))
        rows.append(("Risk-free rate", f"{c.risk_free_rate:g}"))
        for name, label in (("max_positions", "Max positions"),
                            ("max_drawdown_pct", "Halt at drawdown [%]"),
                            ("squareoff_time_minutes", "Square-off [minute of day]")):
            value = getattr(c, name)
            if value is not None:
                rows.append((label, value))
    shown = {"capital", "fees", "fee_segment", "slippage", "periods", "session_tz_offset_ns",
             "max_positions", "max_drawdown_pct"}
    for key, value in (result.settings or {}).items():
        if key not in shown:
            rows.append((key, value if isinstance(value, (numbers.Real, str)) else
                         repr(value)))
    return rows


def _trades_table(trades):
    columns = TRADE_COLUMNS + COST_COLUMNS
    head = "".join(f"<th>{html.escape(h)}</th>" for _, h in columns)
    rows = []
    for t in trades.itertuples(index=False):
        record = t._asdict()
        cells = []
        for col, _ in columns:
            value = record[col]
            if col == "direction":
                value = "long" if value > 0 else "short"
            cells.append(_td(value, "pnl" if col == "pnl" else ""))
        kind = "win" if record["pnl"] > 0 else "loss"
        rows.append(f'<tr class="{kind}">{"".join(cells)}</tr>')
    return (f'<div class="scroll"><table class="trades"><thead><tr>{head}</tr></thead>'
            f"<tbody>{''.join(rows)}</tbody></table></div>")


def _monthly_table(table):
    head = "".join(f"<th>{m}</th>" for m in ("Year", *_MONTHS, "Year [%]"))
    rows = []
    for year in table.index:
        values = table.loc[year].to_numpy(dtype=float)
        finite = values[np.isfinite(values)]
        total = (np.prod(1.0 + finite / 100.0) - 1.0) * 100.0 if len(finite) else float("nan")
        cells = []
        for v in (*values, total):
            if not np.isfinite(v):
                cells.append("<td></td>")
                continue
            alpha = min(abs(v) / 10.0, 1.0) * 0.55
            colour = f"rgba(26,152,80,{alpha:.2f})" if v >= 0 else f"rgba(215,48,39,{alpha:.2f})"
            cells.append(f'<td class="num" style="background:{colour}">{v:.2f}</td>')
        rows.append(f"<tr><th>{int(year)}</th>{''.join(cells)}</tr>")
    return (f'<div class="scroll"><table class="monthly"><thead><tr>{head}</tr></thead>'
            f"<tbody>{''.join(rows)}</tbody></table></div>")


def to_html(result, path=None, *, title=None):
    """The report of ``result`` as HTML text; written to ``path`` (UTF-8) when given."""
    from .charts import chart, monthly_returns, run_title
    name = title or run_title(result)
    figure = chart(result, title=name)
    script, div = figure.components()
    index = result.index
    span = f"{_cell(index[0])[0]} to {_cell(index[-1])[0]}, {len(index):,} bars" \
        if index is not None and len(index) else "no bars"
    if figure.merged > 1:
        span += f" (the chart merges every {figure.merged} bars into one candle; every " \
                f"trade is drawn)"
    trades = result.trades
    extra = result.stats  # CAGR, volatility and buy-and-hold are among the stats
    stats = list(extra.items())
    m = result.raw.metrics
    key = [("Return [%]", m.total_return_pct), ("CAGR [%]", extra["CAGR [%]"]),
           ("Buy & Hold Return [%]", extra["Buy & Hold Return [%]"]),
           ("Sharpe Ratio", m.sharpe_ratio), ("Max Drawdown [%]", m.max_drawdown_pct),
           ("Volatility (ann.) [%]", extra["Volatility (ann.) [%]"]),
           ("Trades", m.total_trades), ("Win Rate [%]", m.win_rate_pct),
           ("Fees Paid", m.total_fees_paid)]
    params = list((result.params or {}).items())
    text = (
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>{html.escape(name)} - quillon report</title>"
        f"<style>{_STYLE}</style>{figure.resources()}</head><body>"
        f"<h1>{html.escape(name)}</h1><p class=\"sub\">{html.escape(span)}</p>"
        f"{_rows_table('summary', ('Key figure', 'Value'), key)}"
        f'<div class="chart">{div}</div>'
        '<div class="cols"><div>'
        f"<h2>Settings</h2>{_rows_table('settings', ('Setting', 'Value'), _settings_rows(result))}"
        + (f"<h2>Parameters</h2>{_rows_table('params', ('Parameter', 'Value'), params)}"
           if params else "")
        + f"</div><div><h2>Metrics</h2>{_rows_table('metrics', ('Metric', 'Value'), stats)}"
        "</div></div>"
        f"<h2>Monthly returns [%]</h2>{_monthly_table(monthly_returns(result))}"
        f"<h2>Trades ({len(trades):,})</h2>{_trades_table(trades)}"
        f"{script}</body></html>\n")
    if path is not None:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return text
