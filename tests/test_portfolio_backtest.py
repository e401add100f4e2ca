"""run_portfolio_backtest: the checks in their order, the allocation and gate rules on small
hand-worked universes, and every curve, trade and attribution figure against the plain-Python
twin in reference/portfolio_runner.py on seeded random universes."""

import csv
import math
import pathlib

import numpy as np
import pytest

import quillon as q
from bitwise import same_bits
from reference import portfolio_runner as ref
from reference.backtest import Setup
from result_fields import METRICS, TRADE_FIELDS

DAY = 86_400 * 10**9
T0 = 1_600_000_000 * 10**9
SEGMENT_NAMES = {"NSE": "equity_intraday", "NSE-DELIVERY": "equity_delivery"}


def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        if a is None or b is None:
            return a is None and (b is None or not math.isfinite(b)) or \
                b is None and not math.isfinite(a)
        a, b = float(a), float(b)
    return same_bits(a, b) if isinstance(a, float) else a == b


def inst(close, entries, exits=None, symbol="X", direction=1, n=None):
    close = np.asarray(close, dtype=float)
    n = len(close)
    ts = T0 + np.arange(n, dtype=np.int64) * DAY
    entries = np.asarray(entries, dtype=bool)
    exits = np.zeros(n, dtype=bool) if exits is None else np.asarray(exits, dtype=bool)
    return (ts, close, close, close, close, np.ones(n), entries, exits, direction, 1.0, symbol)


def flat(v, n=4):
    return [float(v)] * n


def first(n=4):
    return [True] + [False] * (n - 1)


# ---- checks in their order ----------------------------------------------------------------

@pytest.mark.parametrize("make, exc, message", [
    (lambda: q.run_portfolio_backtest([]), ValueError,
     "run_portfolio_backtest requires at least one instrument"),
    (lambda: q.run_portfolio_backtest([inst(flat(1), first(), direction=2)]), ValueError,
     "direction must be 1 (long) or -1 (short), got 2"),
    (lambda: q.run_portfolio_backtest([inst(flat(1), first()), inst(flat(1, 3), first(3))]),
     ValueError, "all instruments must have the same number of bars; instrument 1 has 3, "
                 "expected 4"),
    (lambda: q.run_portfolio_backtest([inst(flat(1), first())], allocation="Equal_Weight"),
     ValueError, "unknown allocation 'Equal_Weight'; expected 'equal_weight' or 'full'"),
    (lambda: q.run_portfolio_backtest([inst(flat(1), first())], allocation="equal-weight"),
     ValueError, "unknown allocation 'equal-weight'; expected 'equal_weight' or 'full'"),
    (lambda: q.run_portfolio_backtest([inst(flat(1), first())], allocation=None), TypeError,
     "argument 'allocation': "),
    (lambda: q.run_portfolio_backtest("abc"), TypeError, "argument 'instruments': "),
    (lambda: q.run_portfolio_backtest([inst(flat(1), first())[:10]]), TypeError,
     "argument 'instruments': "),
])
def test_checks_and_their_messages(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    assert str(info.value).startswith(message)


def test_the_first_failing_check_wins():
    # A bad direction on instrument 1 is reported before instrument 0's bar count matters,
    # and an empty list before anything else.
    bad = [inst(flat(1), first()), inst(flat(1, 3), first(3), direction=0)]
    with pytest.raises(ValueError, match="direction must be 1"):
        q.run_portfolio_backtest(bad, allocation="nope")


def test_short_signal_and_price_arrays_are_refused_not_read():
    ts, o, h, l, c, v, e, x, d, w, s = inst(flat(1, 6), first(6))
    with pytest.raises(ValueError, match="signals must match OHLCV length"):
        q.run_portfolio_backtest([(ts, o, h, l, c, v, e[:5], x, d, w, s)])
    with pytest.raises(ValueError, match="Entry and exit arrays must have same length"):
        q.run_portfolio_backtest([(ts, o, h, l, c, v, e, x[:5], d, w, s)])
    for k in range(5):  # timestamps, open, high, low, volume shorter than close
        arrays = [ts, o, h, l, c, v]
        idx = [0, 1, 2, 3, 5][k]
        arrays[idx] = arrays[idx][:3]
        with pytest.raises(ValueError):
            q.run_portfolio_backtest([(*arrays, e, x, d, w, s)])


# ---- allocation and the gate ---------------------------------------------------------------

def test_equal_weight_offers_each_its_share_of_what_is_left():
    cfg = q.BacktestConfig(initial_capital=90_000.0, fees=0.0)
    # Instrument 1's price makes it spend less than offered: the rest goes to instrument 2.
    r = q.run_portfolio_backtest([inst(flat(100), first(), symbol="A"),
                                  inst(flat(7000), first(), symbol="B"),
                                  inst(flat(30), first(), symbol="C")], config=cfg)
    sizes = {t.symbol: t.size for t in r.result.trades()}
    assert sizes["A"] == 30_000.0 / 100.0
    assert sizes["B"] == math.floor(30_000.0 / 7000.0) or sizes["B"] == 30_000.0 / 7000.0
    spent_b = sizes["B"] * 7000.0
    assert sizes["C"] == (60_000.0 - spent_b) / 30.0


@pytest.mark.parametrize("allocation", ["equal_weight", "full"])
def test_one_slot_takes_the_whole_pool_and_rejects_the_rest_once(allocation):
    cfg = q.BacktestConfig(initial_capital=10_000.0, fees=0.0, max_positions=1)
    r = q.run_portfolio_backtest([inst(flat(100), first(), symbol="A"),
                                  inst(flat(50), first(), symbol="B")], config=cfg,
                                 allocation=allocation)
    assert [(t.symbol, t.size) for t in r.result.trades()] == [("A", 100.0)]
    assert r.rejected_entries == 1
    assert [(s.symbol, s.rejected_entries) for s in r.per_instrument] == [("A", 0), ("B", 1)]


@pytest.mark.parametrize("allocation", ["equal_weight", "full"])
def test_max_positions_zero_means_no_limit(allocation):
    cfg = q.BacktestConfig(initial_capital=10_000.0, fees=0.0, max_positions=0)
    r = q.run_portfolio_backtest([inst(flat(100), first(), symbol="A"),
                                  inst(flat(50), first(), symbol="B")], config=cfg,
                                 allocation=allocation)
    assert r.rejected_entries == 0
    traded = {t.symbol for t in r.result.trades()}
    assert traded == ({"A", "B"} if allocation == "equal_weight" else {"A"})


def test_a_gate_refusal_is_not_retried_while_the_signal_stays_on():
    cfg = q.BacktestConfig(initial_capital=10_000.0, fees=0.0, max_positions=1)
    a = inst(flat(100, 6), [True] * 6, [False, False, True, False, False, False], symbol="A")
    b = inst(flat(50, 6), [True] * 6, symbol="B")
    r = q.run_portfolio_backtest([a, b], config=cfg)
    # B is refused on bar 0 only: the processor counts it as entered from then on.
    assert r.per_instrument[1].rejected_entries == 1
    assert all(t.symbol == "A" for t in r.result.trades())


def test_the_kill_switch_latches_and_later_entries_count_as_rejected():
    cfg = q.BacktestConfig(initial_capital=10_000.0, fees=0.0, max_drawdown_pct=10.0)
    falling = [100.0, 100.0, 80.0, 80.0, 80.0, 90.0]
    a = inst(falling, [True, False, False, False, False, False], symbol="A")
    b = inst(flat(10, 6), [False, False, False, True, False, False], symbol="B")
    r = q.run_portfolio_backtest([a, b], config=cfg, allocation="full")
    assert r.halted and r.halted_at == 2
    assert r.per_instrument[1].rejected_entries == 1
    # A's position stays until the end and closes at the last close.
    [t] = r.result.trades()
    assert t.symbol == "A" and t.exit_reason == "EndOfData" and t.exit_price == 90.0
    assert r.result.equity_curve()[-1] == 10_000.0 / 100.0 * 90.0


@pytest.mark.parametrize("limit", [None, 0.0])
def test_no_kill_switch_without_a_positive_limit(limit):
    cfg = q.BacktestConfig(initial_capital=10_000.0, fees=0.0, max_drawdown_pct=limit)
    r = q.run_portfolio_backtest([inst([100.0, 10.0, 10.0], [True, False, False])], config=cfg)
    assert r.halted is False and r.halted_at is None


def test_an_empty_pool_skips_entries_without_counting_them():
    cfg = q.BacktestConfig(initial_capital=0.0, fees=0.0)
    r = q.run_portfolio_backtest([inst(flat(100), first())], config=cfg)
    assert r.rejected_entries == 0 and not r.result.trades()


def test_instrument_configs_apply_by_exact_symbol():
    cfg = q.BacktestConfig(initial_capital=10_000.0, fees=0.0)
    ic = q.InstrumentConfig(lot_size=7.0)
    universe = [inst(flat(100), first(), symbol="A"), inst(flat(100), first(), symbol="a")]
    r = q.run_portfolio_backtest(universe, config=cfg, instrument_configs={"A": ic, "Z": ic})
    sizes = {t.symbol: t.size for t in r.result.trades()}
    # "A" is offered 5,000 (50 units) and rounds down to 7 lots; the unspent 100 stays in
    # the pool, which "a" (no configuration: a different symbol) then takes whole.
    assert sizes["A"] == 49.0 and sizes["a"] == 51.0


def test_open_positions_close_at_the_last_close_and_the_curve_ends_at_the_cash():
    cfg = q.BacktestConfig(initial_capital=10_000.0, fees=0.001)
    r = q.run_portfolio_backtest([inst([100.0, 110.0, 120.0], [True, False, False], symbol="A"),
                                  inst([50.0, 45.0, 40.0], [True, False, False], symbol="B")],
                                 config=cfg)
    assert {t.exit_reason for t in r.result.trades()} == {"EndOfData"}
    cash = 10_000.0 - sum(t.size * t.entry_price + t.entry_fees for t in r.result.trades()) \
        + sum(t.size * t.exit_price for t in r.result.trades())
    assert r.result.equity_curve()[-1] == pytest.approx(cash, rel=1e-12)


def test_results_pickle_and_print():
    import pickle
    r = q.run_portfolio_backtest([inst(flat(100), first(), symbol="A")])
    back = pickle.loads(pickle.dumps(r))
    assert repr(back) == repr(r) == "PortfolioResult(instruments=1, rejected_entries=0, halted=false)"
    assert back.result.equity_curve().tobytes() == r.result.equity_curve().tobytes()
    assert repr(r.per_instrument[0]).startswith("InstrumentSummary(symbol='A', trades=1, pnl=")


# ---- against the plain-Python twin --------------------------------------------------------

def random_universe(rng):
    k = int(rng.integers(2, 9))
    n = int(rng.choice([1, 3, 30, 120, 300]))
    ts = T0 + np.cumsum(rng.choice([1, 1, 1, 3], n)).astype(np.int64) * DAY
    density = float(rng.choice([0.03, 0.1, 0.3]))
    out = []
    for j in range(k):
        c = 100.0 * float(rng.uniform(0.2, 20.0)) * np.exp(
            np.cumsum(rng.normal(0.0, float(rng.choice([0.005, 0.02, 0.05])), n)))
        o = c * np.exp(rng.normal(0.0, 0.005, n))
        h = np.maximum(o, c) * (1.0 + np.abs(rng.normal(0.0, 0.01, n)))
        lo = np.minimum(o, c) * (1.0 - np.abs(rng.normal(0.0, 0.01, n)))
        out.append(dict(ts=ts, open=o, high=h, low=lo, close=c, volume=np.ones(n),
                        entries=rng.random(n) < density, exits=rng.random(n) < density,
                        direction=int(rng.choice([1, -1])), symbol=f"S{j % 5}"))
    return out


def random_config(rng):
    cfg = q.BacktestConfig()
    kw = {}
    cfg.initial_capital = kw["initial_capital"] = float(rng.choice([100000.0, 2500.0]))
    cfg.fees = kw["fees"] = float(rng.choice([0.0, 0.001]))
    if rng.random() < 0.3:
        seg = str(rng.choice(list(SEGMENT_NAMES)))
        cfg.fee_segment = seg
        kw["segment"] = SEGMENT_NAMES[seg]
    if rng.random() < 0.4:
        cfg.slippage = kw["slippage"] = 0.001
    cfg.upon_bar_close = kw["upon_bar_close"] = bool(rng.random() < 0.6)
    if rng.random() < 0.4:
        cfg.max_drawdown_pct = kw["max_drawdown_pct"] = float(rng.choice([3.0, 10.0, 0.0]))
    stop = [None, ("fixed", 0.02), ("trailing", 0.03), ("atr", 2.0, 5)][rng.integers(4)]
    target = [None, ("fixed", 0.05), ("risk_reward", 2.0)][rng.integers(3)]
    if stop is not None:
        {"fixed": lambda: cfg.set_fixed_stop(stop[1]),
         "trailing": lambda: cfg.set_trailing_stop(stop[1]),
         "atr": lambda: cfg.set_atr_stop(stop[1], stop[2])}[stop[0]]()
    if target is not None:
        {"fixed": lambda: cfg.set_fixed_target(target[1]),
         "risk_reward": lambda: cfg.set_risk_reward_target(target[1])}[target[0]]()
    kw["stop"], kw["target"] = stop, target
    max_positions = None
    if rng.random() < 0.5:
        max_positions = int(rng.choice([0, 1, 2, 3]))
        cfg.max_positions = max_positions
    return cfg, Setup(**kw), max_positions


@pytest.mark.parametrize("seed", range(40))
def test_matches_the_reference_bit_for_bit(seed):
    rng = np.random.default_rng(seed)
    universe = random_universe(rng)
    cfg, setup, max_positions = random_config(rng)
    allocation = str(rng.choice(["equal_weight", "full"]))
    got = q.run_portfolio_backtest(
        [(u["ts"], u["open"], u["high"], u["low"], u["close"], u["volume"], u["entries"],
          u["exits"], u["direction"], 1.0, u["symbol"]) for u in universe],
        config=cfg, allocation=allocation)
    want = ref.run(setup, universe, allocation, max_positions)
    res = got.result
    for name, series in (("equity", res.equity_curve()), ("drawdown", res.drawdown_curve()),
                         ("returns", res.returns())):
        assert len(series) == len(want[name])
        for i, (g, w) in enumerate(zip(series.tolist(), want[name])):
            assert same_bits(g, w), (name, i, g, w)
    trades = res.trades()
    assert len(trades) == len(want["trades"])
    for t, w in zip(trades, want["trades"]):
        for f in TRADE_FIELDS:
            g, e = getattr(t, f), getattr(w, f)
            assert same(g, e) if f not in ("symbol", "exit_reason") else g == e, (f, g, e)
    assert [(s.symbol, s.trades, s.pnl, s.rejected_entries) for s in got.per_instrument] == \
        want["per_instrument"]
    for s, w in zip(got.per_instrument, want["per_instrument"]):
        assert same_bits(s.pnl, w[2])
    assert (got.rejected_entries, got.halted, got.halted_at) == \
        (want["rejected"], want["halted"], want["halted_at"])
    for name in METRICS:
        assert same(getattr(res.metrics, name), want["metrics"][name]), name


# ---- real data ----------------------------------------------------------------------------

DATA = pathlib.Path(__file__).parent / "data" / "nse_daily"


def load(symbol):
    with open(DATA / f"{symbol}.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    ts = np.array([np.datetime64(r["timestamp"][:10], "D").astype("datetime64[ns]").astype(np.int64)
                   for r in rows], dtype=np.int64)
    return ts, {k: np.array([float(r[k]) for r in rows]) for k in
                ("open", "high", "low", "close", "volume")}


def test_fifty_real_stocks_with_a_moving_average_rule():
    universe, ref_universe = [], []
    n = None
    for path in sorted(DATA.glob("*.csv")):
        ts, c = load(path.stem)
        if n is None:
            n = len(ts)
        if len(ts) != n:  # the two later listings do not share the calendar
            continue
        close = c["close"]
        fast = np.convolve(close, np.ones(10) / 10, "full")[:n]
        slow = np.convolve(close, np.ones(40) / 40, "full")[:n]
        above = fast > slow
        entries, exits = above & ~np.r_[False, above[:-1]], ~above & np.r_[False, above[:-1]]
        universe.append((ts, c["open"], c["high"], c["low"], close, c["volume"], entries, exits,
                         1, 1.0, path.stem))
        ref_universe.append(dict(ts=ts, open=c["open"], high=c["high"], low=c["low"],
                                 close=close, volume=c["volume"], entries=entries, exits=exits,
                                 direction=1, symbol=path.stem))
    assert len(universe) >= 40
    cfg = q.BacktestConfig(initial_capital=1_000_000.0, fees=0.001, max_positions=10)
    cfg.set_trailing_stop(0.08)
    got = q.run_portfolio_backtest(universe, config=cfg)
    want = ref.run(Setup(initial_capital=1_000_000.0, fees=0.001, stop=("trailing", 0.08)),
                   ref_universe, "equal_weight", 10)
    assert got.result.equity_curve().tolist() == want["equity"]
    assert got.rejected_entries == want["rejected"] > 0
    assert sum(s.trades for s in got.per_instrument) == len(got.result.trades()) > 50
