"""A run as one HTML file that opens anywhere: the chart embedded as a PNG data URI, the
metrics and the trades as plain tables, the styles inline. Nothing is fetched (no scripts,
fonts or stylesheets from a network), so the file can be mailed, archived or opened on a
machine without a connection and still show everything."""

from __future__ import annotations

import base64
import html
import math
import numbers

__all__ = ["to_html", "TRADE_COLUMNS"]

# Trade columns shown, with their headings.
TRADE_COLUMNS = [
    ("entry_time", "Entry"), ("exit_time", "Exit"), ("symbol", "Symbol"),
    ("direction", "Side"), ("size", "Size"), ("entry_price", "Entry Price"),
    ("exit_price", "Exit Price"), ("pnl", "PnL"), ("return_pct", "Return [%]"),
    ("fees", "Fees"), ("exit_reason", "Exit Reason"),
]

_STYLE = """
body { font-family: -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
       margin: 24px auto; max-width: 1180px; color: #222; }
h1 { font-size: 1.4em; margin-bottom: 0.2em; }
h2 { font-size: 1.1em; margin-top: 1.6em; }
p.sub { color: #666; margin-top: 0; }
img.chart { width: 100%; height: auto; border: 1px solid #ddd; }
table { border-collapse: collapse; font-size: 0.86em; }
th, td { padding: 3px 9px; border-bottom: 1px solid #e4e4e4; }
th { background: #f4f4f4; text-align: left; position: sticky; top: 0; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
table.metrics td:first-child { color: #444; }
tr.win td.pnl { color: #1a7f37; } tr.loss td.pnl { color: #c62828; }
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


def _metrics_table(stats):
    rows = [f"<tr><td>{html.escape(str(label))}</td>{_td(value)}</tr>"
            for label, value in stats.items()]
    return ('<table class="metrics"><thead><tr><th>Metric</th><th>Value</th></tr></thead>'
            f"<tbody>{''.join(rows)}</tbody></table>")


def _trades_table(trades):
    head = "".join(f"<th>{html.escape(h)}</th>" for _, h in TRADE_COLUMNS)
    rows = []
    for t in trades.itertuples(index=False):
        record = t._asdict()
        cells = []
        for col, _ in TRADE_COLUMNS:
            value = record[col]
            if col == "direction":
                value = "long" if value > 0 else "short"
            cells.append(_td(value, "pnl" if col == "pnl" else ""))
        kind = "win" if record["pnl"] > 0 else "loss"
        rows.append(f'<tr class="{kind}">{"".join(cells)}</tr>')
    return (f'<table class="trades"><thead><tr>{head}</tr></thead>'
            f"<tbody>{''.join(rows)}</tbody></table>")


def to_html(result, path=None, *, title=None):
    """The report of ``result`` as HTML text; written to ``path`` (UTF-8) when given."""
    from .plot import figure_png, plot
    name = title or (result.symbol if result.symbol and result.symbol != "ASSET" else
                     ", ".join(result.bars) if isinstance(result.bars, dict) else "Backtest")
    fig = plot(result, title=name)
    png = base64.b64encode(figure_png(fig)).decode("ascii")
    index = result.index
    span = f"{_cell(index[0])[0]} to {_cell(index[-1])[0]}, {len(index):,} bars" \
        if len(index) else "no bars"
    trades = result.trades
    text = (
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        f"<title>{html.escape(name)} - quillon report</title>"
        f"<style>{_STYLE}</style></head><body>"
        f"<h1>{html.escape(name)}</h1><p class=\"sub\">{html.escape(span)}</p>"
        f'<img class="chart" alt="price, equity and drawdown" '
        f'src="data:image/png;base64,{png}">'
        f"<h2>Metrics</h2>{_metrics_table(result.stats)}"
        f"<h2>Trades ({len(trades):,})</h2>{_trades_table(trades)}"
        "</body></html>\n")
    if path is not None:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return text
