"""PortfolioSession, PortfolioResult and InstrumentSummary: constructor and registration
checks, the shared ledger event by event against a plain-Python model of its formulas, the
portfolio-wide rules (max_positions, margin calls, adoption), the routed methods, the
lifecycle, the result objects, a one-instrument session against KernelSession bit for bit,
and determinism on the bundled NSE daily bars."""

import os
import pickle
import subprocess
import sys
import zlib

import numpy as np
import pytest

import quillon as q
from bitwise import bits
from quillon import datasets
from reference.portfolio import Ledger
from test_backtest_reference import METRICS, TRADE_FIELDS, random_case, same

T0 = 1_700_000_000_000_000_000
SEC = 10**9


def flat_config(**kw):
    cfg = q.BacktestConfig()
    cfg.fees = 0.0
    cfg.slippage = 0.0
    for k, v in kw.items():
        setattr(cfg, k, v)
    return cfg


def push_flat(s, i, k, price):
    """A bar of instrument i at instant k whose four prices are `price`."""
    s.push_bar(i, T0 + k * SEC, price, price, price, price, 1.0)


# ---- construction and registration -----------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    (dict(account_type="Cash"), "account_type must be 'cash' or 'margin', got Cash"),
    (dict(account_type="margin", leverage=0.0), "leverage must be > 0"),
    (dict(account_type="margin", leverage=-2.0), "leverage must be > 0"),
    (dict(account_type="margin", leverage=float("nan")), "leverage must be > 0"),
])
def test_constructor_refusals(kwargs, message):
    with pytest.raises(ValueError) as info:
        q.PortfolioSession(**kwargs)
    assert str(info.value) == message


def test_constructor_defaults_and_cash_ignores_leverage():
    s = q.PortfolioSession(account_type="cash", leverage=-5.0)
    assert s.cash() == 100000.0 and s.free_capital() == 100000.0 and s.equity() == 100000.0
    assert s.is_halted() is False and s.remaining() == 0
    cfg = q.BacktestConfig()
    cfg.initial_capital = 2500.0
    s = q.PortfolioSession(cfg)
    cfg.initial_capital = 1.0  # read once
    assert s.cash() == 2500.0 and s.equity() == 2500.0


@pytest.mark.parametrize("kwargs, message", [
    (dict(direction=0), "direction must be 1 or -1"),
    (dict(direction=2, oms_type="x"), "direction must be 1 or -1"),
    (dict(oms_type="Hedging"), "oms_type must be 'netting' or 'hedging', got Hedging"),
    (dict(oms_type="x", instrument=q.InstrumentSpec.index("NIFTY 50")),
     "oms_type must be 'netting' or 'hedging', got x"),
    (dict(instrument=q.InstrumentSpec.index("NIFTY 50")), "instrument NIFTY 50 is not tradable"),
])
def test_add_instrument_refusals_in_order(kwargs, message):
    s = q.PortfolioSession()
    assert s.add_instrument("A") == 0
    with pytest.raises(ValueError) as info:
        s.add_instrument("NIFTY", **kwargs)
    assert str(info.value) == message
    assert s.add_instrument("B") == 1  # the failed call registered nothing


def test_add_instrument_checks_precede_the_lifecycle():
    s = q.PortfolioSession()
    s.finish()
    with pytest.raises(ValueError) as info:
        s.add_instrument("A", direction=5)
    assert str(info.value) == "direction must be 1 or -1"
    with pytest.raises(ValueError) as info:
        s.add_instrument("A")
    assert str(info.value) == "session is finished; create a new one"


# ---- the ledger event by event -----------------------------------------------------------------

LEDGER_PATH = [(100.0, 50.0), (110.0, 40.0), (80.0, 45.0), (95.0, 60.0)]


@pytest.mark.parametrize("account, leverage", [("cash", 1.0), ("margin", 5.0), ("margin", 2.0),
                                               ("margin", 1.0)])
@pytest.mark.parametrize("direction", [1, -1])
def test_ledger_event_by_event(account, leverage, direction):
    s = q.PortfolioSession(flat_config(), account, leverage)
    s.add_instrument("A", direction=direction)
    s.add_instrument("B")
    for k, (a, b) in enumerate(LEDGER_PATH):
        push_flat(s, 0, k, a)
        push_flat(s, 1, k, b)
    model = Ledger(100000.0, account, leverage)
    keys = {0: 0, 1: 0}
    curve, drawdowns = [], []
    for n in range(2 * len(LEDGER_PATH)):
        ev = s.current_event()
        i, price = ev[1], ev[7]
        entry = n in (0, 1)
        exit_ = n == 6
        events = s.apply_current(entry=entry, exit=exit_, size_mult=0.5)
        for e in events:
            if e.kind == "entered":
                assert e.price == price  # the close, no slippage
                model.enter(i, keys[i], e.direction, e.price, e.size)
            elif e.kind == "exited":
                model.exit(i, keys[i], e.trade.exit_price)
                keys[i] += 1
        model.mark(i, price)
        v, dd = model.sample()
        curve.append(v)
        drawdowns.append(dd)
        margin_calls = [e for e in events if e.kind == "margin_call"]
        if margin_calls:
            assert not s.is_halted() or model.requirement() > v
            assert (margin_calls[0].price, margin_calls[0].size) == (v, model.requirement())
        assert s.cash() == model.cash()
        assert s.free_capital() == model.free_capital()
        assert s.equity() == model.equity() == v
        if account == "cash":
            assert s.free_capital() == s.cash()
    r = s.finish()
    # finish closes what is open at each instrument's last bar: the last sample becomes cash.
    for i, mark in model.marks.items():
        for key, *_ in list(model.positions.get(i, [])):
            model.exit(i, key, mark)
    want = curve[:-1] + [model.cash()]
    assert r.result.equity_curve().tolist() == want
    assert r.result.drawdown_curve().tolist() == drawdowns


def test_margin_free_capital_below_cash_by_locked_margin():
    for account, leverage in (("margin", 5.0), ("cash", 5.0)):
        s = q.PortfolioSession(flat_config(), account, leverage)
        s.add_instrument("A")
        push_flat(s, 0, 0, 100.0)
        (e,) = s.apply_current(entry=True, size_mult=0.25)
        locked = 0.2 * e.price * e.size if account == "margin" else 0.0
        assert s.cash() - s.free_capital() == locked
        assert s.free_capital() == s.cash() - locked
        if account == "margin":
            assert locked > 0 and s.cash() == 100000.0
        else:
            assert s.free_capital() == s.cash() == 100000.0 - e.price * e.size


def test_max_positions_counts_across_instruments():
    s = q.PortfolioSession(flat_config(max_positions=1))
    s.add_instrument("A")
    s.add_instrument("B")
    for k in range(3):
        push_flat(s, 0, k, 100.0)
        push_flat(s, 1, k, 50.0)
    assert [e.kind for e in s.apply_current(entry=True, size_mult=0.3)] == ["entered"]
    (e,) = s.apply_current(entry=True, size_mult=0.3)
    assert (e.kind, e.reject_reason, e.idx) == ("entry_rejected", "MaxPositions", 0)
    s.apply_current(exit=True)  # instrument 0 exits
    assert [e.kind for e in s.apply_current(entry=True, size_mult=0.3)] == ["entered"]
    r = s.finish()
    assert r.rejected_entries == 1
    assert [p.rejected_entries for p in r.per_instrument] == [0, 1]


def test_quote_changes_no_curve():
    s = q.PortfolioSession(flat_config())
    s.add_instrument("A")
    push_flat(s, 0, 0, 100.0)
    s.push_tick(0, T0 + SEC, 0.0, 90.0, 91.0)
    s.push_depth(0, T0 + 2 * SEC, [(89.0, 1.0)], [(92.0, 1.0)])
    s.apply_current(entry=True)
    eq, cash = s.equity(), s.cash()
    for _ in range(2):
        before = s.remaining()
        assert s.apply_current(entry=True, exit=True) == []  # intents ignored
        assert s.remaining() == before - 1
        assert (s.equity(), s.cash()) == (eq, cash)
        assert s.position(0) is not None
    r = s.finish()
    assert len(r.result.equity_curve()) == 1


# ---- adoption ----------------------------------------------------------------------------------

def test_adopt_after_quote_before_bar_and_not_after_first_bar():
    s = q.PortfolioSession(flat_config())
    s.add_instrument("A")
    s.push_tick(0, T0, 0.0, 99.0, 101.0)
    push_flat(s, 0, 1, 110.0)
    push_flat(s, 0, 2, 120.0)
    s.apply_current()
    assert s.adopt_position(0, T0, 100.0, 10.0) == 0
    assert s.cash() == 100000.0 - 1000.0 and s.free_capital() == s.cash()
    assert s.equity() == 99000.0  # no mark yet: the position adds nothing
    p = s.position(0)
    assert (p.entry_idx, p.entry_price, p.size, p.direction, p.stop_price) == (0, 100.0, 10.0, 1,
                                                                              None)
    assert s.apply_current() == []
    assert s.equity() == 99000.0 + 1100.0
    with pytest.raises(ValueError) as info:
        s.adopt_position(0, T0, 100.0, 10.0)
    assert str(info.value) == "adopt_position must be called before the first applied event"
    assert s.cash() == 99000.0 and len(s.positions(0)) == 1
    s.apply_current()
    r = s.finish()
    (t,) = r.result.trades()
    assert (t.entry_price, t.exit_price, t.size, t.pnl) == (100.0, 120.0, 10.0, 200.0)
    assert r.result.equity_curve().tolist() == [100100.0, 100200.0]


@pytest.mark.parametrize("account, leverage, spec, args, message", [
    ("cash", 1.0, None, (7, 0, 1.0, 1.0), "unknown instrument index 7"),
    ("cash", 1.0, None, (0, 0, 0.0, 1.0),
     "adopt_position needs positive price and size (got size 1 @ 0)"),
    ("cash", 1.0, None, (0, 0, 10.0, -2.5),
     "adopt_position needs positive price and size (got size -2.5 @ 10)"),
    ("cash", 1.0, None, (0, 0, float("nan"), 1.0),
     "adopt_position needs positive price and size (got size 1 @ NaN)"),
    ("margin", 2.0, None, (0, 0, 100.0, 1.0),
     "adopt_position requires a cash or fully funded account (initial margin rate 0.5 < 1.0); "
     "posted margin on a broker-held position is not derivable under leverage"),
    ("margin", 8.0, None, (0, 0, 100.0, 1.0),
     "adopt_position requires a cash or fully funded account (initial margin rate 0.125 < 1.0); "
     "posted margin on a broker-held position is not derivable under leverage"),
])
def test_adopt_refusals_change_nothing(account, leverage, spec, args, message):
    s = q.PortfolioSession(flat_config(), account, leverage)
    s.add_instrument("A")
    with pytest.raises(ValueError) as info:
        s.adopt_position(*args)
    got = str(info.value)
    if "NaN" in message:
        assert got.startswith("adopt_position needs positive price and size (got size 1 @ ")
    else:
        assert got == message
    assert s.cash() == 100000.0 and s.free_capital() == 100000.0 and s.positions(0) == []


def test_adopt_netting_refuses_second_hedging_allows():
    s = q.PortfolioSession(flat_config())
    s.add_instrument("N")
    s.add_instrument("H", oms_type="hedging")
    assert s.adopt_position(0, T0, 10.0, 1.0) == 0
    with pytest.raises(ValueError) as info:
        s.adopt_position(0, T0, 10.0, 1.0)
    assert str(info.value) == "ledger refused adoption: a position is already open"
    assert s.adopt_position(1, T0, 10.0, 1.0) == 0  # ids are per kernel
    assert s.adopt_position(1, T0, 20.0, 2.0) == 1
    assert s.cash() == 100000.0 - 10.0 - 10.0 - 40.0


def test_adopt_in_fully_funded_margin_locks_margin():
    s = q.PortfolioSession(flat_config(), "margin", 1.0)
    s.add_instrument("A")
    s.adopt_position(0, T0, 100.0, 10.0)
    assert s.cash() == 100000.0 and s.free_capital() == 100000.0 - 1000.0


# ---- margin call halts all ---------------------------------------------------------------------

@pytest.mark.parametrize("liquidate", [False, True])
def test_margin_call_by_one_instrument_halts_all(liquidate):
    s = q.PortfolioSession(flat_config(liquidate_on_margin_call=liquidate), "margin", 5.0)
    s.add_instrument("A")
    s.add_instrument("B")
    s.add_instrument("C")
    for k, (a, b, c) in enumerate([(100.0, 50.0, 10.0), (110.0, 40.0, 10.0),
                                   (80.0, 45.0, 10.0), (85.0, 45.0, 10.0)]):
        push_flat(s, 0, k, a)
        push_flat(s, 1, k, b)
        push_flat(s, 2, k, c)
    model = Ledger(100000.0, "margin", 5.0)
    for n in range(6):
        ev = s.current_event()
        for e in s.apply_current(entry=n in (0, 1), size_mult=0.5):
            if e.kind == "entered":
                model.enter(ev[1], 0, 1, e.price, e.size)
        model.mark(ev[1], ev[7])
    assert not s.is_halted()
    # Event 6: A at 80. v and t from the ledger's formulas; the kernel's own view (the
    # pool less B's locked margin) is not short, the portfolio is.
    model.mark(0, 80.0)
    v, t = model.equity(), model.requirement()
    assert t > v
    events = s.apply_current()
    calls = [e for e in events if e.kind == "margin_call"]
    assert [(e.idx, e.price, e.size) for e in calls] == [(2, v, t)]
    assert s.is_halted()
    if liquidate:
        exits = [e for e in events if e.kind == "exited"]
        assert [(e.trade.symbol, e.trade.exit_reason, e.trade.exit_price) for e in exits] == [
            ("A", "Liquidation", 80.0), ("B", "Liquidation", 40.0)]
        assert s.positions(0) == [] and s.positions(1) == []
    # Every flat instrument now refuses entries with MarginCall, including one that never
    # traded (C); a netting instrument still holding its position just keeps it.
    for _ in range(3):
        i = s.current_event()[1]
        events = s.apply_current(entry=True)
        if s.positions(i) and not liquidate and i != 2:
            assert events == []
        else:
            assert [(e.kind, e.reject_reason) for e in events] == [
                ("entry_rejected", "MarginCall")]
    r = s.finish()
    assert r.halted is True and r.halted_at == 6
    assert "halted=true" in repr(r)


def test_drawdown_kill_switch_latches_on_portfolio_equity():
    s = q.PortfolioSession(flat_config(max_drawdown_pct=10.0))
    s.add_instrument("A")
    s.add_instrument("B")
    for k, (a, b) in enumerate([(100.0, 50.0), (85.0, 50.0), (85.0, 50.0)]):
        push_flat(s, 0, k, a)
        push_flat(s, 1, k, b)
    s.apply_current(entry=True, size_mult=0.9)
    s.apply_current()
    s.apply_current()  # A at 85: portfolio drawdown 13.5 % >= 10
    assert s.is_halted()
    (e,) = s.apply_current(entry=True)
    assert (e.kind, e.reject_reason) == ("entry_rejected", "DrawdownHalt")
    r = s.finish()
    assert r.halted is True and r.halted_at == 2


# ---- finish ------------------------------------------------------------------------------------

def test_finish_closes_every_instrument_last_equity_is_cash():
    s = q.PortfolioSession(flat_config(), "cash")
    s.add_instrument("A")
    s.add_instrument("B", direction=-1)
    s.add_instrument("C")  # never gets an event
    for k, (a, b) in enumerate([(100.0, 50.0), (104.0, 47.5)]):
        push_flat(s, 0, k, a)
        push_flat(s, 1, k, b)
    s.apply_current(entry=True, size_mult=0.4)
    s.apply_current(entry=True, size_mult=0.4)
    s.apply_current()
    s.apply_current()
    before = s.equity()
    r = s.finish()
    trades = r.result.trades()
    assert [(t.symbol, t.exit_reason, t.exit_price, t.exit_idx) for t in trades] == [
        ("A", "EndOfData", 104.0, 1), ("B", "EndOfData", 47.5, 1)]  # local_idx of each
    curve = r.result.equity_curve()
    want_cash = 100000.0 + sum(t.pnl for t in trades)
    assert curve[-1] == want_cash == before
    assert [p.trades for p in r.per_instrument] == [1, 1, 0]
    assert r.metrics.total_trades == 2


def test_finish_without_events():
    s = q.PortfolioSession()
    s.add_instrument("A")
    s.adopt_position(0, T0, 10.0, 1.0)  # no mark, no bar: nothing to close at
    r = s.finish()
    assert r.result.equity_curve().tolist() == [] and r.result.trades() == []
    assert (r.halted, r.halted_at, r.rejected_entries) == (False, None, 0)


def test_same_symbol_twice_shares_attribution():
    s = q.PortfolioSession(flat_config())
    s.add_instrument("X")
    s.add_instrument("X")
    s.add_instrument("Y")
    for k, (a, b) in enumerate([(100.0, 10.0), (110.0, 9.0), (120.0, 9.5)]):
        push_flat(s, 0, k, a)
        push_flat(s, 1, k, b)
    s.apply_current(entry=True, size_mult=0.3)
    s.apply_current(entry=True, size_mult=0.3)
    s.apply_current(exit=True)
    s.apply_current(exit=True)
    s.apply_current()
    s.apply_current()
    r = s.finish()
    pnl = [t.pnl for t in r.result.trades()]
    assert len(pnl) == 2
    x0, x1, y = r.per_instrument
    assert x0.trades == x1.trades == 2 and y.trades == 0
    assert x0.pnl == x1.pnl == pnl[0] + pnl[1]


def test_metrics_ignore_the_mixed_marks_between_instruments_bars_of_one_time():
    # Both instruments held from the start, one up and one down by as much at every time:
    # the portfolio never moves, but the sample after the first instrument's bar values the
    # second at its previous close (1050, then 950) -- or, before its first bar, leaves it
    # out (500). Those samples stay on the curves; the metrics are the flat equity's.
    s = q.PortfolioSession(flat_config(initial_capital=1000.0, periods_per_year=252.0))
    for sym in ("A", "B"):
        s.add_instrument(sym)
    s.seal()
    s.adopt_position(0, T0, 100.0, 5.0)
    s.adopt_position(1, T0, 100.0, 5.0)
    for k, (a, b) in enumerate([(100.0, 100.0), (110.0, 90.0), (100.0, 100.0)]):
        push_flat(s, 0, k, a)
        push_flat(s, 1, k, b)
    while s.remaining():
        s.apply_current()
    r = s.finish()
    assert list(r.result.equity_curve()) == [500.0, 1000.0, 1050.0, 1000.0, 950.0, 1000.0]
    m = r.metrics
    assert m.max_drawdown_pct == 0.0 and m.max_drawdown_duration == 0
    assert m.sharpe_ratio == 0.0 and m.sortino_ratio == 0.0 and m.omega_ratio == 1.0
    assert m.total_return_pct == 0.0 and m.total_trades == 2


def test_metrics_of_instruments_on_one_calendar_are_those_of_the_equity_by_time():
    days = {sym: datasets.load_daily(sym) for sym in ("RELIANCE", "INFY")}
    n = 400
    ts = days["RELIANCE"]["timestamps"][:n]
    assert (days["INFY"]["timestamps"][:n] == ts).all()
    rf, capital = 0.06, 200_000.0
    s = q.PortfolioSession(flat_config(initial_capital=capital, periods_per_year=252.0,
                                       risk_free_rate=rf))
    for i, sym in enumerate(days):
        s.add_instrument(sym)
        d = days[sym]
        s.set_bars(i, ts, *(np.ascontiguousarray(d[c][:n])
                            for c in ("open", "high", "low", "close", "volume")))
    s.seal()
    s.adopt_position(0, int(ts[0]), float(days["RELIANCE"]["open"][0]), 60.0)
    s.adopt_position(1, int(ts[0]), float(days["INFY"]["open"][0]), 50.0)
    while s.remaining():
        s.apply_current()
    r = s.finish()
    curve = r.result.equity_curve()
    assert len(curve) == 2 * n  # a sample per applied bar
    # Reference from the documented formulas over the last sample of each time.
    e = curve[1::2]
    ret = np.r_[0.0, np.diff(e) / e[:-1]]
    excess = ret.mean() - rf / 252.0
    peak = np.maximum.accumulate(np.maximum(e, capital))
    dd = (peak - e) / peak * 100.0
    m = r.metrics
    assert m.sharpe_ratio == pytest.approx(excess / ret.std(ddof=1) * np.sqrt(252.0), rel=1e-12)
    downside = np.sqrt((ret[ret < 0] ** 2).sum() / len(ret))
    assert m.sortino_ratio == pytest.approx(np.sqrt(252.0) * excess / downside, rel=1e-12)
    assert m.omega_ratio == pytest.approx(ret[ret > 0].sum() / -ret[ret < 0].sum(), rel=1e-12)
    assert m.max_drawdown_pct == pytest.approx(dd.max(), rel=1e-12)
    assert m.exposure_pct == pytest.approx(2 * (n - 1) / n * 100.0, rel=1e-12)


# ---- many instruments: the running sums against a plain left-to-right loop ---------------------

def maintenance_rate(spec, leverage):
    if spec is not None and spec.margin_maint > 0.0:
        return spec.margin_maint
    r = spec.margin_init if spec is not None and spec.margin_init > 0.0 else 1.0 / max(leverage, 1.0)
    return 0.5 * r if r < 1.0 else 0.0


def reference_sums(s, marks, specs, account, leverage):
    """Portfolio equity and maintenance requirement as the ledger defines them: one loop over
    the instruments in index order, each marked one adding its positions in opening order."""
    open_value, t = 0.0, 0.0
    for i, spec in enumerate(specs):
        if i not in marks:
            continue
        mark = marks[i]
        m = spec.multiplier if spec is not None else 1.0
        value, exposure = 0.0, 0.0
        for p in s.positions(i):
            if account == "cash":
                value += p.size * m * (p.entry_price + p.direction * (mark - p.entry_price))
            else:
                value += p.direction * (mark - p.entry_price) * p.size * m
            exposure += p.size * mark * m
        open_value += value
        t += maintenance_rate(spec, leverage) * exposure
    return s.cash() + open_value, t


@pytest.mark.parametrize("account, leverage, thin, seed", [("cash", 1.0, False, 3),
                                                           ("margin", 4.0, False, 5),
                                                           ("margin", 8.0, True, 11)])
def test_many_instruments_equity_and_margin_sum_in_instrument_order(account, leverage, thin,
                                                                    seed):
    """Sixty instruments, several positions each (hedging), opened and closed in random order,
    marks moving in random instrument order: every equity sample, every equity() read and
    the margin check agree bit for bit with a plain left-to-right loop, and the attribution
    at the end with per-symbol sums of the trades in closing order. With `thin` margin every
    contract posts 10 % and must keep 9 %: the falling market then trips the portfolio's
    check, which no single kernel's would."""
    rng = np.random.default_rng(seed)
    n = 60
    cfg = flat_config()
    cfg.initial_capital = 50000.0
    s = q.PortfolioSession(cfg, account, leverage)
    specs, symbols = [], []
    for i in range(n):
        spec = None
        if thin:
            spec = q.InstrumentSpec.perpetual(f"T{i}", multiplier=2.5 if i % 5 == 1 else 1.0,
                                              margin_init=0.1, margin_maint=0.09)
        elif i % 5 == 1:
            spec = q.InstrumentSpec.perpetual(f"P{i}", multiplier=2.5)
        elif i % 7 == 2 and account == "margin":
            spec = q.InstrumentSpec.perpetual(f"M{i}", margin_init=0.3, margin_maint=0.07)
        symbol = f"S{i % 45}"  # some symbols shared
        s.add_instrument(symbol, direction=-1 if i % 3 == 0 else 1, instrument=spec,
                         oms_type="hedging")
        specs.append(spec)
        symbols.append(symbol)
    drift = 0.03 if thin else 0.01
    prices = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, (30, n)), axis=0)
                            - drift * np.arange(30)[:, None])
    for k in range(30):
        for i in rng.permutation(n)[: rng.integers(n // 2, n + 1)]:
            c = float(prices[k, i])
            s.push_bar(int(i), T0 + k * SEC, c, c * 1.001, c * 0.999, c, 1.0)
    marks, curve, calls = {}, [], 0
    while s.remaining():
        ev = s.current_event()
        i, idx = ev[1], ev[2]
        u = rng.random()
        if u < 0.35:
            s.submit_order(i, "buy" if rng.random() < 0.6 else "sell", "market", idx, ev[3], "m",
                           units=float(rng.integers(1, 40)))
        elif u < 0.5 and s.positions(i):
            held = s.positions(i)
            s.request_close(i, held[int(rng.integers(len(held)))].position_id)
        halted_before = s.is_halted()
        events = s.apply_current()
        marks[i] = ev[7]
        v, t = reference_sums(s, marks, specs, account, leverage)
        if account == "margin" and not halted_before:
            # A kernel's own margin call reports that kernel's view and stops the portfolio
            # check; the portfolio's reports the portfolio's equity and requirement.
            reported = [e for e in events if e.kind == "margin_call"]
            mine = [e for e in reported if bits(e.price) == bits(v)]
            assert [bits(e.size) for e in mine] == [bits(t)] * len(mine)
            if len(mine) == len(reported):
                assert len(mine) == (1 if t > 0.0 and t > v else 0)
            calls += len(mine)
        curve.append(v)
        assert bits(s.equity()) == bits(v)
    if thin:
        assert calls == 1  # the case reaches the portfolio margin check's refusal
    r = s.finish()
    got = r.result.equity_curve()
    assert bits(got[:-1].tolist()) == bits(curve[:-1])
    tallies = {}
    for tr in r.result.trades():
        count, pnl = tallies.get(tr.symbol, (0, 0.0))
        tallies[tr.symbol] = (count + 1, pnl + tr.pnl)
    assert [(p.symbol, p.trades, bits(p.pnl)) for p in r.per_instrument] == [
        (sym, tallies.get(sym, (0, 0.0))[0], bits(tallies.get(sym, (0, 0.0))[1]))
        for sym in symbols]


# ---- a long live session: what is kept ----------------------------------------------------------

def chase_cycle(s, k, state):
    """One quote-chasing cycle on instrument 0: a depth snapshot, the resting buy canceled and
    placed again at the new bid, then a quote (and now and then a print at the bid, which
    queues the order behind the displayed size)."""
    bid = 100.0 + (k % 7) * 0.05
    s.push_depth(0, T0 + k, [(bid, 500.0), (bid - 0.05, 800.0)], [(bid + 0.05, 400.0)])
    events = s.apply_current()
    state["idx"] += 1
    if state["order"] is not None:
        assert s.cancel_order(0, state["idx"], state["order"])
    state["order"] = s.submit_order(0, "buy", "limit", state["idx"], T0 + k, f"c{k}",
                                    units=1.0, limit_price=bid)
    if k % 50 == 0:
        s.push_tick(0, T0 + k, bid, 0.0, 0.0, 1.0, 0.0)
        events += s.apply_current()
        state["idx"] += 1
    s.push_tick(0, T0 + k, 0.0, bid, bid + 0.05)
    events += s.apply_current()
    state["idx"] += 1
    return events


def chase_session():
    cfg = flat_config(queue_fill_model=True)
    s = q.PortfolioSession(cfg)
    s.add_instrument("X")
    s.seal()
    return s, {"idx": -1, "order": None}


def test_quote_chasing_events_name_their_orders():
    """Ended orders are let go once their events are handed out: thousands of cycles later
    every accepted and canceled order is still reported under its own client id."""
    s, state = chase_session()
    got = []
    n = 6000
    for k in range(n):
        got += [(e.kind, e.order_id, e.client_order_id) for e in chase_cycle(s, k, state)]
    want = []
    for k in range(n):
        want.append(("order_accepted", k, f"c{k}"))
        if k < n - 1:
            want.append(("order_canceled", k, f"c{k}"))
    assert got == want
    assert s.cancel_order(0, state["idx"], n - 1) and not s.cancel_order(0, state["idx"], 0)


CHASE_MEMORY = """
import os, sys
sys.path[:0] = {path!r}
from test_portfolio_session import chase_cycle, chase_session

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

s, state = chase_session()
for k in range(10_000):
    chase_cycle(s, k, state)
before = rss()
for k in range(10_000, 110_000):
    chase_cycle(s, k, state)
print(rss() - before)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm") or
                    "asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="resident size from /proc; the address sanitizer keeps freed memory")
def test_live_session_memory_stays_flat():
    """A hundred thousand quote-chasing cycles (about 550 bytes each when applied events,
    depth snapshots and ended orders were all kept) leave the resident size where it was,
    give or take allocator noise."""
    code = CHASE_MEMORY.format(path=[os.path.dirname(__file__)] + sys.path)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) < 8 * 2**20


# ---- routed methods, lifecycle -----------------------------------------------------------------

ROUTED = [
    ("submit_order", lambda s, i: s.submit_order(i, "buy", "limit", 0, T0, "c", units=1.0,
                                                 limit_price=90.0)),
    ("cancel_order", lambda s, i: s.cancel_order(i, 0, 0)),
    ("modify_order", lambda s, i: s.modify_order(i, 0, limit_price=80.0)),
    ("cancel_all_orders", lambda s, i: s.cancel_all_orders(i, 0)),
    ("link_oco", lambda s, i: s.link_oco(i, [0])),
    ("request_close", lambda s, i: s.request_close(i, 0)),
    ("set_underlying_price", lambda s, i: s.set_underlying_price(i, 5.0)),
    ("positions", lambda s, i: s.positions(i)),
    ("position", lambda s, i: s.position(i)),
    ("open_order_ids", lambda s, i: s.open_order_ids(i)),
    ("adopt_position", lambda s, i: s.adopt_position(i, T0, 1.0, 1.0)),
]


@pytest.mark.parametrize("name, call", ROUTED, ids=[r[0] for r in ROUTED])
def test_routed_unknown_instrument_changes_nothing(name, call):
    s = q.PortfolioSession(flat_config())
    s.add_instrument("A")
    s.add_instrument("B")
    assert s.submit_order(0, "buy", "limit", 0, T0, "mine", units=1.0, limit_price=90.0) == 0
    for bad in (2, 2**40):
        with pytest.raises(ValueError) as info:
            call(s, bad)
        assert str(info.value) == f"unknown instrument index {bad}"
    # Instrument 0's order is still working with its price; instrument 1 has none.
    push_flat(s, 0, 0, 100.0)
    push_flat(s, 0, 1, 89.0)
    assert [e.kind for e in s.apply_current()] == ["order_accepted"]
    kinds = [(e.kind, e.price) for e in s.apply_current()]
    assert ("order_filled", 90.0) in kinds
    assert s.cash() == 100000.0 - 90.0


def test_routed_orders_are_per_kernel():
    s = q.PortfolioSession(flat_config())
    s.add_instrument("A")
    s.add_instrument("B")
    assert s.submit_order(0, "buy", "limit", 0, T0, "a", units=1.0, limit_price=90.0) == 0
    assert s.submit_order(1, "buy", "limit", 0, T0, "b", units=1.0, limit_price=40.0) == 0
    assert s.submit_order(1, "buy", "limit", 0, T0, "b2", units=1.0, limit_price=30.0) == 1
    assert (s.open_order_ids(0), s.open_order_ids(1)) == ([0], [0, 1])
    assert s.cancel_order(1, 3, 0) is True
    assert s.open_order_ids(1) == [1]
    assert s.cancel_order(1, 3, 1) is True
    assert s.cancel_order(1, 3, 0) is False
    push_flat(s, 0, 0, 100.0)
    push_flat(s, 1, 0, 50.0)
    got = [(e.kind, e.order_id, e.client_order_id, e.idx) for e in s.apply_current()]
    assert got == [("order_accepted", 0, "a", 0)]
    got = [(e.kind, e.order_id, e.client_order_id, e.idx) for e in s.apply_current()]
    assert got == [("order_accepted", 0, "b", 0), ("order_accepted", 1, "b2", 0),
                   ("order_canceled", 0, "b", 3), ("order_canceled", 1, "b2", 3)]
    assert s.open_order_ids(1) == []
    with pytest.raises(ValueError) as info:
        s.modify_order(0, 0, units=1.0, size_frac=0.5)
    assert str(info.value) == "pass units or size_frac, not both"


AFTER_FINISH = [
    lambda s: s.add_instrument("B"),
    lambda s: s.apply_current(),
    lambda s: s.equity(),
    lambda s: s.cash(),
    lambda s: s.free_capital(),
    lambda s: s.is_halted(),
] + [lambda s, c=c: c(s, 0) for _, c in ROUTED]


@pytest.mark.parametrize("call", AFTER_FINISH,
                         ids=["add_instrument", "apply_current", "equity", "cash", "free_capital",
                              "is_halted"] + [r[0] for r in ROUTED])
def test_every_method_fails_after_finish(call):
    s = q.PortfolioSession()
    s.add_instrument("A")
    s.finish()
    with pytest.raises(ValueError) as info:
        call(s)
    assert str(info.value) == "session is finished; create a new one"
    with pytest.raises(ValueError) as info:
        s.finish()
    assert str(info.value) == "session is already finished"


def test_modify_order_both_sizes_checked_before_lifecycle():
    s = q.PortfolioSession()
    s.add_instrument("A")
    s.finish()
    with pytest.raises(ValueError) as info:
        s.modify_order(0, 7, units=1.0, size_frac=0.5)
    assert str(info.value) == "pass units or size_frac, not both"


@pytest.mark.parametrize("kw, name", [(dict(entry=1), "entry"), (dict(exit="x"), "exit"),
                                      (dict(atr="a"), "atr")])
def test_apply_current_conversion_errors_change_nothing(kw, name):
    s = q.PortfolioSession()
    s.add_instrument("A")
    push_flat(s, 0, 0, 100.0)
    with pytest.raises(TypeError) as info:
        s.apply_current(**kw)
    assert f"'{name}'" in str(info.value)
    assert s.remaining() == 1


# ---- result objects ----------------------------------------------------------------------------

def small_result(halt=False):
    s = q.PortfolioSession(flat_config(max_drawdown_pct=5.0 if halt else None))
    s.add_instrument("A")
    s.add_instrument("B's")
    for k, (a, b) in enumerate([(100.0, 20.0), (90.0, 21.0), (95.0, 22.0)]):
        push_flat(s, 0, k, a)
        push_flat(s, 1, k, b)
    s.apply_current(entry=True, size_mult=0.8)
    s.apply_current(entry=True)
    s.apply_current(exit=True)
    s.apply_current(entry=True)
    s.apply_current(entry=True)
    s.apply_current()
    return s.finish()


@pytest.mark.parametrize("halt", [False, True])
def test_portfolio_result_properties_and_repr(halt):
    r = small_result(halt)
    assert isinstance(r.result, q.BacktestResult)
    assert isinstance(r.metrics, q.BacktestMetrics)
    assert r.metrics.total_trades == r.result.metrics.total_trades == len(r.result.trades())
    a, b = r.per_instrument
    assert isinstance(a, q.InstrumentSummary)
    assert r.rejected_entries == a.rejected_entries + b.rejected_entries
    assert r.halted is halt and (r.halted_at is None) is (not halt)
    flag = "true" if halt else "false"
    assert repr(r) == (f"PortfolioResult(instruments=2, rejected_entries={r.rejected_entries}, "
                       f"halted={flag})")
    for summary in (a, b):
        assert repr(summary) == (f"InstrumentSummary(symbol='{summary.symbol}', "
                                 f"trades={summary.trades}, pnl={summary.pnl:.2f}, "
                                 f"rejected_entries={summary.rejected_entries})")
    assert a.pnl == sum(t.pnl for t in r.result.trades() if t.symbol == "A")
    # Each read is a new object / list.
    assert r.per_instrument is not r.per_instrument


@pytest.mark.parametrize("halt", [False, True])
def test_pickle_round_trips(halt):
    r = small_result(halt)
    back = pickle.loads(pickle.dumps(r))
    assert repr(back) == repr(r)
    assert (back.halted, back.halted_at, back.rejected_entries) == (r.halted, r.halted_at,
                                                                    r.rejected_entries)
    assert bits(back.result.equity_curve()) == bits(r.result.equity_curve())
    assert bits(back.result.returns()) == bits(r.result.returns())
    for x, y in zip(back.per_instrument, r.per_instrument):
        assert (x.symbol, x.trades, bits(x.pnl), x.rejected_entries) == (
            y.symbol, y.trades, bits(y.pnl), y.rejected_entries)
        z = pickle.loads(pickle.dumps(y))
        assert repr(z) == repr(y) and bits(z.pnl) == bits(y.pnl)


def test_result_classes_not_constructible_and_immutable():
    for cls in (q.PortfolioResult, q.InstrumentSummary):
        with pytest.raises(TypeError):
            cls()
    r = small_result()
    with pytest.raises(AttributeError):
        r.halted = True
    with pytest.raises(AttributeError):
        r.per_instrument[0].trades = 5


# ---- one instrument, bars only: KernelSession bit for bit --------------------------------------

def event_key(e):
    t = e.trade
    trade = None if t is None else tuple(bits(getattr(t, f)) for f in TRADE_FIELDS) + (
        tuple(sorted((k, bits(v)) for k, v in (t.fee_breakdown or {}).items())),)
    return (e.kind, e.idx, bits(e.price), bits(e.size), e.direction, e.reject_reason,
            e.order_id, e.client_order_id, trade)


def random_orders(rng, n):
    """Per bar, a list of order actions: ("submit", kwargs) or ("cancel", k) or ("cancel_all",)."""
    plan = [[] for _ in range(n)]
    for i in range(n):
        if rng.random() < 0.15:
            side = str(rng.choice(["buy", "sell"]))
            kind = str(rng.choice(["market", "limit", "stop_market", "stop_limit"]))
            kw = {}
            if rng.random() < 0.5:
                kw["units"] = float(rng.choice([1.0, 5.0, 40.0]))
            elif rng.random() < 0.7:
                kw["size_frac"] = float(rng.choice([0.1, 0.5, 1.0]))
            off = float(rng.choice([0.97, 0.99, 1.0, 1.01, 1.03]))
            if kind in ("limit", "stop_limit"):
                kw["limit_price"] = off
            if kind in ("stop_market", "stop_limit"):
                kw["trigger_price"] = float(rng.choice([0.98, 1.0, 1.02]))
            kw["tif"] = str(rng.choice(["gtc", "gtc", "day", "ioc"]))
            plan[i].append(("submit", side, kind, kw))
        if rng.random() < 0.05:
            plan[i].append(("cancel", int(rng.integers(0, 6))))
        if rng.random() < 0.02:
            plan[i].append(("cancel_all",))
        if rng.random() < 0.03:
            plan[i].append(("close", int(rng.integers(0, 3))))
    return plan


def act(session, lead, action, i, ts, ref_price):
    """Apply one planned action to a KernelSession (lead=()) or instrument 0 (lead=(0,))."""
    if action[0] == "submit":
        _, side, kind, kw = action
        kw = dict(kw)
        for key in ("limit_price", "trigger_price"):
            if key in kw:
                kw[key] = kw[key] * ref_price
        try:
            return ("id", session.submit_order(*lead, side, kind, i, ts, f"c{i}", **kw))
        except ValueError as e:
            return ("error", str(e))
    if action[0] == "cancel":
        return ("cancel", session.cancel_order(*lead, i, action[1]))
    if action[0] == "close":
        return ("close", session.request_close(*lead, action[1]))
    return ("cancel_all", session.cancel_all_orders(*lead, i))


def compare_runs(arrays, direction, cfg, ic, account, leverage, plan, rng_sizes=None):
    ts, o, h, l, c, v, entries, exits = arrays
    ks = q.KernelSession("XYZ", direction, cfg, ic, account_type=account, leverage=leverage)
    ps = q.PortfolioSession(cfg, account, leverage)
    assert ps.add_instrument("XYZ", direction, ic) == 0
    ps.set_bars(0, ts, o, h, l, c, v)
    ps.seal()
    tsl, ol, hl, ll, cl, vl = (a.tolist() for a in (ts, o, h, l, c, v))
    n = len(tsl)
    extra_call = None
    for i in range(n):
        ref_price = cl[i - 1] if i and cl[i - 1] == cl[i - 1] else 100.0
        for action in plan[i]:
            assert act(ks, (), action, i, tsl[i], ref_price) == act(ps, (0,), action, i, tsl[i],
                                                                   ref_price)
        assert ps.current() == (0, i, tsl[i], ol[i], hl[i], ll[i], cl[i], vl[i]) or \
            any(x != x for x in (ol[i], hl[i], ll[i], cl[i]))
        kw = dict(entry=bool(entries[i]), exit=bool(exits[i]))
        if rng_sizes is not None:
            kw["size_mult"] = float(rng_sizes[i])
        pool = ps.cash()
        a = [event_key(e) for e in ks.step(i, tsl[i], ol[i], hl[i], ll[i], cl[i], vl[i], **kw)]
        b = [event_key(e) for e in ps.apply_current(**kw)]
        # The ledger's write-back, pool + (kernel cash after - handed), with handed = pool
        # for a lone instrument. It is not always the kernel's cash to the bit: when the
        # difference has a larger exponent than the result (cash crossing zero, or growing
        # far beyond the pool) it is rounded. There the runs legitimately part ways.
        written_back = pool + (ks.cash() - pool)
        if not same(written_back, ks.cash()):
            assert a == b
            assert same(ps.cash(), written_back), (i, ps.cash(), written_back)
            return ("write_back", i)
        if a != b:
            # The one known difference: the portfolio's own margin check after the step
            # (the kernel checks before its entries, on its next bar).
            extra = [e for e in b if e not in a]
            assert account == "margin" and [e[0] for e in extra] == ["margin_call"], (i, a, b)
            assert [e for e in b if e[0] != "margin_call"] == a
            extra_call = i
            break
        assert same(ks.cash(), ps.cash()), (i, ks.cash(), ps.cash())
        if account == "margin" and not same(ks.free_capital(), ps.free_capital()):
            # The locked total is kept by increments (+= after - before), the kernel sums its
            # positions' amounts: the same rounding effect as the cash write-back.
            scale = max(abs(ks.cash()), abs(ks.cash() - ks.free_capital()))
            assert abs(ks.free_capital() - ps.free_capital()) <= 4 * np.spacing(scale), i
            return ("locked_total", i)
        assert same(ks.equity(), ps.equity()), i
        assert [bits((p.position_id, p.entry_idx, p.entry_price, p.size, p.direction,
                      p.stop_price, p.target_price)) for p in ks.positions()] == [
            bits((p.position_id, p.entry_idx, p.entry_price, p.size, p.direction, p.stop_price,
                  p.target_price)) for p in ps.positions(0)]
    if extra_call is not None:
        return extra_call
    want = ks.finish()
    got = ps.finish()
    for curve in ("equity_curve", "drawdown_curve", "returns"):
        assert bits(getattr(got.result, curve)()) == bits(getattr(want, curve)()), curve
    gt, wt = got.result.trades(), want.trades()
    assert [event_key_trade(t) for t in gt] == [event_key_trade(t) for t in wt]
    for name in METRICS:
        g, w = getattr(got.metrics, name), getattr(want.metrics, name)
        assert (g is None and w is None) or same(g, w), name
    (summary,) = got.per_instrument
    assert summary.trades == len(wt)
    assert summary.rejected_entries == got.rejected_entries
    return None


def event_key_trade(t):
    return tuple(bits(getattr(t, f)) for f in TRADE_FIELDS) + (
        tuple(sorted((k, bits(v)) for k, v in (t.fee_breakdown or {}).items())),)


@pytest.mark.parametrize("account", ["cash", "margin"])
@pytest.mark.parametrize("seed", range(60))
def test_one_instrument_matches_kernel_session(seed, account):
    rng = np.random.default_rng(31000 + seed)
    case = random_case(rng)
    leverage = float(rng.choice([1.0, 2.0, 5.0])) if account == "margin" else 1.0
    n = len(case["arrays"][0])
    plan = random_orders(rng, n)
    sizes = case["position_sizes"]
    compare_runs(case["arrays"], case["direction"], case["config"], case["instrument_config"],
                 account, leverage, plan, sizes)


@pytest.mark.parametrize("account, leverage", [("cash", 1.0), ("margin", 1.0), ("margin", 3.0)])
@pytest.mark.parametrize("symbol", ["HDFCBANK", "INFY", "RELIANCE", "TATASTEEL"])
def test_one_instrument_matches_kernel_session_on_nse_daily(symbol, account, leverage):
    d = datasets.load_daily(symbol)
    # A seed from the symbol's bytes, not hash(): str hashes change from process to process.
    rng = np.random.default_rng(zlib.crc32(symbol.encode()) % 1000 + int(leverage * 10))
    n = len(d["close"])
    entries = rng.random(n) < 0.1
    exits = rng.random(n) < 0.1
    cfg = q.BacktestConfig()
    cfg.fee_segment = "NSE-DELIVERY"
    cfg.slippage = 0.0005
    cfg.set_fixed_stop(0.03)
    cfg.periods_per_year = 252.0
    plan = random_orders(rng, n)
    arrays = (d["timestamps"], d["open"], d["high"], d["low"], d["close"], d["volume"], entries,
              exits)
    outcome = compare_runs(arrays, 1, cfg, None, account, leverage, plan)
    assert outcome is None or outcome[0] in ("write_back", "locked_total")


def test_differential_cases_trade_and_mostly_reach_finish():
    """The random cases above are not vacuous: most reach finish() bit for bit, with trades."""
    outcomes = []
    for account in ("cash", "margin"):
        for seed in range(60):
            rng = np.random.default_rng(31000 + seed)
            case = random_case(rng)
            leverage = float(rng.choice([1.0, 2.0, 5.0])) if account == "margin" else 1.0
            plan = random_orders(rng, len(case["arrays"][0]))
            outcomes.append(compare_runs(case["arrays"], case["direction"], case["config"],
                                         case["instrument_config"], account, leverage, plan,
                                         case["position_sizes"]))
    assert sum(o is None for o in outcomes) >= 100


# ---- determinism and a multi-instrument run on real bars ---------------------------------------

def moving_average_run(fast=5, slow=20, account="cash", leverage=1.0):
    symbols = datasets.available()
    assert symbols == ["HDFCBANK", "INFY", "RELIANCE", "TATASTEEL"]
    cfg = q.BacktestConfig()
    cfg.fee_segment = "NSE-DELIVERY"
    cfg.max_positions = 3
    cfg.periods_per_year = 252.0
    s = q.PortfolioSession(cfg, account, leverage)
    closes = {}
    for i, sym in enumerate(symbols):
        assert s.add_instrument(sym) == i
        d = datasets.load_daily(sym)
        s.set_bars(i, d["timestamps"], d["open"], d["high"], d["low"], d["close"], d["volume"])
        closes[i] = []
    s.seal()
    log = []
    while s.remaining():
        i, k, ts, o, h, l, c, v = s.current()
        hist = closes[i]
        hist.append(c)
        entry = exit_ = False
        if len(hist) >= slow:
            f = sum(hist[-fast:]) / fast
            sl = sum(hist[-slow:]) / slow
            entry, exit_ = f > sl, f < sl
        events = s.apply_current(entry=entry, exit=exit_, size_mult=0.3)
        log.append((i, k, tuple(event_key(e) for e in events), bits(s.cash()), bits(s.equity())))
    return s.finish(), log


def test_moving_average_portfolio_on_nse_daily_is_deterministic():
    r1, log1 = moving_average_run()
    r2, log2 = moving_average_run()
    assert log1 == log2
    for curve in ("equity_curve", "drawdown_curve", "returns"):
        assert bits(getattr(r1.result, curve)()) == bits(getattr(r2.result, curve)())
    assert [event_key_trade(t) for t in r1.result.trades()] == [
        event_key_trade(t) for t in r2.result.trades()]
    assert repr(r1) == repr(r2)
    # Sanity of the run itself: every symbol traded, entries were refused at the limit, and
    # the summaries add up to the portfolio's trades.
    assert all(p.trades > 0 for p in r1.per_instrument)
    assert sum(p.trades for p in r1.per_instrument) == len(r1.result.trades())
    assert r1.rejected_entries > 0
    n_bars = sum(len(datasets.load_daily(sym)["close"]) for sym in datasets.available())
    assert len(r1.result.equity_curve()) == n_bars
    # The schedule is ascending in time with instrument order on ties.
    order = [(i, k) for i, k, *_ in log1]
    stamps = {sym: datasets.load_daily(sym)["timestamps"] for sym in datasets.available()}
    keyed = sorted((int(stamps[sym][k]), i, k) for i, sym in enumerate(datasets.available())
                   for k in range(len(stamps[sym])))
    assert order == [(i, k) for _, i, k in keyed]


def test_moving_average_portfolio_margin_deterministic():
    r1, log1 = moving_average_run(account="margin", leverage=2.0)
    r2, log2 = moving_average_run(account="margin", leverage=2.0)
    assert log1 == log2 and repr(r1) == repr(r2)
    assert bits(r1.result.equity_curve()) == bits(r2.result.equity_curve())


# ---- an ATR handed over once ----------------------------------------------------------------

def atr_stops(hand_over):
    """Two instruments with ATR stops, entering on their first bar; the ATR given once per
    instrument (set_atr) or with each applied bar. The stop prices of the open positions."""
    cfg = flat_config()
    cfg.set_atr_stop(2.0, 3)
    s = q.PortfolioSession(cfg)
    atr = {0: np.array([1.0, 2.0, 3.0]), 1: np.array([0.5, np.nan, 0.25])}
    for i in atr:
        s.add_instrument(f"S{i}")
        closes = 100.0 + 10.0 * i + np.arange(3.0)
        s.set_bars(i, T0 + np.arange(3) * SEC, closes, closes + 1.0, closes - 1.0, closes,
                   np.ones(3))
        if hand_over:
            s.set_atr(i, atr[i])
    s.seal()
    ev = s.current()
    while ev is not None:
        inst, k = ev[0], ev[1]
        s.apply_current(entry=k == 0, **({} if hand_over else {"atr": float(atr[inst][k])}))
        ev = s.current()
    return [None if p is None else p.stop_price for p in (s.position(0), s.position(1))]


def test_an_atr_handed_over_once_stops_as_one_given_per_bar():
    stops = atr_stops(True)
    assert stops == atr_stops(False)
    assert stops[0] is not None  # the ATR reached the kernel


@pytest.mark.parametrize("args, error, message", [
    ((5, np.ones(3)), ValueError, "unknown instrument index 5"),
    ((0, "x"), TypeError, "'atr'"),
])
def test_set_atr_refusals(args, error, message):
    s = q.PortfolioSession()
    s.add_instrument("A")
    with pytest.raises(error) as info:
        s.set_atr(*args)
    assert message in str(info.value)
