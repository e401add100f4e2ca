"""run_tick_backtest: the edge cases, validation texts, the missing-ltp guard,
and the whole pass against its plain-Python twin (tests/reference/tick.py) on seeded random
tick streams and on the bundled minute bars read as ticks, bit for bit."""

import math

import numpy as np
import pytest

import quillon as q
from bitwise import same_bits
from reference import tick as ref
from ticks import SEC, T0, reliance, stream
from result_fields import TRADE_FIELDS

OPTIONAL = {"sortino_ratio", "calmar_ratio", "omega_ratio", "profit_factor", "payoff_ratio",
            "recovery_factor"}


def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        a, b = float(a), float(b)
    return same_bits(a, b)


def ticks(ltp, bid=None, ask=None, entries=(), exits=(), seconds=None):
    """Arrays for a hand-written case: entries/exits are the indices that signal."""
    n = len(ltp)
    ltp = np.array(ltp, dtype=np.float64)
    bid = ltp.copy() if bid is None else np.array(bid, dtype=np.float64)
    ask = ltp.copy() if ask is None else np.array(ask, dtype=np.float64)
    ts = T0 + np.array(seconds if seconds is not None else range(n), dtype=np.int64) * SEC
    e = np.zeros(n, dtype=bool)
    e[list(entries)] = True
    x = np.zeros(n, dtype=bool)
    x[list(exits)] = True
    z = np.zeros(n)
    return dict(timestamps=ts, ltp=ltp, bid=bid, ask=ask, buy_qty_delta=z, sell_qty_delta=z,
                oi=z, entries=e, exits=x)


def run(case, **kw):
    return q.run_tick_backtest(**case, **kw)


def check_against_reference(case, **kw):
    got = run(case, **kw)
    eq, dd, rt, trades, metrics = ref.run(
        case["timestamps"].tolist(), case["ltp"].tolist(), case["bid"].tolist(),
        case["ask"].tolist(), case["entries"].tolist(), case["exits"].tolist(), **kw)
    for g, w in ((got.equity_curve(), eq), (got.drawdown_curve(), dd), (got.returns(), rt)):
        assert len(g) == len(w)
        assert all(same(a, b) for a, b in zip(g.tolist(), w)), (g, w)
    got_trades = got.trades()
    assert len(got_trades) == len(trades)
    for g, w in zip(got_trades, trades):
        for name in TRADE_FIELDS:
            assert same(getattr(g, name), getattr(w, name)), (name, getattr(g, name),
                                                              getattr(w, name))
        if w.fee_breakdown is None:
            assert g.fee_breakdown is None
        else:
            assert set(g.fee_breakdown) == set(w.fee_breakdown)
            assert all(same(g.fee_breakdown[k], w.fee_breakdown[k]) for k in w.fee_breakdown)
    m = got.metrics
    for name in ref.METRIC_NAMES:
        want = metrics[name]
        if name in OPTIONAL and not math.isfinite(want):
            assert getattr(m, name) is None, name
        else:
            assert same(getattr(m, name), want), (name, getattr(m, name), want)
    return got


# ---- the edge cases -----------------------------------------------------------------------

def test_entry_skips_a_tick_without_any_price():
    case = ticks([0.0, 100.0, 100.0], ask=[0.0, 101.0, 101.0], entries=[0, 1])
    t, = run(case).trades()
    assert t.entry_idx == 1 and t.entry_price == 101.0


def test_entry_falls_back_to_ltp_when_ask_is_missing():
    case = ticks([100.0, 100.0, 100.0], ask=[0.0, 0.0, 0.0], entries=[0])
    t, = run(case, slippage=0.01).trades()
    assert t.entry_price == 100.0 * (1.0 + 0.01)


@pytest.mark.parametrize("ask", [-5.0, math.nan])
def test_entry_treats_negative_or_nan_ask_as_missing(ask):
    case = ticks([100.0, 100.0, 100.0], ask=[ask, 100.0, 100.0], entries=[0])
    assert run(case).trades()[0].entry_price == 100.0


def test_stop_exits_at_the_stop_level_not_at_ltp():
    case = ticks([100.0, 99.0, 95.0, 90.0], entries=[0])
    t, = run(case, stop_loss_pct=5.0, fees=0.0).trades()
    assert (t.exit_reason, t.exit_idx, t.exit_price) == ("StopLoss", 2, 100.0 * (1 - 5.0 / 100))


def test_stop_exits_at_its_level_even_through_a_gap():
    case = ticks([100.0, 80.0, 100.0], entries=[0])
    t, = run(case).trades()
    assert (t.exit_reason, t.exit_price) == ("StopLoss", 95.0)


def test_target_exits_at_the_target_level():
    case = ticks([100.0, 105.0, 130.0, 90.0], entries=[0])
    t, = run(case, take_profit_pct=10.0).trades()
    assert (t.exit_reason, t.exit_idx, t.exit_price) == ("TakeProfit", 2, 100.0 * (1 + 10.0 / 100))


def test_time_exit_wins_over_an_exit_signal_on_the_same_tick():
    case = ticks([100.0] * 4, bid=[99.0] * 4, entries=[0], exits=[2], seconds=[0, 1, 5, 6])
    t, = run(case, max_hold_seconds=5).trades()
    assert (t.exit_reason, t.exit_idx, t.exit_price) == ("TimeExit", 2, 99.0)


def test_max_hold_zero_never_times_out():
    case = ticks([100.0] * 3, entries=[0], seconds=[0, 10**6, 10**7])
    t, = run(case, max_hold_seconds=0).trades()
    assert t.exit_reason == "EndOfData"


@pytest.mark.parametrize("cooldown, first_allowed", [(10, 13), (0, 4), (1, 4), (2, 5)])
def test_cooldown_after_an_exit(cooldown, first_allowed):
    n = 30
    case = ticks([100.0] * n, entries=range(n), exits=[3])
    trades = run(case, entry_cooldown_ticks=cooldown, max_trades=2).trades()
    assert trades[0].exit_idx == 3
    assert trades[1].entry_idx == first_allowed


def test_quantity_zero_returns_the_no_trade_result():
    case = ticks([100.0] * 5, entries=[0], exits=[2])
    r = run(case, quantity=0, initial_capital=5000.0)
    assert r.trades() == [] and r.returns().tolist() == []
    assert r.equity_curve().tolist() == [5000.0] and r.drawdown_curve().tolist() == [0.0]
    m = r.metrics
    for name in ref.METRIC_NAMES:
        want = 5000.0 if name in ("start_value", "end_value") else 0
        assert getattr(m, name) == want, name
    assert m.omega_ratio == 0.0  # the no-trade block, not the metric formulas (which give 1)


def test_no_ticks_returns_the_no_trade_result():
    e = np.array([], dtype=np.float64)
    r = q.run_tick_backtest(np.array([], dtype=np.int64), e, e, e, e, e, e,
                            np.array([], dtype=bool), np.array([], dtype=bool))
    assert r.equity_curve().tolist() == [100000.0] and r.metrics.omega_ratio == 0.0


def test_a_run_without_trades_still_gets_the_metric_formulas():
    # Unlike the skipped simulation above, a run that finds no entry computes its block.
    r = run(ticks([100.0] * 3))
    assert r.trades() == [] and r.metrics.omega_ratio == 1.0
    assert r.equity_curve().tolist() == [100000.0]


def test_negative_quantity_is_refused():
    with pytest.raises(ValueError, match="^tick backtests are long-only: quantity must be >= 0, "
                                         "got -1$"):
        run(ticks([100.0]), quantity=-1)


def test_entry_on_the_last_tick_yields_no_trade():
    assert run(ticks([100.0] * 4, entries=[3])).trades() == []


@pytest.mark.parametrize("cap", [0, 1])
def test_max_trades_zero_and_one_both_allow_one_trade(cap):
    case = ticks([100.0] * 20, entries=range(20), exits=range(20))
    r = run(case, max_trades=cap, entry_cooldown_ticks=0)
    assert len(r.trades()) == 1 and len(r.equity_curve()) == 2 and len(r.returns()) == 1


def test_max_trades_none_is_refused_by_conversion():
    with pytest.raises(TypeError, match="^argument 'max_trades': "):
        run(ticks([100.0]), max_trades=None)


def test_open_position_closes_at_the_end_at_bid_then_ltp():
    r = run(ticks([100.0, 100.0, 101.0], bid=[99.0, 99.0, 100.5], entries=[0]))
    t, = r.trades()
    assert (t.exit_reason, t.exit_idx, t.exit_price) == ("EndOfData", 2, 100.5)
    assert t.exit_fees == 0.001 * abs(100.5 * 1.0)  # this runner charges the closing sale
    assert r.metrics.total_open_trades == 1
    r = run(ticks([100.0, 100.0, 101.0], bid=[99.0, 99.0, 0.0], entries=[0]))
    assert r.trades()[0].exit_price == 101.0


def test_signal_exit_at_bid_with_slippage():
    case = ticks([100.0, 100.0, 100.0, 100.0], bid=[99.0, 99.0, 98.0, 99.0], entries=[0],
                 exits=[2])
    t, = run(case, slippage=0.001, entry_cooldown_ticks=100).trades()
    assert (t.exit_reason, t.exit_idx) == ("Signal", 2)
    assert t.exit_price == 98.0 * (1.0 - 0.001)


def test_trade_record_and_curves_by_hand():
    case = ticks([100.0, 103.0, 111.0], ask=[100.5, 103.0, 111.0], entries=[0])
    r = run(case, quantity=3, lot_size=25, fees=0.0005, symbol="NIFTYFUT")
    t, = r.trades()
    units = 75.0
    entry = 100.5
    target = entry * (1.0 + 10.0 / 100.0)
    fee_in = 0.0005 * abs(entry * units)
    fee_out = 0.0005 * abs(target * units)
    pnl = (target - entry) * units - fee_in - fee_out
    assert (t.id, t.symbol, t.size, t.direction, t.entry_time, t.exit_time) == (
        0, "NIFTYFUT", units, 1, int(T0), int(T0 + 2 * SEC))
    assert (t.entry_fees, t.exit_fees, t.fees, t.pnl) == (fee_in, fee_out, fee_in + fee_out, pnl)
    assert t.return_pct == pnl / (units * entry) * 100.0
    assert r.equity_curve().tolist() == [100000.0, 100000.0 + pnl]
    assert r.returns().tolist() == [(100000.0 + pnl - 100000.0) / 100000.0]


def test_itemised_segment_breakdown_per_side():
    case = ticks([500.0, 510.0], entries=[0], exits=[1])
    t, = run(case, quantity=100, fee_segment="NSE").trades()
    # The worked example of the statutory schedule: buy 100 at 500, sell 100 at 510.
    assert math.isclose(t.entry_fees, 21.0703) and math.isclose(t.exit_fees, 32.711706)
    b = t.fee_breakdown
    assert math.isclose(b["stt"], 12.75) and math.isclose(b["stamp_duty"], 1.5)
    assert b["total"] == t.fees


@pytest.mark.parametrize("segment", ["NSEX", "", "LSE-FUT"])
def test_unknown_segment_falls_back_to_the_flat_fraction(segment):
    t, = run(ticks([100.0, 100.0], entries=[0]), fee_segment=segment, fees=0.002).trades()
    assert t.fee_breakdown is None and t.entry_fees == 0.002 * 100.0


# ---- missing ltp while in position (a guard of this implementation) ----------------------

@pytest.mark.parametrize("hole", [0.0, -3.0, math.nan])
def test_missing_ltp_neither_stops_nor_targets(hole):
    case = ticks([100.0, hole, hole, 100.0], bid=[100.0, 0.0, 0.0, 100.0], entries=[0])
    t, = run(case, stop_loss_pct=5.0).trades()
    assert (t.exit_reason, t.exit_idx) == ("EndOfData", 3)


def test_missing_ltp_still_allows_time_and_signal_exits():
    case = ticks([100.0, 0.0, 0.0], bid=[100.0, 99.0, 99.0], entries=[0], exits=[1])
    t, = run(case).trades()
    assert (t.exit_reason, t.exit_idx, t.exit_price) == ("Signal", 1, 99.0)
    case = ticks([100.0, 0.0, 0.0], bid=[100.0, 98.0, 98.0], entries=[0], seconds=[0, 9, 10])
    t, = run(case, max_hold_seconds=9).trades()
    assert (t.exit_reason, t.exit_idx) == ("TimeExit", 1)


# ---- lengths and conversion ------------------------------------------------------------------

@pytest.mark.parametrize("field, text", [
    ("entries", "ticks and entries must have same length"),
    ("exits", "ticks and exits must have same length"),
])
def test_signal_lengths_are_checked(field, text):
    case = ticks([100.0] * 5)
    case[field] = case[field][:4]
    msg = f"assertion `left == right` failed: {text}\n  left: 5\n right: 4"
    with pytest.raises(ValueError) as info:
        run(case)
    assert str(info.value) == msg


@pytest.mark.parametrize("field", ["timestamps", "bid", "ask"])
@pytest.mark.parametrize("keep", [0, 3])
def test_arrays_shorter_than_ltp_are_refused_by_name(field, keep):
    case = ticks([100.0] * 5, entries=[0], exits=[4])
    case[field] = case[field][:keep]
    with pytest.raises(ValueError) as info:
        run(case)
    assert str(info.value) == (f"{field} has {keep} elements but ltp has 5: every tick needs "
                               f"a {field} value")


def test_longer_price_arrays_and_unused_arrays_of_any_length_are_fine():
    case = ticks([100.0] * 5, entries=[0], exits=[3])
    case["bid"] = np.full(9, 100.0)
    case["oi"] = np.zeros(1)
    case["buy_qty_delta"] = np.zeros(0)
    assert len(run(case).trades()) == 1


@pytest.mark.parametrize("kw, error", [
    (dict(max_hold_seconds=-1), OverflowError),
    (dict(entry_cooldown_ticks=-1), OverflowError),
    (dict(max_trades=-1), OverflowError),
    (dict(lot_size=2**32), OverflowError),
    (dict(lot_size=1.0), TypeError),
    (dict(quantity=2**63), OverflowError),
    (dict(fee_segment=3), TypeError),
])
def test_conversion_errors(kw, error):
    with pytest.raises(error):
        run(ticks([100.0]), **kw)


def test_wrong_dtypes_are_refused():
    case = ticks([100.0] * 3)
    case["ltp"] = case["ltp"].astype(np.float32)
    with pytest.raises(TypeError, match="^argument 'ltp': "):
        run(case)
    case = ticks([100.0] * 3)
    case["entries"] = case["entries"].astype(np.int64)
    with pytest.raises(TypeError, match="^argument 'entries': "):
        run(case)


def test_extreme_hold_and_cooldown_do_not_overflow():
    case = ticks([100.0] * 6, entries=range(6), exits=[2, 4])
    r = run(case, max_hold_seconds=2**64 - 1, entry_cooldown_ticks=2**64 - 1)
    assert [t.exit_reason for t in r.trades()] == ["Signal"]
    case["timestamps"] = np.array([2**63 - 10, 2**63 - 5, 2**63 - 1, 0, 0, 0], dtype=np.int64)
    check_against_reference(case, max_hold_seconds=1)


def test_docstring_and_signature():
    doc = q.run_tick_backtest.__doc__
    assert doc.startswith("Run tick-level backtest on a single instrument.")
    assert "max_trades=..." in q.run_tick_backtest.__text_signature__


# ---- against the plain-Python twin ---------------------------------------------------------

SEGMENTS = [None, None, "NSE", "NFO-OPT", "MCX-FUT", "nse-delivery", "CDS", "XYZ"]


def random_case(rng):
    n = int(rng.integers(0, 1200))
    s = stream(rng, n, gap_scale=float(rng.choice([0.5, 3.0, 30.0])),
               missing=float(rng.choice([0.0, 0.02, 0.2])),
               vol=float(rng.choice([0.001, 0.004, 0.02])))
    case = dict(timestamps=s["ts"], ltp=s["ltp"], bid=s["bid"], ask=s["ask"],
                buy_qty_delta=np.diff(s["buy"], prepend=0.0),
                sell_qty_delta=np.diff(s["sell"], prepend=0.0), oi=s["oi"],
                entries=rng.random(n) < rng.choice([0.01, 0.1, 0.5]),
                exits=rng.random(n) < rng.choice([0.0, 0.01, 0.1]))
    kw = dict(
        symbol="T%d" % rng.integers(100),
        initial_capital=float(rng.choice([100000.0, 1000.0, 50.0])),
        fees=float(rng.choice([0.0, 0.001, 0.01])),
        slippage=float(rng.choice([0.0, 0.0005, 0.01])),
        stop_loss_pct=float(rng.choice([0.1, 0.5, 2.0, 5.0, 150.0])),
        take_profit_pct=float(rng.choice([0.1, 0.5, 3.0, 10.0])),
        max_hold_seconds=int(rng.choice([0, 5, 60, 1800])),
        entry_cooldown_ticks=int(rng.choice([0, 1, 3, 10, 100])),
        lot_size=int(rng.choice([1, 25, 50])),
        quantity=int(rng.choice([0, 1, 1, 4])),
        fee_segment=SEGMENTS[int(rng.integers(len(SEGMENTS)))],
    )
    if rng.random() < 0.5:
        kw["max_trades"] = int(rng.integers(0, 12))
    return case, kw


@pytest.mark.parametrize("seed", range(200))
def test_matches_reference_on_random_streams(seed):
    case, kw = random_case(np.random.default_rng(9000 + seed))
    check_against_reference(case, **kw)


def test_random_cases_exercise_every_exit_reason_and_the_guard():
    reasons, guarded = set(), 0
    for seed in range(200):
        case, kw = random_case(np.random.default_rng(9000 + seed))
        r = run(case, **kw)
        reasons |= {t.exit_reason for t in r.trades()}
        ltp = case["ltp"]
        for t in r.trades():
            window = ltp[t.entry_idx + 1:t.exit_idx]
            guarded += int(np.sum(~(window > 0.0)))
    assert reasons == {"StopLoss", "TakeProfit", "TimeExit", "Signal", "EndOfData"}
    assert guarded > 0  # missing prints were held through, not traded on


@pytest.mark.parametrize("seed", range(4))
def test_matches_reference_on_minute_bars_as_ticks(seed):
    r = reliance()
    n = len(r["ts"])
    rng = np.random.default_rng(seed)
    z = np.zeros(n)
    # Entries from the tick features themselves, exits at a daily cut-off.
    spread = q.tick_spread_pct(r["bid"], r["ask"])
    ret = q.return_window(r["ts"], r["ltp"], 300.0)
    entries = q.compute_tick_entry_signals(spread, z, ret, spread_pct_max=0.2,
                                           return_1m_min_abs=0.05, cooldown_ticks=5)
    exits = rng.random(n) < 0.02
    case = dict(timestamps=r["ts"], ltp=r["ltp"], bid=r["bid"], ask=r["ask"], buy_qty_delta=z,
                sell_qty_delta=z, oi=z, entries=entries, exits=exits)
    got = check_against_reference(
        case, stop_loss_pct=[0.3, 0.5, 1.0, 2.0][seed], take_profit_pct=[0.5, 1.0, 0.4, 3.0][seed],
        max_hold_seconds=[600, 3600, 0, 1800][seed], entry_cooldown_ticks=[0, 10, 3, 30][seed],
        quantity=10, fee_segment=[None, "NSE", "NSE-DELIVERY", None][seed])
    assert len(got.trades()) > 5
