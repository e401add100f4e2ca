"""run_pairs_backtest: hand-worked pairs (sizing, the rolling hedge ratio and its bounds,
both directions, the fee side of each leg, round-trip and end-of-data records, the reduced
metric block), every validation in its order, a bit-for-bit comparison with the plain-Python
twin in reference/pairs.py on seeded random pairs, and one run on two real NSE stocks."""

import csv
import datetime
import inspect
import math
import pathlib

import numpy as np
import pytest

import quillon as q
from bitwise import same_bits
from reference import fees as ref_fees
from reference import pairs as ref
from result_fields import METRICS, OPTIONAL_RATIOS, TRADE_FIELDS

DAY = 86_400 * 10**9
T0 = 1_700_000_000 * 10**9
DATA = pathlib.Path(__file__).resolve().parent / "data" / "nse_daily"


def legs(c1, c2, ts1=None, ts2=None):
    """The twelve leg arrays; open, high, low and volume are never read, so they are
    filled with values that would change the result if they were."""
    c1 = np.asarray(c1, dtype=np.float64)
    c2 = np.asarray(c2, dtype=np.float64)
    ts1 = T0 + np.arange(len(c1), dtype=np.int64) * DAY if ts1 is None else np.asarray(ts1)
    ts2 = ts1.copy() if ts2 is None else np.asarray(ts2)
    junk1 = np.full(len(c1), -7.0)
    junk2 = np.full(len(c2), 1e9)
    return (ts1, junk1, junk1, junk1, c1, junk1, ts2, junk2, junk2, junk2, c2, junk2)


def flags(n, *on):
    f = np.zeros(n, dtype=bool)
    f[list(on)] = True
    return f


def run(c1, c2, entries, exits, **kw):
    return q.run_pairs_backtest(*legs(c1, c2), entries, exits, **kw)


def no_fees(**kw):
    return q.BacktestConfig(fees=0.0, **kw)


def approx(x):
    return pytest.approx(x, rel=1e-12, abs=1e-9)


def leg_ratio(result):
    """Leg 2's entry notional over leg 1's, from the first round trip's two records."""
    t1, t2 = result.trades()[:2]
    return (t2.size * t2.entry_price) / (t1.size * t1.entry_price)


# ---- surface -------------------------------------------------------------------------------

def test_signature_docstring_and_place():
    sig = inspect.signature(q.run_pairs_backtest)
    assert list(sig.parameters) == [
        "leg1_timestamps", "leg1_open", "leg1_high", "leg1_low", "leg1_close", "leg1_volume",
        "leg2_timestamps", "leg2_open", "leg2_high", "leg2_low", "leg2_close", "leg2_volume",
        "entries", "exits", "direction", "symbol", "config", "hedge_ratio", "dynamic_hedge"]
    defaults = {k: p.default for k, p in sig.parameters.items() if p.default is not p.empty}
    assert defaults == {"direction": 1, "symbol": "PAIR", "config": None, "hedge_ratio": 1.0,
                        "dynamic_hedge": False}
    assert q.run_pairs_backtest.__doc__ == "Run pairs trading backtest."
    names = q.__all__
    assert names.index("run_single_backtest") < names.index("run_pairs_backtest") \
        < names.index("InstrumentSpec")


def test_all_fourteen_arrays_are_required():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'exits'"):
        q.run_pairs_backtest(*legs([1.0], [1.0]), flags(1))


# ---- sizing, hedge ratio, directions -------------------------------------------------------

def test_hedge_ratio_two_sizes_the_legs():
    # Cash 100,000, closes 50 and 20: N1 = 50,000, N2 = 100,000, s1 = 1,000, s2 = 5,000.
    r = run([50, 50, 55], [20, 20, 18], flags(3, 0), flags(3, 2), hedge_ratio=2.0,
            config=no_fees(), symbol="AB")
    t1, t2 = r.trades()
    assert (t1.size, t2.size) == (1000.0, 5000.0)
    assert (t1.direction, t2.direction) == (1, -1)
    # Leg 1 gains 1,000 x 5, the short leg 2 gains 5,000 x 2; the net is split evenly.
    assert (t1.pnl, t2.pnl) == (7500.0, 7500.0)
    assert t1.return_pct == approx(15000 / 150000 * 100 * 0.5)
    assert r.equity_curve().tolist() == [100000.0, 100000.0, 115000.0]


def test_the_configured_ratio_is_not_clamped():
    # The bounds 0.1 and 10 belong to the regression; a fixed ratio is used as given.
    r = run([10, 10], [10, 10], flags(2, 0), flags(2, 1), hedge_ratio=25.0, config=no_fees())
    assert leg_ratio(r) == approx(25.0)


N_DYN = 30
X = 10.0 + np.arange(N_DYN)  # leg 2: rising, so the window's variance is never zero
FLAT_TAIL = np.concatenate([X[:5], np.full(N_DYN - 5, 40.0)])


@pytest.mark.parametrize("leg1, leg2, bar, want", [
    # Bars 0..19 use the configured ratio, whatever the data say.
    (3.0 * X, X, 19, 1.5),
    # From bar 20 on, leg 1 = 3 x leg 2 exactly gives 3.
    (3.0 * X, X, 20, 3.0),
    (3.0 * X, X, 29, 3.0),
    # A slope of 0.05 is raised to 0.1, one of 25 lowered to 10, a negative one raised.
    (100.0 + 0.05 * X, X, 25, 0.1),
    (25.0 * X, X, 25, 10.0),
    (200.0 - 2.0 * X, X, 25, 0.1),
    # Leg 2 constant over the window (D = 0): the bar keeps the configured ratio.
    (3.0 * FLAT_TAIL + np.arange(N_DYN), FLAT_TAIL, 25, 1.5),
    # One bar of the window still moves: the slope is back.
    (3.0 * FLAT_TAIL, FLAT_TAIL, 24, 3.0),
], ids=["before-window", "first-window", "last-bar", "floor", "cap", "negative", "flat-leg2",
        "one-moving-bar"])
def test_dynamic_ratio(leg1, leg2, bar, want):
    r = run(leg1, leg2, flags(N_DYN, bar), flags(N_DYN, N_DYN - 1) if bar < N_DYN - 1
            else flags(N_DYN), hedge_ratio=1.5, dynamic_hedge=True, config=no_fees())
    if bar == N_DYN - 1:
        (t,) = r.trades()  # still open at the end: one combined record
        assert t.size == approx(50000 / leg1[bar] + 50000 * want / leg2[bar])
    else:
        assert leg_ratio(r) == approx(want)


def test_dynamic_ratio_follows_the_window():
    # The relation changes at bar 25; windows that straddle it mix both regimes. The slope
    # at each entry bar is the ordinary least-squares slope over the 21 bars ending there.
    rng = np.random.default_rng(5)
    x = 50.0 + np.cumsum(rng.normal(0, 1, 60))
    y = np.where(np.arange(60) < 25, 2.0 * x, 4.0 * x) + rng.normal(0, 0.5, 60)
    for bar in (22, 30, 40, 50):
        r = run(y, x, flags(60, bar), flags(60, bar + 1), dynamic_hedge=True, config=no_fees())
        slope = np.polyfit(x[bar - 20:bar + 1], y[bar - 20:bar + 1], 1)[0]
        assert leg_ratio(r) == pytest.approx(min(max(slope, 0.1), 10.0), rel=1e-9)


def test_an_open_pair_is_never_rebalanced():
    # The ratio drifts after entry; the sizes and the equity keep the entry bar's ratio.
    x = 10.0 + np.arange(N_DYN)
    y = x * np.linspace(1.0, 4.0, N_DYN)
    r = run(y, x, flags(N_DYN, 21), flags(N_DYN, 28), dynamic_hedge=True, config=no_fees())
    t1, t2 = r.trades()
    n1 = 50000.0
    slope = np.polyfit(x[1:22], y[1:22], 1)[0]
    assert t1.size == approx(n1 / y[21])
    assert t2.size == pytest.approx(n1 * slope / x[21], rel=1e-9)
    for t in range(22, 29):
        want = 100000.0 + t1.size * (y[t] - y[21]) - t2.size * (x[t] - x[21])
        assert r.equity_curve()[t] == approx(want)


@pytest.mark.parametrize("direction, equity_after, pnl_each", [
    # Leg 1 falls from 100 to 90, leg 2 rises from 50 to 55; s1 = 500, s2 = 1,000.
    (-1, 110000.0, 5000.0),  # leg 1 short and leg 2 long: both moves are gains
    (1, 90000.0, -5000.0),   # the same moves against leg 1 long and leg 2 short
])
def test_direction(direction, equity_after, pnl_each):
    r = run([100, 90], [50, 55], flags(2, 0), flags(2, 1), direction=direction,
            config=no_fees())
    t1, t2 = r.trades()
    assert (t1.direction, t2.direction) == (direction, -direction)
    assert (t1.size, t2.size) == (500.0, 1000.0)
    assert (t1.pnl, t2.pnl) == (pnl_each, pnl_each)
    assert r.equity_curve().tolist() == [100000.0, equity_after]


@pytest.mark.parametrize("direction", [0, 2, -2, 7])
def test_direction_must_be_one_or_minus_one(direction):
    with pytest.raises(ValueError) as e:
        run([1.0], [1.0], flags(1), flags(1), direction=direction)
    assert str(e.value) == f"direction must be 1 (long) or -1 (short), got {direction}"


# ---- round trips, fees, end of data --------------------------------------------------------

def test_two_round_trips_with_flat_fees():
    # Worked by hand, fees 0.1 % of each leg's notional, ratio 1.
    c1 = [100, 110, 100, 100, 105]
    c2 = [50, 50, 50, 40, 40]
    r = run(c1, c2, flags(5, 0, 2), flags(5, 1, 4), symbol="AB")
    trades = r.trades()
    assert [t.symbol for t in trades] == ["AB_LEG1", "AB_LEG2", "AB_LEG1", "AB_LEG2"]
    assert [t.id for t in trades] == [0, 1, 2, 3]
    assert [(t.entry_idx, t.exit_idx) for t in trades] == [(0, 1), (0, 1), (2, 4), (2, 4)]
    assert [t.exit_reason for t in trades] == ["Signal"] * 4
    # Bar 0: s1 = 500, s2 = 1,000, entry fees 50 + 50. Bar 1: gross 5,000, exit fees
    # 55 + 50 = 105, net 4,895.
    a, b = trades[0], trades[1]
    assert (a.pnl, b.pnl) == (approx(2447.5), approx(2447.5))
    assert (a.fees, a.exit_fees, a.entry_fees) == (approx(52.5), approx(52.5), 0.0)
    assert a.return_pct == approx(4895 / 100000 * 100 * 0.5)
    assert (a.entry_price, a.exit_price, b.entry_price, b.exit_price) == (100, 110, 50, 50)
    # Bar 2: cash 104,795, N1 = N2 = 52,397.5, s1 = 523.975, s2 = 1,047.95, entry fees
    # 104.795. Bar 4: gross 2,619.875 + 10,479.5, exit fees 55.017375 + 41.918.
    c, d = trades[2], trades[3]
    assert (c.size, d.size) == (approx(523.975), approx(1047.95))
    assert c.pnl == approx((13099.375 - 96.935375) * 0.5)
    assert d.exit_fees == approx(96.935375 * 0.5)
    assert c.return_pct == approx((13099.375 - 96.935375) / 104795 * 100 * 0.5)
    assert r.equity_curve().tolist() == [approx(v) for v in
                                         [99900.0, 104795.0, 104690.205, 115169.705,
                                          117692.644625]]
    for t in trades:
        assert t.fee_breakdown is None


def test_equity_after_an_exit():
    # Equal to the equity marked on the bar before, minus the exit fees, plus the change
    # of the two legs over the exit bar.
    c1, c2 = [100, 110, 100, 100, 105], [50, 50, 50, 40, 40]
    r = run(c1, c2, flags(5, 0, 2), flags(5, 1, 4))
    eq = r.equity_curve()
    for exit_bar, (t1, t2) in [(1, r.trades()[:2]), (4, r.trades()[2:])]:
        move = (t1.direction * t1.size * (c1[exit_bar] - c1[exit_bar - 1])
                + t2.direction * t2.size * (c2[exit_bar] - c2[exit_bar - 1]))
        assert eq[exit_bar] == approx(eq[exit_bar - 1] - (t1.exit_fees + t2.exit_fees) + move)


def leg_total(segment, side, price, qty):
    return ref_fees.itemised_leg(segment, side, price, qty)["total"]


@pytest.mark.parametrize("direction, exit_fees", [
    # s1 = 500 (leg 1 from 100 to 110), s2 = 1,000 (leg 2 at 50), equity_intraday.
    # Leg 1 long closes with a sale of 55,000 (brokerage 16.5, stt 13.75, exchange
    # 1.6885, sebi 0.055, gst 3.28383), the short leg 2 with a purchase of 50,000
    # (15 + 1.535 + 0.05 + stamp 1.5 + gst 2.9853).
    (1, 35.27733 + 21.0703),
    # Reversed: leg 1 closes with a purchase (stamp 1.65, no stt), leg 2 with a sale (stt 12.5).
    (-1, 23.17733 + 32.0703),
])
def test_fee_side_of_each_leg(direction, exit_fees):
    r = run([100, 110], [50, 50], flags(2, 0), flags(2, 1), direction=direction,
            config=q.BacktestConfig(fee_segment="NSE"))
    t1, t2 = r.trades()
    assert t1.exit_fees == t2.exit_fees == approx(exit_fees * 0.5)
    # Entry: one purchase and one sale of 50,000 in either direction, 21.0703 + 32.0703.
    entry_fees = 21.0703 + 32.0703
    assert r.equity_curve()[0] == approx(100000 - entry_fees)
    gross = direction * 500 * 10.0
    assert r.equity_curve()[1] == approx(100000 - entry_fees + gross - exit_fees)
    assert t1.pnl == approx((gross - exit_fees) * 0.5)
    assert t1.fee_breakdown is None and t2.fee_breakdown is None


def test_a_pair_open_at_the_end_is_one_record():
    c1, c2 = [100, 110, 120], [50, 50, 50]
    r = run(c1, c2, flags(3, 1), flags(3), symbol="XY")
    (t,) = r.trades()
    s1, s2 = 50000 / 110, 1000.0
    entry_fees = (s1 * 110 + s2 * 50) * 0.001
    exit_fees = (s1 * 120 + s2 * 50) * 0.001
    assert (t.symbol, t.exit_reason, t.id) == ("XY", "EndOfData", 0)
    assert (t.entry_idx, t.exit_idx, t.entry_price, t.exit_price) == (1, 2, 110, 120)
    assert t.size == approx(s1 + s2)
    assert t.direction == 1
    assert t.pnl == approx(s1 * 10 - exit_fees)  # the full net, not halved
    assert t.return_pct == approx((s1 * 10 - exit_fees) / 100000 * 100)
    assert (t.fees, t.exit_fees, t.entry_fees) == (approx(exit_fees), approx(exit_fees), 0.0)
    assert (t.entry_time, t.exit_time) == (T0 + DAY, T0 + 2 * DAY)
    # The close at the end changes neither cash nor the curve.
    eq = r.equity_curve()
    assert eq[-1] == approx(100000 - entry_fees + s1 * 10)
    m = r.metrics
    assert m.end_value == eq[-1]
    assert (m.total_trades, m.winning_trades, m.losing_trades, m.win_rate_pct) == (0, 1, 0, 0.0)


def test_trade_times_come_from_each_legs_own_timestamps():
    ts1 = T0 + np.arange(4, dtype=np.int64) * DAY
    ts2 = ts1 + 123
    arrays = legs([10, 11, 12, 13], [5, 5, 6, 6], ts1, ts2)
    r = q.run_pairs_backtest(*arrays, flags(4, 0, 2), flags(4, 1))
    a, b, c = r.trades()
    assert (a.entry_time, a.exit_time) == (ts1[0], ts1[1])
    assert (b.entry_time, b.exit_time) == (ts2[0], ts2[1])
    assert (c.entry_time, c.exit_time) == (ts1[2], ts1[3])  # the end-of-data record: leg 1


@pytest.mark.parametrize("entries, exits, want", [
    # An exit on a bar that also has an entry keeps the pair; it closes at bar 3.
    ("TTFFF", "FTFTF", [(0, 3)]),
    # An entry while open is dropped, an exit while flat too.
    ("FTTFT", "TFFTF", [(1, 3), (4, 4)]),
    ("FFFFF", "TTTTT", []),
])
def test_signals_are_cleaned(entries, exits, want):
    e = np.array([c == "T" for c in entries])
    x = np.array([c == "T" for c in exits])
    r = run([10, 11, 12, 13, 14], [5, 5, 5, 5, 5], e, x)
    spans = sorted({(t.entry_idx, t.exit_idx) for t in r.trades()})
    assert spans == want


@pytest.mark.parametrize("bad, size", [(0.0, math.inf), (-20.0, -2500.0)])
def test_a_non_positive_close_on_the_entry_bar_is_not_guarded(bad, size):
    r = run([bad, 10.0, 10.0], [5.0, 5.0, 5.0], flags(3, 0), flags(3, 2), config=no_fees())
    assert r.trades()[0].size == size  # 50,000 / close


def test_nan_in_the_window_keeps_the_configured_ratio_for_leg_2():
    # A NaN in leg 2 makes the determinant NaN, which is not usable; a NaN in leg 1 leaves
    # the determinant alone and makes the slope NaN.
    x = 10.0 + np.arange(N_DYN)
    x_nan = x.copy()
    x_nan[10] = np.nan
    r = run(3.0 * x, x_nan, flags(N_DYN, 25), flags(N_DYN, 26), hedge_ratio=1.5,
            dynamic_hedge=True, config=no_fees())
    assert leg_ratio(r) == approx(1.5)
    y_nan = 3.0 * x
    y_nan[10] = np.nan
    r = run(y_nan, x, flags(N_DYN, 25), flags(N_DYN, 26), dynamic_hedge=True, config=no_fees())
    assert math.isnan(r.trades()[1].size)


def test_no_bars():
    e = np.zeros(0, dtype=bool)
    r = run([], [], e, e)
    assert r.trades() == [] and len(r.equity_curve()) == 0
    m = r.metrics
    assert (m.start_value, m.end_value, m.total_return_pct) == (100000.0, 100000.0, 0.0)


# ---- validation ----------------------------------------------------------------------------

def bare_assert(left, right):
    return f"assertion `left == right` failed\n  left: {left}\n right: {right}"


def arrays_with(n=5, **override):
    """Keyword arguments for a run of n bars, with some arrays replaced."""
    names = inspect.signature(q.run_pairs_backtest).parameters
    base = dict(zip(names, legs(np.arange(1.0, n + 1), np.arange(2.0, n + 2))))
    base["entries"], base["exits"] = flags(n, 0), flags(n, n - 1)
    base.update(override)
    return base


@pytest.mark.parametrize("override, message", [
    (dict(leg2_close=np.ones(4)), bare_assert(5, 4)),
    (dict(leg2_close=np.ones(7)), bare_assert(5, 7)),
    (dict(entries=flags(4)), bare_assert(5, 4)),
    (dict(exits=flags(4)),
     "assertion `left == right` failed: Entry and exit arrays must have same length\n"
     "  left: 5\n right: 4"),
    # Checked in that order: direction, leg 2's close, the entries, the exits.
    (dict(direction=0, leg2_close=np.ones(4), entries=flags(3)),
     "direction must be 1 (long) or -1 (short), got 0"),
    (dict(leg2_close=np.ones(4), entries=flags(3)), bare_assert(5, 4)),
    (dict(entries=flags(3), exits=flags(2)), bare_assert(5, 3)),
    # Exits and entries agree with each other but not with the bars: the entries fail.
    (dict(entries=flags(3), exits=flags(3)), bare_assert(5, 3)),
])
def test_length_checks_in_order(override, message):
    with pytest.raises(ValueError) as e:
        q.run_pairs_backtest(**arrays_with(**override))
    assert str(e.value) == message
    assert not isinstance(e.value, q.InternalError)


SHORTABLE = ["leg1_timestamps", "leg1_open", "leg1_high", "leg1_low", "leg1_volume",
             "leg2_timestamps", "leg2_open", "leg2_high", "leg2_low", "leg2_volume"]


@pytest.mark.parametrize("name", SHORTABLE)
def test_a_short_leg_array_is_refused_by_name(name):
    short = np.zeros(3, dtype=np.int64 if name.endswith("timestamps") else np.float64)
    with pytest.raises(ValueError) as e:
        q.run_pairs_backtest(**arrays_with(**{name: short}))
    assert str(e.value).startswith(f"{name} has 3 elements but leg1_close has 5")


def test_a_short_array_is_named_after_the_signal_checks():
    with pytest.raises(ValueError, match="Entry and exit arrays"):
        q.run_pairs_backtest(**arrays_with(leg1_open=np.zeros(2), exits=flags(4)))


def test_longer_leg_arrays_are_read_up_to_the_bar_count():
    long_ts = T0 + np.arange(9, dtype=np.int64) * DAY
    kw = arrays_with(**{name: (long_ts if name.endswith("timestamps") else np.ones(9))
                        for name in SHORTABLE})
    r = q.run_pairs_backtest(**kw)
    assert len(r.equity_curve()) == 5
    assert [t.exit_idx for t in r.trades()] == [4, 4]


@pytest.mark.parametrize("name, value, start", [
    ("leg1_close", [1.0, 2.0, 3.0, 4.0, 5.0], "argument 'leg1_close': "),
    ("leg2_close", np.arange(5, dtype=np.float32), "argument 'leg2_close': "),
    ("leg2_timestamps", np.arange(5.0), "argument 'leg2_timestamps': "),
    ("entries", np.arange(5, dtype=np.int64), "argument 'entries': "),
    ("dynamic_hedge", 1, "argument 'dynamic_hedge': "),
    ("hedge_ratio", "2", "argument 'hedge_ratio': "),
    ("symbol", 3, "argument 'symbol': "),
    ("config", q.InstrumentConfig(), "argument 'config': "),
])
def test_wrong_types_name_the_argument(name, value, start):
    with pytest.raises(TypeError) as e:
        q.run_pairs_backtest(**arrays_with(**{name: value}))
    assert str(e.value).startswith(start)


def test_a_strided_view_is_refused():
    with pytest.raises(ValueError):
        q.run_pairs_backtest(**arrays_with(leg1_close=np.arange(1.0, 11.0)[::2]))


def test_inputs_and_config_are_left_alone():
    kw = arrays_with(n=30)
    kw["config"] = cfg = q.BacktestConfig(fee_segment="NSE", initial_capital=5e4)
    before = {k: v.copy() for k, v in kw.items() if isinstance(v, np.ndarray)}
    r = q.run_pairs_backtest(**kw, dynamic_hedge=True)
    for k, v in before.items():
        assert same_bits(kw[k], v), k
    assert (cfg.fee_segment, cfg.initial_capital) == ("NSE", 5e4)
    eq = r.equity_curve()
    eq[:] = 0.0
    assert r.equity_curve()[0] != 0.0


# ---- the reduced metric block --------------------------------------------------------------

def test_round_trips_are_counted_in_pairs_of_records():
    # One winning round trip, one losing, and a winning pair left open: five records, two
    # round trips. The open pair's record forms a group of its own, so it counts as a win
    # on top of the round trips (3 groups, 2 of them positive).
    c1 = [100, 110, 100, 90, 100, 120]
    c2 = [50, 50, 50, 50, 50, 50]
    r = run(c1, c2, flags(6, 0, 2, 4), flags(6, 1, 3), config=no_fees())
    pnls = [t.pnl for t in r.trades()]
    assert len(pnls) == 5 and pnls[0] > 0 and pnls[2] < 0 and pnls[4] > 0
    m = r.metrics
    assert (m.total_trades, m.winning_trades, m.losing_trades) == (2, 2, 0)
    assert m.win_rate_pct == 100.0
    gains = pnls[0] + pnls[1] + pnls[4]
    assert m.profit_factor == approx(gains / (abs(pnls[2]) + abs(pnls[3])))


def test_win_rate_counts_the_open_pair_against_the_round_trips():
    # One winning round trip plus a winning open pair: 2 positive groups over 1 round trip.
    r = run([100, 110, 100, 120], [50] * 4, flags(4, 0, 2), flags(4, 1), config=no_fees())
    m = r.metrics
    assert (m.total_trades, m.winning_trades, m.losing_trades) == (1, 2, 0)
    assert m.win_rate_pct == 200.0


def test_only_winners_give_an_unbounded_profit_factor():
    r = run([100, 110], [50, 50], flags(2, 0), flags(2, 1), config=no_fees())
    assert r.metrics.profit_factor is None
    assert r.metrics.to_dict()["Profit Factor"] is None


def test_no_trades_metrics():
    r = run([100, 110, 90], [50, 50, 50], flags(3), flags(3))
    m = r.metrics
    assert (m.total_trades, m.winning_trades, m.losing_trades, m.win_rate_pct) == (0, 0, 0, 0.0)
    assert (m.profit_factor, m.sharpe_ratio, m.sortino_ratio, m.calmar_ratio) == (0, 0, 0, 0)
    assert r.equity_curve().tolist() == [100000.0] * 3


def test_calmar_is_return_over_drawdown_and_zero_without_drawdown():
    up = run([100, 110, 120], [50, 50, 50], flags(3, 0), flags(3, 2), config=no_fees())
    assert up.metrics.total_return_pct > 0 and up.metrics.max_drawdown_pct == 0.0
    assert up.metrics.calmar_ratio == 0.0  # not unbounded
    dip = run([100, 90, 120], [50, 50, 50], flags(3, 0), flags(3, 2), config=no_fees())
    # s1 = 500: equity 100,000, 95,000, 110,000.
    assert dip.metrics.max_drawdown_pct == approx(5.0)
    assert dip.metrics.total_return_pct == approx(10.0)
    assert dip.metrics.calmar_ratio == approx(2.0)


def test_every_other_metric_is_zero():
    r = run([100, 90, 120, 100], [50, 52, 50, 55], flags(4, 0, 2), flags(4, 1))
    m = r.metrics
    for name in ("omega_ratio", "max_drawdown_duration", "expectancy", "sqn",
                 "total_closed_trades", "total_open_trades", "open_trade_pnl",
                 "total_fees_paid", "best_trade_pct", "worst_trade_pct", "avg_trade_return_pct",
                 "avg_win_pct", "avg_loss_pct", "avg_winning_duration", "avg_losing_duration",
                 "max_consecutive_wins", "max_consecutive_losses", "avg_holding_period",
                 "exposure_pct", "payoff_ratio", "recovery_factor", "total_turnover"):
        assert getattr(m, name) == 0, name
    assert m.start_value == 100000.0 and m.end_value == r.equity_curve()[-1]


@pytest.mark.parametrize("prices, sharpe, sortino", [
    # One round trip: two records with the same return r. Their variance is 0, so Sharpe
    # is 0; a loss gives D = 2r² and Sortino 252r / (√2|r| √252) = -√126.
    ([100, 90], 0.0, -math.sqrt(126.0)),
    ([100, 110], 0.0, None),  # no downside and a positive mean: unbounded
])
def test_legacy_ratios_come_from_the_records(prices, sharpe, sortino):
    r = run(prices, [50, 50], flags(2, 0), flags(2, 1),
            config=q.BacktestConfig(legacy_annualization=True))
    assert r.metrics.sharpe_ratio == sharpe
    if sortino is None:
        assert r.metrics.sortino_ratio is None
    else:
        assert r.metrics.sortino_ratio == approx(sortino)


def test_legacy_ratios_with_a_single_record():
    r = run([100, 110, 120], [50, 50, 50], flags(3, 0), flags(3),
            config=q.BacktestConfig(legacy_annualization=True))
    assert (r.metrics.sharpe_ratio, r.metrics.sortino_ratio) == (0.0, None)


MINUTE = 60 * 10**9


@pytest.mark.parametrize("step, config, periods", [
    (0, {}, 252.0),            # no spacing to infer from: trading days, not 365
    (DAY, {}, 365.0),          # daily bars: calendar days
    (5 * MINUTE, {}, 18900.0),  # 75 bars a session of 375 minutes, 252 sessions
    (5 * MINUTE, {"session_minutes": 750.0}, 37800.0),
    (60 * MINUTE, {"session_minutes": 0.0}, 8760.0),  # a market that never closes
    (DAY, {"periods_per_year": 52.0}, 52.0),
    (DAY, {"risk_free_rate": 0.05}, 365.0),
])
def test_series_ratios_and_their_annualisation(step, config, periods):
    # One pair held throughout with no fees: the equity is known in closed form, so the
    # ratios are computed here from it with NumPy and compared.
    rng = np.random.default_rng(3)
    n = 40
    c1 = 100 * np.exp(np.cumsum(rng.normal(0, 0.02, n)))
    c2 = 50 * np.exp(np.cumsum(rng.normal(0, 0.02, n)))
    ts = T0 + np.arange(n, dtype=np.int64) * step
    arrays = legs(c1, c2, ts, ts)
    r = q.run_pairs_backtest(*arrays, flags(n, 0), flags(n), hedge_ratio=0.7,
                             config=no_fees(**config))
    s1, s2 = 50000 / c1[0], 35000 / c2[0]
    equity = 100000 + s1 * (c1 - c1[0]) - s2 * (c2 - c2[0])
    rets = np.concatenate([[0.0], np.diff(equity) / equity[:-1]])
    excess = rets.mean() - config.get("risk_free_rate", 0.0) / periods
    want_sharpe = excess / rets.std(ddof=1) * np.sqrt(periods)
    want_sortino = np.sqrt(periods) * excess / np.sqrt(np.sum(np.minimum(rets, 0) ** 2) / n)
    assert r.metrics.sharpe_ratio == pytest.approx(want_sharpe, rel=1e-9)
    assert r.metrics.sortino_ratio == pytest.approx(want_sortino, rel=1e-9)


def test_annualisation_reads_leg_1s_timestamps():
    rng = np.random.default_rng(4)
    c1 = 100 * np.exp(np.cumsum(rng.normal(0, 0.02, 30)))
    c2 = 50 * np.exp(np.cumsum(rng.normal(0, 0.02, 30)))
    daily = T0 + np.arange(30, dtype=np.int64) * DAY
    same = np.full(30, T0, dtype=np.int64)
    a = q.run_pairs_backtest(*legs(c1, c2, daily, same), flags(30, 0), flags(30))
    b = q.run_pairs_backtest(*legs(c1, c2, same, daily), flags(30, 0), flags(30))
    assert a.metrics.sharpe_ratio / b.metrics.sharpe_ratio == pytest.approx(
        math.sqrt(365 / 252), rel=1e-12)


# ---- bit for bit against the plain-Python twin ---------------------------------------------

SEGMENTS = {"NSE": "equity_intraday", "NSE-DELIVERY": "equity_delivery", "NFO": "futures_nfo",
            "NFO-OPT": "options_nfo", "MCX-FUT": "futures_mcx", "CDS-OPT": "options_cds"}


def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        a, b = float(a), float(b)
    return same_bits(a, b)


def same_series(got, want):
    assert len(got) == len(want)
    for i, (g, w) in enumerate(zip(got.tolist(), want)):
        assert same(g, w), (i, g, w)


def random_pair(rng, n):
    """Leg 2 a random walk (now and then flat for a stretch), leg 1 a noisy multiple of it
    whose slope reaches past both bounds of the ratio; rarely a NaN close."""
    x = 50.0 * np.exp(np.cumsum(rng.normal(0.0, rng.choice([0.002, 0.01, 0.03]), n)))
    if n > 30 and rng.random() < 0.3:
        k = int(rng.integers(0, n - 25))
        x[k:k + 25] = x[k]  # a window with no variance: the configured ratio applies
    beta = float(rng.choice([0.02, 0.3, 1.0, 2.5, 40.0, -1.5]))
    y = 20.0 + beta * x + rng.normal(0.0, rng.choice([0.0, 0.1, 2.0]), n)
    y = np.abs(y) + 1.0
    if n > 10 and rng.random() < 0.1:
        (x if rng.random() < 0.5 else y)[rng.integers(0, n)] = np.nan
    return y, x


def timestamps(rng, n):
    if rng.random() < 0.1:
        return np.full(n, T0, dtype=np.int64)  # no spacing to infer from
    step = int(rng.choice([60, 300, 3600, 86400])) * 10**9
    gaps = rng.choice([1, 1, 1, 2, 3], n).astype(np.int64) * step
    ts = T0 + np.cumsum(gaps)
    if n > 5 and rng.random() < 0.2:
        ts[rng.integers(1, n)] = ts[0]
    return ts.astype(np.int64)


def random_case(rng):
    n = int(rng.choice([0, 1, 2, 5, 20, 21, 22, 40, 150, 400]))
    c1, c2 = random_pair(rng, n)
    ts1 = timestamps(rng, n)
    ts2 = ts1 + int(rng.choice([0, 7]))
    if rng.random() < 0.15:  # longer leg arrays are read up to the bar count
        extra = int(rng.integers(1, 5))
        ts1 = np.concatenate([ts1, ts1[-1:] + np.arange(1, extra + 1) * DAY if n else
                              T0 + np.arange(extra) * DAY]).astype(np.int64)
    density = float(rng.choice([0.03, 0.1, 0.3, 0.6]))
    entries = rng.random(n) < density
    exits = rng.random(n) < density

    cfg, kw = q.BacktestConfig(), {}
    cfg.initial_capital = kw["initial_capital"] = float(rng.choice([100000.0, 2500.0, 1e7]))
    cfg.fees = kw["fees"] = float(rng.choice([0.0, 0.001, 0.0025]))
    if rng.random() < 0.45:
        seg = str(rng.choice(list(SEGMENTS)))
        cfg.fee_segment = seg
        kw["segment"] = SEGMENTS[seg]
    r = rng.random()
    if r < 0.2:
        cfg.periods_per_year = kw["periods_per_year"] = float(rng.choice([252.0, 0.0, 52.0]))
    elif r < 0.4:
        cfg.session_minutes = kw["session_minutes"] = float(rng.choice([375.0, 0.0, 870.0]))
    cfg.legacy_annualization = kw["legacy_annualization"] = bool(rng.random() < 0.2)
    cfg.risk_free_rate = kw["risk_free_rate"] = float(rng.choice([0.0, 0.05]))
    # Unused settings must not matter.
    cfg.slippage = float(rng.choice([0.0, 0.01]))
    cfg.upon_bar_close = bool(rng.random() < 0.5)
    if rng.random() < 0.3:
        cfg.set_fixed_stop(0.001)

    return dict(
        arrays=legs(c1, c2, ts1, ts2), entries=entries, exits=exits, config=cfg,
        setup=ref.Setup(**kw), direction=int(rng.choice([1, -1])),
        hedge_ratio=float(rng.choice([1.0, 0.5, 2.0, 0.05, 15.0])),
        dynamic_hedge=bool(rng.random() < 0.6))


def check_case(case):
    a = case["arrays"]
    got = q.run_pairs_backtest(*a, case["entries"], case["exits"],
                               direction=case["direction"], symbol="PQ", config=case["config"],
                               hedge_ratio=case["hedge_ratio"],
                               dynamic_hedge=case["dynamic_hedge"])
    eq, dd, rt, trades, metrics, kinds = ref.run(
        case["setup"], a[0].tolist(), a[4].tolist(), a[6].tolist(), a[10].tolist(),
        case["entries"].tolist(), case["exits"].tolist(), direction=case["direction"],
        symbol="PQ", hedge_ratio=case["hedge_ratio"], dynamic_hedge=case["dynamic_hedge"])
    same_series(got.equity_curve(), eq)
    same_series(got.drawdown_curve(), dd)
    same_series(got.returns(), rt)
    got_trades = got.trades()
    assert len(got_trades) == len(trades)
    for g, w in zip(got_trades, trades):
        for name in TRADE_FIELDS:
            assert same(getattr(g, name), getattr(w, name)), (name, getattr(g, name),
                                                              getattr(w, name))
        assert g.fee_breakdown is None
    m = got.metrics
    for name in METRICS:
        want = metrics[name]
        if name in OPTIONAL_RATIOS and not math.isfinite(want):
            assert getattr(m, name) is None, name
        else:
            assert same(getattr(m, name), want), (name, getattr(m, name), want)
    return trades, kinds


@pytest.mark.parametrize("seed", range(250))
def test_matches_reference(seed):
    check_case(random_case(np.random.default_rng(5000 + seed)))


def test_reference_cases_reach_every_branch():
    """The seeded cases are worth something only if they reach every ratio branch, both
    directions, both fee models, and records of both kinds."""
    kinds, reasons, seen = set(), set(), set()
    for seed in range(250):
        case = random_case(np.random.default_rng(5000 + seed))
        a = case["arrays"]
        _, _, _, trades, _, used = ref.run(
            case["setup"], a[0].tolist(), a[4].tolist(), a[6].tolist(), a[10].tolist(),
            case["entries"].tolist(), case["exits"].tolist(), direction=case["direction"],
            hedge_ratio=case["hedge_ratio"], dynamic_hedge=case["dynamic_hedge"])
        kinds |= set(used)
        reasons |= {t.exit_reason for t in trades}
        if trades:
            seen.add(("direction", case["direction"]))
            seen.add(("itemised", case["setup"].segment is not None))
            seen.add(("legacy", case["setup"].legacy_annualization))
    assert kinds >= {"fixed", "slope", "floor", "cap", "degenerate"}
    assert reasons >= {"Signal", "EndOfData"}
    assert seen >= {("direction", 1), ("direction", -1), ("itemised", True),
                    ("itemised", False), ("legacy", True), ("legacy", False)}


def test_many_signals_on_a_long_pair():
    # A long run with frequent signals: hundreds of round trips, each opened at whatever
    # ratio the window gives that bar.
    rng = np.random.default_rng(77)
    n = 3000
    x = 80.0 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    y = 1.7 * x + rng.normal(0, 1.0, n) + 10.0
    ts = T0 + np.arange(n, dtype=np.int64) * 5 * MINUTE
    cfg = q.BacktestConfig(fee_segment="NFO")
    case = dict(arrays=legs(y, x, ts, ts), entries=rng.random(n) < 0.2,
                exits=rng.random(n) < 0.2, config=cfg, setup=ref.Setup(segment="futures_nfo"),
                direction=-1, hedge_ratio=1.0, dynamic_hedge=True)
    trades, kinds = check_case(case)
    assert len(trades) > 400 and kinds.count("slope") > 200


# ---- two real NSE stocks -------------------------------------------------------------------

def load(symbol):
    with open(DATA / f"{symbol}.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    ts = [int(datetime.datetime.fromisoformat(r["timestamp"]).timestamp()) * 10**9
          for r in rows]
    return {t: float(r["close"]) for t, r in zip(ts, rows)}


def test_hdfcbank_against_icicibank():
    a, b = load("HDFCBANK"), load("ICICIBANK")
    days = sorted(set(a) & set(b))
    assert len(days) > 1000
    ts = np.array(days, dtype=np.int64)
    c1 = np.array([a[t] for t in days])
    c2 = np.array([b[t] for t in days])
    # Mean reversion of the log spread: enter when it is two deviations below its 20-day
    # mean, leave when it is back above the mean.
    spread = np.log(c1) - np.log(c2)
    z = np.full(len(days), np.nan)
    for t in range(19, len(days)):
        w = spread[t - 19:t + 1]
        z[t] = (spread[t] - w.mean()) / w.std()
    entries = z < -2.0
    exits = z > 0.0
    cfg = q.BacktestConfig(fee_segment="NSE-DELIVERY", initial_capital=1e6)
    case = dict(arrays=legs(c1, c2, ts, ts), entries=entries, exits=exits, config=cfg,
                setup=ref.Setup(segment="equity_delivery", initial_capital=1e6), direction=1,
                hedge_ratio=1.0, dynamic_hedge=True)
    trades, _ = check_case(case)
    assert len(trades) >= 10
    r = q.run_pairs_backtest(*case["arrays"], entries, exits, config=cfg, dynamic_hedge=True,
                             symbol="HDFC/ICICI")
    got = r.trades()
    # Each round trip's leg 2 notional is the window's least-squares slope (as NumPy
    # fits it) times leg 1's, within the bounds.
    for t1, t2 in zip(got[0::2], got[1::2]):
        if t2.symbol != "HDFC/ICICI_LEG2":
            break
        k = t1.entry_idx
        slope = np.polyfit(c2[k - 20:k + 1], c1[k - 20:k + 1], 1)[0] if k >= 20 else 1.0
        want = min(max(slope, 0.1), 10.0)
        assert (t2.size * t2.entry_price) / (t1.size * t1.entry_price) == pytest.approx(
            want, rel=1e-9)
        assert t1.symbol == "HDFC/ICICI_LEG1" and (t1.direction, t2.direction) == (1, -1)
    assert len(r.equity_curve()) == len(days)
    assert r.metrics.end_value == r.equity_curve()[-1]
