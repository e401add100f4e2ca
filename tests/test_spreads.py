"""The spread runners: run_spread_backtest against worked scenarios and a plain-Python twin,
BatchSpreadItem as a value object, and batch_spread_backtest against a serial loop of single
runs -- bit for bit, in item order, from several Python threads at once and in a forked
child."""

import math
import os
import pickle
import signal
import threading
import warnings

import numpy as np
import pytest

import _quillon as q
from bitwise import assert_same_bits
from interrupts import check_stopped_early, interrupt, sized
from reference import fees as RF
from reference import spreads as ref
from result_fields import OPTIONAL_RATIOS

MIN = 60_000_000_000
DAY = 86_400_000_000_000
# 2024-01-01 00:00 UTC, a day boundary in UTC.
EPOCH = 1_704_067_200_000_000_000
NO_FEES = q.BacktestConfig(fees=0.0)
STRADDLE = [("CE", 100.0, -1, 50), ("PE", 100.0, -1, 50)]
TRADE_FIELDS = ("id", "symbol", "entry_idx", "exit_idx", "entry_price", "exit_price", "size",
                "direction", "pnl", "return_pct", "entry_time", "exit_time", "fees",
                "entry_fees", "exit_fees", "exit_reason")


def stamps(n, step=MIN, start=EPOCH):
    return start + np.arange(n, dtype=np.int64) * step


def flags(n, *on):
    a = np.zeros(n, dtype=bool)
    a[list(on)] = True
    return a


def run(premiums, legs, entries, exits=None, ts=None, config=NO_FEES, **kw):
    premiums = [np.asarray(p, dtype=np.float64) for p in premiums]
    n = len(premiums[0]) if premiums else len(ts)
    ts = stamps(n) if ts is None else ts
    exits = np.zeros(n, dtype=bool) if exits is None else exits
    return q.run_spread_backtest(ts, np.full(n, 20000.0), premiums, legs, entries, exits,
                                 config=config, **kw)


def image(result):
    """Everything a result holds, as bytes: two results alike here are alike bit for bit."""
    return pickle.dumps(result)


# ---- worked scenarios ----------------------------------------------------------------------

def test_short_straddle_marks_to_premiums():
    # Short 50 units each of a call at 100 and a put at 90: net entry premium -9,500; when
    # both fall by 10 the spread has made 2 * 50 * 10.
    r = run([[100.0, 95.0, 90.0], [90.0, 85.0, 80.0]], STRADDLE, flags(3, 0))
    (t,) = r.trades()
    assert t.entry_price == -9500.0
    assert_same_bits(r.equity_curve(), [100000.0, 100500.0, 101000.0])
    assert (t.exit_reason, t.exit_idx, t.pnl) == ("EndOfData", 2, 1000.0)
    assert t.exit_price == -50.0 * 90.0 - 50.0 * 80.0
    assert (t.symbol, t.size, t.direction) == ("SPREAD", 1.0, 1)


@pytest.mark.parametrize("limit, path, closes_at, reason", [
    # One short leg of 50 units: X = -50 * (premium - 100).
    ("max_loss", [100.0, 108.0, 110.0, 112.0, 90.0], 3, "StopLoss"),   # -500 exactly holds
    ("max_loss", [100.0, 109.0, 110.0, 109.9, 90.0], None, None),
    ("target_profit", [100.0, 92.0, 90.0, 89.0, 99.0], 3, "TakeProfit"),  # +500 exactly holds
    ("target_profit", [100.0, 92.0, 90.0, 91.0, 99.0], None, None),
])
def test_loss_limit_and_target_are_strict(limit, path, closes_at, reason):
    r = run([path], [("CALL", 100.0, -1, 50)], flags(5, 0), **{limit: 500.0})
    (t,) = r.trades()
    if closes_at is None:
        assert (t.exit_idx, t.exit_reason) == (4, "EndOfData")
    else:
        assert (t.exit_idx, t.exit_reason) == (closes_at, reason)
        assert t.pnl == -50.0 * (path[closes_at] - 100.0)
        # Flat after the close: the curve stays where the close left it.
        assert set(r.equity_curve()[closes_at:].tolist()) == {100000.0 + t.pnl}


def test_legs_settle_at_their_expiries_then_the_spread_closes_without_exit_fees():
    ts = stamps(6)
    config = q.BacktestConfig(fees=0.001)
    legs = [("CE", 110.0, 1, 50), ("PE", 90.0, -1, 25)]
    call = [10.0, 11.0, 12.0, 13.0, 14.0, 15.0]
    put = [8.0, 7.0, 6.0, 5.0, 4.0, 3.0]
    r = run([call, put], legs, flags(6, 0), ts=ts, config=config,
            leg_expiry_timestamps=[int(ts[4]), int(ts[2])])
    (t,) = r.trades()
    # Opening: buy 50 at 10 and sell 25 at 8, 0.1 % of each notional.
    g = 50.0 * 10.0 * 0.001 + 25.0 * 8.0 * 0.001
    assert (t.exit_idx, t.exit_reason, t.exit_fees, t.entry_fees) == (4, "Settlement", 0.0, g)
    put_result = -25.0 * (6.0 - 8.0)   # settled at bar 2, at that bar's premium
    call_result = 50.0 * (14.0 - 10.0)  # settled at bar 4
    assert t.pnl == put_result + call_result - (g + 0.0)
    assert t.exit_price == 50.0 * 14.0 + -25.0 * 6.0
    eq = r.equity_curve()
    # After the put settles its result is banked and its premium no longer moves equity.
    assert eq[3] == 100000.0 - g + put_result + 50.0 * (13.0 - 10.0)
    assert eq[5] == eq[4] == 100000.0 - g + put_result + call_result


@pytest.mark.parametrize("entry_bar, opens", [(1, True), (2, False), (3, False)])
def test_no_entry_at_or_after_any_leg_expiry(entry_bar, opens):
    ts = stamps(5)
    r = run([[5.0] * 5, [6.0] * 5], STRADDLE, flags(5, entry_bar), ts=ts,
            leg_expiry_timestamps=[int(ts[4]), int(ts[2])])
    assert len(r.trades()) == (1 if opens else 0)


def ist(day, hh, mm):
    return EPOCH + day * DAY + (hh * 60 + mm) * MIN - q.IST_OFFSET_NS


def test_daily_squareoff_closes_and_blocks_entry_on_that_bar():
    config = q.BacktestConfig(fees=0.0, squareoff_time="15:25",
                              session_tz_offset_ns=q.IST_OFFSET_NS)
    ts = np.array([ist(0, 9, 15), ist(0, 15, 20), ist(0, 15, 25), ist(0, 15, 30),
                   ist(1, 9, 15), ist(1, 15, 24), ist(1, 15, 40), ist(1, 15, 50)], dtype=np.int64)
    entries = flags(8, 0, 2, 3)
    r = run([np.arange(8.0) + 10.0], [("PUT", 95.0, 1, 10)], entries, ts=ts, config=config)
    got = [(t.entry_idx, t.exit_idx, t.exit_reason) for t in r.trades()]
    # Bar 2 (15:25) closes and refuses the entry; bar 3 (15:30) is no longer the day's
    # squareoff bar, so it opens; the next day's squareoff bar is the first at or after
    # 15:25 (15:40); 15:50 that day is not one, so its entry would open -- none is given.
    assert got == [(0, 2, "Squareoff"), (3, 6, "Squareoff")]


@pytest.mark.parametrize("premiums", [
    [[1.0, 2.0, 3.0], [1.0, 2.0, 3.0]],               # two arrays for three legs
    [[1.0, 2.0, 3.0]] * 4,                             # four for three
    [[1.0, 2.0, 3.0], [1.0, 2.0], [1.0, 2.0, 3.0]],   # one too short
    [[1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 4.0]],
])
def test_premiums_that_do_not_fit_give_the_flat_result(premiums):
    legs = [("C", 100.0, 1, 1), ("P", 100.0, 1, 1), ("CE", 110.0, -1, 1)]
    ts = stamps(3)
    r = q.run_spread_backtest(ts, np.ones(3), [np.array(p) for p in premiums], legs,
                              flags(3, 0), flags(3), config=q.BacktestConfig(initial_capital=5e4))
    assert_same_bits(r.equity_curve(), [5e4] * 3)
    assert_same_bits(r.drawdown_curve(), [0.0] * 3)
    assert_same_bits(r.returns(), [0.0] * 3)
    assert r.trades() == []
    m = r.metrics
    for name in ref.METRIC_NAMES:
        assert getattr(m, name) == 0, name  # start and end value included


def test_flat_result_wins_over_short_signals():
    r = q.run_spread_backtest(stamps(4), np.ones(4), [np.ones(4)], STRADDLE, flags(2), flags(2))
    assert r.trades() == [] and r.metrics.end_value == 0.0


@pytest.mark.parametrize("name", ["entries", "exits"])
def test_signals_shorter_than_the_bars_are_refused(name):
    args = dict(entries=flags(4, 0), exits=flags(4))
    args[name] = flags(3)
    with pytest.raises(ValueError, match=f"^{name} has 3 elements but there are 4 timestamps"):
        q.run_spread_backtest(stamps(4), np.ones(4), [np.ones(4), np.ones(4)], STRADDLE, **args)


def test_longer_signals_are_read_up_to_the_bars():
    r = run([[1.0, 2.0, 3.0]], [("C", 1.0, 1, 1)], flags(6, 0, 5), exits=flags(6, 4))
    assert [(t.entry_idx, t.exit_idx) for t in r.trades()] == [(0, 2)]


# ---- exit precedence -------------------------------------------------------------------------

@pytest.mark.parametrize("exit_signal, settle, squareoff, expected", [
    (True, True, True, "Settlement"),
    (True, False, True, "Signal"),
    (False, False, True, "Squareoff"),
    (False, False, False, "StopLoss"),
])
def test_exit_reason_precedence(exit_signal, settle, squareoff, expected):
    # Bar 1 is where every chosen condition holds at once; the loss limit and (with a
    # negative target) the target hold there in every row.
    ts = np.array([ist(0, 10, 0), ist(0, 15, 25 if squareoff else 11)], dtype=np.int64)
    config = q.BacktestConfig(fees=0.0, squareoff_time="15:25",
                              session_tz_offset_ns=q.IST_OFFSET_NS)
    kw = dict(max_loss=100.0, target_profit=-10_000.0)
    if settle:
        kw["leg_expiry_timestamps"] = [int(ts[1])]
    r = run([[10.0, 20.0]], [("P", 50.0, -1, 50)], flags(2, 0), exits=flags(2, *([1] if exit_signal else [])),
            ts=ts, config=config, **kw)
    assert [t.exit_reason for t in r.trades()] == [expected]


def test_target_holds_when_nothing_else_does():
    r = run([[10.0, 20.0, 30.0]], [("C", 50.0, 1, 1)], flags(3, 0), target_profit=5.0)
    assert [(t.exit_idx, t.exit_reason) for t in r.trades()] == [(1, "TakeProfit")]


def test_a_bar_that_closes_can_open_the_next_spread():
    # The entry test follows the exit test on the same bar.
    r = run([[1.0, 2.0, 3.0, 4.0]], [("C", 1.0, 1, 1)], flags(4, 0, 2), exits=flags(4, 2))
    assert [(t.entry_idx, t.exit_idx, t.exit_reason) for t in r.trades()] == [
        (0, 2, "Signal"), (2, 3, "EndOfData")]


# ---- fees ------------------------------------------------------------------------------------

def test_itemised_fees_follow_each_legs_side():
    # A long call buys to open and sells to close; a short put the reverse; an inactive leg
    # pays nothing.
    legs = [("CE", 100.0, 2, 25), ("PE", 100.0, -1, 50), ("CE", 120.0, 0, 50)]
    r = run([[10.0, 12.0], [8.0, 6.0], [3.0, 4.0]], legs, flags(2, 0), exits=flags(2, 1),
            config=q.BacktestConfig(fee_segment="NFO-OPT"))
    (t,) = r.trades()
    opening = [RF.itemised_leg("options_nfo", "buy", 10.0, 50.0),
               RF.itemised_leg("options_nfo", "sell", 8.0, 50.0)]
    closing = [RF.itemised_leg("options_nfo", "sell", 12.0, 50.0),
               RF.itemised_leg("options_nfo", "buy", 6.0, 50.0)]
    g = 0.0 + opening[0]["total"] + opening[1]["total"]
    f = 0.0 + closing[0]["total"] + closing[1]["total"]
    assert (t.entry_fees, t.exit_fees, t.fees) == (g, f, g + f)
    parts = {k: 0.0 + opening[0][k] + opening[1][k] + (0.0 + closing[0][k] + closing[1][k])
             for k in RF.COMPONENTS}
    assert t.fee_breakdown == dict(parts, total=g + f)
    assert t.pnl == 50.0 * 2.0 + -50.0 * -2.0 - (g + f)


def test_flat_fees_have_no_breakdown():
    r = run([[10.0, 12.0]], [("c", 1.0, 3, 10)], flags(2, 0), config=q.BacktestConfig(fees=0.01))
    (t,) = r.trades()
    assert t.fee_breakdown is None
    assert (t.entry_fees, t.exit_fees) == (30.0 * 10.0 * 0.01, 30.0 * 12.0 * 0.01)


# ---- validation ------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["C", "ce", "Call", "cALL", "p", "Pe", "PUT", "put"])
def test_every_spelling_of_the_six_names_is_accepted(kind):
    r = run([[1.0, 2.0]], [(kind, 10.0, 1, 1)], flags(2, 0))
    assert len(r.trades()) == 1


@pytest.mark.parametrize("kind, strike", [("X", 18000.0), ("CALLS", 100.5), ("", 95.0),
                                          ("ce ", 1.0), ("PE-", 0.25)])
def test_unknown_option_types_are_refused_naming_value_and_strike(kind, strike):
    legs = [("CE", 1.0, 1, 1), (kind, strike, -1, 1)]
    with pytest.raises(ValueError) as info:
        run([[1.0], [1.0]], legs, flags(1, 0))
    assert str(info.value) == ref.check_option_types(legs)
    assert str(info.value).startswith(f"unknown option type {kind} for the leg at strike ")
    item = q.BatchSpreadItem("s", [np.ones(1), np.ones(1)], legs, flags(1, 0), flags(1))
    with pytest.raises(ValueError) as info:
        q.batch_spread_backtest(stamps(1), np.ones(1), [item])
    assert str(info.value) == ref.check_option_types(legs, batch=True)


def test_unknown_option_type_message_in_full():
    with pytest.raises(ValueError) as info:
        run([[1.0]], [("XX", 18000.0, 1, 1)], flags(1, 0))
    assert str(info.value) == (
        "unknown option type XX for the leg at strike 18000; expected one of CE/CALL/C or "
        "PE/PUT/P (case-insensitive). Defaulting would price a put as a call.")


@pytest.mark.parametrize("expiries", [[], [1], [1, 2, 3]])
def test_one_expiry_per_leg(expiries):
    with pytest.raises(ValueError) as info:
        run([[1.0], [1.0]], STRADDLE, flags(1, 0), leg_expiry_timestamps=expiries)
    assert str(info.value) == (
        f"leg_expiry_timestamps has {len(expiries)} entries but there are 2 legs; each leg "
        "needs its own expiry, matched by position. Guessing would settle the wrong leg.")


def test_expiries_may_be_an_int64_array_or_a_tuple():
    ts = stamps(3)
    a = run([[1.0, 2.0, 3.0]], [("C", 1.0, 1, 1)], flags(3, 0), ts=ts,
            leg_expiry_timestamps=np.array([ts[1]]))
    b = run([[1.0, 2.0, 3.0]], [("C", 1.0, 1, 1)], flags(3, 0), ts=ts,
            leg_expiry_timestamps=(int(ts[1]),))
    assert image(a) == image(b)
    assert [t.exit_reason for t in a.trades()] == ["Settlement"]


def test_option_types_are_checked_before_the_expiry_count():
    with pytest.raises(ValueError, match="^unknown option type Q "):
        run([[1.0]], [("Q", 1.0, 1, 1)], flags(1, 0), leg_expiry_timestamps=[1, 2])


@pytest.mark.parametrize("leg_configs, fragment", [
    ([["CE", 1.0, 1, 1]], "argument 'leg_configs': 'list' object cannot be converted to 'tuple'"),
    ([("CE", 1.0, 1)], "argument 'leg_configs': leg 0 is a tuple of 3 elements, expected 4"),
    ([("CE", 1.0, 1, 1, 0)], "argument 'leg_configs': leg 0 is a tuple of 5 elements"),
    ([("CE", 1.0, 1, 1), (3, 1.0, 1, 1)], "argument 'leg_configs[1].option_type': "),
    ([("CE", "1", 1, 1)], "argument 'leg_configs[0].strike': "),
    ([("CE", 1.0, 1.5, 1)], "argument 'leg_configs[0].quantity': "),
    ("CE", "argument 'leg_configs': 'str' object cannot be converted to 'list'"),
])
def test_leg_configs_must_be_four_tuples(leg_configs, fragment):
    with pytest.raises(TypeError) as info:
        run([[1.0]], leg_configs, flags(1, 0))
    assert str(info.value).startswith(fragment)


@pytest.mark.parametrize("quantity, lot_size, error", [
    (2**31, 1, OverflowError), (1, -1, OverflowError), (1, 2**32, OverflowError)])
def test_leg_integers_must_fit(quantity, lot_size, error):
    with pytest.raises(error):
        run([[1.0]], [("CE", 1.0, quantity, lot_size)], flags(1, 0))


@pytest.mark.parametrize("name, value, fragment", [
    ("legs_premiums", [[1.0, 2.0]], "argument 'legs_premiums': "),
    ("legs_premiums", [np.ones(2, dtype=np.float32)], "argument 'legs_premiums': type mismatch"),
    ("entries", np.ones(2), "argument 'entries': type mismatch"),
    ("timestamps", np.arange(2.0), "argument 'timestamps': type mismatch"),
    ("underlying_close", [1.0, 2.0], "argument 'underlying_close': "),
    ("leg_expiry_timestamps", [1.5], "argument 'leg_expiry_timestamps': "),
    ("max_loss", "big", "argument 'max_loss': "),
])
def test_conversion_errors_name_the_argument(name, value, fragment):
    args = dict(timestamps=stamps(2), underlying_close=np.ones(2),
                legs_premiums=[np.ones(2)], leg_configs=[("C", 1.0, 1, 1)],
                entries=flags(2, 0), exits=flags(2))
    args[name] = value
    with pytest.raises(TypeError) as info:
        q.run_spread_backtest(**args)
    assert str(info.value).startswith(fragment)


def test_underlying_and_spread_type_do_not_change_the_run():
    base = run([[1.0, 3.0, 2.0]], [("C", 1.0, 1, 1)], flags(3, 0))
    other = q.run_spread_backtest(stamps(3), np.full(3, np.nan), [np.array([1.0, 3.0, 2.0])],
                                  [("P", 99.0, 1, 1)], flags(3, 0), flags(3), config=NO_FEES,
                                  spread_type="iron_condor")
    assert image(base) == image(other)


def test_inputs_are_copied_before_a_callback_can_change_them():
    # A strike whose conversion overwrites the premium arrays already taken: the run sees
    # the values of the call.
    premiums = [np.array([1.0, 2.0, 4.0])]
    expected = image(run([p.copy() for p in premiums], [("C", 1.0, 1, 1)], flags(3, 0)))

    class Strike:
        def __float__(self):
            premiums[0][:] = 1000.0
            premiums[0].resize(0, refcheck=False)
            return 1.0

    got = run(premiums, [("C", Strike(), 1, 1)], flags(3, 0))
    assert image(got) == expected


# ---- the plain-Python twin -------------------------------------------------------------------

def random_case(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 160))
    legs_n = int(rng.integers(0, 5))
    step = int(rng.choice([MIN, 5 * MIN, 75 * MIN]))
    ts = ist(0, 9, 15) + np.arange(n, dtype=np.int64) * step
    legs = [(str(rng.choice(["CE", "pe", "Call", "P"])), float(rng.integers(90, 111)) * 100.0,
             int(rng.integers(-2, 3)), int(rng.choice([1, 15, 25, 50, 75])))
            for _ in range(legs_n)]
    premiums = []
    for _ in range(legs_n):
        p = np.maximum(0.05, 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.03, n))))
        if rng.random() < 0.15:
            p[rng.integers(0, n, 2)] = np.nan
        premiums.append(np.round(p, 2) if rng.random() < 0.5 else p)
    if rng.random() < 0.1 and legs_n:  # premiums that do not fit: the flat result
        premiums = premiums[:-1]
    entries = rng.random(n) < rng.uniform(0.02, 0.4)
    exits = rng.random(n) < rng.uniform(0.0, 0.3)
    kw = {}
    if rng.random() < 0.5:
        kw["max_loss"] = float(rng.uniform(50.0, 3000.0))
    if rng.random() < 0.5:
        kw["target_profit"] = float(rng.uniform(50.0, 3000.0))
    if rng.random() < 0.4:
        kw["leg_expiry_timestamps"] = [int(ts[int(rng.integers(0, n))]) + int(rng.integers(-1, 2))
                                       for _ in range(legs_n)]
    settings = ref.Settings(initial_capital=float(rng.choice([100000.0, 25000.0, 0.0, -5.0])))
    cfg = dict(initial_capital=settings.initial_capital)
    fee = rng.integers(0, 3)
    if fee == 0:
        settings.fees = cfg["fees"] = float(rng.choice([0.0, 0.0005, 0.003]))
    else:
        segment = str(rng.choice(["NFO-OPT", "NFO", "NSE-DELIVERY", "MCX-OPT"]))
        cfg["fee_segment"] = segment
        settings.segment = {"NFO-OPT": "options_nfo", "NFO": "futures_nfo",
                            "NSE-DELIVERY": "equity_delivery", "MCX-OPT": "options_mcx"}[segment]
    if rng.random() < 0.5:
        hh, mm = int(rng.integers(9, 16)), int(rng.integers(0, 60))
        cfg["squareoff_time"] = f"{hh}:{mm:02d}"
        cfg["session_tz_offset_ns"] = settings.offset_ns = int(
            rng.choice([q.IST_OFFSET_NS, 0, -3600 * 10**9]))
        settings.squareoff_minute = hh * 60 + mm
    return settings, q.BacktestConfig(**cfg), ts, premiums, legs, entries, exits, kw


def assert_matches_reference(result, expected):
    equity, drawdown, returns, trades, metrics = expected
    assert_same_bits(result.equity_curve(), np.array(equity, dtype=np.float64))
    assert_same_bits(result.drawdown_curve(), np.array(drawdown, dtype=np.float64))
    assert_same_bits(result.returns(), np.array(returns, dtype=np.float64))
    got = result.trades()
    assert len(got) == len(trades)
    for t, e in zip(got, trades):
        for name in TRADE_FIELDS:
            assert_same_bits(getattr(t, name), e[name])
        if e["fee_breakdown"] is None:
            assert t.fee_breakdown is None
        else:
            for name in RF.COMPONENTS:
                assert_same_bits(t.fee_breakdown[name], e["fee_breakdown"][name])
    for name in ref.METRIC_NAMES:
        want = metrics[name]
        if name in OPTIONAL_RATIOS and not math.isfinite(want):
            want = None
        value = getattr(result.metrics, name)
        assert (value is None) == (want is None), name
        if want is not None:
            assert_same_bits(float(value), float(want))


@pytest.mark.parametrize("seed", range(60))
def test_single_run_matches_the_plain_python_twin(seed):
    settings, config, ts, premiums, legs, entries, exits, kw = random_case(seed)
    got = q.run_spread_backtest(ts, np.ones(len(ts)), premiums, legs, entries, exits,
                                config=config, **kw)
    expected = ref.run(settings, ts, premiums, legs, entries, exits, kw.get("max_loss"),
                       kw.get("target_profit"), kw.get("leg_expiry_timestamps"))
    assert_matches_reference(got, expected)


def test_the_random_cases_reach_every_exit_reason():
    # Guards the generator above: the comparison is only as good as what it exercises.
    reasons = set()
    for seed in range(60):
        settings, _, ts, premiums, legs, entries, exits, kw = random_case(seed)
        trades = ref.run(settings, ts, premiums, legs, entries, exits, kw.get("max_loss"),
                         kw.get("target_profit"), kw.get("leg_expiry_timestamps"))[3]
        reasons |= {t["exit_reason"] for t in trades}
    assert reasons == {"Settlement", "Signal", "Squareoff", "StopLoss", "TakeProfit",
                       "EndOfData"}


# ---- BatchSpreadItem -------------------------------------------------------------------------

def make_item(strategy_id="s1", n=4, **kw):
    return q.BatchSpreadItem(strategy_id, [np.linspace(10.0, 13.0, n), np.linspace(9.0, 5.0, n)],
                             STRADDLE, flags(n, 0), flags(n), **kw)


def test_item_properties_read_and_write():
    item = make_item()
    assert (item.strategy_id, item.spread_type, item.max_loss, item.target_profit) == (
        "s1", "custom", None, None)
    item.strategy_id, item.spread_type, item.max_loss, item.target_profit = "s2", "strangle", 5.0, 7
    assert (item.strategy_id, item.spread_type, item.max_loss, item.target_profit) == (
        "s2", "strangle", 5.0, 7.0)
    item.max_loss = None
    assert item.max_loss is None
    for name in ("strategy_id", "spread_type", "max_loss", "target_profit"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(item, name)
    with pytest.raises(TypeError, match="^argument 'max_loss': "):
        item.max_loss = "x"
    with pytest.raises(AttributeError):
        item.anything = 1


def test_item_signature_and_docstring():
    assert q.BatchSpreadItem.__doc__ == "A single spread backtest item for batch execution."
    assert q.BatchSpreadItem.__text_signature__ == (
        '(strategy_id, legs_premiums, leg_configs, entries, exits, spread_type="custom", '
        "max_loss=None, target_profit=None)")


@pytest.mark.parametrize("position, value, fragment", [
    (1, [[1.0, 2.0]], "argument 'legs_premiums': "),
    (2, [("C", 1.0, 1)], "argument 'leg_configs': "),
    (3, [True, False], "argument 'entries': "),
    (4, np.zeros(2, dtype=np.int64), "argument 'exits': type mismatch"),
    (0, 7, "argument 'strategy_id': "),
])
def test_item_constructor_names_the_argument(position, value, fragment):
    args = ["s", [np.ones(2)], [("C", 1.0, 1, 1)], flags(2, 0), flags(2)]
    args[position] = value
    with pytest.raises(TypeError) as info:
        q.BatchSpreadItem(*args)
    assert str(info.value).startswith(fragment)


def test_item_copies_its_arrays_at_construction():
    premium, entries = np.array([1.0, 2.0, 3.0]), flags(3, 0)
    item = q.BatchSpreadItem("a", [premium], [("C", 1.0, 1, 1)], entries, flags(3))
    before = image(q.batch_spread_backtest(stamps(3), np.ones(3), [item], NO_FEES)[0][1])
    premium[:] = 50.0
    entries[:] = False
    after = image(q.batch_spread_backtest(stamps(3), np.ones(3), [item], NO_FEES)[0][1])
    assert before == after


def test_item_pickles_with_everything_it_runs_on():
    item = make_item("p", n=6, spread_type="x", max_loss=40.0)
    back = pickle.loads(pickle.dumps(item))
    assert (back.strategy_id, back.spread_type, back.max_loss, back.target_profit) == (
        "p", "x", 40.0, None)
    a = q.batch_spread_backtest(stamps(6), np.ones(6), [item, back], NO_FEES)
    assert image(a[0][1]) == image(a[1][1])
    with pytest.raises(ValueError):
        type(item)._from_state(pickle.dumps(item)[:10])


def test_changed_properties_reach_the_next_batch():
    item = make_item(n=6)
    ts = stamps(6)
    item.target_profit = 20.0
    (sid, r), = q.batch_spread_backtest(ts, np.ones(6), [item], NO_FEES)
    single = q.run_spread_backtest(ts, np.ones(6), [np.linspace(10.0, 13.0, 6),
                                                    np.linspace(9.0, 5.0, 6)], STRADDLE,
                                   flags(6, 0), flags(6), config=NO_FEES, target_profit=20.0)
    assert sid == "s1" and image(r) == image(single)
    assert r.trades()[0].exit_reason == "TakeProfit"


# ---- batch_spread_backtest -------------------------------------------------------------------

def test_batch_signature_and_docstring():
    fn = q.batch_spread_backtest
    assert fn.__text_signature__ == "(timestamps, underlying_close, items, config=None)"
    doc = fn.__doc__
    assert "in parallel on a worker pool" in doc and "interpreter lock released" in doc
    assert "(strategy_id, result) tuples" in doc
    assert q.run_spread_backtest.__doc__ == "Run spread backtest (multi-leg options)."
    assert q.run_spread_backtest.__text_signature__ == (
        '(timestamps, underlying_close, legs_premiums, leg_configs, entries, exits, '
        'config=None, spread_type="custom", max_loss=None, target_profit=None, '
        'leg_expiry_timestamps=None)')


def test_three_items_come_back_as_three_pairs_in_order():
    items = [make_item(sid, max_loss=m) for sid, m in (("b", None), ("a", 1.0), ("c", 50.0))]
    out = q.batch_spread_backtest(stamps(4), np.ones(4), items)
    assert [type(p) for p in out] == [tuple] * 3
    assert [sid for sid, _ in out] == ["b", "a", "c"]
    assert all(isinstance(r, q.BacktestResult) for _, r in out)
    assert q.batch_spread_backtest(stamps(4), np.ones(4), []) == []


def batch_case(seed, count=40, n=400):
    rng = np.random.default_rng(seed)
    ts = ist(0, 9, 15) + np.arange(n, dtype=np.int64) * 5 * MIN
    items, arrays = [], {}
    for k in range(count):
        legs_n = int(rng.integers(1, 5))
        legs = [(str(rng.choice(["CE", "PE", "c", "put"])), 100.0 * (k + 1),
                 int(rng.integers(-2, 3)), int(rng.choice([25, 50, 75]))) for _ in range(legs_n)]
        premiums = [np.maximum(0.05, 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.03, n))))
                    for _ in range(legs_n)]
        entries, exits = rng.random(n) < 0.05, rng.random(n) < 0.03
        kw = {}
        if rng.random() < 0.5:
            kw["max_loss"] = float(rng.uniform(100, 4000))
        if rng.random() < 0.5:
            kw["target_profit"] = float(rng.uniform(100, 4000))
        sid = f"s{seed}-{k}"
        arrays[sid] = (premiums, legs, entries, exits, kw)
        items.append(q.BatchSpreadItem(sid, [p.copy() for p in premiums], legs, entries.copy(),
                                       exits.copy(), spread_type="custom", **kw))
    config = q.BacktestConfig(fee_segment="NFO-OPT", squareoff_time="15:20",
                              session_tz_offset_ns=q.IST_OFFSET_NS)
    expected = [(sid, image(q.run_spread_backtest(ts, np.ones(n), p, legs, e, x, config=config,
                                                  **kw)))
                for sid, (p, legs, e, x, kw) in arrays.items()]
    return ts, items, config, expected


def batch_image(out):
    return [(sid, image(r)) for sid, r in out]


@pytest.mark.parametrize("seed", range(3))
def test_batch_equals_a_serial_loop_bit_for_bit(seed):
    ts, items, config, expected = batch_case(seed)
    assert batch_image(q.batch_spread_backtest(ts, np.ones(len(ts)), items, config)) == expected
    # Repeated calls land items on other workers; the results must not move.
    assert batch_image(q.batch_spread_backtest(ts, np.ones(len(ts)), items, config)) == expected


def test_batch_from_four_threads_at_once():
    cases = [batch_case(100 + k, count=25, n=300) for k in range(4)]
    results, errors = [None] * 4, []
    start = threading.Barrier(4)

    def work(k):
        try:
            ts, items, config, _ = cases[k]
            start.wait()
            results[k] = [batch_image(q.batch_spread_backtest(ts, np.ones(len(ts)), items,
                                                              config)) for _ in range(3)]
        except BaseException as e:  # reported below, not lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for k in range(4):
        assert results[k] == [cases[k][3]] * 3


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_batch_in_a_forked_child_after_the_parent_used_the_pool():
    ts, items, config, expected = batch_case(7, count=30, n=300)
    assert batch_image(q.batch_spread_backtest(ts, np.ones(len(ts)), items, config)) == expected
    with warnings.catch_warnings():
        # Newer interpreters warn about forking a process with threads; the pool's workers
        # are those threads, and surviving that fork is what this test checks.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # the child: exit status 0 only if the batch ran and matched
        status = 1
        try:
            signal.alarm(120)  # a child waiting on the parent's vanished workers would hang
            got = batch_image(q.batch_spread_backtest(ts, np.ones(len(ts)), items, config))
            status = 0 if got == expected else 2
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    # The parent's pool is untouched by the child.
    assert batch_image(q.batch_spread_backtest(ts, np.ones(len(ts)), items, config)) == expected


@pytest.mark.parametrize("short, reported", [([1], 1), ([3, 1], 1), ([0, 2, 3], 0), ([3], 3)])
def test_batch_reports_the_first_failing_item_in_item_order(short, reported):
    n = 50
    items = []
    for k in range(4):
        m = 10 if k in short else n
        items.append(q.BatchSpreadItem(f"id{k}", [np.full(n, 5.0)], [("C", 1.0, 1, 1)],
                                       flags(m, 0), flags(m)))
    for _ in range(5):
        with pytest.raises(ValueError) as info:
            q.batch_spread_backtest(stamps(n), np.ones(n), items)
        assert str(info.value) == (
            f'batch item {reported} (strategy_id "id{reported}"): entries has 10 elements but '
            f"there are {n} timestamps; the spread reads one signal per bar")


def test_batch_checks_every_option_type_before_running_any_item():
    # Item 0 would fail when run; item 2's leg type is caught first, in preparation.
    items = [q.BatchSpreadItem("a", [np.ones(3)], [("C", 1.0, 1, 1)], flags(1), flags(1)),
             make_item("b", n=3),
             q.BatchSpreadItem("c", [np.ones(3)], [("Z", 7.5, 1, 1)], flags(3), flags(3))]
    with pytest.raises(ValueError, match=r"^unknown option type Z for the leg at strike 7\.5; "
                                         r"expected CE/CALL/C or PE/PUT/P \(case-insensitive\)\.$"):
        q.batch_spread_backtest(stamps(3), np.ones(3), items)


@pytest.mark.parametrize("items, fragment", [
    ([1], "argument 'items': 'int' object cannot be converted to 'BatchSpreadItem'"),
    ("ab", "argument 'items': 'str' object cannot be converted to 'list'"),
    (None, "argument 'items': "),
])
def test_batch_items_must_be_batch_spread_items(items, fragment):
    with pytest.raises(TypeError) as info:
        q.batch_spread_backtest(stamps(3), np.ones(3), items)
    assert str(info.value).startswith(fragment)


def test_items_have_no_leg_expiries_and_share_the_configuration():
    config = q.BacktestConfig(initial_capital=7e4, fees=0.002)
    item = make_item(n=5)
    (_, r), = q.batch_spread_backtest(stamps(5), np.ones(5), [item], config)
    single = q.run_spread_backtest(stamps(5), np.ones(5), [np.linspace(10.0, 13.0, 5),
                                                           np.linspace(9.0, 5.0, 5)], STRADDLE,
                                   flags(5, 0), flags(5), config=config)
    assert image(r) == image(single)
    assert r.metrics.start_value == 7e4


def test_a_subclass_item_is_accepted():
    class Mine(q.BatchSpreadItem):
        pass

    item = Mine("m", [np.ones(2)], [("C", 1.0, 1, 1)], flags(2, 0), flags(2))
    assert q.batch_spread_backtest(stamps(2), np.ones(2), [item])[0][0] == "m"


# ---- Ctrl-C ------------------------------------------------------------------------------------

def test_ctrl_c_stops_batch_spread_backtest_between_items():
    # One leg traded every other bar: the trades are where the time goes, so the work per
    # byte of copied input is as high as a spread gets.
    n = 20000
    ts = np.arange(n, dtype=np.int64) * 60_000_000_000
    premium = 100.0 + np.cumsum(np.random.default_rng(5).normal(0.0, 0.1, n))
    entries, exits = np.zeros(n, bool), np.zeros(n, bool)
    entries[::2], exits[1::2] = True, True
    item = q.BatchSpreadItem("s", [premium], [("CE", 100.0, 1, 50)], entries, exits)
    small = batch_image(q.batch_spread_backtest(ts, premium, [item] * 3))

    def make(count):
        return lambda: q.batch_spread_backtest(ts, premium, [item] * count)

    count, full = sized(make, 8)
    got = interrupt(make(count), q.batch_spread_backtest)
    check_stopped_early(got, q.batch_spread_backtest, full)
    assert batch_image(q.batch_spread_backtest(ts, premium, [item] * 3)) == small
