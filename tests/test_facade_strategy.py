"""The Strategy API beyond the market order: every typed order, brackets, one-cancels-other,
time in force, streaming indicators, per-run parameters, the order and event tables, and
several symbols from one cash pool -- each run checked against the same rules driven
directly on the engine's sessions."""

import pickle

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import _quillon  # noqa: E402
import quillon as ql  # noqa: E402
from facade_data import arrays, frame  # noqa: E402

AT = 60  # the bar the single order is placed on
HOLD = 40  # bars until the strategy closes what is open


# ---- one typed order, against the same order submitted by hand ---------------------------
# Each case: the strategy's keyword arguments and the session's, both from the close c at
# bar AT and a Timestamp `later`, a week after bar AT,
# and how many bars after AT the order names (0: every order works from the bar after the
# one it names; a market order is market-on-open of the next bar).
ORDER_CASES = {
    "market": (lambda c, t: {}, lambda c, t: dict(kind="market"), 1),
    "limit": (lambda c, t: dict(limit=0.97 * c),
              lambda c, t: dict(kind="limit", limit_price=0.97 * c), 0),
    "stop": (lambda c, t: dict(stop=1.02 * c),
             lambda c, t: dict(kind="stop_market", trigger_price=1.02 * c), 0),
    "stop-limit": (lambda c, t: dict(stop=1.02 * c, limit=1.03 * c),
                   lambda c, t: dict(kind="stop_limit", trigger_price=1.02 * c,
                                     limit_price=1.03 * c), 0),
    "trailing": (lambda c, t: dict(trail=0.03 * c),
                 lambda c, t: dict(kind="trailing_stop_market", offset=0.03 * c), 0),
    "trailing-bps": (lambda c, t: dict(trail=250.0, trail_kind="bps"),
                     lambda c, t: dict(kind="trailing_stop_market", offset=250.0,
                                       offset_kind="bps"), 0),
    "trailing-limit": (lambda c, t: dict(trail=0.02 * c, limit_offset=0.01 * c),
                       lambda c, t: dict(kind="trailing_stop_limit", offset=0.02 * c,
                                         limit_offset=0.01 * c), 0),
    "day": (lambda c, t: dict(limit=0.5 * c, tif="day"),
            lambda c, t: dict(kind="limit", limit_price=0.5 * c, tif="day"), 0),
    "ioc": (lambda c, t: dict(limit=0.5 * c, tif="ioc"),
            lambda c, t: dict(kind="limit", limit_price=0.5 * c, tif="ioc"), 0),
    "good-till-date": (lambda c, t: dict(limit=0.5 * c, expire=t),
                       lambda c, t: dict(kind="limit", limit_price=0.5 * c, tif="gtd",
                                         expire_ns=t.value), 0),
    "at-open": (lambda c, t: dict(tif="at_open"),
                lambda c, t: dict(kind="market", tif="at_open"), 0),
    "at-close": (lambda c, t: dict(tif="at_close"),
                 lambda c, t: dict(kind="market", tif="at_close"), 0),
}


class OneOrder(ql.Strategy):
    ours = None  # set per case

    def next(self):
        if self.bar == AT:
            later = self.time + pd.Timedelta(days=7)
            self.buy(size=0.5, **self.ours(self.data.Close[-1], later))
        elif self.bar == AT + HOLD and self.position:
            self.close()


def one_order_by_hand(df, config, theirs):
    ts, o, h, lo, c, v = arrays(df)
    s = _quillon.KernelSession(symbol="ASSET", config=config, instrument_config=_quillon.InstrumentConfig(lot_size=1.0))
    events = []
    later = pd.Timestamp(int(ts[AT]), unit="ns", tz="UTC") + pd.Timedelta(days=7)
    for i in range(len(c)):
        events += s.step(i, int(ts[i]), o[i], h[i], lo[i], c[i], v[i])
        if i == AT:
            kw = theirs(c[i], later)
            kind = kw.pop("kind")
            if kind == "market":
                kw.setdefault("tif", "at_open")
            s.submit_order("buy", kind, i, int(ts[i]), f"buy@{i}", size_frac=0.5, **kw)
        elif i == AT + HOLD and s.position() is not None:
            s.submit_order("sell", "market", i, int(ts[i]), f"sell@{i}", tif="at_open")
    return s.finish(), events


@pytest.mark.parametrize("case", list(ORDER_CASES))
def test_each_order_kind_is_the_same_order_on_the_session(case):
    ours, theirs, _ = ORDER_CASES[case]
    df = frame(n=200)
    bt = ql.Backtest(df, OneOrder)
    r = bt.run(ours=ours)
    want, want_events = one_order_by_hand(df, bt.config, theirs)
    assert r.raw.equity_curve().tobytes() == want.equity_curve().tobytes()
    assert list(zip(r.events["kind"], r.events["bar"])) == \
        [(e.kind, e.idx) for e in want_events]
    # The order table's state is the last lifecycle event the session reported for it.
    lifecycle = [e.kind for e in want_events if e.order_id == 0 and e.kind.startswith("order_")]
    first = r.orders.iloc[0]
    assert first["status"] == {"order_accepted": "working", "order_triggered": "triggered",
                               "order_filled": "filled", "order_canceled": "canceled",
                               "order_expired": "expired",
                               "order_rejected": "rejected"}[lifecycle[-1]]
    assert first["submitted_bar"] == AT and first["submitted_time"] == r.index[AT]


@pytest.mark.parametrize("case, status, fills_at", [
    ("market", "filled", ("Open", AT + 1)),
    ("at-open", "filled", ("Open", AT + 1)),
    ("at-close", "filled", ("Close", AT + 1)),
    ("day", "expired", None),
    ("ioc", "canceled", None),
    ("good-till-date", "expired", None),
])
def test_time_in_force_outcomes(case, status, fills_at):
    df = frame(n=200)
    r = ql.Backtest(df, OneOrder).run(ours=ORDER_CASES[case][0])
    order = r.orders.iloc[0]
    assert order["status"] == status
    if fills_at is not None:
        column, bar = fills_at
        assert order["filled_bar"] == bar and order["filled_time"] == r.index[bar]
        assert order["fill_price"] == df[column].iloc[bar]


def test_a_market_order_fills_on_the_next_bar_and_one_placed_on_the_last_bar_is_pending():
    class EveryBar(ql.Strategy):
        def next(self):
            if self.position:
                self.close()
            else:
                self.buy(size=0.5)

    df = frame(n=30)
    r = ql.Backtest(df, EveryBar).run()
    orders = r.orders
    done = orders[orders["submitted_bar"] < len(df) - 1]
    assert (done["status"] == "filled").all()
    assert (done["filled_bar"] == done["submitted_bar"] + 1).all()
    last = orders[orders["submitted_bar"] == len(df) - 1]
    assert len(last) == 1 and last["status"].iloc[0] == "pending"


def test_bracket_children_start_with_the_fill_and_cancel_each_other():
    class Bracketed(ql.Strategy):
        def next(self):
            if self.bar == AT:
                c = self.data.Close[-1]
                self.ids = self.bracket(stop=0.95 * c, target=1.05 * c, size=0.5)

    df = frame(n=250)
    r = ql.Backtest(df, Bracketed).run()
    ts, o, h, lo, c, v = arrays(df)
    s = _quillon.KernelSession(symbol="ASSET", config=ql.Backtest(df).config,
                                 instrument_config=_quillon.InstrumentConfig(lot_size=1.0))
    for i in range(len(c)):
        s.step(i, int(ts[i]), o[i], h[i], lo[i], c[i], v[i])
        if i == AT:
            e = s.submit_order("buy", "market", i, int(ts[i]), "in", size_frac=0.5,
                               tif="at_open")
            a = s.submit_order("sell", "stop_market", i, int(ts[i]), "sl",
                               trigger_price=0.95 * c[i], reduce_only=True, parent_id=e)
            b = s.submit_order("sell", "limit", i, int(ts[i]), "tp", limit_price=1.05 * c[i],
                               reduce_only=True, parent_id=e)
            s.link_oco([a, b])
    want = s.finish()
    assert r.raw.equity_curve().tobytes() == want.equity_curve().tobytes()
    orders = r.orders.set_index("order_id")
    assert orders.loc[0, "status"] == "filled"
    assert sorted(orders.loc[[1, 2], "status"]) == ["canceled", "filled"]
    assert (orders.loc[[1, 2], "parent_id"] == 0).all()
    (trade,) = r.trades.itertuples()
    assert trade.exit_reason in ("StopLoss", "TakeProfit") and trade.entry_bar == AT + 1


def test_one_cancels_other_between_two_entries():
    class Straddle(ql.Strategy):
        def next(self):
            if self.bar == AT:
                c = self.data.Close[-1]
                up = self.buy(stop=1.01 * c, size=0.5)
                down = self.buy(limit=0.99 * c, size=0.5)
                self.one_cancels_other(up, down)

    r = ql.Backtest(frame(n=150), Straddle).run()
    assert sorted(r.orders["status"]) == ["canceled", "filled"]
    canceled = r.events[r.events["kind"] == "order_canceled"]
    filled = r.events[r.events["kind"] == "order_filled"]
    assert canceled["bar"].tolist() == filled["bar"].tolist()  # in the same step


# ---- indicators and parameters ------------------------------------------------------------

class EmaTrend(ql.Strategy):
    period = 20
    streaming = False

    def init(self):
        if self.streaming:
            self.ema = self.I(ql.Indicator.ema(self.period))
        else:
            self.ema = self.I(ql.ema, self.data.Close, self.period)

    def next(self):
        value = self.ema[-1]
        if value is None or np.isnan(value):
            return
        if not self.position and self.data.Close[-1] > value:
            self.buy(size=0.5)
        elif self.position and self.data.Close[-1] < value:
            self.close()


def test_a_streaming_indicator_trades_as_its_batch_twin():
    df = frame(n=600)
    batch = ql.Backtest(df, EmaTrend).run()
    stream_bt = ql.Backtest(df, EmaTrend)
    streamed = stream_bt.run(streaming=True)
    assert streamed.raw.equity_curve().tobytes() == batch.raw.equity_curve().tobytes()
    assert len(streamed.trades) > 5


def test_streamed_values_are_the_batch_values_bar_by_bar():
    seen = []

    class Watch(ql.Strategy):
        def init(self):
            self.rsi = self.I(ql.Indicator.rsi(14))

        def next(self):
            seen.append((len(self.rsi), self.rsi[-1]))

    df = frame(n=100)
    ql.Backtest(df, Watch).run()
    batch = ql.rsi(df["Close"].to_numpy(), 14)
    assert [n for n, _ in seen] == list(range(1, 101))
    assert [np.nan if v is None else v for _, v in seen] == pytest.approx(
        batch.tolist(), nan_ok=True, abs=0, rel=0)


def test_parameters_override_per_run_and_leave_the_class_alone():
    df = frame(n=400)
    bt = ql.Backtest(df, EmaTrend)
    a = bt.run(period=10)
    b = bt.run()
    assert EmaTrend.period == 20
    assert b.raw.equity_curve().tobytes() == ql.Backtest(df, EmaTrend).run(period=20) \
        .raw.equity_curve().tobytes()
    assert a.raw.equity_curve().tobytes() != b.raw.equity_curve().tobytes()


@pytest.mark.parametrize("params, error, message", [
    (dict(periods=3), TypeError, "no parameter 'periods'"),
    (dict(buy=3), TypeError, "no parameter 'buy'"),
    (dict(_hidden=1), TypeError, "no parameter '_hidden'"),
])
def test_only_declared_parameters_can_be_overridden(params, error, message):
    with pytest.raises(error, match=message):
        ql.Backtest(frame(n=50), EmaTrend).run(**params)


@pytest.mark.parametrize("order, message", [
    (dict(units=0), "units must be > 0"),
    (dict(size=0.5, units=3), "not both"),
    (dict(trail=5.0, limit=100.0), "limit_offset="),
    (dict(expire=pd.Timestamp("2021-01-01")), "no time zone"),
    (dict(symbol="INFY"), "unknown symbol 'INFY'"),
])
def test_order_arguments_that_cannot_be_meant_are_refused(order, message):
    class Bad(ql.Strategy):
        def next(self):
            self.buy(**order)

    with pytest.raises((ValueError, KeyError), match=message):
        ql.Backtest(frame(n=20), Bad).run()


def test_a_strategy_result_pickles_with_its_orders_and_events():
    class Cross(EmaTrend):
        pass

    r = ql.Backtest(frame(n=300), Cross).run()
    back = pickle.loads(pickle.dumps(r))
    assert back.orders.equals(r.orders) and back.events.equals(r.events)
    assert back.trades.equals(r.trades) and back.equity.equals(r.equity)


# ---- several symbols from one pool --------------------------------------------------------

SYMBOLS = ("RELIANCE", "INFY", "TATASTEEL")


class RotateCross(ql.Strategy):
    fast, slow = 10, 30

    def init(self):
        self.f = {s: self.I(ql.sma, d.Close, self.fast) for s, d in self.data.items()}
        self.s = {s: self.I(ql.sma, d.Close, self.slow) for s, d in self.data.items()}

    def next(self):
        held = self.position
        for sym in self.symbols:
            if len(self.data[sym]) == 0 or np.isnan(self.s[sym][-1]):
                continue
            if sym not in held and self.f[sym][-1] > self.s[sym][-1]:
                self.buy(symbol=sym, size=0.3, sl=self.data[sym].Close[-1] * 0.9)
            elif sym in held and self.f[sym][-1] < self.s[sym][-1]:
                self.close(sym)


def rotate_by_hand(frames, config, fast=10, slow=30):
    """The same rules on a PortfolioSession: decide once per timestamp, after its last bar."""
    s = _quillon.PortfolioSession(config=config)
    data, f, sl = {}, {}, {}
    for sym, df in frames.items():
        i = s.add_instrument(sym, instrument_config=_quillon.InstrumentConfig(lot_size=1.0))
        data[i] = arrays(df)
        s.set_bars(i, *data[i])
        f[i], sl[i] = ql.sma(data[i][4], fast), ql.sma(data[i][4], slow)
    s.seal()
    last = {i: -1 for i in data}
    ev = s.current()
    while ev is not None:
        inst, k, ts = ev[0], ev[1], ev[2]
        s.apply_current()
        last[inst] = k
        ev = s.current()
        if ev is not None and ev[2] == ts:
            continue
        for i in data:
            k = last[i]
            if k < 0 or np.isnan(sl[i][k]):
                continue
            pos = s.position(i)
            t = int(data[i][0][k])
            if pos is None and f[i][k] > sl[i][k]:
                s.submit_order(i, "buy", "market", k, t, f"buy@{k}", size_frac=0.3, tif="at_open",
                               stop_price=data[i][4][k] * 0.9)
            elif pos is not None and f[i][k] < sl[i][k]:
                s.submit_order(i, "sell", "market", k, t, f"sell@{k}", tif="at_open")
    return s.finish()


def test_several_symbols_trade_as_the_same_rules_on_the_portfolio_session():
    frames = {s: frame(s) for s in SYMBOLS}
    bt = ql.Backtest(frames, RotateCross)
    r = bt.run()
    run_config = r.config
    want = rotate_by_hand(frames, run_config)
    assert r.raw.equity_curve().tobytes() == want.result.equity_curve().tobytes()
    assert [(t.symbol, t.entry_idx, t.exit_idx, t.size) for t in r.raw.trades()] == \
        [(t.symbol, t.entry_idx, t.exit_idx, t.size) for t in want.result.trades()]
    assert set(r.trades["symbol"]) == set(SYMBOLS)
    assert r.per_symbol["trades"].to_dict() == {s.symbol: s.trades for s in want.per_instrument}
    # One equity point per timestamp: the portfolio after every symbol's bar of that time.
    assert r.equity.index.equals(frames["RELIANCE"].index.tz_localize("Asia/Kolkata"))
    last_sample = np.arange(len(SYMBOLS) - 1, len(want.result.equity_curve()), len(SYMBOLS))
    assert r.equity.to_numpy().tobytes() == want.result.equity_curve()[last_sample].tobytes()
    # Annualised as the bars are (trading days), and the same figures as the session's.
    assert r.stats["Annualisation [periods/year]"] == 252.0
    assert r.stats["Sharpe Ratio"] == want.metrics.sharpe_ratio
    assert r.stats["Max Drawdown [%]"] == want.metrics.max_drawdown_pct


class HoldAll(ql.Strategy):
    """Buy every symbol on the first bar with an equal share of the pool and hold."""

    def next(self):
        if self.bar == 0:
            for k, sym in enumerate(self.symbols):
                self.buy(symbol=sym, size=1.0 / (len(self.symbols) - k))


def _hold_four():
    return {s: frame(s) for s in ("RELIANCE", "INFY", "HDFCBANK", "TATASTEEL")}, HoldAll


def _hold_twins():
    return {"A": frame("INFY"), "B": frame("INFY")}, HoldAll


def _rotate_on_calendars():
    frames = {s: frame(s) for s in SYMBOLS}
    frames["INFY"] = frames["INFY"].iloc[300:]
    frames["TATASTEEL"] = frames["TATASTEEL"].iloc[::2]
    return frames, RotateCross


def metrics_of_equity(equity, trades, capital, periods, risk_free):
    """The ratios and drawdown figures of an equity series by the documented rules, in
    pandas: returns on the previous value (the first is 0), Sharpe and Sortino with the
    risk-free rate per period taken off the mean, drawdown below the running peak from the
    initial capital, exposure as bars held per sample."""
    r = equity.pct_change().fillna(0.0)
    k = len(r)
    excess = r.mean() - risk_free / periods
    peak = equity.clip(lower=capital).cummax()
    dd = (peak - equity) / peak * 100.0
    under = (dd > 0).astype(int)
    runs = under.groupby((under == 0).cumsum()).sum()
    years = (equity.index[-1] - equity.index[0]).value / 3.1536e16
    total = equity.iloc[-1] / capital - 1.0
    max_dd = dd.max()
    return {
        "sharpe_ratio": excess / r.std(ddof=1) * np.sqrt(periods),
        "sortino_ratio": np.sqrt(periods) * excess / np.sqrt((r[r < 0] ** 2).sum() / k),
        "omega_ratio": r[r > 0].sum() / -r[r < 0].sum(),
        "max_drawdown_pct": max_dd,
        "max_drawdown_duration": int(runs.max()),
        "calmar_ratio": ((1.0 + total) ** (1.0 / years) - 1.0) / (max_dd / 100.0),
        "recovery_factor": (equity.iloc[-1] - capital) / (max_dd / 100.0 * capital),
        "exposure_pct": (trades["exit_bar"] - trades["entry_bar"]).sum() / k * 100.0,
        "drawdown": dd,
        "returns": r,
    }


@pytest.mark.parametrize("case", [_hold_four, _hold_twins, _rotate_on_calendars])
def test_several_symbols_stats_are_those_of_the_equity_by_timestamp(case):
    # Marks between the symbols' bars of one day used to enter the ratios (annualised by
    # 252 x symbols) and the drawdown: buy-and-hold of four stocks showed a Sharpe ratio
    # well above the one its own equity gives.
    frames, strategy = case()
    capital, rf = 1_000_000.0, 0.05
    # No costs: the last sample's figures are taken before the closes at the end, which
    # then move the equity by nothing.
    r = ql.Backtest(frames, strategy, capital=capital, fees=0.0, slippage=0.0,
                    risk_free_rate=rf).run()
    assert r.stats["Annualisation [periods/year]"] == 252.0  # daily bars: trading days
    want = metrics_of_equity(r.equity, r.trades, capital, 252.0, rf)
    m = r.raw.metrics
    for name in ("sharpe_ratio", "sortino_ratio", "omega_ratio", "max_drawdown_pct",
                 "calmar_ratio", "recovery_factor", "exposure_pct"):
        assert getattr(m, name) == pytest.approx(want[name], rel=1e-9), name
    assert m.max_drawdown_duration == want["max_drawdown_duration"]
    assert r.stats["Sharpe Ratio"] == m.sharpe_ratio
    np.testing.assert_allclose(r.drawdown.to_numpy(), want["drawdown"].to_numpy(),
                               rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(r.returns.to_numpy(), want["returns"].to_numpy(),
                               rtol=1e-12, atol=1e-15)
    assert r.returns.index.equals(r.equity.index)


def test_symbols_on_different_calendars_each_trade_their_own_bars():
    frames = {s: frame(s) for s in SYMBOLS}
    frames["INFY"] = frames["INFY"].iloc[300:]  # listed later
    frames["TATASTEEL"] = frames["TATASTEEL"].iloc[::2]  # every other day
    bt = ql.Backtest(frames, RotateCross)
    r = bt.run()
    want = rotate_by_hand(frames, r.config)
    assert r.raw.equity_curve().tobytes() == want.result.equity_curve().tobytes()
    union = frames["RELIANCE"].index.union(frames["INFY"].index).union(frames["TATASTEEL"].index)
    assert len(r.equity) == len(union)
    infy = r.trades[r.trades["symbol"] == "INFY"]
    assert (infy["entry_time"] >= frames["INFY"].index[0].tz_localize("Asia/Kolkata")).all()


def test_orders_over_several_symbols_must_name_one():
    class NoSymbol(ql.Strategy):
        def next(self):
            self.buy()

    frames = {s: frame(s, n=40) for s in SYMBOLS[:2]}
    with pytest.raises(TypeError, match=r"several symbols \(RELIANCE, INFY\): pass symbol="):
        ql.Backtest(frames, NoSymbol).run()


def test_portfolio_signals_are_run_portfolio_backtest():
    frames = {s: frame(s, n=500) for s in SYMBOLS}
    entries = {s: df["Close"] > df["Close"].rolling(20).mean() for s, df in frames.items()}
    exits = {s: ~e for s, e in entries.items()}
    r = ql.Backtest.from_signals(frames, entries, exits, max_positions=2)
    cfg = ql.Backtest(frames).config
    cfg.max_positions = 2
    universe = [(*arrays(df), entries[s].to_numpy(), exits[s].to_numpy(), 1, 1.0, s)
                for s, df in frames.items()]
    want = _quillon.run_portfolio_backtest(universe, config=cfg)
    assert r.raw.equity_curve().tobytes() == want.result.equity_curve().tobytes()
    assert r.stats["Rejected Entries"] == want.rejected_entries
    with pytest.raises(ql.DataError, match="same bars"):
        ql.Backtest.from_signals({"A": frames["INFY"], "B": frames["INFY"].iloc[1:]},
                                 entries, exits)


def test_a_portfolio_result_pickles():
    frames = {s: frame(s, n=300) for s in SYMBOLS}
    r = ql.Backtest(frames, RotateCross).run()
    back = pickle.loads(pickle.dumps(r))
    assert back.equity.equals(r.equity) and back.trades.equals(r.trades)
    assert back.per_symbol.equals(r.per_symbol) and back.orders.equals(r.orders)


# ---- stops the configuration sets ----------------------------------------------------------

class Dip(ql.Strategy):
    def next(self):  # from bar 25 on: an ATR stop needs the ATR out of its warm-up
        if not self.position and self.bar % 25 == 0 and self.bar > 0:
            self.buy(size=0.5)


@pytest.mark.parametrize("settings", [dict(stop_atr=1.5), dict(stop_atr=2, atr_period=5),
                                      dict(stop=0.03, target=0.06), dict(trailing=0.04)])
def test_configured_stops_protect_order_entries_as_on_the_session(settings):
    df = frame(n=500)
    bt = ql.Backtest(df, Dip, **settings)
    r = bt.run()
    ts, o, h, lo, c, v = arrays(df)
    period = _quillon.resolve_atr_period(bt.config)
    atr = ql.atr(h, lo, c, period) if period else np.zeros(len(c))
    s = _quillon.KernelSession(symbol="ASSET", config=bt.config, instrument_config=_quillon.InstrumentConfig(lot_size=1.0))
    for i in range(len(c)):
        s.step(i, int(ts[i]), o[i], h[i], lo[i], c[i], v[i], atr=float(atr[i]))
        if s.position() is None and i % 25 == 0 and i > 0:
            s.submit_order("buy", "market", i, int(ts[i]), f"buy@{i}", size_frac=0.5,
                           tif="at_open")
    want = s.finish()
    assert r.raw.equity_curve().tobytes() == want.equity_curve().tobytes()
    reasons = set(r.trades["exit_reason"])
    assert reasons & {"StopLoss", "TakeProfit", "TrailingStop"}, reasons


def test_an_atr_stop_protects_every_symbol_of_a_portfolio():
    frames = {s: frame(s, n=400) for s in SYMBOLS}
    bt = ql.Backtest(frames, RotateCross, stop_atr=1.0)
    r = bt.run()
    s = _quillon.PortfolioSession(config=r.config)
    data = {}
    for sym, df in frames.items():
        i = s.add_instrument(sym, instrument_config=_quillon.InstrumentConfig(lot_size=1.0))
        data[i] = arrays(df)
        s.set_bars(i, *data[i])
    s.seal()
    atr = {i: ql.atr(d[2], d[3], d[4], 14) for i, d in data.items()}
    f = {i: ql.sma(d[4], 10) for i, d in data.items()}
    sl = {i: ql.sma(d[4], 30) for i, d in data.items()}
    last = {i: -1 for i in data}
    ev = s.current()
    while ev is not None:
        inst, k, ts = ev[0], ev[1], ev[2]
        s.apply_current(atr=float(atr[inst][k]))
        last[inst] = k
        ev = s.current()
        if ev is not None and ev[2] == ts:
            continue
        for i in data:
            k = last[i]
            if np.isnan(sl[i][k]):
                continue
            pos, t = s.position(i), int(data[i][0][k])
            if pos is None and f[i][k] > sl[i][k]:
                s.submit_order(i, "buy", "market", k, t, "b", size_frac=0.3, tif="at_open",
                               stop_price=data[i][4][k] * 0.9)
            elif pos is not None and f[i][k] < sl[i][k]:
                s.submit_order(i, "sell", "market", k, t, "s", tif="at_open")
    want = s.finish()
    assert r.raw.equity_curve().tobytes() == want.result.equity_curve().tobytes()
