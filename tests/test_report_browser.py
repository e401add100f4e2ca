"""The written report opened in a real headless Chromium (Debian's package; skipped where
none is installed): the chart renders with its panels, the trades' hover data holds every
trade, no request leaves the machine, the console stays clean, and a phone-width window
shows the page without sideways scrolling of the page itself. Screenshots are kept in
build/test-artifacts/ (or $QUILLON_TEST_ARTIFACTS), with the time to first paint and to a
rendered chart, for a person to look at."""

import json
import os
import pathlib
import time

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("bokeh")

import quillon as ql  # noqa: E402
from browser import Browser, find_chromium  # noqa: E402
from facade_data import frame  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n"
ARTIFACTS = pathlib.Path(os.environ.get("QUILLON_TEST_ARTIFACTS") or
                         pathlib.Path(__file__).resolve().parent.parent / "build" /
                         "test-artifacts")

RENDERED = ("typeof Bokeh !== 'undefined' && Bokeh.documents.length > 0 && "
            "[...Bokeh.index].length > 0 && [...Bokeh.index].every(v => v.has_finished())")


class LongShort(ql.Strategy):
    fast, slow = 5, 20

    def init(self):
        self.f = self.I(ql.sma, self.data.Close, self.fast)
        self.s = self.I(ql.sma, self.data.Close, self.slow)
        self.r = self.I(ql.rsi, self.data.Close, 14)

    def next(self):
        if np.isnan(self.s[-1]):
            return
        want = 1 if self.f[-1] > self.s[-1] else -1
        p = self.position
        if p is not None and p.direction != want:
            self.close()
        elif p is None:
            (self.buy if want > 0 else self.sell)(size=0.5)


@pytest.fixture(scope="module")
def chromium():
    binary = find_chromium()
    if binary is None:
        pytest.skip("no headless Chromium installed (Debian: apt-get install chromium)")
    return binary


def _model(browser, name, expression):
    return browser.evaluate(
        f"(() => {{ const m = Bokeh.documents[0].get_model_by_name({json.dumps(name)}); "
        f"return m === null ? null : {expression}; }})()")


def _open(browser, path):
    start = time.monotonic()
    browser.navigate(path.as_uri())
    assert browser.wait_until(RENDERED, timeout=60), "the chart did not render"
    ready = time.monotonic() - start
    # The paint entry is recorded once a frame is presented, which can follow the chart's
    # own "finished": wait for it (a few seconds at most) rather than read it too early.
    paint = browser.evaluate(
        "new Promise(done => { new PerformanceObserver(list => { for (const e of "
        "list.getEntries()) if (e.name === 'first-contentful-paint') done(e.startTime); })"
        ".observe({type: 'paint', buffered: true}); setTimeout(() => done(null), 5000); })")
    return ready, paint


def _offsite(browser):
    return [u for u in browser.requests()
            if not u.startswith(("file://", "data:", "blob:", "about:"))]


def test_the_report_renders_offline_with_every_trade_and_a_clean_console(chromium, tmp_path):
    r = ql.Backtest(frame(n=500), LongShort, symbol="INFY", capital=300_000).run()
    trades = r.trades
    assert len(trades) > 5 and set(trades["direction"]) == {-1, 1}
    path = tmp_path / "report.html"
    r.to_html(path)
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    with Browser(chromium, width=1280, height=900) as browser:
        ready, paint = _open(browser, path)
        # The panels on one time axis, each drawn.
        for name in ("price:INFY", "volume:INFY", "indicator:rsi(14)", "equity", "drawdown",
                     "monthly_returns"):
            assert _model(browser, name, "m.type") is not None, name
        shared = _model(browser, "price:INFY", "m.x_range.id === Bokeh.documents[0]"
                        ".get_model_by_name('equity').x_range.id")
        assert shared is True
        # The hover data holds every trade, with its costs and exit reason.
        data = _model(browser, "trades:INFY",
                      "({pnl: Array.from(m.data.pnl), stt: Array.from(m.data.stt), "
                      "reason: Array.from(m.data.reason), side: Array.from(m.data.side)})")
        assert data["pnl"] == pytest.approx(trades["pnl"].tolist())
        assert data["stt"] == pytest.approx(trades["stt"].tolist())
        assert data["reason"] == trades["exit_reason"].tolist()
        assert set(data["side"]) == {"long", "short"}
        hovered = _model(browser, "price:INFY",
                         "m.toolbar.tools.filter(t => t.type === 'HoverTool')"
                         ".some(t => t.renderers !== 'auto' && t.renderers.some("
                         "g => g.data_source.name === 'trades:INFY'))")
        assert hovered is True
        # Something was drawn: the canvases hold more than a blank page.
        shot = ARTIFACTS / "report-desktop.png"
        browser.screenshot(shot)
        assert shot.read_bytes().startswith(PNG)
        from matplotlib.image import imread
        assert imread(str(shot)).std() > 0.05
        # A phone-width window: the page does not scroll sideways, its wide tables do.
        browser.call("Emulation.setDeviceMetricsOverride", width=390, height=844,
                     deviceScaleFactor=2, mobile=True)
        browser.evaluate("new Promise(r => setTimeout(r, 500))")
        assert browser.wait_until(RENDERED, timeout=30)
        overflow = browser.evaluate(
            "document.documentElement.scrollWidth - document.documentElement.clientWidth")
        assert overflow <= 1, f"the page is {overflow}px wider than a phone"
        browser.screenshot(ARTIFACTS / "report-phone.png")
        assert _offsite(browser) == []
        assert browser.errors() == []
    (ARTIFACTS / "report-timing.json").write_text(json.dumps(
        {"bytes": path.stat().st_size, "first_contentful_paint_ms": paint,
         "chart_rendered_s": round(ready, 3)}))


def test_a_portfolio_report_renders_a_tab_per_symbol(chromium, tmp_path):
    class Each(ql.Strategy):
        def next(self):
            for s in self.symbols:
                if len(self.data[s]) % 40 == 10 and s not in self.position:
                    self.buy(symbol=s, size=0.3)
                elif len(self.data[s]) % 40 == 30 and s in self.position:
                    self.close(s)

    r = ql.Backtest({s: frame(s, n=300) for s in ("INFY", "TATASTEEL")}, Each).run()
    path = tmp_path / "portfolio.html"
    r.to_html(path)
    with Browser(chromium) as browser:
        _open(browser, path)
        assert _model(browser, "symbols", "m.tabs.map(t => t.title)") == ["INFY", "TATASTEEL"]
        for s in ("INFY", "TATASTEEL"):
            n = _model(browser, f"trades:{s}", "m.data.pnl.length")
            assert n == int((r.trades["symbol"] == s).sum()) > 0
        browser.screenshot(ARTIFACTS / "report-portfolio.png")
        assert _offsite(browser) == []
        assert browser.errors() == []
