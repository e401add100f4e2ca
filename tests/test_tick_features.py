"""The tick features and tick signals: the edge cases, exact messages, and every
feature against its plain-Python twin (tests/reference/tick.py) on seeded irregular tick
streams and on the bundled minute bars read as ticks, bit for bit."""

import math

import numpy as np
import pytest

import quillon as q
from bitwise import assert_same_bits
from reference import tick as ref
from ticks import SEC, T0, reliance, stream

F = np.float64


def f64(*xs):
    return np.array(xs, dtype=F)


def stamps(*seconds):
    return np.array([T0 + int(s * SEC) for s in seconds], dtype=np.int64)


# ---- compute_tick_entry_signals --------------------------------------------------------------

def test_entry_cooldown_holds_back_the_next_eleven_ticks():
    n = 30
    got = q.compute_tick_entry_signals(np.zeros(n), np.zeros(n), np.zeros(n), cooldown_ticks=10)
    assert got.dtype == np.bool_
    assert np.flatnonzero(got).tolist() == [0, 11, 22]


def test_entry_cooldown_zero_lets_consecutive_ticks_signal():
    got = q.compute_tick_entry_signals(np.zeros(5), np.zeros(5), np.zeros(5), cooldown_ticks=0)
    assert got.tolist() == [True] * 5


@pytest.mark.parametrize("r, min_abs, direction, expected", [
    (-0.6, 0.0, -1, True),     # gate inactive: neither size nor direction is tested
    (0.6, 0.0, -1, True),
    (math.nan, 0.0, 1, True),
    (-0.6, 0.5, -1, True),
    (0.6, 0.5, -1, False),
    (0.6, 0.5, 1, True),
    (-0.6, 0.5, 1, False),
    (0.6, 0.5, 0, True),
    (-0.6, 0.5, 0, True),
    (0.4, 0.5, 0, False),
    (0.5, 0.5, 7, True),       # any direction >= 1 asks for r >= 0
    (-0.5, 0.5, -128, True),
    (math.nan, 0.5, 0, False),  # a NaN return fails an active gate
    (0.0, 0.5, 0, False),
])
def test_entry_return_gate(r, min_abs, direction, expected):
    got = q.compute_tick_entry_signals(f64(0.1), f64(0.0), f64(r), return_1m_min_abs=min_abs,
                                       return_direction=direction, cooldown_ticks=0)
    assert got.tolist() == [expected]


@pytest.mark.parametrize("spread, maximum, expected", [
    (math.nan, 5.0, True), (5.0, 5.0, True), (5.0000001, 5.0, False), (0.0, 0.0, True),
    (1e-300, 0.0, False), (-1.0, 0.0, True), (1.0, math.nan, True), (math.inf, 5.0, False),
])
def test_entry_spread_gate_is_always_active(spread, maximum, expected):
    got = q.compute_tick_entry_signals(f64(spread), f64(), f64(), spread_pct_max=maximum)
    assert got.tolist() == [expected]


@pytest.mark.parametrize("bsi, bsi_min, expected", [
    (0.4, 0.5, False), (0.5, 0.5, True), (math.nan, 0.5, True), (0.0, 0.0, True),
    (-5.0, 0.0, True), (-5.0, math.nan, True),
])
def test_entry_bsi_gate(bsi, bsi_min, expected):
    got = q.compute_tick_entry_signals(f64(0.0), f64(bsi), f64(), bsi_min=bsi_min)
    assert got.tolist() == [expected]


def test_entry_short_companion_arrays_fail_their_active_gates_past_their_end():
    spread = np.zeros(4)
    assert q.compute_tick_entry_signals(spread, f64(0.9), f64(1.0), bsi_min=0.5,
                                        cooldown_ticks=0).tolist() == [True, False, False, False]
    assert q.compute_tick_entry_signals(spread, f64(), f64(1.0, 1.0), return_1m_min_abs=0.5,
                                        cooldown_ticks=0).tolist() == [True, True, False, False]
    # Inactive gates read nothing, so empty companions are fine.
    assert q.compute_tick_entry_signals(spread, f64(), f64(), cooldown_ticks=0).all()


def test_entry_huge_cooldown_signals_once():
    got = q.compute_tick_entry_signals(np.zeros(6), f64(), f64(), cooldown_ticks=2**64 - 1)
    assert got.tolist() == [True] + [False] * 5


@pytest.mark.parametrize("value", [128, -129, 2**63, 2**70, -(2**70)])
def test_entry_direction_outside_a_signed_byte_overflows(value):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        q.compute_tick_entry_signals(f64(), f64(), f64(), return_direction=value)


def test_entry_direction_must_be_an_integer():
    with pytest.raises(TypeError, match="^argument 'return_direction': 'float' object cannot"):
        q.compute_tick_entry_signals(f64(), f64(), f64(), return_direction=1.0)


# ---- compute_tick_exit_signals -------------------------------------------------------------

def test_exit_signals_default_is_all_false():
    assert q.compute_tick_exit_signals(stamps(0, 1, 2)).tolist() == [False] * 3


@pytest.mark.parametrize("eod, expected", [
    (T0 + SEC, [False, True, True]), (T0 + SEC + 1, [False, False, True]),
    (-1, [True, True, True]), (2**63 - 1, [False, False, False]),
])
def test_exit_signals_at_or_after_the_cutoff(eod, expected):
    got = q.compute_tick_exit_signals(stamps(0, 1, 2), eod_exit_time_ns=eod)
    assert got.dtype == np.bool_ and got.tolist() == expected


# ---- tick_spread_pct, buy_sell_imbalance_delta, oi_position_pct ------------------------------

def test_spread_worked_values_and_shorter_length():
    assert_same_bits(q.tick_spread_pct(f64(0.0, 99.0, 100.0), f64(0.0, 101.0)), [0.0, 2.0])
    assert_same_bits(q.tick_spread_pct(f64(math.nan, -3.0), f64(1.0, 1.0)), [0.0, 0.0])


def test_imbalance_worked_values():
    assert_same_bits(q.buy_sell_imbalance_delta(f64(0, 10, 10), f64(0, 0, 5)), [0.5, 1.0, 0.0])
    # Neither total grows, a total falls (session reset), a NaN step: neutral.
    assert_same_bits(q.buy_sell_imbalance_delta(f64(5, 5, 0, math.nan, 7), f64(3, 3, 0, 1, 1)),
                     [0.5, 0.5, 0.5, 0.0, 0.5])


def test_imbalance_longer_sell_is_fine_shorter_is_refused():
    assert_same_bits(q.buy_sell_imbalance_delta(f64(0, 1), f64(0, 3, 9)), [0.5, 0.25])
    with pytest.raises(ValueError, match=r"^index out of bounds: the len is 1 but the index is 1$"):
        q.buy_sell_imbalance_delta(f64(0, 1), f64(0))


@pytest.mark.parametrize("high, low", [(10.0, 10.0), (9.0, 10.0), (math.nan, 1.0)])
def test_oi_without_a_positive_range_is_all_nan(high, low):
    assert np.isnan(q.oi_position_pct(f64(1.0, 10.0), high, low)).all()


def test_oi_is_not_clamped():
    assert_same_bits(q.oi_position_pct(f64(50.0, 0.0, 200.0), 150.0, 50.0), [0.0, -50.0, 150.0])


# ---- windows -------------------------------------------------------------------------------

def test_return_window_base_exactly_window_seconds_back():
    ts = stamps(0, 30, 60, 61)
    got = q.return_window(ts, f64(100.0, 50.0, 110.0, 120.0), 60.0)
    assert_same_bits(got, [math.nan, math.nan, (110.0 - 100.0) / 100.0 * 100.0,
                           (120.0 - 100.0) / 100.0 * 100.0])


def test_return_window_non_positive_base_is_nan():
    got = q.return_window(stamps(0, 1, 2), f64(0.0, -1.0, 5.0), 1.0)
    assert np.isnan(got).all()


def test_realized_vol_needs_two_log_returns():
    ts = stamps(0, 10, 20, 30)
    got = q.realized_vol_rolling(ts, f64(100.0, 101.0, 99.0, 100.0), 10.0)
    assert np.isnan(got).all()  # a 10 s window holds two ticks: one log-return
    got = q.realized_vol_rolling(ts, f64(100.0, 101.0, 99.0, 100.0), 20.0)
    r = [math.log(101.0 / 100.0), math.log(99.0 / 101.0), math.log(100.0 / 99.0)]
    mu = (r[0] + r[1]) / 2
    first = math.sqrt(((r[0] - mu) * (r[0] - mu) + (r[1] - mu) * (r[1] - mu)) / 1) * 100.0
    assert np.isnan(got[:2]).all() and got[2] == first


def test_velocity_ticks_every_ten_seconds():
    ts = stamps(*range(0, 200, 10))
    got = q.tick_velocity(ts, 60.0)
    assert got[0] == 0.0 and got[6:].tolist() == [6.0] * 14
    assert got[1:6].tolist() == [2.0, 3.0, 4.0, 5.0, 6.0]


@pytest.mark.parametrize("window", [0.0, -60.0, math.nan])
def test_velocity_without_a_positive_window_is_all_zero(window):
    assert_same_bits(q.tick_velocity(stamps(0, 1, 2), window), [0.0, 0.0, 0.0])


@pytest.mark.parametrize("fn", [q.return_window, q.realized_vol_rolling])
def test_windows_refuse_an_ltp_shorter_than_the_timestamps(fn):
    with pytest.raises(ValueError, match=r"^index out of bounds: the len is 2 but the index is 2$"):
        fn(stamps(0, 1, 2), f64(1.0, 2.0))
    assert len(fn(stamps(0, 1), f64(1.0, 2.0, 3.0))) == 2  # a longer one is fine


@pytest.mark.parametrize("fn", [q.return_window, q.realized_vol_rolling, q.tick_velocity])
def test_windows_on_empty_and_single_tick(fn):
    args = (np.array([], dtype=np.int64),) + ((f64(),) if fn is not q.tick_velocity else ())
    assert fn(*args).shape == (0,)
    args = (stamps(0),) + ((f64(1.0),) if fn is not q.tick_velocity else ())
    first = fn(*args)[0]
    assert (first == 0.0) if fn is q.tick_velocity else math.isnan(first)


@pytest.mark.parametrize("seconds, expected", [
    (60.0, 60 * SEC), (1e-9, 1), (0.9e-9, 0), (-1.5e-9, -1), (math.nan, 0),
    (math.inf, 2**63 - 1), (-math.inf, -(2**63)), (1e300, 2**63 - 1),
])
def test_window_conversion_saturates(seconds, expected):
    assert ref.window_ns(seconds) == expected
    # Seen through tick_velocity: a huge window counts every tick so far, a NaN one none.
    ts = stamps(0, 1, 2)
    got = q.tick_velocity(ts, seconds).tolist()
    assert got == ref.velocity(ts.tolist(), seconds)


def test_unsorted_timestamps_give_in_range_windows():
    rng = np.random.default_rng(5)
    ts = T0 + rng.integers(0, 100 * SEC, 500)
    ltp = rng.uniform(90.0, 110.0, 500)
    vel = q.tick_velocity(ts, 30.0)
    assert ((vel >= 0.0) & (vel <= (np.arange(500) + 1) * 2.0)).all()
    for fn in (q.return_window, q.realized_vol_rolling):
        got = fn(ts, ltp, 30.0)
        assert got.shape == (500,) and not np.isinf(got).any()


# ---- against the plain-Python twins ----------------------------------------------------------

def _check_stream(s, window):
    ts, ltp = s["ts"], s["ltp"]
    t = ts.tolist()
    assert_same_bits(q.return_window(ts, ltp, window), ref.return_window(t, ltp.tolist(), window))
    assert_same_bits(q.realized_vol_rolling(ts, ltp, window),
                     ref.realized_vol(t, ltp.tolist(), window))
    assert_same_bits(q.tick_velocity(ts, window), ref.velocity(t, window))
    spread = q.tick_spread_pct(s["bid"], s["ask"])
    assert_same_bits(spread, ref.spread_pct(s["bid"].tolist(), s["ask"].tolist()))
    bsi = q.buy_sell_imbalance_delta(s["buy"], s["sell"])
    assert_same_bits(bsi, ref.imbalance(s["buy"].tolist(), s["sell"].tolist()))
    oi = s["oi"]
    hi, lo = float(oi.max()), float(oi.min())
    assert_same_bits(q.oi_position_pct(oi, hi, lo), ref.oi_position(oi.tolist(), hi, lo))
    ret = q.return_window(ts, ltp, window)
    for kw in (dict(), dict(bsi_min=0.55, return_1m_min_abs=0.01, cooldown_ticks=3),
               dict(spread_pct_max=0.1, return_1m_min_abs=0.05, return_direction=-1,
                    cooldown_ticks=0),
               dict(bsi_min=0.3, return_1m_min_abs=0.02, return_direction=0, cooldown_ticks=25)):
        got = q.compute_tick_entry_signals(spread, bsi, ret, **kw)
        assert got.tolist() == ref.entry_signals(spread.tolist(), bsi.tolist(), ret.tolist(), **kw)
    eod = int(ts[len(ts) * 2 // 3]) if len(ts) else 1
    assert q.compute_tick_exit_signals(ts, eod).tolist() == ref.exit_signals(t, eod)


@pytest.mark.parametrize("seed", range(40))
def test_features_match_reference_on_random_streams(seed):
    rng = np.random.default_rng(7000 + seed)
    n = int(rng.integers(0, 1500))
    s = stream(rng, n, gap_scale=float(rng.choice([0.2, 2.0, 20.0])))
    _check_stream(s, float(rng.choice([0.5, 1.0, 7.25, 60.0, 300.0, 3600.0])))


@pytest.mark.parametrize("window", [60.0, 119.9, 300.0, 1800.0])
def test_features_match_reference_on_minute_bars_as_ticks(window):
    r = reliance()
    n = len(r["ts"])
    # Cumulative traded quantity, with half of each bar's volume taken as bought.
    buy = np.cumsum(r["volume"] * np.where(r["ltp"] >= r["open"], 0.6, 0.4))
    sell = np.cumsum(r["volume"]) - buy
    oi = np.cumsum(r["volume"]) % 100000.0
    s = dict(ts=r["ts"], ltp=r["ltp"], bid=r["bid"], ask=r["ask"], buy=buy, sell=sell, oi=oi)
    assert n == 3000
    _check_stream(s, window)


def test_minute_bars_one_minute_return_is_the_previous_close():
    r = reliance()
    got = q.return_window(r["ts"], r["ltp"], 60.0)
    # Where the previous bar is exactly one minute back, it is the base.
    step = np.diff(r["ts"]) == 60 * SEC
    c = r["ltp"]
    want = (c[1:] - c[:-1]) / c[:-1] * 100.0
    assert_same_bits(got[1:][step], want[step])
