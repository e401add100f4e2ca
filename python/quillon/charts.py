"""The interactive chart of a run, drawn with Bokeh (imported here only, when a chart is
drawn).

Bokeh over the alternatives for three reasons, all measured: its JavaScript inlined into a
page is about 1.3 MB (the other well-kept choice ships a 4.8 MB bundle that cannot be
trimmed from Python), it draws on a canvas (thousands of glyphs stay smooth where SVG
does not), and its inline resources make one file that fetches nothing.

Every panel shares one x axis: the bar's position, not its time. Nights, weekends and
holidays then take no room (on 1-minute bars they would be three quarters of a time axis)
and the tick labels still read as dates. What cannot be seen is thinned before it is
written: beyond ``max_bars`` buckets, consecutive bars merge into one candle (first open,
highest high, lowest low, last close, summed volume) and each line keeps the lowest and the
highest point of every bucket, so no spike or drawdown trough disappears. Trades are never
thinned: each one is drawn and hoverable."""

from __future__ import annotations

import html
import math

from typing import Any, Optional

import numpy as np

__all__ = ["Chart", "chart", "run_title", "wants_static", "monthly_returns",
           "MAX_BARS"]

MAX_BARS = 4000  # candles (buckets) drawn per symbol before consecutive bars merge
_UP, _DOWN = "#26a69a", "#ef5350"
_WIN, _LOSS = "#1a7f37", "#c62828"
_EQUITY, _HOLD = "#2166ac", "#8c8c8c"
_PALETTE = ("#e08214", "#8073ac", "#1b9e77", "#d95f02", "#e7298a", "#66a61e", "#a6761d",
            "#1f78b4")
_STATIC = (".png", ".svg", ".pdf", ".jpg", ".jpeg", ".eps", ".ps", ".tif", ".tiff",
           ".webp")
_COSTS = ("brokerage", "stt", "exchange_txn", "sebi_fee", "stamp_duty", "gst")


def wants_static(path):
    """Whether ``path`` names an image (drawn with matplotlib) rather than a page."""
    return path is not None and str(path).lower().endswith(_STATIC)


def _bokeh():
    try:
        import bokeh  # noqa: F401
    except ImportError as e:
        raise ImportError("interactive charts need bokeh: pip install 'quillon[plot]' (or "
                          "pip install bokeh); plot(path='chart.png') or plot(static=True) "
                          "draws a static matplotlib figure instead") from e


def run_title(result):
    """The strategy on its symbol(s); never a placeholder name."""
    bars = result.bars
    where: Optional[str]
    if isinstance(bars, dict):
        names = list(bars)
        where = ", ".join(names) if len(names) <= 4 else \
            f"{', '.join(names[:3])} and {len(names) - 3} more"
    else:
        where = result.symbol if result.symbol and result.symbol != "ASSET" else None
    strategy = result.strategy_name
    if strategy and where:
        return f"{strategy} on {where}"
    if strategy or where:
        return strategy or where
    index = result.index
    if index is not None and len(index):
        return f"Signals, {index[0]:%Y-%m-%d} to {index[-1]:%Y-%m-%d}"
    return "Signals"


# ---- thinning ---------------------------------------------------------------------------

def _groups(positions, k):
    """Start offsets of the runs of ``positions`` that fall in one bucket of ``k``."""
    bucket = positions // k
    return np.concatenate(([0], np.flatnonzero(np.diff(bucket)) + 1)) if len(bucket) else \
        np.zeros(0, dtype=np.int64)


def candles(positions, o, h, low, c, v, k):
    """OHLCV merged into buckets of ``k`` positions: x (centre), width, open, high, low,
    close, volume and the index of each bucket's first bar."""
    if k <= 1 or not len(positions):
        return {"x": positions.astype(np.float64), "w": np.full(len(positions), 0.7),
                "open": o, "high": h, "low": low, "close": c, "volume": v,
                "first": np.arange(len(positions))}
    starts = _groups(positions, k)
    ends = np.append(starts[1:], len(positions)) - 1
    return {"x": (positions[starts] + positions[ends]) / 2.0,
            "w": (positions[ends] - positions[starts] + 0.7).astype(np.float64),
            "open": o[starts], "high": np.fmax.reduceat(h, starts),
            "low": np.fmin.reduceat(low, starts), "close": c[ends],
            "volume": np.add.reduceat(np.nan_to_num(v), starts),
            "first": starts}


def envelope(positions, values, k):
    """A line thinned to the lowest and the highest point of each bucket of ``k``
    positions, in time order: (x, y)."""
    values = np.asarray(values, dtype=np.float64)
    if k <= 1 or len(values) <= 2:
        return positions.astype(np.float64), values
    starts = _groups(positions, k)
    n = len(values)
    lo_fill = np.where(np.isnan(values), np.inf, values)
    hi_fill = np.where(np.isnan(values), -np.inf, values)
    bucket = np.repeat(np.arange(len(starts)), np.diff(np.append(starts, n)))
    lows = np.minimum.reduceat(lo_fill, starts)
    highs = np.maximum.reduceat(hi_fill, starts)
    # The first index of each bucket that holds its minimum (maximum).
    at_low = np.flatnonzero(lo_fill == lows[bucket])
    at_high = np.flatnonzero(hi_fill == highs[bucket])
    i_low = at_low[np.unique(bucket[at_low], return_index=True)[1]]
    i_high = at_high[np.unique(bucket[at_high], return_index=True)[1]]
    keep = np.unique(np.concatenate((i_low, i_high)))
    return positions[keep].astype(np.float64), values[keep]


# ---- monthly returns --------------------------------------------------------------------

def monthly_returns(result):
    """The strategy's return in each calendar month, in percent, as a DataFrame (years
    down, months 1-12 across): each month's last equity against the one before it (the
    initial capital for the first month)."""
    import pandas as pd
    equity = result.equity
    if not len(equity):
        return pd.DataFrame(columns=range(1, 13), dtype=float)
    index = equity.index
    local = index.tz_localize(None) if getattr(index, "tz", None) is not None else index
    months = local.to_period("M")
    last = pd.Series(equity.to_numpy(), index=months).groupby(level=0).last()
    before = last.shift(1)
    before.iloc[0] = result.raw.metrics.start_value
    change = (last / before - 1.0) * 100.0
    periods: Any = change.index
    frame = pd.DataFrame({"year": periods.year, "month": periods.month,
                          "ret": change.to_numpy()})
    table = frame.pivot(index="year", columns="month", values="ret")
    return table.reindex(columns=range(1, 13))


# ---- the chart --------------------------------------------------------------------------

class Chart:
    """An interactive chart: ``layout`` is the Bokeh layout. It shows itself in a notebook
    (as a self-contained frame), ``to_html()`` gives a standalone page and ``save(path)``
    writes one; nothing in it is fetched from a network."""

    def __init__(self, layout, title, height):
        self.layout, self.title, self.height = layout, title, height

    def __repr__(self):
        return f"<quillon.Chart {self.title!r}>"

    merged = 1  # bars per candle (1: none merged)

    def components(self):
        """(script, div) to place the chart in a page of one's own; the page must also
        carry ``resources()``."""
        from bokeh.embed import components
        return components(self.layout)

    def resources(self):
        """The Bokeh JavaScript this chart needs (only the bundles its models use), as
        inline <script> tags."""
        from bokeh.embed.bundle import bundle_for_objs_and_resources
        from bokeh.resources import INLINE
        return bundle_for_objs_and_resources([self.layout], INLINE).scripts()

    def to_html(self):
        from bokeh.embed import file_html
        from bokeh.resources import INLINE
        return file_html(self.layout, resources=INLINE, title=self.title)

    def save(self, path):
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.to_html())

    def _repr_html_(self):
        # A frame of its own: the chart's scripts run once the frame loads, whatever the
        # notebook front end does with scripts in an output cell.
        return (f'<iframe srcdoc="{html.escape(self.to_html(), quote=True)}" '
                f'style="width:100%;height:{self.height + 40}px;border:0"></iframe>')


def _local_ms(index):
    """Wall-clock times at the exchange, as milliseconds (the tick labels show them)."""
    local = index.tz_localize(None) if getattr(index, "tz", None) is not None else index
    return (local.asi8 // 1_000_000).astype(np.float64)


def _tools(figure):
    from bokeh.models import BoxZoomTool, PanTool, ResetTool, SaveTool, WheelZoomTool
    figure.add_tools(PanTool(dimensions="width"), WheelZoomTool(dimensions="width"),
                     BoxZoomTool(dimensions="width"), ResetTool(), SaveTool())
    figure.toolbar.active_drag = figure.select_one(PanTool)
    figure.toolbar.active_scroll = figure.select_one(WheelZoomTool)
    figure.toolbar.logo = None


_TICKS = """
const x = axis.data.x, t = axis.data.t;
let lo = 0, hi = x.length - 1;
if (hi < 0) return "";
while (lo < hi) { const mid = (lo + hi) >> 1; if (x[mid] < tick) lo = mid + 1; else hi = mid; }
if (lo > 0 && Math.abs(x[lo - 1] - tick) < Math.abs(x[lo] - tick)) lo -= 1;
const d = new Date(t[lo]);
const p = (n) => String(n).padStart(2, "0");
const day = d.getUTCFullYear() + "-" + p(d.getUTCMonth() + 1) + "-" + p(d.getUTCDate());
return intraday ? day + " " + p(d.getUTCHours()) + ":" + p(d.getUTCMinutes()) : day;
"""

# Each panel's y range follows what is in view: a price chart zoomed into a month keeps
# that month's candles filling the panel instead of the whole run's range.
_FIT = """
const a = xr.start, b = xr.end;
for (const [yr, parts, zero] of fits) {
  let min = Infinity, max = -Infinity;
  for (const [src, cols] of parts) {
    const x = src.data.x; const n = x.length;
    let lo = 0, hi = n;
    while (lo < hi) { const m = (lo + hi) >> 1; if (x[m] < a) lo = m + 1; else hi = m; }
    for (let i = Math.max(lo - 1, 0); i < n && x[i] <= b + 1; i++) {
      for (const c of cols) {
        const v = src.data[c][i];
        if (Number.isFinite(v)) { if (v < min) min = v; if (v > max) max = v; }
      }
    }
  }
  if (zero) { min = Math.min(min, 0); max = Math.max(max, 0); }
  if (min === Infinity) continue;
  const pad = (max - min) * 0.05 || Math.abs(max) * 0.01 || 1;
  yr.start = min - pad; yr.end = max + pad;
}
"""


class _Builder:
    def __init__(self, result, max_bars, height):
        from bokeh.models import ColumnDataSource, Range1d
        self.result = result
        self.bars = result.bars
        self.index = result.index
        self.n = len(self.index) if self.index is not None else 0
        self.k = max(1, math.ceil(self.n / max(int(max_bars), 1)))
        self.height = height
        self.x_range = Range1d(-1, max(self.n, 1), bounds=(-1 - self.n * 0.02,
                                                         self.n * 1.02 + 1),
                               min_interval=5)
        positions = np.arange(0, self.n, self.k)
        if self.n and positions[-1] != self.n - 1:
            positions = np.append(positions, self.n - 1)
        t = _local_ms(self.index)[positions] if self.n else np.zeros(0)
        self.axis = ColumnDataSource({"x": positions.astype(np.float64), "t": t}, name="axis")
        spacing = np.median(np.diff(self.index.asi8)) if self.n > 1 else 0
        self.intraday = bool(0 < spacing < 86_400 * 10**9 * 0.9)
        self.fits = []
        self.figures = []
        self.panel_height = 0

    def figure(self, height, ylabel, name, **kw):
        from bokeh.models import CustomJSTickFormatter, NumeralTickFormatter
        from bokeh.plotting import figure
        f = figure(x_range=self.x_range, height=height, sizing_mode="stretch_width",
                   tools="", name=name, min_border_left=60, **kw)
        _tools(f)
        f.yaxis.axis_label = ylabel
        f.yaxis.formatter = NumeralTickFormatter(format="0,0.[00]")
        f.xaxis.formatter = CustomJSTickFormatter(args={"axis": self.axis,
                                                        "intraday": self.intraday},
                                                  code=_TICKS)
        f.xaxis.major_label_orientation = 0
        f.grid.grid_line_alpha = 0.35
        self.panel_height += height
        return f

    def positions_of(self, symbol):
        """Each of ``symbol``'s bars' positions on the common axis."""
        if not isinstance(self.bars, dict):
            return np.arange(self.n)
        stamps = self.index.asi8
        return np.searchsorted(stamps, self.bars[symbol].timestamps).astype(np.int64)

    # -- price, volume and the strategy's indicators of one symbol --
    def symbol_panels(self, symbol, bars, height):
        from bokeh.models import ColumnDataSource, HoverTool, Range1d
        pos = self.positions_of(symbol)
        cd = candles(pos, bars.open, bars.high, bars.low, bars.close, bars.volume, self.k)
        t = _local_ms(bars.index)[cd["first"]] if len(pos) else np.zeros(0)
        up = cd["close"] >= cd["open"]
        src = ColumnDataSource({
            "x": cd["x"], "w": cd["w"], "t": t, "open": cd["open"], "high": cd["high"],
            "low": cd["low"], "close": cd["close"], "volume": cd["volume"],
            "color": np.where(up, _UP, _DOWN),
            "top": np.fmax(cd["open"], cd["close"]), "bottom": np.fmin(cd["open"],
                                                                       cd["close"])},
            name=f"candles:{symbol}")
        price = self.figure(height, "price", f"price:{symbol}", y_range=Range1d(0, 1))
        price.segment("x", "high", "x", "low", source=src, color="color", line_width=1)
        body = price.vbar("x", "w", "top", "bottom", source=src, fill_color="color",
                          line_color="color", line_width=0.6)
        what = "bar" if self.k == 1 else f"{self.k} bars"
        price.add_tools(HoverTool(renderers=[body], mode="vline", tooltips=[
            (what, "@t{%F %H:%M}"), ("open", "@open{0,0.00}"), ("high", "@high{0,0.00}"),
            ("low", "@low{0,0.00}"), ("close", "@close{0,0.00}"),
            ("volume", "@volume{0,0}")], formatters={"@t": "datetime"}))
        self.fits.append((price.y_range, src, ["high", "low"], False))
        panels = [price]
        own = []
        for j, ind in enumerate(i for i in self.result.indicators if i["symbol"] == symbol):
            values = ind["values"]
            if len(values) != len(pos):
                continue
            color = _PALETTE[j % len(_PALETTE)]
            if _overlays(values, bars.close):  # the candles alone set the panel's range
                self.line(price, pos, values, ind["name"], color, width=1.3, fit=False)
            else:
                own.append((ind, color))
        if np.nansum(np.abs(bars.volume)) > 0:
            vol = self.figure(max(60, height // 4), "volume", f"volume:{symbol}",
                              y_range=Range1d(0, 1))
            vol.vbar("x", "w", "volume", 0, source=src, fill_color="color",
                     line_color="color", alpha=0.6)
            self.fits.append((vol.y_range, src, ["volume"], True))
            panels.append(vol)
        for ind, color in own:
            f = self.figure(max(90, height // 3), ind["name"], f"indicator:{ind['name']}",
                            y_range=Range1d(0, 1))
            self.line(f, pos, ind["values"], ind["name"], color, width=1.3)
            f.legend.location = "top_left"
            panels.append(f)
        self.trades(price, symbol)
        if price.legend:  # none without indicators or trades
            price.legend.location = "top_left"
            price.legend.click_policy = "hide"
            price.legend.background_fill_alpha = 0.7
        return panels

    def line(self, f, pos, values, label, color, width=1.0, fit=True, zero=False):
        from bokeh.models import ColumnDataSource
        x, y = envelope(pos, values, self.k)
        src = ColumnDataSource({"x": x, "y": y}, name=f"line:{label}")
        f.line("x", "y", source=src, color=color, line_width=width, legend_label=label)
        if fit:
            self.fits.append((f.y_range, src, ["y"], zero))
        return src

    # -- every trade: entry and exit marked, joined by a line coloured by its P&L --
    def trades(self, price, symbol):
        from bokeh.models import ColumnDataSource, HoverTool
        trades = self.result.trades
        if isinstance(self.bars, dict):
            trades = trades[trades["symbol"] == symbol]
        if not len(trades):
            return
        pos = self.positions_of(symbol)
        entry_bar = trades["entry_bar"].to_numpy()
        exit_bar = trades["exit_bar"].to_numpy()
        last = len(pos) - 1
        pnl = trades["pnl"].to_numpy()
        long = trades["direction"].to_numpy() > 0
        data = {
            "x0": pos[np.clip(entry_bar, 0, last)].astype(np.float64),
            "x1": pos[np.clip(exit_bar, 0, last)].astype(np.float64),
            "y0": trades["entry_price"].to_numpy(), "y1": trades["exit_price"].to_numpy(),
            "entry": _local_ms(_as_index(trades["entry_time"])),
            "exit": _local_ms(_as_index(trades["exit_time"])),
            "side": np.where(long, "long", "short"), "size": trades["size"].to_numpy(),
            "pnl": pnl, "ret": trades["return_pct"].to_numpy(),
            "fees": trades["fees"].to_numpy(),
            "reason": trades["exit_reason"].astype(str).to_numpy(),
            "color": np.where(pnl > 0, _WIN, _LOSS),
            "number": np.arange(1, len(trades) + 1),
        }
        for name in _COSTS:
            data[name] = trades[name].to_numpy()
        src = ColumnDataSource(data, name=f"trades:{symbol}")
        joins = price.segment("x0", "y0", "x1", "y1", source=src, color="color", line_width=2,
                              line_dash="dashed", alpha=0.9, legend_label="trade")
        shown = []
        for side, marker, label in (("long", "triangle", "long entry"),
                                    ("short", "inverted_triangle", "short entry")):
            keep = long if side == "long" else ~long
            if not keep.any():
                continue  # no legend entry for a side that never traded
            from bokeh.models import CDSView, BooleanFilter
            view = CDSView(filter=BooleanFilter(keep.tolist()))
            shown.append(price.scatter("x0", "y0", source=src, view=view, marker=marker,
                                       size=10, fill_color=_UP if side == "long" else _DOWN,
                                       line_color="#222222", legend_label=label))
        shown.append(price.scatter("x1", "y1", source=src, marker="x", size=9,
                                   line_color="color", line_width=2, legend_label="exit"))
        costs = ", ".join(f"{label} @{name}{{0,0.00}}" for name, label in (
            ("brokerage", "brokerage"), ("stt", "STT"), ("exchange_txn", "exchange"),
            ("sebi_fee", "SEBI"), ("stamp_duty", "stamp"), ("gst", "GST")))
        price.add_tools(HoverTool(renderers=[joins, *shown], tooltips=[
            ("trade", "#@number @side, size @size{0,0.[0000]}"),
            ("entry", "@entry{%F %H:%M} at @y0{0,0.00}"),
            ("exit", "@exit{%F %H:%M} at @y1{0,0.00} (@reason)"),
            ("P&L", "@pnl{0,0.00} (@ret{0.00}%)"), ("fees", "@fees{0,0.00}"),
            ("costs", costs)], formatters={"@entry": "datetime", "@exit": "datetime"}))

    # -- equity against buy-and-hold, and the drawdown --
    def equity_panels(self, height):
        from bokeh.models import HoverTool, Range1d
        pos = np.arange(self.n)
        eq = self.figure(height, "equity", "equity", y_range=Range1d(0, 1))
        eq_src = self.line(eq, pos, self.result.equity.to_numpy(), "strategy", _EQUITY,
                           width=1.6)
        hold = self.result.buy_and_hold()
        if hold is not None:
            self.line(eq, pos, hold.to_numpy(), "buy and hold", _HOLD, width=1.1)
        eq_src.data["t"] = _local_ms(self.index)[eq_src.data["x"].astype(np.int64)] \
            if self.n else np.zeros(0)
        eq.add_tools(HoverTool(renderers=[eq.renderers[0]], mode="vline", tooltips=[
            ("time", "@t{%F %H:%M}"), ("equity", "@y{0,0.00}")],
            formatters={"@t": "datetime"}))
        eq.legend.location = "top_left"
        eq.legend.click_policy = "hide"
        dd = self.figure(max(80, height // 2), "drawdown %", "drawdown",
                         y_range=Range1d(0, 1))
        x, y = envelope(pos, -self.result.drawdown.to_numpy(), self.k)
        from bokeh.models import ColumnDataSource
        dd_src = ColumnDataSource({"x": x, "y": y}, name="line:drawdown")
        dd.varea("x", 0, "y", source=dd_src, fill_color=_DOWN, fill_alpha=0.45)
        self.fits.append((dd.y_range, dd_src, ["y"], True))
        return [eq, dd]

    def follow_x(self):
        from bokeh.models import CustomJS
        grouped: dict = {}
        for y_range, src, cols, zero in self.fits:
            entry = grouped.setdefault(y_range.id, [y_range, [], zero])
            entry[1].append([src, cols])
        fits = list(grouped.values())
        callback = CustomJS(args={"xr": self.x_range, "fits": fits}, code=_FIT)
        self.x_range.js_on_change("start", callback)
        self.x_range.js_on_change("end", callback)
        # The first fit, before any zoom, done here so the page opens fitted.
        for y_range, parts, zero in fits:
            values = np.concatenate([np.asarray(src.data[c], dtype=np.float64)
                                     for src, cols in parts for c in cols])
            values = values[np.isfinite(values)]
            if not len(values):
                continue
            lo, hi = float(values.min()), float(values.max())
            if zero:
                lo, hi = min(lo, 0.0), max(hi, 0.0)
            pad = (hi - lo) * 0.05 or abs(hi) * 0.01 or 1.0
            y_range.start, y_range.end = lo - pad, hi + pad


def _as_index(series):
    import pandas as pd
    return pd.DatetimeIndex(series)


def _overlays(values, close):
    """Whether an indicator reads on the price's scale (a moving average, a band) rather
    than its own (an oscillator, a volume measure, a signal)."""
    v = np.asarray(values, dtype=np.float64)
    c = np.asarray(close, dtype=np.float64)
    ok = np.isfinite(v) & np.isfinite(c) & (c != 0)
    if not ok.any():
        return False
    return bool(np.median(np.abs(v[ok] / c[ok] - 1.0)) < 0.25)


def monthly_figure(result, name="monthly"):
    """Years down, months across, each cell the month's return, coloured by sign."""
    from bokeh.models import ColumnDataSource, HoverTool, LinearColorMapper
    from bokeh.plotting import figure
    table = monthly_returns(result)
    names = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
             "Dec"]
    years = [str(y) for y in table.index]
    rows = [(str(y), names[m - 1], float(table.at[y, m])) for y in table.index
            for m in table.columns if np.isfinite(table.at[y, m])]
    values = np.array([r[2] for r in rows]) if rows else np.zeros(0)
    src = ColumnDataSource({"year": [r[0] for r in rows], "month": [r[1] for r in rows],
                            "ret": values,
                            "label": [f"{v:.1f}" for v in values]}, name=name)
    top = float(np.max(np.abs(values))) if len(values) else 1.0
    mapper = LinearColorMapper(palette=_DIVERGING, low=-top or -1.0, high=top or 1.0)
    height = 60 + 28 * max(len(years), 1)
    f = figure(x_range=names, y_range=list(reversed(years)) or [""], height=height,
               sizing_mode="stretch_width", tools="", toolbar_location=None,
               title="Monthly returns [%]", name="monthly_returns", min_border_left=60)
    f.rect("month", "year", 1, 1, source=src, line_color="white",
           fill_color={"field": "ret", "transform": mapper})
    f.text("month", "year", text="label", source=src, text_align="center",
           text_baseline="middle", text_font_size="8pt", color="#111111")
    f.add_tools(HoverTool(tooltips=[("month", "@month @year"), ("return", "@ret{0.00}%")]))
    f.grid.grid_line_color = None
    f.axis.axis_line_color = None
    f.axis.major_tick_line_color = None
    return f, height


# Red through white to green, symmetric so a flat month is white.
_DIVERGING = ("#a50026", "#d73027", "#f46d43", "#fdae61", "#fee08b", "#ffffbf", "#d9ef8b",
              "#a6d96a", "#66bd63", "#1a9850", "#006837")


def chart(result, *, max_bars=MAX_BARS, height=360, title=None):
    """The interactive chart of ``result`` (see the module's text); ``max_bars`` candles at
    most per symbol before consecutive bars merge."""
    _bokeh()
    from bokeh.layouts import column, gridplot
    from bokeh.models import TabPanel, Tabs
    b = _Builder(result, max_bars, height)
    name = title or run_title(result)
    parts: list = []
    bars = result.bars
    if isinstance(bars, dict):
        tabs = []
        for symbol, sb in bars.items():
            b.panel_height = 0
            panels = b.symbol_panels(symbol, sb, height)
            tabs.append(TabPanel(child=gridplot([[p] for p in panels], merge_tools=True,
                                                toolbar_location="right",
                                                sizing_mode="stretch_width"),
                                 title=symbol))
        symbol_height = b.panel_height
        parts.append(Tabs(tabs=tabs, sizing_mode="stretch_width", name="symbols"))
        b.panel_height = symbol_height
        stack = b.equity_panels(int(height * 0.8))
    elif bars is not None:
        stack = b.symbol_panels(result.symbol, bars, height) + \
            b.equity_panels(int(height * 0.8))
    else:
        stack = b.equity_panels(int(height * 0.8))
    b.follow_x()
    parts.append(gridplot([[p] for p in stack], merge_tools=True, toolbar_location="right",
                          sizing_mode="stretch_width"))
    monthly, monthly_height = monthly_figure(result)
    parts.append(monthly)
    layout = column(*parts, sizing_mode="stretch_width", name="chart")
    chart = Chart(layout, name, b.panel_height + monthly_height + 60)
    chart.merged = b.k
    return chart


def heatmap_chart(grid, x, y, metric, cmap="viridis", annotate=True, fmt="{:.2f}"):
    """A sweep's pivoted ``grid`` (``y`` down, ``x`` across) as an interactive heatmap: the
    parameter values are categories, so every label is shown whole."""
    _bokeh()
    from bokeh.models import ColorBar, ColumnDataSource, HoverTool, LinearColorMapper
    from bokeh.palettes import Viridis256, all_palettes
    from bokeh.plotting import figure
    xs = [str(v) for v in grid.columns]
    ys = [str(v) for v in grid.index]
    values = grid.to_numpy(dtype=float)
    cells = [(xs[j], ys[i], values[i, j]) for i in range(len(ys)) for j in range(len(xs))
             if np.isfinite(values[i, j])]
    vals = np.array([c[2] for c in cells], dtype=np.float64)
    src = ColumnDataSource({"x": [c[0] for c in cells], "y": [c[1] for c in cells],
                            "value": vals,
                            "label": [fmt.format(v) for v in vals] if annotate else
                            [""] * len(cells)}, name="heatmap")
    name = cmap if isinstance(cmap, str) else "viridis"
    family = {k.lower(): k for k in all_palettes}.get(name.lower())
    palette = all_palettes[family][max(all_palettes[family])] if family else Viridis256
    if name.lower().endswith("_r") and name[:-2].lower() in {k.lower() for k in all_palettes}:
        base = {k.lower(): k for k in all_palettes}[name[:-2].lower()]
        palette = tuple(reversed(all_palettes[base][max(all_palettes[base])]))
    lo, hi = (float(vals.min()), float(vals.max())) if len(vals) else (0.0, 1.0)
    mapper = LinearColorMapper(palette=palette, low=lo, high=hi if hi > lo else lo + 1.0)
    longest = max((len(v) for v in ys), default=1)
    f = figure(x_range=xs, y_range=ys, title=metric, tools="pan,wheel_zoom,reset,save",
               height=max(260, 80 + 34 * len(ys)), width=max(360, 140 + 48 * len(xs)
                                                            + 7 * longest),
               name="heatmap_figure", min_border_left=40 + 7 * longest)
    f.toolbar.logo = None
    f.rect("x", "y", 1, 1, source=src, line_color=None,
           fill_color={"field": "value", "transform": mapper})
    if annotate:
        f.text("x", "y", text="label", source=src, text_align="center",
               text_baseline="middle", text_font_size="8pt", color="white")
    f.add_tools(HoverTool(tooltips=[(x, "@x"), (y, "@y"), (metric, "@value{0,0.0000}")]))
    f.xaxis.axis_label, f.yaxis.axis_label = x, y
    f.grid.grid_line_color = None
    f.add_layout(ColorBar(color_mapper=mapper, title=metric), "right")
    return Chart(f, f"{metric} by {x} and {y}", f.height)
