"""run_basket_backtest: the members' signals combined into one basket signal, every member
entering and leaving together, capital split by weight at entry. Small scenarios computed by
hand, the synchronizer's modes against a plain-Python vote count, the whole runner against
the plain-Python twin in tests/reference/basket.py on seeded random baskets (bit for bit),
the validations in their order, and a basket of real NSE stocks."""

import csv
import math
import pathlib
import statistics

import numpy as np
import pytest

import _quillon as q
from bitwise import assert_same_bits
from reference import basket as R
from reference import fees as F

DAY = 86_400_000_000_000
DATA = pathlib.Path(__file__).resolve().parent / "data" / "nse_daily"


def member(close, entries, exits, direction=1, weight=1.0, symbol="A", timestamps=None):
    close = np.asarray(close, dtype=np.float64)
    n = len(close)
    ts = (np.arange(n, dtype=np.int64) * DAY if timestamps is None
          else np.asarray(timestamps, dtype=np.int64))
    return (ts, close.copy(), close.copy(), close.copy(), close.copy(), np.full(n, 1e3),
            np.asarray(entries, dtype=bool), np.asarray(exits, dtype=bool), direction,
            weight, symbol)


def bits(s):
    return [c == "1" for c in s]


NO_FEES = q.BacktestConfig(initial_capital=90_000.0, fees=0.0)


def spans(result):
    return [(t.symbol, t.entry_idx, t.exit_idx, t.exit_reason) for t in result.trades()]


# ---- three members, the modes side by side -------------------------------------------------
#
# closes               entries   exits
#   A 10 10 20 20 10 10  110000   000010
#   B 20 20 20 40 40 40  010000   001010
#   C 50 50 50 50 50 100 011000   000010
# Weights 1, 1, 2 split 90,000 into 22,500, 22,500 and 45,000 (exact binary fractions).

THREE = dict(
    A=([10, 10, 20, 20, 10, 10], "110000", "000010"),
    B=([20, 20, 20, 40, 40, 40], "010000", "001010"),
    C=([50, 50, 50, 50, 50, 100], "011000", "000010"),
)
WEIGHTS = dict(A=1.0, B=1.0, C=2.0)


def three(order="ABC"):
    return [member(THREE[s][0], bits(THREE[s][1]), bits(THREE[s][2]), weight=WEIGHTS[s],
                   symbol=s) for s in order]


def test_all_enters_when_every_member_agrees_and_leaves_on_the_first_exit():
    r = q.run_basket_backtest(three(), NO_FEES, "all")
    # Bar 1 is the only bar with all three raw entries; B's lone exit at bar 2 closes all.
    assert spans(r) == [("A", 1, 2, "Signal"), ("B", 1, 2, "Signal"), ("C", 1, 2, "Signal")]
    t = r.trades()
    assert [x.id for x in t] == [0, 1, 2]
    assert [x.size for x in t] == [22_500 / 10, 22_500 / 20, 45_000 / 50]
    assert [x.entry_price for x in t] == [10.0, 20.0, 50.0]
    assert [x.exit_price for x in t] == [20.0, 20.0, 50.0]
    assert [x.pnl for x in t] == [22_500.0, 0.0, 0.0]
    assert [x.return_pct for x in t] == [100.0, 0.0, 0.0]
    assert [x.entry_time for x in t] == [DAY] * 3 and [x.exit_time for x in t] == [2 * DAY] * 3
    assert list(r.equity_curve()) == [90_000.0, 90_000.0, 112_500.0, 112_500.0, 112_500.0,
                                      112_500.0]
    assert list(r.drawdown_curve()) == [0.0] * 6
    assert list(r.returns()) == [0.0, 0.0, 22_500 / 90_000, 0.0, 0.0, 0.0]
    m = r.metrics
    assert m.total_return_pct == 25.0
    assert (m.total_trades, m.winning_trades, m.losing_trades) == (3, 1, 0)
    assert m.win_rate_pct == 1 / 3 * 100
    assert m.profit_factor is None  # a winner and no loser
    assert m.calmar_ratio is None  # positive return, no drawdown


def test_any_enters_on_the_first_member_and_leaves_only_when_all_agree():
    r = q.run_basket_backtest(three(), NO_FEES, "any")
    assert spans(r) == [("A", 0, 4, "Signal"), ("B", 0, 4, "Signal"), ("C", 0, 4, "Signal")]
    assert [x.pnl for x in r.trades()] == [0.0, 22_500.0, 0.0]
    eq = [90_000.0, 90_000.0, 112_500.0, 135_000.0, 112_500.0, 112_500.0]
    assert list(r.equity_curve()) == eq
    dd = (135_000.0 - 112_500.0) / 135_000.0 * 100.0
    assert list(r.drawdown_curve()) == [0.0, 0.0, 0.0, 0.0, dd, dd]
    assert r.metrics.max_drawdown_pct == dd
    assert r.metrics.calmar_ratio == 25.0 / dd


def test_master_follows_the_first_member_alone():
    # C leads: its entry at bar 1 opens the basket, its exit at bar 4 closes it; B's exit
    # at bar 2 is ignored.
    r = q.run_basket_backtest(three("CAB"), NO_FEES, "master")
    assert spans(r) == [("C", 1, 4, "Signal"), ("A", 1, 4, "Signal"), ("B", 1, 4, "Signal")]


@pytest.mark.parametrize("mode", ["ALL", "All", "bogus", "", "majority ", "any\0"])
def test_an_unknown_mode_string_behaves_as_all(mode):
    got = q.run_basket_backtest(three(), NO_FEES, mode)
    want = q.run_basket_backtest(three(), NO_FEES, "all")
    assert spans(got) == spans(want)
    assert_same_bits(got.equity_curve(), want.equity_curve())


def test_the_default_mode_is_all():
    assert spans(q.run_basket_backtest(three(), NO_FEES)) == spans(
        q.run_basket_backtest(three(), NO_FEES, "all"))


@pytest.mark.parametrize("members, needed", [(1, 1), (2, 1), (3, 2), (4, 2), (5, 3), (6, 3)])
def test_majority_needs_half_the_members_rounded_up(members, needed):
    # On bar b exactly b + 1 members ask to enter; the basket opens on the first bar with
    # at least `needed` votes and stays open to the end.
    n = members + 1
    basket = []
    for k in range(members):
        entries = [k <= b for b in range(n)]
        basket.append(member(np.full(n, 10.0), entries, [False] * n, symbol=f"S{k}"))
    r = q.run_basket_backtest(basket, NO_FEES, "majority")
    assert {t.entry_idx for t in r.trades()} == {needed - 1}
    assert [t.exit_reason for t in r.trades()] == ["EndOfData"] * members


# ---- capital ---------------------------------------------------------------------------

def test_weights_split_the_cash_at_entry():
    basket = [member([40.0, 40.0], [True, False], [False, False], weight=1.0, symbol="A"),
              member([30.0, 30.0], [True, False], [False, False], weight=3.0, symbol="B")]
    r = q.run_basket_backtest(basket, q.BacktestConfig())
    assert [t.size for t in r.trades()] == [25_000 / 40, 75_000 / 30]
    # Both shares come from the cash before this bar's entries, and the flat fee is charged
    # to cash at entry (0.1 % of 25,000 and of 75,000) but not to the trades.
    assert r.equity_curve()[0] == 100_000.0 - 25.0 - 75.0
    assert [t.entry_fees for t in r.trades()] == [0.0, 0.0]


@pytest.mark.parametrize("close, alloted, lot, size", [
    (40.0, 10_000.0, None, 250.0),        # capped from 50,000 to 10,000
    (30.0, 10_000.0, 50.0, 300.0),        # 333.3 units rounded down to 6 lots of 50
    (30.0, 1_000.0, 50.0, None),          # 33.3 units: not one lot, the member stays out
    (40.0, 90_000.0, None, 50_000 / 40),  # a cap above the share changes nothing
    (40.0, None, 75.0, 1_200.0),          # lots without a cap: 1,250 units -> 16 lots
    (40.0, None, 0.0, 50_000 / 40),       # a lot size of 0 is ignored
    (40.0, None, -5.0, 50_000 / 40),      # so is a negative one
    (40.0, float("nan"), None, None),     # a NaN cap replaces the capital: no size
])
def test_instrument_config_caps_capital_and_rounds_to_lots(close, alloted, lot, size):
    basket = [member([close, close], [True, False], [False, False], symbol="A"),
              member([20.0, 20.0], [True, False], [False, False], symbol="B")]
    configs = {"A": q.InstrumentConfig(lot_size=lot, alloted_capital=alloted),
               "Z": q.InstrumentConfig(alloted_capital=1.0)}  # no such member: no effect
    r = q.run_basket_backtest(basket, q.BacktestConfig(fees=0.0), instrument_configs=configs)
    sizes = {t.symbol: t.size for t in r.trades()}
    assert sizes.get("A") == size
    assert sizes["B"] == 50_000 / 20  # the other member keeps its share


def test_instrument_configs_none_or_empty_change_nothing():
    a = q.run_basket_backtest(three(), NO_FEES, "any", None)
    b = q.run_basket_backtest(three(), NO_FEES, "any", {})
    assert spans(a) == spans(b)
    assert_same_bits(a.equity_curve(), b.equity_curve())


def test_all_weights_zero_never_enter():
    basket = [member([10.0] * 4, bits("1010"), bits("0101"), weight=0.0, symbol=s)
              for s in "AB"]
    r = q.run_basket_backtest(basket)
    assert r.trades() == []
    assert list(r.equity_curve()) == [100_000.0] * 4
    assert r.metrics.total_return_pct == 0.0


@pytest.mark.parametrize("price", [0.0, -5.0, float("nan")])
def test_a_member_without_a_positive_price_sits_the_trade_out(price):
    basket = [member([price, price, price], bits("100"), bits("010"), symbol="A"),
              member([10.0, 12.0, 12.0], bits("100"), bits("010"), symbol="B")]
    r = q.run_basket_backtest(basket, NO_FEES)
    assert spans(r) == [("B", 0, 1, "Signal")]
    # B was sized on its half of the cash; A's half stayed in cash.
    assert r.trades()[0].size == 45_000 / 10


def test_an_open_basket_ignores_new_entries_until_it_is_closed():
    # Raw entry and exit on the same bar while in position keep the position.
    r = q.run_basket_backtest([member([10.0] * 5, bits("11100"), bits("01010"))], NO_FEES)
    assert spans(r) == [("A", 0, 3, "Signal")]


# ---- fees and the end of data ------------------------------------------------------------

def test_an_open_position_closes_at_the_end_without_touching_cash():
    config = q.BacktestConfig(fees=0.01)
    r = q.run_basket_backtest([member([100.0, 110.0], [True, False], [False, False])], config)
    (t,) = r.trades()
    size = 100_000.0 / 100.0
    exit_fee = size * 110.0 * 0.01
    assert (t.exit_reason, t.entry_idx, t.exit_idx, t.exit_time) == ("EndOfData", 0, 1, DAY)
    assert t.exit_fees == t.fees == exit_fee and t.entry_fees == 0.0
    assert t.pnl == 1.0 * (110.0 - 100.0) * size - exit_fee
    assert t.return_pct == t.pnl / (100.0 * size) * 100.0
    assert t.fee_breakdown is None
    cash = 100_000.0 - 100.0 * size - 100.0 * size * 0.01
    marked = cash + size * (100.0 + 1.0 * (110.0 - 100.0))
    assert list(r.equity_curve()) == [100_000.0 - 1_000.0, marked]
    assert r.metrics.end_value == marked  # the exit fee of the final close is not in it
    # The reduced block leaves every other figure at zero.
    m = r.metrics
    assert (m.total_closed_trades, m.total_open_trades, m.open_trade_pnl, m.total_fees_paid,
            m.expectancy, m.sqn, m.total_turnover, m.omega_ratio) == (0, 0, 0.0, 0.0, 0.0, 0.0,
                                                                     0.0, 0.0)


@pytest.mark.parametrize("direction, opening, closing",
                         [(1, "buy", "sell"), (-1, "sell", "buy")])
def test_itemised_fees_charge_each_fill_by_its_side(direction, opening, closing):
    config = q.BacktestConfig(fee_segment="NSE")  # equity_intraday
    r = q.run_basket_backtest(
        [member([100.0, 90.0, 90.0], bits("100"), bits("010"), direction=direction)], config)
    (t,) = r.trades()
    size = 100_000.0 / 100.0
    entry_fee = F.itemised_leg("equity_intraday", opening, 100.0, size)["total"]
    exit_fee = F.itemised_leg("equity_intraday", closing, 90.0, size)["total"]
    assert t.fees == t.exit_fees == exit_fee
    assert t.pnl == direction * (90.0 - 100.0) * size - exit_fee
    cash = 100_000.0 - 100.0 * size - entry_fee
    assert r.equity_curve()[0] == cash + size * (100.0 + direction * (100.0 - 100.0))
    after = cash + size * (100.0 + direction * (90.0 - 100.0)) - exit_fee
    assert list(r.equity_curve())[1:] == [after, after]


# ---- ratios ------------------------------------------------------------------------------

def test_legacy_ratios_come_from_the_trades():
    config = q.BacktestConfig(initial_capital=90_000.0, fees=0.0, legacy_annualization=True)
    m = q.run_basket_backtest(three(), config, "all").metrics
    r = [1.0, 0.0, 0.0]  # the three trades' returns as fractions
    assert m.sharpe_ratio == pytest.approx(
        252 * statistics.mean(r) / (statistics.stdev(r) * math.sqrt(252)), rel=1e-12)
    assert m.sortino_ratio is None  # no losing trade and a positive mean


@pytest.mark.parametrize("close, sortino", [([10.0, 12.0], None), ([10.0, 8.0], 0.0)])
def test_legacy_ratios_of_a_single_trade(close, sortino):
    config = q.BacktestConfig(fees=0.0, legacy_annualization=True)
    m = q.run_basket_backtest([member(close, [True, False], [False, False])], config).metrics
    assert m.sharpe_ratio == 0.0
    assert m.sortino_ratio == sortino


def test_legacy_ratios_with_a_loss():
    # Two round trips: +20 % then -10 %.
    config = q.BacktestConfig(fees=0.0, legacy_annualization=True)
    basket = [member([10.0, 12.0, 10.0, 9.0], bits("1010"), bits("0101"))]
    m = q.run_basket_backtest(basket, config).metrics
    r = [0.2, -0.1]
    mu = statistics.mean(r)
    assert m.sharpe_ratio == pytest.approx(252 * mu / (statistics.stdev(r) * math.sqrt(252)))
    downside = math.sqrt((0.1 ** 2) / 1)
    assert m.sortino_ratio == pytest.approx(252 * mu / (downside * math.sqrt(252)))


def test_no_trades_means_zero_ratios_in_both_annualisations():
    for legacy in (False, True):
        m = q.run_basket_backtest([member([10.0] * 3, [False] * 3, [False] * 3)],
                                  q.BacktestConfig(legacy_annualization=legacy)).metrics
        assert (m.sharpe_ratio, m.sortino_ratio) == (0.0, 0.0)


@pytest.mark.parametrize("timestamps, periods", [
    ([0, 0, 0, 0, 0], 252.0),               # no positive spacing: the 252 fallback
    ([5, 4, 3, 2, 1], 252.0),               # only decreasing: the same
    ([0, DAY, 2 * DAY, 3 * DAY, 4 * DAY], 365.0),  # daily bars: calendar time
])
def test_series_ratios_annualise_from_instrument_zero(timestamps, periods):
    close = [10.0, 11.0, 10.5, 12.0, 11.0]
    basket = [member(close, bits("10000"), [False] * 5, timestamps=timestamps)]
    got = q.run_basket_backtest(basket, NO_FEES).metrics
    configured = q.run_basket_backtest(
        basket, q.BacktestConfig(initial_capital=90_000.0, fees=0.0, periods_per_year=periods)
    ).metrics
    assert_same_bits(got.sharpe_ratio, configured.sharpe_ratio)
    returns = np.array(close[1:]) / np.array(close[:-1]) - 1.0
    returns = np.concatenate([[0.0], returns])
    assert got.sharpe_ratio == pytest.approx(
        returns.mean() / returns.std(ddof=1) * math.sqrt(periods), rel=1e-9)


# ---- no members ----------------------------------------------------------------------------

@pytest.mark.parametrize("instruments", [[], ()])
def test_an_empty_basket_returns_the_capital_untouched(instruments):
    r = q.run_basket_backtest(instruments, q.BacktestConfig(initial_capital=5_000.0),
                              "no such mode")
    assert r.trades() == []
    assert len(r.equity_curve()) == len(r.drawdown_curve()) == len(r.returns()) == 0
    d = r.metrics.to_dict()
    assert d.pop("Start Value") == d.pop("End Value") == 5_000.0
    assert all(v == 0 and v is not None for v in d.values())
    assert r.metrics.omega_ratio == 0.0  # zero here, unlike the full block's 1.0


# ---- validation, in order ----------------------------------------------------------------

def five(**change):
    m = dict(close=[10.0] * 5, entries=[True] + [False] * 4, exits=[False] * 5)
    m.update(change)
    return member(m["close"], m["entries"], m["exits"])


def replaced(tup, **elements):
    names = ["timestamps", "open", "high", "low", "close", "volume", "entries", "exits",
             "direction", "weight", "symbol"]
    out = list(tup)
    for k, v in elements.items():
        out[names.index(k)] = v
    return tuple(out)


def assertion(what, left, right):
    return f"assertion `left == right` failed: {what}\n  left: {left}\n right: {right}"


BARS = "All instruments must have same number of bars"
SIGNALS = "Signals must match OHLCV length"
SAME = "All signal arrays must have same length"
PAIR = "Entry and exit arrays must have same length"
F4, B4 = np.ones(4), np.zeros(4, dtype=bool)

FAILURES = [
    ("direction 0", [replaced(five(), direction=0)], {},
     "direction must be 1 (long) or -1 (short), got 0"),
    ("direction 2 on the second", [five(), replaced(five(), direction=2)], {},
     "direction must be 1 (long) or -1 (short), got 2"),
    # The direction is part of converting the instruments, before any later argument.
    ("direction before config", [replaced(five(), direction=-2)], {"config": "x"},
     "direction must be 1 (long) or -1 (short), got -2"),
    ("direction before a later tuple", [replaced(five(), direction=3), ("not", "a", "tuple")],
     {}, "direction must be 1 (long) or -1 (short), got 3"),
    ("direction before bar counts", [five(), replaced(five(), close=F4, direction=5)], {},
     "direction must be 1 (long) or -1 (short), got 5"),
    ("bar counts", [five(), replaced(five(), close=F4)], {}, assertion(BARS, 5, 4)),
    ("bar counts before entries", [replaced(five(), entries=B4), replaced(five(), close=F4)],
     {}, assertion(BARS, 5, 4)),
    ("entries", [five(), replaced(five(), entries=B4)], {}, assertion(SIGNALS, 5, 4)),
    ("entries before exits", [replaced(five(), exits=B4), replaced(five(), entries=B4)], {},
     assertion(SIGNALS, 5, 4)),
    ("members' exits", [five(), replaced(five(), exits=B4)], {}, assertion(SAME, 5, 4)),
    ("members' exits, master mode", [five(), replaced(five(), exits=B4)],
     {"sync_mode": "master"}, assertion(SAME, 5, 4)),
    ("exits against bars", [replaced(five(), exits=B4), replaced(five(), exits=B4)], {},
     assertion(PAIR, 5, 4)),
    ("exits against bars, alone", [replaced(five(), exits=np.zeros(6, dtype=bool))], {},
     assertion(PAIR, 5, 6)),
    ("exits before short arrays", [replaced(five(), exits=B4, timestamps=np.zeros(2, np.int64))],
     {}, assertion(PAIR, 5, 4)),
]
for _name in ("timestamps", "open", "high", "low", "volume"):
    _short = np.zeros(3, dtype=np.int64 if _name == "timestamps" else np.float64)
    FAILURES.append((f"short {_name}", [five(), replaced(five(), **{_name: _short})], {},
                     f"instruments[1].{_name} has 3 elements, fewer than the 5 bars of its "
                     "close"))


@pytest.mark.parametrize("instruments, kwargs, message", [f[1:] for f in FAILURES],
                         ids=[f[0] for f in FAILURES])
def test_validations_in_their_order(instruments, kwargs, message):
    with pytest.raises(ValueError) as info:
        q.run_basket_backtest(instruments, **kwargs)
    assert str(info.value) == message


def test_longer_member_arrays_are_read_only_up_to_the_bar_count():
    long_ts = np.arange(8, dtype=np.int64) * DAY
    base = q.run_basket_backtest([five(), five()], NO_FEES)
    longer = replaced(five(), timestamps=long_ts, open=np.ones(8), volume=np.ones(9))
    got = q.run_basket_backtest([five(), longer], NO_FEES)
    assert spans(got) == spans(base)
    assert_same_bits(got.equity_curve(), base.equity_curve())


@pytest.mark.parametrize("kwargs, starts", [
    ({"instruments": "AB"}, "argument 'instruments': "),
    ({"instruments": [five()[:10]]}, "argument 'instruments': "),
    ({"instruments": [replaced(five(), close=[10.0] * 5)]}, "argument 'instruments[0].close': "),
    ({"instruments": [replaced(five(), entries=np.zeros(5))]},
     "argument 'instruments[0].entries': "),
    ({"instruments": [replaced(five(), symbol=7)]}, "argument 'instruments[0].symbol': "),
    ({"instruments": [five()], "config": q.InstrumentConfig()}, "argument 'config': "),
    ({"instruments": [five()], "sync_mode": None}, "argument 'sync_mode': "),
    ({"instruments": [five()], "instrument_configs": [("A", q.InstrumentConfig())]},
     "argument 'instrument_configs': "),
    ({"instruments": [five()], "instrument_configs": {"A": q.BacktestConfig()}},
     "argument 'instrument_configs': "),
    ({"instruments": [five()], "instrument_configs": {1: q.InstrumentConfig()}},
     "argument 'instrument_configs': "),
])
def test_wrong_types_name_the_argument(kwargs, starts):
    with pytest.raises(TypeError) as info:
        q.run_basket_backtest(**kwargs)
    assert str(info.value).startswith(starts)


def test_a_strided_view_is_refused_not_read():
    c = np.full(10, 10.0)
    with pytest.raises((ValueError, q.InternalError)):
        q.run_basket_backtest([replaced(five(), close=c[::2])])


def test_signature_and_docstring():
    fn = q.run_basket_backtest
    assert fn.__text_signature__ == (
        '(instruments, config=None, sync_mode="all", instrument_configs=None)')
    assert fn.__doc__ == "Run basket/collective backtest."


def test_the_caller_objects_are_copied():
    basket = three()
    config = q.BacktestConfig(initial_capital=90_000.0, fees=0.0)
    first = q.run_basket_backtest(basket, config, "any")
    for tup in basket:
        for a in tup[:8]:
            a[...] = a[::-1].copy()  # nothing of the finished run may see this
    assert list(first.equity_curve())[3] == 135_000.0
    eq = first.equity_curve()
    eq[:] = 0.0
    assert first.equity_curve()[3] == 135_000.0


# ---- the synchronizer's modes against a vote count ---------------------------------------

def vote_reference(entries, exits, mode):
    """The basket entry and exit per bar, counted directly from the rule table."""
    n_members = len(entries)
    h = math.ceil(n_members / 2)
    rules = {
        "all": (lambda e: e == n_members, lambda x: x >= 1),
        "any": (lambda e: e >= 1, lambda x: x == n_members),
        "majority": (lambda e: e >= h, lambda x: x >= h),
    }
    out = []
    for t in range(len(entries[0])):
        e = sum(bool(a[t]) for a in entries)
        x = sum(bool(a[t]) for a in exits)
        if mode == "master":
            out.append((bool(entries[0][t]), bool(exits[0][t])))
        else:
            enter, leave = rules.get(mode, rules["all"])
            out.append((enter(e), leave(x)))
    return out


def basket_round_trips(votes):
    """(entry bar, exit bar or None) of each basket position the cleaned votes open."""
    inside, trips = False, []
    for t, (e, x) in enumerate(votes):
        if not inside and e:
            trips.append([t, None])
            inside = True
        elif inside and x and not e:
            trips[-1][1] = t
            inside = False
    return [tuple(v) for v in trips]


MODES = ["all", "any", "majority", "master", "Majority", "xyz"]


@pytest.mark.parametrize("members", [1, 2, 3, 4, 5, 6])
@pytest.mark.parametrize("mode", MODES)
def test_modes_against_a_vote_count(members, mode):
    rng = np.random.default_rng(members * 31 + MODES.index(mode))
    n = 120
    # Entries dense enough that every member agrees now and then; exits sparser, so that a
    # basket also stays open over several bars.
    p_entry, p_exit = rng.uniform(0.7, 0.95), rng.uniform(0.3, 0.6)
    entries = [rng.random(n) < p_entry for _ in range(members)]
    exits = [rng.random(n) < p_exit for _ in range(members)]
    basket = [member(np.full(n, 10.0), entries[k], exits[k], symbol=f"S{k}")
              for k in range(members)]
    r = q.run_basket_backtest(basket, NO_FEES, mode)
    want = []
    for start, end in basket_round_trips(vote_reference(entries, exits, mode)):
        want += [(f"S{k}", start, n - 1 if end is None else end,
                  "EndOfData" if end is None else "Signal") for k in range(members)]
    assert spans(r) == want
    assert want, "the draw opened no basket: the case tests nothing"


# ---- the whole runner against the plain-Python twin --------------------------------------

SEGMENTS = ["NSE", "NSE-DELIVERY", "NFO", "NFO-OPT", "MCX", "CDS-OPT"]
SEGMENT_NAMES = dict(zip(SEGMENTS, ["equity_intraday", "equity_delivery", "futures_nfo",
                                    "options_nfo", "futures_mcx", "options_cds"]))


def random_case(seed):
    rng = np.random.default_rng(seed)
    members = int(rng.integers(2, 7))
    n = int(rng.integers(1, 160))
    mode = str(rng.choice(["all", "any", "majority", "master", "other"]))
    step = int(rng.choice([60_000_000_000, 300_000_000_000, DAY]))
    ts = 1_600_000_000_000_000_000 + np.cumsum(rng.integers(1, 4, n)).astype(np.int64) * step
    tuples, refs, configs = [], [], {}
    for k in range(members):
        close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.03, n))) * rng.uniform(0.2, 50)
        if rng.random() < 0.15 and n > 2:
            close[int(rng.integers(n))] = float(rng.choice([0.0, -1.0]))  # sits a trade out
        p = rng.uniform(0.05, 0.6)
        entries, exits = rng.random(n) < p, rng.random(n) < p
        direction = int(rng.choice([1, -1]))
        weight = float(rng.choice([0.0, 0.5, 1.0, 2.0, rng.uniform(0.1, 5.0)]))
        symbol = f"S{k}"
        alloted = lot = None
        has = rng.random() < 0.5
        if has:
            alloted = (float(rng.uniform(1e3, 6e4)) if rng.random() < 0.6 else None)
            lot = (float(rng.choice([1.0, 5.0, 25.0, 50.0, 0.0, 7.5])) if rng.random() < 0.6
                   else None)
            configs[symbol] = q.InstrumentConfig(lot_size=lot, alloted_capital=alloted)
        tuples.append((ts.copy(), close * 1.01, close * 1.02, close * 0.98, close.copy(),
                       np.full(n, 1e4), entries, exits, direction, weight, symbol))
        refs.append(R.Member(ts, close, entries, exits, direction, weight, symbol, has,
                             alloted, lot))
    segment = str(rng.choice(SEGMENTS)) if rng.random() < 0.5 else None
    settings = dict(initial_capital=float(rng.choice([1e5, 2.5e5, 1e6])),
                    fees=float(rng.choice([0.0, 0.0005, 0.001, 0.003])),
                    legacy_annualization=bool(rng.random() < 0.3),
                    periods_per_year=(float(rng.choice([252.0, 0.0, 12.0]))
                                      if rng.random() < 0.3 else None),
                    session_minutes=(float(rng.choice([375.0, 0.0, 1440.0]))
                                     if rng.random() < 0.3 else None),
                    risk_free_rate=float(rng.choice([0.0, 0.05])))
    config = q.BacktestConfig(fee_segment=segment, **settings)
    ref_settings = R.Settings(segment=SEGMENT_NAMES.get(segment), **settings)
    return tuples, config, mode, configs, refs, ref_settings


TRADE_FIELDS = ["id", "symbol", "entry_idx", "exit_idx", "entry_price", "exit_price", "size",
                "direction", "pnl", "return_pct", "entry_time", "exit_time", "fees",
                "entry_fees", "exit_fees", "exit_reason", "fee_breakdown"]


@pytest.mark.parametrize("seed", range(60))
def test_matches_the_reference_bit_for_bit(seed):
    tuples, config, mode, configs, refs, ref_settings = random_case(seed)
    got = q.run_basket_backtest(tuples, config, mode, configs)
    equity, drawdown, returns, trades, metrics = R.run(refs, ref_settings, mode)
    assert_same_bits(got.equity_curve(), equity)
    assert_same_bits(got.drawdown_curve(), drawdown)
    assert_same_bits(got.returns(), returns)
    got_trades = [{f: getattr(t, f) for f in TRADE_FIELDS} for t in got.trades()]
    assert len(got_trades) == len(trades)
    for g, w in zip(got_trades, trades):
        for f in TRADE_FIELDS:
            assert_same_bits(g[f], w[f]), f
    m = got.metrics
    for f in R.FIELDS:
        value = getattr(m, f)
        want = metrics[f]
        if value is None:  # the optional ratios show a non-finite value as None
            assert not math.isfinite(want), f
        else:
            assert_same_bits(value, want)


def test_the_random_cases_reach_every_branch():
    # The differential test above is only as good as what its draws exercise.
    seen = set()
    for seed in range(60):
        tuples, config, mode, configs, refs, ref_settings = random_case(seed)
        _, _, _, trades, _ = R.run(refs, ref_settings, mode)
        seen.add(("mode", R.sync_mode(mode)))
        seen.add(("legacy", ref_settings.legacy_annualization))
        seen.add(("itemised", ref_settings.segment is not None))
        for t in trades:
            seen.add(("reason", t["exit_reason"]))
            seen.add(("direction", t["direction"]))
            r = next(x for x in refs if x.symbol == t["symbol"])
            if r.lot_size and r.lot_size > 0:
                seen.add(("lots", True))
            if r.alloted_capital is not None:
                seen.add(("capped", True))
    for branch in [("mode", m) for m in ("all", "any", "majority", "master")] + [
            ("legacy", True), ("legacy", False), ("itemised", True), ("itemised", False),
            ("reason", "Signal"), ("reason", "EndOfData"), ("direction", 1), ("direction", -1),
            ("lots", True), ("capped", True)]:
        assert branch in seen, branch


# ---- conversion callbacks ----------------------------------------------------------------

def test_callbacks_in_a_tuple_never_reach_the_arrays_already_taken():
    # A weight converted through Python code that rewrites and then frees every array of
    # the call: the run must see the data as it was when each array was copied, or refuse.
    tuples, config, mode, configs, _, _ = random_case(3)
    expected = q.run_basket_backtest([tuple(a.copy() if isinstance(a, np.ndarray) else a
                                            for a in t) for t in tuples], config, mode, configs)
    arrays = [a for t in tuples for a in t if isinstance(a, np.ndarray)]
    fired = []

    class Weight:
        def __init__(self, value):
            self.value = value

        def __float__(self):
            fired.append(1)
            for a in arrays:
                if a.size:
                    a[...] = a[::-1].copy()
                a.resize(0, refcheck=False)
            return self.value

    last = len(tuples) - 1
    tuples[last] = replaced(tuples[last], weight=Weight(tuples[last][9]))
    got = q.run_basket_backtest(tuples, config, mode, configs)
    assert fired
    assert_same_bits(got.equity_curve(), expected.equity_curve())
    assert [(t.symbol, t.pnl) for t in got.trades()] == [(t.symbol, t.pnl)
                                                         for t in expected.trades()]


# ---- real NSE stocks -----------------------------------------------------------------------

def load(symbol):
    rows = list(csv.DictReader(open(DATA / f"{symbol}.csv")))
    dates = [r["timestamp"][:10] for r in rows]
    close = np.array([float(r["close"]) for r in rows])
    return dates, close


def test_a_basket_of_nse_stocks():
    symbols = ["RELIANCE", "TCS", "INFY", "HDFCBANK", "ITC"]
    loaded = {s: load(s) for s in symbols}
    common = sorted(set.intersection(*(set(d) for d, _ in loaded.values())))
    assert len(common) > 1000
    ts = np.array([np.datetime64(d, "ns").astype(np.int64) for d in common], dtype=np.int64)
    tuples, refs = [], []
    for k, s in enumerate(symbols):
        dates, close = loaded[s]
        keep = {d: c for d, c in zip(dates, close)}
        c = np.array([keep[d] for d in common])
        fast = np.convolve(c, np.ones(10) / 10, "full")[: len(c)]
        slow = np.convolve(c, np.ones(40) / 40, "full")[: len(c)]
        entries = fast > slow
        exits = fast < slow
        entries[:40] = exits[:40] = False
        weight = float(k + 1)
        tuples.append((ts, c, c, c, c, np.ones(len(c)), entries, exits, 1, weight, s))
        refs.append(R.Member(ts, c, entries, exits, 1, weight, s, s == "TCS", None, 10.0))
    configs = {"TCS": q.InstrumentConfig(lot_size=10.0)}
    config = q.BacktestConfig(initial_capital=1_000_000.0, fee_segment="NSE-DELIVERY")
    got = q.run_basket_backtest(tuples, config, "majority", configs)
    equity, drawdown, returns, trades, metrics = R.run(
        refs, R.Settings(initial_capital=1_000_000.0, segment="equity_delivery"), "majority")
    assert len(trades) > 20
    assert_same_bits(got.equity_curve(), equity)
    assert_same_bits(got.drawdown_curve(), drawdown)
    assert [(t.symbol, t.entry_idx, t.exit_idx) for t in got.trades()] == [
        (t["symbol"], t["entry_idx"], t["exit_idx"]) for t in trades]
    assert all(t.size % 10 == 0 for t in got.trades() if t.symbol == "TCS")
    assert_same_bits(got.metrics.sharpe_ratio, metrics["sharpe_ratio"])
    assert got.metrics.end_value == equity[-1]
