"""run_options_backtest: its validation in order with exact texts, the accepted spellings,
the four sizing rules, the fill fee that tells opening from closing fills, the end-of-data
close, the reduced metric block -- on small hand-computed runs -- and whole runs against
the plain-Python twin in reference/options_backtest.py, bit for bit."""

import csv
import datetime
import math
import pathlib
import zlib

import numpy as np
import pytest

import _quillon as q
from bitwise import same_bits
from reference import fees as F
from reference import options_backtest as ref
from result_fields import METRICS, OPTIONAL_RATIOS, TRADE_FIELDS

DAY = 86_400_000_000_000
T0 = 1_700_000_000_000_000_000
DATA = pathlib.Path(__file__).resolve().parent / "data" / "nse_daily"

SEGMENT_NAMES = {"NSE": "equity_intraday", "NSE-DELIVERY": "equity_delivery",
                 "NFO": "futures_nfo", "NFO-OPT": "options_nfo", "MCX-FUT": "futures_mcx",
                 "MCX-OPT": "options_mcx", "CDS": "futures_cds", "CDS-OPT": "options_cds"}


def flags(text):
    return np.array([c == "1" for c in text], dtype=bool)


def run(prices, entries, exits=None, *, timestamps=None, config=None, **kw):
    """A run on premiums `prices` with an underlying of the same length (never read)."""
    prices = np.asarray(prices, dtype=np.float64)
    n = len(prices)
    entries = flags(entries) if isinstance(entries, str) else entries
    exits = flags(exits if exits is not None else "0" * n) if not isinstance(exits, np.ndarray) else exits
    ts = T0 + np.arange(n, dtype=np.int64) * DAY if timestamps is None else timestamps
    under = np.full(n, 100.0)
    return q.run_options_backtest(ts, under, under, under, under, under, prices, entries, exits,
                                  config=config, **kw)


def free(**kw):
    return q.BacktestConfig(fees=0.0, **kw)


# ---- validation --------------------------------------------------------------------------

def test_docstring_and_signature():
    assert q.run_options_backtest.__doc__ == "Run options backtest."
    assert q.run_options_backtest.__text_signature__ == (
        '(timestamps, open, high, low, close, volume, option_prices, entries, exits, '
        'direction=1, symbol="OPTION", config=None, option_type="call", '
        'strike_selection="atm", size_type="percent", size_value=1.0, lot_size=1, '
        'strike_interval=50.0)')


@pytest.mark.parametrize("option_type", ["call", "CE", "ce", "C", "c", "Call", "put", "PE",
                                         "p", "P", "Put"])
@pytest.mark.parametrize("strike_selection", ["atm", "ATM", "itm1", "ITM2", "otm1", "Otm2"])
def test_accepted_spellings_run(option_type, strike_selection):
    r = run([100.0, 110.0], "10", option_type=option_type, strike_selection=strike_selection)
    assert r.metrics.total_trades == 1


@pytest.mark.parametrize("size_type", ["percent", "PERCENT", "contracts", "Notional", "risk",
                                       "RISK"])
def test_accepted_size_types(size_type):
    run([100.0], "1", size_type=size_type)


@pytest.mark.parametrize("kwargs, message", [
    ({"direction": 0}, "direction must be 1 (long) or -1 (short), got 0"),
    ({"direction": 2}, "direction must be 1 (long) or -1 (short), got 2"),
    ({"direction": -7}, "direction must be 1 (long) or -1 (short), got -7"),
    ({"option_type": "CALLS"}, "unknown option_type calls; expected call/ce/c or put/pe/p"),
    ({"option_type": ""}, "unknown option_type ; expected call/ce/c or put/pe/p"),
    ({"option_type": " call"}, "unknown option_type  call; expected call/ce/c or put/pe/p"),
    # Lower-cased as Python lower-cases it, letters beyond ASCII too.
    ({"option_type": "\u00c7ALL"}, "unknown option_type \u00e7all; expected call/ce/c or put/pe/p"),
    ({"strike_selection": "OTM3"},
     "unknown strike_selection otm3; expected atm, otm1, otm2, itm1 or itm2"),
    ({"strike_selection": "itm"},
     "unknown strike_selection itm; expected atm, otm1, otm2, itm1 or itm2"),
    ({"size_type": "Percentage"},
     "unknown size_type percentage; expected percent, contracts, notional or risk"),
    ({"size_type": "lots"},
     "unknown size_type lots; expected percent, contracts, notional or risk"),
])
def test_refused_values(kwargs, message):
    with pytest.raises(ValueError) as info:
        run([100.0, 101.0], "10", **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs, starts", [
    # Each pair holds two faults; the one checked first is reported.
    ({"direction": 0, "option_type": "x"}, "direction must be"),
    ({"option_type": "x", "strike_selection": "x"}, "unknown option_type x"),
    ({"strike_selection": "x", "size_type": "x"}, "unknown strike_selection x"),
    ({"size_type": "x", "short_prices": True}, "unknown size_type x"),
    ({"short_prices": True, "short_entries": True}, "assertion `left == right` failed\n  left: 2"),
    ({"short_entries": True, "short_exits": True}, "assertion `left == right` failed\n  left: 3"),
    ({"short_exits": True, "short_timestamps": True}, "assertion `left == right` failed: Entry"),
])
def test_validation_order(kwargs, starts):
    n = 3
    prices = np.full(2 if kwargs.pop("short_prices", False) else n, 100.0)
    entries = np.zeros(2 if kwargs.pop("short_entries", False) else n, dtype=bool)
    exits = np.zeros(2 if kwargs.pop("short_exits", False) else len(entries), dtype=bool)
    ts = T0 + np.arange(2 if kwargs.pop("short_timestamps", False) else n, dtype=np.int64)
    under = np.full(n, 100.0)
    with pytest.raises(ValueError) as info:
        q.run_options_backtest(ts, under, under, under, under, under, prices, entries, exits,
                               **kwargs)
    assert str(info.value).startswith(starts)


@pytest.mark.parametrize("lengths, message", [
    # (close, option_prices, entries, exits)
    ((5, 4, 4, 4), "assertion `left == right` failed\n  left: 4\n right: 5"),
    ((4, 5, 4, 4), "assertion `left == right` failed\n  left: 5\n right: 4"),
    ((5, 5, 4, 4), "assertion `left == right` failed\n  left: 5\n right: 4"),
    ((5, 5, 6, 6), "assertion `left == right` failed\n  left: 5\n right: 6"),
    ((5, 5, 5, 4), "assertion `left == right` failed: Entry and exit arrays must have same "
                   "length\n  left: 5\n right: 4"),
    ((5, 5, 5, 6), "assertion `left == right` failed: Entry and exit arrays must have same "
                   "length\n  left: 5\n right: 6"),
])
def test_length_relations(lengths, message):
    nc, np_, ne, nx = lengths
    ts = T0 + np.arange(max(lengths), dtype=np.int64) * DAY
    under = np.full(nc, 100.0)
    with pytest.raises(ValueError) as info:
        q.run_options_backtest(ts, under, under, under, under, under, np.full(np_, 100.0),
                               np.ones(ne, dtype=bool), np.zeros(nx, dtype=bool))
    assert str(info.value) == message


def test_short_timestamps_are_refused_naming_the_array():
    # The trades read a timestamp at their entry and exit bars: a shorter array is refused
    # before any bar is read, even where no trade would reach past its end.
    under = np.full(4, 100.0)
    for entries in (np.zeros(4, dtype=bool), np.ones(4, dtype=bool)):
        with pytest.raises(ValueError) as info:
            q.run_options_backtest(T0 + np.arange(3, dtype=np.int64), under, under, under,
                                   under, under, under, entries, np.zeros(4, dtype=bool))
        assert str(info.value) == ("timestamps must have one value per bar: the len is 3 but "
                                   "option_prices has 4 bars")


def test_underlying_arrays_other_than_close_are_not_read():
    # Only close's length is used: open, high, low and volume of any length leave the run
    # unchanged.
    prices = np.array([100.0, 104.0, 98.0, 120.0])
    ts = T0 + np.arange(4, dtype=np.int64) * DAY
    e, x = flags("1010"), flags("0100")
    close = np.full(4, 50.0)
    base = q.run_options_backtest(ts, close, close, close, close, close, prices, e, x)
    short = np.array([1.0])
    other = q.run_options_backtest(ts, short, np.array([]), np.full(9, np.nan), close, short,
                                   prices, e, x)
    assert same_bits(base.equity_curve(), other.equity_curve())
    assert [t.pnl for t in base.trades()] == [t.pnl for t in other.trades()]


def test_conversion_errors_name_the_argument():
    under = np.full(3, 100.0)
    ts = T0 + np.arange(3, dtype=np.int64)
    e = np.zeros(3, dtype=bool)
    with pytest.raises(TypeError, match="^argument 'option_prices': "):
        q.run_options_backtest(ts, under, under, under, under, under, [1.0, 2.0, 3.0], e, e)
    with pytest.raises(TypeError, match="^argument 'option_prices': "):
        q.run_options_backtest(ts, under, under, under, under, under,
                               under.astype(np.float32), e, e)
    with pytest.raises(TypeError, match="^argument 'option_type': "):
        q.run_options_backtest(ts, under, under, under, under, under, under, e, e,
                               option_type=1)
    with pytest.raises(OverflowError):
        q.run_options_backtest(ts, under, under, under, under, under, under, e, e, lot_size=-1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'exits'"):
        q.run_options_backtest(ts, under, under, under, under, under, under, e)


def test_unused_settings_do_not_change_the_run():
    prices = [100.0, 90.0, 130.0, 125.0, 80.0, 140.0]
    base = run(prices, "100100", "010010")
    for kw in ({"option_type": "pe"}, {"strike_selection": "otm2"}, {"strike_interval": 0.0},
               {"strike_interval": float("nan")}):
        other = run(prices, "100100", "010010", **kw)
        assert same_bits(other.equity_curve(), base.equity_curve())
        assert same_bits(other.returns(), base.returns())
        assert [(t.entry_idx, t.exit_idx, t.pnl) for t in other.trades()] == \
            [(t.entry_idx, t.exit_idx, t.pnl) for t in base.trades()]


# ---- sizing ------------------------------------------------------------------------------

@pytest.mark.parametrize("size_type, value, premium, lot, contracts", [
    ("percent", 1.0, 120.0, 50, 16),          # floor(100,000 / 6,000)
    ("risk", 1.0, 120.0, 50, 16),             # the same rule as percent
    ("percent", 0.5, 120.0, 50, 8),           # floor(50,000 / 6,000)
    ("percent", 0.06, 120.0, 50, 1),          # 6,000 / 6,000
    ("notional", 10_000.0, 120.0, 50, 1),
    ("notional", 5_999.0, 120.0, 50, 0),      # below one contract: no position
    ("notional", 60_000.0, 120.0, 50, 10),
    ("contracts", 2.7, 120.0, 50, 2),         # fraction dropped
    ("contracts", 0.99, 120.0, 50, 0),
    ("contracts", -3.0, 120.0, 50, 0),
    ("contracts", float("nan"), 120.0, 50, 0),
    ("contracts", 7.0, 0.25, 1, 7),
    ("contracts", 1e30, 1.0, 1, 2**64 - 1),   # saturates at the 64-bit range
    ("contracts", float("inf"), 1.0, 1, 2**64 - 1),
    ("percent", 1.0, 1e-300, 1, 2**64 - 1),
    ("percent", -1.0, 120.0, 50, 0),
])
def test_contract_counts(size_type, value, premium, lot, contracts):
    r = run([premium, premium], "10", config=free(), size_type=size_type, size_value=value,
            lot_size=lot)
    trades = r.trades()
    if contracts == 0:
        assert trades == []
        assert same_bits(r.equity_curve(), np.array([100000.0, 100000.0]))
        return
    (t,) = trades
    assert t.size == float(contracts) * float(lot)
    assert (t.entry_idx, t.entry_price, t.exit_reason) == (0, premium, "EndOfData")


def test_percent_sizing_reads_the_cash_of_the_entry_bar():
    # After a losing round trip the next entry is sized on what is left, not the capital.
    prices = [100.0, 50.0, 50.0, 50.0]
    r = run(prices, "1010", "0100", config=free(), size_type="percent", lot_size=1)
    first, second = r.trades()
    assert first.size == 1000.0
    cash = 100000.0 - 1000.0 * 100.0 + 1000.0 * 50.0
    assert second.size == float(math.floor(cash / 50.0))


@pytest.mark.parametrize("premium", [0.0, -5.0, float("nan")])
def test_no_position_at_a_premium_that_is_not_positive(premium):
    r = run([premium, 100.0, 100.0], "100")
    assert r.trades() == []
    assert same_bits(r.equity_curve(), np.full(3, 100000.0))


def test_a_skipped_entry_still_counts_as_a_cleaned_entry():
    # The signal processor works on the raw signals alone: after the skipped entry at bar 1
    # it believes it is in position, so the entry at bar 3 opens only after a raw exit.
    prices = [100.0, 0.0, 100.0, 100.0, 100.0]
    assert run(prices, "01010").trades() == []
    (t,) = run(prices, "01010", "00100").trades()
    assert t.entry_idx == 3


# ---- bar loop, fees and the end of data --------------------------------------------------

def test_hand_computed_round_trip_and_open_position_at_the_end():
    # Flat fee 0.1 %, lot 2. Bought 10 contracts at 100 (bar 0), sold at 120 (bar 2);
    # bought 10 at 80 (bar 3) and still held at the end, sold at the last premium 90.
    cfg = q.BacktestConfig(fees=0.001)
    r = run([100.0, 95.0, 120.0, 80.0, 90.0], "10010", "00100", config=cfg,
            size_type="contracts", size_value=10.0, lot_size=2, symbol="NIFTY")
    g1 = 20.0 * 100.0 * 0.001
    x1 = 20.0 * 120.0 * 0.001
    cash = 100000.0 - (20.0 * 100.0 + g1)
    e0 = cash + 100.0 * 10.0 * 2.0
    e1 = cash + 95.0 * 10.0 * 2.0
    cash = cash + (120.0 * 10.0 * 2.0 - x1)
    e2 = cash
    g2 = 20.0 * 80.0 * 0.001
    cash = cash - (20.0 * 80.0 + g2)
    e3 = cash + 80.0 * 10.0 * 2.0
    marked = cash + 90.0 * 10.0 * 2.0  # the last bar's mark before the end-of-data sale
    x2 = 20.0 * 90.0 * 0.001
    cash = cash + (90.0 * 10.0 * 2.0 - x2)
    assert same_bits(r.equity_curve(), np.array([e0, e1, e2, e3, cash]))
    assert marked > e2  # a new peak, which the re-marked last bar is measured against
    peak = [100000.0, 100000.0, e2, e2, marked]
    assert same_bits(r.drawdown_curve(),
                     np.array([(p - e) / p * 100.0 for p, e in zip(peak, [e0, e1, e2, e3, cash])]))
    assert same_bits(r.returns(), np.array([0.0, (e1 - e0) / e0, (e2 - e1) / e1,
                                            (e3 - e2) / e2, (cash - e3) / e3]))
    a, b = r.trades()
    assert (a.id, a.symbol, a.entry_idx, a.exit_idx, a.exit_reason) == (0, "NIFTY", 0, 2, "Signal")
    assert (b.id, b.entry_idx, b.exit_idx, b.exit_reason) == (1, 3, 4, "EndOfData")
    assert (a.entry_time, a.exit_time, b.exit_time) == (T0, T0 + 2 * DAY, T0 + 4 * DAY)
    assert (a.size, a.direction, a.entry_price, a.exit_price) == (20.0, 1, 100.0, 120.0)
    assert a.pnl == 10.0 * (120.0 - 100.0) * 2.0 - (g1 + x1)
    assert a.return_pct == a.pnl / (100.0 * 10.0 * 2.0) * 100.0
    assert (a.entry_fees, a.exit_fees, a.fees) == (g1, x1, g1 + x1)
    # The end-of-data sale pays its fee like any other closing fill.
    assert (b.entry_fees, b.exit_fees) == (g2, x2) and x2 > 0.0
    assert b.pnl == 10.0 * (90.0 - 80.0) * 2.0 - (g2 + x2)
    assert a.fee_breakdown is None and b.fee_breakdown is None
    m = r.metrics
    assert (m.start_value, m.end_value) == (100000.0, cash)
    assert r.equity_curve()[-1] == m.end_value
    assert m.total_return_pct == (cash - 100000.0) / 100000.0 * 100.0
    assert m.total_fees_paid == (g1 + x1) + (g2 + x2)


@pytest.mark.parametrize("rate", [0.01, -0.01])
def test_end_of_data_remarks_the_last_bar_against_the_running_peak(rate):
    # Held to the end at a premium above every earlier mark: the last bar is marked at the
    # premium (a new peak), then re-marked from the cash, net of the sale's fee. The peak is
    # not moved by the re-mark: a rebate (a negative fee) that lifts the cash above it
    # shows as a negative drawdown.
    cfg = q.BacktestConfig(fees=rate)
    r = run([100.0, 150.0], "10", config=cfg, size_type="contracts", size_value=1.0)
    g = 100.0 * rate
    cash0 = 100000.0 - (100.0 + g)
    marked = cash0 + 150.0
    x = 150.0 * rate
    cash = cash0 + (150.0 - x)
    assert same_bits(r.equity_curve(), np.array([cash0 + 100.0, cash]))
    assert r.drawdown_curve()[1] == (marked - cash) / marked * 100.0
    assert r.returns()[1] == (cash - (cash0 + 100.0)) / (cash0 + 100.0)
    assert r.metrics.max_drawdown_pct == max(0.0, r.drawdown_curve()[0],
                                             (marked - cash) / marked * 100.0)


def test_one_bar_run_closes_at_that_bar():
    r = run([50.0], "1", config=free(), size_type="contracts", size_value=3.0)
    (t,) = r.trades()
    assert (t.entry_idx, t.exit_idx, t.pnl, t.exit_reason) == (0, 0, 0.0, "EndOfData")
    assert same_bits(r.equity_curve(), np.array([100000.0]))
    assert same_bits(r.returns(), np.array([0.0]))


def test_an_empty_run():
    r = run([], "")
    assert r.trades() == []
    assert len(r.equity_curve()) == len(r.drawdown_curve()) == len(r.returns()) == 0
    m = r.metrics
    assert (m.start_value, m.end_value, m.total_return_pct, m.total_trades) == \
        (100000.0, 100000.0, 0.0, 0)
    assert (m.sharpe_ratio, m.sortino_ratio, m.calmar_ratio, m.profit_factor) == (0.0, 0.0, 0.0, 0.0)


def leg(segment, side, premium, quantity):
    parts = F.itemised_leg(segment, side, premium, quantity)
    return parts


@pytest.mark.parametrize("direction, open_side, close_side", [
    (1, "buy", "sell"),   # a bought option: bought, then sold
    (-1, "sell", "buy"),  # a written option: sold, then bought back
])
def test_fee_sides_under_the_itemised_schedule(direction, open_side, close_side):
    cfg = q.BacktestConfig(fee_segment="NFO-OPT")
    r = run([120.0, 100.0], "10", "01", config=cfg, direction=direction,
            size_type="contracts", size_value=1.0, lot_size=50)
    (t,) = r.trades()
    entry = leg("options_nfo", open_side, 120.0, 50.0)
    exit_ = leg("options_nfo", close_side, 100.0, 50.0)
    assert t.direction == direction
    assert (t.entry_fees, t.exit_fees, t.fees) == \
        (entry["total"], exit_["total"], entry["total"] + exit_["total"])
    want = F.add_legs(entry, exit_)
    assert t.fee_breakdown.keys() == want.keys()
    for k in F.COMPONENTS:
        assert same_bits(t.fee_breakdown[k], want[k]), k
    # Cash, marks and pnl are those of a bought premium whatever the direction.
    assert t.pnl == 1.0 * (100.0 - 120.0) * 50.0 - (entry["total"] + exit_["total"])


def test_written_option_entry_fee_is_the_statutory_sale():
    # The published worked example: an options_nfo sale of 50 at 120 (notional 6,000).
    cfg = q.BacktestConfig(fee_segment="nfo-ce")
    (t,) = run([120.0, 120.0], "10", config=cfg, direction=-1, size_type="contracts",
               size_value=1.0, lot_size=50).trades()
    b = t.fee_breakdown
    assert b["brokerage"] == 40.0  # 20 per options leg, whatever the notional
    assert t.entry_fees == pytest.approx(35.122604, rel=1e-12)
    # Closing a written option is a purchase: no stt, stamp duty instead.
    assert t.exit_fees == pytest.approx(20.0 + 2.1318 + 0.006 + 0.18 + 0.18 * (20.0 + 2.1318 + 0.006),
                                        rel=1e-12)
    assert b["stt"] == pytest.approx(9.0, rel=1e-12)
    assert b["stamp_duty"] == pytest.approx(0.18, rel=1e-12)
    assert b["total"] == pytest.approx(t.fees, rel=1e-15)


def test_an_unrecognised_segment_charges_the_flat_fraction():
    cfg = q.BacktestConfig(fee_segment="LSE-OPT", fees=0.002)
    (t,) = run([100.0, 110.0], "10", "01", config=cfg, size_type="contracts",
               size_value=3.0).trades()
    assert (t.entry_fees, t.exit_fees) == (3.0 * 100.0 * 0.002, 3.0 * 110.0 * 0.002)
    assert t.fee_breakdown is None


# ---- the reduced metric block ------------------------------------------------------------

def test_metric_block_of_a_hand_computed_run():
    # Three trades, no fees: +10 per contract, -20, then +5 held to the end.
    prices = [100.0, 110.0, 100.0, 80.0, 90.0, 95.0]
    r = run(prices, "101010", "010100", config=free(), size_type="contracts", size_value=1.0)
    m = r.metrics
    assert [t.pnl for t in r.trades()] == [10.0, -20.0, 5.0]
    assert (m.total_trades, m.winning_trades, m.losing_trades) == (3, 2, 1)
    assert m.win_rate_pct == 2 / 3 * 100.0  # the trade closed at the end counts too
    assert m.profit_factor == 15.0 / 20.0
    assert m.total_fees_paid == 0.0
    final = 100000.0 + 10.0 - 20.0 + 5.0
    assert m.end_value == final
    assert m.total_return_pct == (final - 100000.0) / 100000.0 * 100.0
    dd = r.drawdown_curve()
    assert m.max_drawdown_pct == max(dd) > 0.0
    assert m.calmar_ratio == m.total_return_pct / m.max_drawdown_pct
    # Everything outside the reduced block is 0, omega included.
    for name in ("omega_ratio", "expectancy", "sqn", "total_closed_trades", "total_open_trades",
                 "open_trade_pnl", "best_trade_pct", "worst_trade_pct", "avg_trade_return_pct",
                 "avg_win_pct", "avg_loss_pct", "avg_holding_period", "exposure_pct",
                 "payoff_ratio", "recovery_factor", "total_turnover", "max_drawdown_duration",
                 "max_consecutive_wins", "max_consecutive_losses", "avg_winning_duration",
                 "avg_losing_duration"):
        assert getattr(m, name) == 0, name


def test_ratios_without_losses_or_drawdown():
    r = run([100.0, 110.0, 120.0], "100", "001", config=free(), size_type="contracts",
            size_value=1.0)
    m = r.metrics
    assert m.profit_factor is None  # wins and no losses: +inf
    assert m.max_drawdown_pct == 0.0
    assert m.calmar_ratio == 0.0    # no drawdown: 0, even with a positive return
    no_trade = run([100.0, 110.0], "00").metrics
    assert (no_trade.profit_factor, no_trade.calmar_ratio, no_trade.win_rate_pct) == (0.0, 0.0, 0.0)


def sample_sharpe(returns, periods):
    r = np.asarray(returns)
    return r.mean() / r.std(ddof=1) * math.sqrt(periods)


@pytest.mark.parametrize("timestamps, periods", [
    (T0 + np.arange(6, dtype=np.int64) * DAY, 365.0),             # daily bars
    (T0 + np.arange(6, dtype=np.int64) * 300_000_000_000, 18900.0),  # 5-minute bars, NSE
    # No timestamp increases: the reduced block falls back to a trading year.
    (np.full(6, T0, dtype=np.int64), 252.0),
    (T0 - np.arange(6, dtype=np.int64) * DAY, 252.0),
])
def test_sharpe_annualisation(timestamps, periods):
    prices = [100.0, 104.0, 101.0, 107.0, 103.0, 108.0]
    r = run(prices, "100000", timestamps=timestamps, config=free(), size_type="contracts",
            size_value=100.0)
    assert r.metrics.sharpe_ratio == pytest.approx(sample_sharpe(r.returns(), periods),
                                                   rel=1e-12)
    assert r.metrics.sharpe_ratio != 0.0


def test_configured_periods_and_risk_free_rate():
    prices = [100.0, 104.0, 101.0, 107.0, 103.0, 108.0]
    cfg = free(periods_per_year=12.0, risk_free_rate=0.06)
    r = run(prices, "100000", config=cfg, size_type="contracts", size_value=100.0)
    x = r.returns()
    want = (x.mean() - 0.06 / 12.0) / x.std(ddof=1) * math.sqrt(12.0)
    assert r.metrics.sharpe_ratio == pytest.approx(want, rel=1e-12)
    down = math.sqrt(sum(v * v for v in x if v < 0.0) / len(x))
    assert r.metrics.sortino_ratio == pytest.approx(math.sqrt(12.0) * (x.mean() - 0.005) / down,
                                                    rel=1e-12)


def test_legacy_ratios_come_from_the_trades():
    prices = [100.0, 110.0, 100.0, 80.0, 90.0, 99.0]
    cfg = free(legacy_annualization=True)
    r = run(prices, "101010", "010100", config=cfg, size_type="contracts", size_value=1.0)
    rets = np.array([t.return_pct / 100.0 for t in r.trades()])  # 0.10, -0.20, 0.2375
    mu = rets.mean()
    assert r.metrics.sharpe_ratio == pytest.approx(
        252.0 * mu / (rets.std(ddof=1) * math.sqrt(252.0)), rel=1e-12)
    down = math.sqrt(sum(min(v, 0.0) ** 2 for v in rets) / (len(rets) - 1))
    assert r.metrics.sortino_ratio == pytest.approx(252.0 * mu / (down * math.sqrt(252.0)),
                                                    rel=1e-12)


@pytest.mark.parametrize("prices, exits, sharpe, sortino", [
    ([100.0, 110.0], "01", 0.0, None),     # one winning trade: sortino +inf
    ([100.0, 90.0], "01", 0.0, 0.0),       # one losing trade
    ([100.0, 100.0], "01", 0.0, 0.0),      # no trades at all would give the same
])
def test_legacy_ratios_of_a_single_trade(prices, exits, sharpe, sortino):
    m = run(prices, "10", exits, config=free(legacy_annualization=True),
            size_type="contracts", size_value=1.0).metrics
    assert (m.sharpe_ratio, m.sortino_ratio) == (sharpe, sortino)


# ---- against the plain-Python twin -------------------------------------------------------

def premiums(rng, n):
    """A positive random walk with a sprinkling of zero, negative and NaN premiums."""
    p = 80.0 * np.exp(np.cumsum(rng.normal(0.0, rng.choice([0.01, 0.05, 0.15]), n)))
    if n > 8:
        for bad in (0.0, -3.0, np.nan):
            if rng.random() < 0.4:
                p[rng.integers(0, n)] = bad
    return p


SIZINGS = [("percent", 1.0), ("percent", 0.37), ("risk", 0.8), ("notional", 25_000.0),
           ("notional", 3_000.0), ("contracts", 3.0), ("contracts", 2.9), ("contracts", 40.0)]
FEES = [None, "NSE", "NSE-DELIVERY", "NFO", "NFO-OPT", "MCX-FUT", "MCX-OPT", "CDS",
        "CDS-OPT", "LSE"]


def compare(seed, n, size, fee_segment, direction, lot, cfg_kw, spacing):
    rng = np.random.default_rng(seed)
    prices = premiums(rng, n)
    entries = rng.random(n) < rng.choice([0.05, 0.2, 0.5])
    exits = rng.random(n) < rng.choice([0.05, 0.2, 0.5])
    ts = T0 + np.cumsum(rng.choice(spacing, n)).astype(np.int64)
    size_type, size_value = size
    cfg = q.BacktestConfig(fee_segment=fee_segment, fees=cfg_kw.get("fees", 0.001),
                           **{k: v for k, v in cfg_kw.items() if k != "fees"})
    under = np.full(n, 1.0)
    got = q.run_options_backtest(ts, under, under, under, under, under, prices, entries, exits,
                                 direction=direction, symbol="BANKNIFTY24JAN", config=cfg,
                                 size_type=size_type, size_value=size_value, lot_size=lot)
    setup = ref.Run(direction=direction, symbol="BANKNIFTY24JAN", size_type=size_type,
                    size_value=size_value, lot_size=lot,
                    segment=SEGMENT_NAMES.get(fee_segment), **cfg_kw)
    equity, drawdown, returns, trades, metrics = ref.run(setup, ts, prices, entries, exits)
    check(got, equity, drawdown, returns, trades, metrics)
    return got


def check(got, equity, drawdown, returns, trades, metrics):
    for name, series, want in (("equity", got.equity_curve(), equity),
                               ("drawdown", got.drawdown_curve(), drawdown),
                               ("returns", got.returns(), returns)):
        assert len(series) == len(want), name
        for i, (g, w) in enumerate(zip(series.tolist(), want)):
            assert same_bits(g, w), (name, i, g, w)
    got_trades = got.trades()
    assert len(got_trades) == len(trades)
    for g, w in zip(got_trades, trades):
        for f in TRADE_FIELDS:
            assert same_bits(getattr(g, f), w[f]), (f, getattr(g, f), w[f])
        if w["fee_breakdown"] is None:
            assert g.fee_breakdown is None
        else:
            assert g.fee_breakdown.keys() == w["fee_breakdown"].keys()
            for k, v in w["fee_breakdown"].items():
                assert same_bits(g.fee_breakdown[k], v), k
    m = got.metrics
    for name in METRICS:
        want = metrics[name]
        if name in OPTIONAL_RATIOS and not math.isfinite(want):
            want = None
        value = getattr(m, name)
        if isinstance(value, int) and not isinstance(value, bool):
            value = float(value)
            want = float(want)
        assert same_bits(value, want), (name, value, want)


CONFIGS = [
    {},
    {"fees": 0.0},
    {"initial_capital": 250_000.0, "fees": 0.0025},
    {"legacy_annualization": True},
    {"periods_per_year": 252.0, "risk_free_rate": 0.05},
    {"session_minutes": 0.0},
    {"session_minutes": 480.0, "risk_free_rate": 0.02},
    {"fees": -0.002},  # a rebate: end-of-data re-marks can rise above the running peak
]
MINUTE, DAY_GAPS = [60_000_000_000], [DAY, DAY, DAY, 3 * DAY]


@pytest.mark.parametrize("size", SIZINGS, ids=lambda s: f"{s[0]}-{s[1]}")
@pytest.mark.parametrize("fee_segment", FEES, ids=str)
def test_against_reference_every_sizing_and_fee_segment(size, fee_segment):
    for k in range(len(CONFIGS)):
        seed = zlib.crc32(repr((size, fee_segment, k)).encode())
        direction = 1 if k % 2 == 0 else -1
        lot = (1, 25, 50, 75, 15, 1, 10, 2)[k]
        spacing = MINUTE if k % 3 == 0 else DAY_GAPS
        compare(seed, 60 + 37 * k, size, fee_segment, direction, lot, CONFIGS[k], spacing)


@pytest.mark.parametrize("seed", range(40))
def test_against_reference_random_settings(seed):
    rng = np.random.default_rng(1000 + seed)
    size = SIZINGS[rng.integers(len(SIZINGS))]
    fee_segment = FEES[rng.integers(len(FEES))]
    cfg = CONFIGS[rng.integers(len(CONFIGS))]
    spacing = [MINUTE, DAY_GAPS, [0, 0, 5], [-DAY, DAY, 2 * DAY]][rng.integers(4)]
    n = int(rng.choice([0, 1, 2, 3, 10, 300, 2000]))
    compare(2000 + seed, n, size, fee_segment, int(rng.choice([1, -1])),
            int(rng.choice([1, 25, 50, 0])), cfg, spacing)


def test_against_reference_with_many_signals():
    # Long runs with signals on most bars: many trades, both kinds of exit.
    for seed, size in enumerate(SIZINGS):
        got = compare(77 + seed, 5000, size, "NFO-OPT" if seed % 2 else None, 1, 50, {},
                      DAY_GAPS)
        assert got.metrics.total_trades > 50


def test_extreme_values_against_reference():
    # Premiums spanning many magnitudes and contract counts that saturate: the money
    # formulas overflow and propagate NaN exactly as the twin's IEEE arithmetic does.
    rng = np.random.default_rng(5)
    n = 200
    prices = np.exp(rng.uniform(-700.0, 700.0, n))
    prices[::17] = np.inf
    entries = rng.random(n) < 0.3
    exits = rng.random(n) < 0.3
    ts = T0 + np.arange(n, dtype=np.int64) * DAY
    under = np.full(n, 1.0)
    for size_type, value in (("contracts", 1e30), ("percent", 1.0), ("notional", 1e300)):
        for cfg_kw in ({}, {"legacy_annualization": True}, {"initial_capital": 0.0}):
            cfg = q.BacktestConfig(**cfg_kw)
            got = q.run_options_backtest(ts, under, under, under, under, under, prices, entries,
                                         exits, config=cfg, size_type=size_type,
                                         size_value=value)
            setup = ref.Run(size_type=size_type, size_value=value, **cfg_kw)
            check(got, *ref.run(setup, ts, prices, entries, exits))


# ---- a real underlying -------------------------------------------------------------------

def load_daily(symbol):
    rows = list(csv.DictReader(open(DATA / f"{symbol}.csv", newline="")))
    ts = np.array([int(datetime.datetime.fromisoformat(r["timestamp"]).timestamp()) * 10**9
                   for r in rows], dtype=np.int64)
    cols = {k: np.array([float(r[k]) for r in rows]) for k in ("open", "high", "low", "close",
                                                                 "volume")}
    return ts, cols


def test_nse_underlying_with_synthetic_premium():
    ts, bars = load_daily("RELIANCE")
    close = bars["close"]
    n = len(close)
    # A monthly at-the-money call: strike reset every 21 bars, intrinsic value plus a time
    # value that decays towards the reset.
    strike = np.repeat(close[::21], 21)[:n].copy()
    left = 21 - (np.arange(n) % 21)
    premium = np.maximum(close - strike, 0.0) + 0.02 * close * np.sqrt(left / 21.0)
    fast = q.sma(close, 10)
    slow = q.sma(close, 30)
    entries = np.nan_to_num(fast) > np.nan_to_num(slow)
    exits = ~entries | (left == 1)
    cfg = q.BacktestConfig(fee_segment="NFO-OPT")
    got = q.run_options_backtest(ts, bars["open"], bars["high"], bars["low"], close,
                                 bars["volume"], premium, entries, exits, symbol="RELIANCECE",
                                 size_type="percent", size_value=0.25, lot_size=250)
    assert got.metrics.total_trades > 10
    for t in got.trades():
        assert t.entry_price == premium[t.entry_idx] and t.exit_price == premium[t.exit_idx]
        assert (t.entry_time, t.exit_time) == (ts[t.entry_idx], ts[t.exit_idx])
        assert t.size % 250 == 0
    setup = ref.Run(symbol="RELIANCECE", size_type="percent", size_value=0.25, lot_size=250)
    check(got, *ref.run(setup, ts, premium, entries, exits))
    itemised = q.run_options_backtest(ts, bars["open"], bars["high"], bars["low"], close,
                                      bars["volume"], premium, entries, exits,
                                      symbol="RELIANCECE", config=cfg, size_type="notional",
                                      size_value=500_000.0, lot_size=250)
    setup = ref.Run(symbol="RELIANCECE", segment="options_nfo", size_type="notional",
                    size_value=500_000.0, lot_size=250)
    check(itemised, *ref.run(setup, ts, premium, entries, exits))
    # Daily bars with weekend and holiday gaps: the median gap is one day, so the ratios
    # are annualised over 365 periods.
    assert itemised.metrics.sharpe_ratio == pytest.approx(
        sample_sharpe(itemised.returns(), 365.0), rel=1e-9)
