"""result.plot() and result.to_html(): the static figure's panels and markers, the
interactive chart's panels, thinning and trades, buy-and-hold run through the engine, and a
report that is one self-contained file -- parsed back with the standard library's HTML
parser (the headless-browser test is test_report_browser.py)."""

import html.parser
import math
import subprocess
import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("matplotlib")
pytest.importorskip("bokeh")

import _quillon  # noqa: E402
import quillon as ql  # noqa: E402
from facade_data import arrays, frame  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n"


class Cross(ql.Strategy):
    fast, slow = 10, 30

    def init(self):
        self.f = self.I(ql.sma, self.data.Close, self.fast)
        self.s = self.I(ql.sma, self.data.Close, self.slow)

    def next(self):
        if np.isnan(self.s[-1]):
            return
        if not self.position and self.f[-1] > self.s[-1]:
            self.buy(size=0.5, sl=self.data.Close[-1] * 0.93)
        elif self.position and self.f[-1] < self.s[-1]:
            self.close()


@pytest.fixture(scope="module")
def result():
    return ql.Backtest(frame(n=700), Cross, capital=200_000).run()


@pytest.fixture(scope="module")
def portfolio():
    class Each(ql.Strategy):
        def next(self):
            for s in self.symbols:
                if len(self.data[s]) % 40 == 10 and s not in self.position:
                    self.buy(symbol=s, size=0.3)
                elif len(self.data[s]) % 40 == 30 and s in self.position:
                    self.close(s)

    return ql.Backtest({s: frame(s, n=400) for s in ("INFY", "TATASTEEL")}, Each).run()


# ---- buy and hold ---------------------------------------------------------------------

def test_buy_and_hold_is_the_engine_holding_from_the_first_bar(result):
    df = frame(n=700)
    hold = result.buy_and_hold()
    entries = np.zeros(len(df), bool)
    entries[0] = True
    cfg = _quillon.BacktestConfig(initial_capital=200_000.0, periods_per_year=252.0,
                                  fee_segment="NSE-DELIVERY")
    want = _quillon.run_single_backtest(*arrays(df), entries, np.zeros(len(df), bool),
                                        symbol="ASSET", config=cfg)
    assert hold.to_numpy().tobytes() == want.equity_curve().tobytes()
    assert hold.index.equals(result.equity.index)


def test_buy_and_hold_over_symbols_on_one_calendar_is_the_portfolio_runner(portfolio):
    hold = portfolio.buy_and_hold()
    n = len(frame(n=400))
    entries = np.zeros(n, bool)
    entries[0] = True
    cfg = _quillon.BacktestConfig(periods_per_year=252.0 * 2, fee_segment="NSE-DELIVERY",
                                  session_tz_offset_ns=_quillon.IST_OFFSET_NS)
    universe = [(*arrays(frame(s, n=400)), entries, np.zeros(n, bool), 1, 1.0, s)
                for s in ("INFY", "TATASTEEL")]
    want = _quillon.run_portfolio_backtest(universe, config=cfg).result.equity_curve()
    assert hold.to_numpy().tobytes() == want.tobytes()


# ---- the figure ------------------------------------------------------------------------

def test_plot_has_price_equity_and_drawdown_with_every_trade_marked(result, tmp_path):
    path = tmp_path / "run.png"
    fig = result.plot(path)
    price, equity, drawdown = fig.axes
    marked = sum(len(c.get_offsets()) for c in price.collections)
    assert marked == 2 * len(result.trades)  # an entry and an exit per trade
    strategy_line, hold_line = equity.get_lines()
    assert np.array_equal(strategy_line.get_ydata(), result.equity.to_numpy())
    assert np.array_equal(hold_line.get_ydata(), result.buy_and_hold().to_numpy())
    assert len(drawdown.collections) == 1
    assert path.read_bytes().startswith(PNG)


def test_plot_of_several_symbols_draws_each(portfolio, tmp_path):
    fig = portfolio.plot(tmp_path / "p.svg")
    price = fig.axes[0]
    assert [line.get_label() for line in price.get_lines()] == ["INFY", "TATASTEEL"]
    assert (tmp_path / "p.svg").read_text().lstrip().startswith("<?xml")


@pytest.mark.slow
def test_plot_leaves_pyplot_alone_and_needs_no_display(result):
    code = ("import sys, quillon as ql, pickle; r = pickle.load(sys.stdin.buffer); "
            "r.plot(static=True); import matplotlib.pyplot as plt; "
            "assert plt.get_fignums() == [], plt.get_fignums(); "
            "assert 'quillon' in sys.modules")
    import pickle
    env = {"MPLBACKEND": "", "DISPLAY": "", "PATH": "/usr/bin:/bin"}
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(result), env=env,
                         capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr.decode()


def test_importing_quillon_does_not_import_matplotlib_or_bokeh():
    code = ("import sys, quillon; assert 'matplotlib' not in sys.modules; "
            "assert 'bokeh' not in sys.modules")
    assert subprocess.run([sys.executable, "-c", code], timeout=300).returncode == 0


# ---- the report --------------------------------------------------------------------------

class Page(html.parser.HTMLParser):
    """Tables (by class, as rows of cell texts) and images of a page."""

    def __init__(self):
        super().__init__()
        self.tables, self.images, self.links, self.scripts = {}, [], [], 0
        self.script_sources, self.headings = [], []
        self._table = self._row = self._cell = self._heading = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "table":
            self._table = self.tables.setdefault(a.get("class"), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
        elif tag in ("td", "th") and self._row is not None:
            self._cell = []
        elif tag == "img":
            self.images.append(a)
        elif tag == "script":
            self.scripts += 1
            if "src" in a:
                self.script_sources.append(a["src"])
        elif tag == "h1":
            self._heading = []
        for key in ("href", "src"):
            if key in a and tag != "img":
                self.links.append(a[key])

    def handle_endtag(self, tag):
        if tag == "h1" and self._heading is not None:
            self.headings.append("".join(self._heading))
            self._heading = None
        if tag in ("td", "th") and self._cell is not None:
            self._row.append("".join(self._cell).strip())
            self._cell = None
        elif tag == "tr" and self._row is not None:
            self._table.append(self._row)
            self._row = None
        elif tag == "table":
            self._table = None

    def handle_data(self, data):
        if self._heading is not None:
            self._heading.append(data)
        if self._cell is not None:
            self._cell.append(data)


def parse(text):
    page = Page()
    page.feed(text)
    page.close()
    return page


def test_the_report_is_one_file_with_chart_metrics_and_trades(result, tmp_path):
    path = tmp_path / "report.html"
    text = result.to_html(path)
    assert path.read_text(encoding="utf-8") == text
    page = parse(text)
    # The chart: scripts inside the page, nothing fetched, no image files.
    assert page.scripts >= 2 and page.script_sources == [] and page.links == []
    assert page.images == []
    assert '"name":"trades:ASSET"' in text.replace(" ", "") or "trades:ASSET" in text
    # The run's settings and parameters.
    settings = dict(page.tables["settings"][1:])
    assert settings["Strategy"] == "Cross" and settings["Capital"] == "200,000.00"
    assert settings["Fee schedule"] == "NSE-DELIVERY"
    assert dict(page.tables["params"][1:]) == {"fast": "10", "slow": "30"}
    # Every metric with its value, then the figures the engine's metrics leave out.
    metrics = dict(page.tables["metrics"][1:])
    stats = result.stats
    assert list(metrics)[:len(stats)] == list(stats.index)
    assert metrics["Trades"] == f"{stats['Trades']:,}"
    assert metrics["Sharpe Ratio"] == f"{stats['Sharpe Ratio']:,.2f}"
    assert metrics["Annualisation [periods/year]"] == "252.00"
    equity = result.equity
    years = (equity.index[-1] - equity.index[0]).days / 365.25
    cagr = ((equity.iloc[-1] / 200_000) ** (1 / years) - 1) * 100
    assert metrics["CAGR [%]"] == f"{cagr:,.2f}"
    vol = equity.pct_change().iloc[1:].std() * math.sqrt(252) * 100
    assert metrics["Volatility (ann.) [%]"] == f"{vol:,.2f}"
    hold = result.buy_and_hold()
    assert metrics["Buy & Hold Return [%]"] == f"{(hold.iloc[-1] / 200_000 - 1) * 100:,.2f}"
    # Every trade, in order, with its itemised costs.
    rows = page.tables["trades"]
    trades = result.trades
    head = rows[0]
    assert head[:3] == ["Entry", "Exit", "Symbol"] and len(rows) - 1 == len(trades) > 3
    assert head[-6:] == ["Brokerage", "STT", "Exchange Txn", "SEBI Fee", "Stamp Duty", "GST"]
    assert [r[7] for r in rows[1:]] == [f"{p:,.2f}" for p in trades["pnl"]]
    assert [r[10] for r in rows[1:]] == trades["exit_reason"].tolist()
    assert rows[1][0] == trades["entry_time"].iloc[0].strftime("%Y-%m-%d")
    for k, name in enumerate(("brokerage", "stt", "exchange_txn", "sebi_fee", "stamp_duty",
                              "gst")):
        assert [r[11 + k] for r in rows[1:]] == [f"{v:,.2f}" for v in trades[name]]
    assert trades["stt"].sum() > 0  # delivery trades pay STT: the column is not empty
    # The monthly returns: each month's last equity against the month before's.
    monthly = {r[0]: r[1:13] for r in page.tables["monthly"][1:]}
    ends = equity.tz_localize(None).resample("ME").last().dropna()
    before = np.concatenate(([200_000.0], ends.to_numpy()[:-1]))
    for stamp, end, start in zip(ends.index, ends.to_numpy(), before):
        assert monthly[str(stamp.year)][stamp.month - 1] == f"{(end / start - 1) * 100:.2f}"


def test_text_in_the_report_is_escaped(tmp_path):
    r = ql.Backtest(frame(n=120), Cross, symbol="</script><b>&co</b>").run()
    text = r.to_html(title="A <script>alert(1)</script> run")
    page = parse(text)
    assert "<script>alert(1)" not in text and "</script><b>" not in text
    assert page.headings[0] == "A <script>alert(1)</script> run"
    assert any("</script><b>&co</b>" == row[2] for row in page.tables["trades"][1:])


def test_a_run_without_trades_still_reports(tmp_path):
    class Idle(ql.Strategy):
        pass

    page = parse(ql.Backtest(frame(n=50), Idle).run().to_html(tmp_path / "idle.html"))
    assert len(page.tables["trades"]) == 1  # the heading row only
    assert dict(page.tables["metrics"][1:])["Trades"] == "0"


# ---- the interactive chart ------------------------------------------------------------------

class CrossRsi(Cross):
    def init(self):
        super().init()
        self.r = self.I(ql.rsi, self.data.Close, 14)


class Both(ql.Strategy):
    """Long on a rising fast average, short on a falling one."""

    def init(self):
        self.f = self.I(ql.sma, self.data.Close, 5)
        self.s = self.I(ql.sma, self.data.Close, 20)

    def next(self):
        if np.isnan(self.s[-1]):
            return
        want = 1 if self.f[-1] > self.s[-1] else -1
        p = self.position
        if p is not None and p.direction != want:
            self.close()
        elif p is None:
            (self.buy if want > 0 else self.sell)(size=0.5)


def named(chart, name):
    return chart.layout.select_one({"name": name})


def legend_labels(figure):
    return [item.label.value for legend in figure.legend for item in legend.items]


def test_chart_draws_candles_volume_indicators_equity_and_drawdown():
    r = ql.Backtest(frame(n=300), CrossRsi, symbol="INFY").run()
    chart = r.plot()
    candles = named(chart, "candles:INFY")
    bars = r.bars
    assert np.array_equal(candles.data["high"], bars.high)
    assert np.array_equal(candles.data["volume"], bars.volume)
    price = named(chart, "price:INFY")
    # The averages read on the price's scale, so they overlay it; the RSI gets a panel.
    assert {"sma(10)", "sma(30)"} <= set(legend_labels(price))
    rsi = named(chart, "indicator:rsi(14)")
    assert rsi is not None and rsi.x_range is price.x_range
    line = named(chart, "line:rsi(14)")
    assert np.array_equal(line.data["y"], ql.rsi(bars.close, 14), equal_nan=True)
    equity = named(chart, "equity")
    assert equity.x_range is price.x_range and named(chart, "line:drawdown").data["y"].min() == \
        pytest.approx(-r.drawdown.max())
    assert set(legend_labels(equity)) == {"strategy", "buy and hold"}
    assert chart.title == "CrossRsi on INFY"
    assert r.params == {"fast": 10, "slow": 30}


@pytest.mark.parametrize("strategy, sides", [(Cross, {"long entry"}),
                                             (Both, {"long entry", "short entry"})])
def test_legends_show_only_the_sides_that_traded(strategy, sides, tmp_path):
    r = ql.Backtest(frame(n=400), strategy, symbol="TCS").run()
    assert set(np.sign(r.trades["direction"])) == ({1} if len(sides) == 1 else {-1, 1})
    price = named(r.plot(), "price:TCS")
    labels = set(legend_labels(price))
    assert labels & {"long entry", "short entry"} == sides
    static = [t.get_text() for t in r.plot(static=True).axes[0].get_legend().get_texts()]
    assert ("sell short" in static) == ("short entry" in sides)


@pytest.mark.parametrize("symbol, want", [(None, "Cross"), ("SBIN", "Cross on SBIN")])
def test_titles_name_the_strategy_and_symbol_never_a_placeholder(symbol, want):
    r = ql.Backtest(frame(n=120), Cross, symbol=symbol).run()
    assert r.title == want
    title = r.plot(static=True).axes[0].get_title()
    assert title.startswith(f"{want}:")
    signals = ql.Backtest.from_signals(frame(n=120), np.zeros(120, bool), np.zeros(120, bool))
    assert "ASSET" not in signals.title and "backtest" not in signals.title.lower()


def test_a_long_run_is_thinned_but_every_trade_is_drawn(result):
    chart = result.plot(max_bars=50)
    k = math.ceil(len(result.bars) / 50)
    candles = named(chart, "candles:ASSET")
    assert chart.merged == k and len(candles.data["x"]) == math.ceil(len(result.bars) / k)
    frame_ = pd.DataFrame({"open": result.bars.open, "high": result.bars.high,
                           "low": result.bars.low, "close": result.bars.close,
                           "volume": result.bars.volume})
    want = frame_.groupby(np.arange(len(frame_)) // k).agg(
        {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"})
    for col in want.columns:
        assert np.allclose(candles.data[col], want[col].to_numpy()), col
    trades = named(chart, "trades:ASSET")
    assert np.array_equal(trades.data["pnl"], result.trades["pnl"].to_numpy())
    assert np.array_equal(trades.data["stt"], result.trades["stt"].to_numpy())
    # Each bucket keeps its lowest and highest point: the deepest drawdown survives.
    dd = named(chart, "line:drawdown").data["y"]
    assert len(dd) <= 2 * len(candles.data["x"]) and dd.min() == -result.drawdown.max()


def test_a_thinned_line_keeps_every_buckets_extremes():
    from quillon.charts import envelope
    rng = np.random.default_rng(7)
    values = rng.standard_normal(1003).cumsum()
    values[[5, 500]] = np.nan
    x, y = envelope(np.arange(1003), values, 10)
    assert np.all(np.diff(x) > 0)
    for b in range(0, 1003, 10):
        chunk = values[b:b + 10]
        inside = y[(x >= b) & (x < b + 10)]
        assert np.nanmin(chunk) in inside and np.nanmax(chunk) in inside


def test_chart_of_several_symbols_has_a_tab_each_and_their_trades(portfolio, tmp_path):
    chart = portfolio.plot(tmp_path / "p.html")
    tabs = named(chart, "symbols")
    assert [t.title for t in tabs.tabs] == ["INFY", "TATASTEEL"]
    trades = portfolio.trades
    for s in ("INFY", "TATASTEEL"):
        src = named(chart, f"trades:{s}")
        assert np.array_equal(src.data["pnl"], trades.loc[trades["symbol"] == s,
                                                          "pnl"].to_numpy())
    assert np.array_equal(named(chart, "line:strategy").data["y"],
                          portfolio.equity.to_numpy())
    assert "<html" in (tmp_path / "p.html").read_text(encoding="utf-8")[:200].lower()
