"""result.plot() and result.to_html(): the figure's panels and markers, buy-and-hold run
through the engine, and a report that is one self-contained file -- parsed back with the
standard library's HTML parser, and rendered in a headless browser where one is installed."""

import base64
import html.parser
import shutil
import subprocess
import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("matplotlib")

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
            "r.plot(); import matplotlib.pyplot as plt; "
            "assert plt.get_fignums() == [], plt.get_fignums(); "
            "assert 'quillon' in sys.modules")
    import pickle
    env = {"MPLBACKEND": "", "DISPLAY": "", "PATH": "/usr/bin:/bin"}
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(result), env=env,
                         capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr.decode()


def test_importing_quillon_does_not_import_matplotlib():
    code = "import sys, quillon; assert 'matplotlib' not in sys.modules"
    assert subprocess.run([sys.executable, "-c", code], timeout=300).returncode == 0


# ---- the report --------------------------------------------------------------------------

class Page(html.parser.HTMLParser):
    """Tables (by class, as rows of cell texts) and images of a page."""

    def __init__(self):
        super().__init__()
        self.tables, self.images, self.links, self.scripts = {}, [], [], 0
        self._table = self._row = self._cell = None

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
        for key in ("href", "src"):
            if key in a and tag != "img":
                self.links.append(a[key])

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self._row.append("".join(self._cell).strip())
            self._cell = None
        elif tag == "tr" and self._row is not None:
            self._table.append(self._row)
            self._row = None
        elif tag == "table":
            self._table = None

    def handle_data(self, data):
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
    # The chart: one PNG inside the page, nothing fetched.
    (img,) = page.images
    head, _, data = img["src"].partition(",")
    assert head == "data:image/png;base64"
    assert base64.b64decode(data).startswith(PNG)
    assert page.links == [] and page.scripts == 0
    assert "http://" not in text and "https://" not in text
    # Every metric with its value.
    metrics = dict(page.tables["metrics"][1:])
    stats = result.stats
    assert list(metrics) == list(stats.index)
    assert metrics["Trades"] == f"{stats['Trades']:,}"
    assert metrics["Sharpe Ratio"] == f"{stats['Sharpe Ratio']:,.2f}"
    assert metrics["Annualisation [periods/year]"] == "252.00"
    # Every trade, in order.
    rows = page.tables["trades"]
    trades = result.trades
    assert rows[0][:3] == ["Entry", "Exit", "Symbol"] and len(rows) - 1 == len(trades) > 3
    assert [r[7] for r in rows[1:]] == [f"{p:,.2f}" for p in trades["pnl"]]
    assert [r[10] for r in rows[1:]] == trades["exit_reason"].tolist()
    assert rows[1][0] == trades["entry_time"].iloc[0].strftime("%Y-%m-%d")


def test_text_in_the_report_is_escaped(tmp_path):
    r = ql.Backtest(frame(n=120), Cross, symbol="<b>&co</b>").run()
    page = parse(r.to_html(title="A <script>alert(1)</script> run"))
    assert page.scripts == 0
    assert any("<b>&co</b>" == row[2] for row in page.tables["trades"][1:])


def test_a_run_without_trades_still_reports(tmp_path):
    class Idle(ql.Strategy):
        pass

    page = parse(ql.Backtest(frame(n=50), Idle).run().to_html(tmp_path / "idle.html"))
    assert len(page.tables["trades"]) == 1  # the heading row only
    assert dict(page.tables["metrics"][1:])["Trades"] == "0"


BROWSERS = ("chromium", "chromium-browser", "google-chrome", "headless_shell")


@pytest.mark.slow
def test_the_report_renders_in_a_headless_browser(result, tmp_path):
    browser = next((shutil.which(b) for b in BROWSERS if shutil.which(b)), None)
    if browser is None:
        pytest.skip("no headless Chromium installed")
    page = tmp_path / "report.html"
    result.to_html(page)
    shot = tmp_path / "shot.png"
    subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu",
                    "--no-first-run", f"--screenshot={shot}", "--window-size=1280,2000",
                    page.as_uri()], capture_output=True, timeout=120)
    assert shot.exists() and shot.read_bytes().startswith(PNG)
    from matplotlib.image import imread
    pixels = imread(str(shot))
    assert pixels.std() > 0.05  # something was drawn, not a blank page
