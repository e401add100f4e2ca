"""run_multi_backtest: the vote of the combined modes against a plain-Python vote run through
run_single_backtest, the independent mode against per-strategy runs summed in Python, marked
and given the reduced metric block by reference.metric_blocks, and the checks in their order."""

import math
import statistics

import numpy as np
import pytest

import quillon as q
from bitwise import same_bits
from reference import metric_blocks as MB

DAY = 86_400 * 10**9
T0 = 1_600_000_000 * 10**9


def bars(rng, n, step=DAY):
    c = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, n)))
    o = c * np.exp(rng.normal(0.0, 0.004, n))
    h = np.maximum(o, c) * 1.01
    lo = np.minimum(o, c) * 0.99
    ts = T0 + np.arange(n, dtype=np.int64) * step
    return ts, o, h, lo, c, np.ones(n)


def strategies(rng, n, count, density=0.15):
    return [(rng.random(n) < density, rng.random(n) < density, int(rng.choice([1, -1])),
             float(rng.uniform(0, 3)), f"s{k}") for k in range(count)]


def vote(strats, mode):
    e = np.array([s[0] for s in strats], dtype=int)
    x = np.array([s[1] for s in strats], dtype=int)
    count = len(strats)
    votes = e.sum(axis=0)
    rule = {"all": votes == count, "majority": votes > count // 2,
            "weighted": votes / count > 0.5}.get(mode, votes >= 1)
    return rule, x.sum(axis=0) >= 1


def same_result(a, b):
    for f in ("equity_curve", "drawdown_curve", "returns"):
        assert getattr(a, f)().tobytes() == getattr(b, f)().tobytes(), f
    assert [repr(t) for t in a.trades()] == [repr(t) for t in b.trades()]
    assert [t.pnl for t in a.trades()] == [t.pnl for t in b.trades()]
    assert a.metrics.to_dict() == b.metrics.to_dict()


@pytest.mark.parametrize("mode", ["any", "all", "majority", "weighted", "ALL", "Any", "sum",
                                  "independent "])
@pytest.mark.parametrize("count", [1, 2, 3, 4])
def test_combined_modes_run_the_vote_through_the_single_driver(mode, count):
    rng = np.random.default_rng(count * 31 + len(mode))
    ts, o, h, lo, c, v = bars(rng, 250)
    strats = strategies(rng, 250, count, density=0.4)
    cfg = q.BacktestConfig(fees=0.001)
    cfg.set_fixed_stop(0.05)
    got = q.run_multi_backtest(ts, o, h, lo, c, v, strats, config=cfg, combine_mode=mode)
    entries, exits = vote(strats, mode)
    want = q.run_single_backtest(ts, o, h, lo, c, v, entries, exits, direction=strats[0][2],
                                 symbol=strats[0][4], config=cfg)
    same_result(got, want)
    assert {t.symbol for t in got.trades()} <= {strats[0][4]}
    assert {t.direction for t in got.trades()} <= {strats[0][2]}


def test_majority_thresholds_and_weighted_equals_majority():
    ts, o, h, lo, c, v = bars(np.random.default_rng(2), 8)
    on = np.ones(8, dtype=bool)
    off = np.zeros(8, dtype=bool)
    cases = [(4, 3), (3, 2), (2, 2), (1, 1)]
    for count, needed in cases:
        for agreeing in range(count + 1):
            strats = [(on if k < agreeing else off, off, 1, 9.0 * k, f"s{k}")
                      for k in range(count)]
            for mode in ("majority", "weighted"):
                r = q.run_multi_backtest(ts, o, h, lo, c, v, strats, combine_mode=mode)
                assert (len(r.trades()) == 1) == (agreeing >= needed), (count, agreeing, mode)


def independent_reference(ts, o, h, lo, c, v, strats, cfg_kw):
    count = len(strats)
    share = q.BacktestConfig(**{**cfg_kw, "initial_capital": cfg_kw["initial_capital"] / count})
    n = len(c)
    equity = [0.0] * n
    trades = []
    for k, (e, x, d, _, name) in enumerate(strats):
        r = q.run_single_backtest(ts, o, h, lo, c, v, e, x, direction=d, symbol=name,
                                  config=share)
        for t, value in enumerate(r.equity_curve().tolist()):
            equity[t] += value
        trades += [(f"{name}_{k}", t) for t in r.trades()]
    # The peak starts at the first summed equity.
    dd, ret = MB.mark_curve("multi", equity[0], equity)
    return equity, dd, ret, trades


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("legacy", [False, True])
def test_independent_mode_sums_equal_shares(seed, legacy):
    rng = np.random.default_rng(seed)
    n = int(rng.choice([2, 40, 300]))
    ts, o, h, lo, c, v = bars(rng, n)
    strats = strategies(rng, n, int(rng.integers(1, 5)))
    cfg_kw = dict(initial_capital=float(rng.choice([100000.0, 33333.0])), fees=0.001,
                  legacy_annualization=legacy)
    got = q.run_multi_backtest(ts, o, h, lo, c, v, strats, config=q.BacktestConfig(**cfg_kw),
                               combine_mode="independent")
    equity, dd, ret, trades = independent_reference(ts, o, h, lo, c, v, strats, cfg_kw)
    for series, want in ((got.equity_curve(), equity), (got.drawdown_curve(), dd),
                         (got.returns(), ret)):
        assert all(same_bits(a, b) for a, b in zip(series.tolist(), want))
    assert [t.symbol for t in got.trades()] == [s for s, _ in trades]
    assert [t.id for t in got.trades()] == [t.id for _, t in trades]
    # The reduced block over the full capital, not the share.
    settings = q.BacktestConfig(**cfg_kw)
    want = MB.reduced_block("multi", settings, equity[-1], dd, ret,
                            [(t.pnl, t.return_pct, t.fees) for _, t in trades], ts)
    m = got.metrics
    for name in MB.FIELDS:
        value = getattr(m, name)
        if not math.isfinite(want[name]):
            assert value is None, name
        else:
            assert same_bits(value, want[name]), (name, value, want[name])


def test_independent_sharpe_uses_the_return_series_and_falls_back_to_252():
    # Equal timestamps: no positive spacing, so the trading year annualises.
    rng = np.random.default_rng(9)
    ts, o, h, lo, c, v = bars(rng, 120)
    ts[:] = T0
    strats = strategies(rng, 120, 2, density=0.2)
    r = q.run_multi_backtest(ts, o, h, lo, c, v, strats, combine_mode="independent")
    ret = r.returns().tolist()
    mean = sum(ret) / len(ret)
    sq = 0.0
    for x in ret:
        sq += (x - mean) * (x - mean)
    var = sq / (len(ret) - 1)
    want = mean / math.sqrt(var) * math.sqrt(252.0) if var > 0 else 0.0
    assert same_bits(r.metrics.sharpe_ratio, want)


def test_independent_without_trades_is_flat_with_zero_ratios():
    ts, o, h, lo, c, v = bars(np.random.default_rng(4), 30)
    off = np.zeros(30, dtype=bool)
    r = q.run_multi_backtest(ts, o, h, lo, c, v, [(off, off, 1, 1.0, "x"), (off, off, -1, 1.0, "y")],
                             combine_mode="independent")
    assert set(r.equity_curve().tolist()) == {100000.0}
    m = r.metrics
    assert (m.sharpe_ratio, m.sortino_ratio, m.calmar_ratio, m.profit_factor) == (0, 0, 0, 0)
    assert m.start_value == 100000.0


@pytest.mark.parametrize("mode", ["any", "all", "majority", "weighted", "independent"])
def test_no_strategies_gives_an_empty_result(mode):
    ts, o, h, lo, c, v = bars(np.random.default_rng(1), 10)
    r = q.run_multi_backtest(ts, o, h, lo, c, v, [], config=q.BacktestConfig(initial_capital=5e4),
                             combine_mode=mode)
    assert len(r.equity_curve()) == len(r.drawdown_curve()) == len(r.returns()) == 0
    assert not r.trades()
    assert r.metrics.start_value == r.metrics.end_value == 5e4
    assert r.metrics.total_return_pct == 0.0 and r.metrics.sharpe_ratio == 0.0


def test_checks_and_their_messages():
    ts, o, h, lo, c, v = bars(np.random.default_rng(3), 6)
    e = np.zeros(6, dtype=bool)
    with pytest.raises(ValueError) as info:
        q.run_multi_backtest(ts, o, h, lo, c, v, [(e, e, 1, 1.0, "a"), (e, e, 0, 1.0, "b")])
    assert str(info.value) == "direction must be 1 (long) or -1 (short), got 0"
    with pytest.raises(ValueError) as info:
        q.run_multi_backtest(ts, o, h, lo, c, v, [(e, e, 1, 1.0)])
    assert str(info.value) == "expected tuple of length 5, but got tuple of length 4"
    with pytest.raises(ValueError) as info:
        q.run_multi_backtest(ts, o, h, lo, c, v, [(e[:5], e, 1, 1.0, "a")])
    assert str(info.value) == ("assertion `left == right` failed: All strategies must have same "
                               "length as OHLCV\n  left: 5\n right: 6")
    with pytest.raises(ValueError) as info:
        q.run_multi_backtest(ts, o, h, lo, c, v, [(e, e, 1, 1.0, "a"), (e, e[:4], 1, 1.0, "b")])
    assert str(info.value) == "index out of bounds: the len is 4 but the index is 4"
    with pytest.raises(ValueError, match="Entry and exit arrays must have same length"):
        q.run_multi_backtest(ts, o, h, lo, c, v, [(e, e[:4], 1, 1.0, "a")],
                             combine_mode="independent")
    with pytest.raises(ValueError) as info:
        q.run_multi_backtest(ts[:0], o[:0], h[:0], lo[:0], c[:0], v[:0],
                             [(e[:0], e[:0], 1, 1.0, "a")], combine_mode="independent")
    assert str(info.value) == "index out of bounds: the len is 0 but the index is 0"
    for bad in ("abc", [[e, e, 1, 1.0, "a"]], [(e, e, 1, 1.0, 5)]):
        with pytest.raises(TypeError) as info:
            q.run_multi_backtest(ts, o, h, lo, c, v, bad)
        assert str(info.value).startswith("argument 'strategies': ")
    with pytest.raises(TypeError, match="argument 'combine_mode'"):
        q.run_multi_backtest(ts, o, h, lo, c, v, [], combine_mode=None)
    with pytest.raises(ValueError):
        q.run_multi_backtest(ts, o[:3], h, lo, c, v, [(e, e, 1, 1.0, "a")])


def test_a_longer_exits_array_is_read_only_up_to_the_bars():
    ts, o, h, lo, c, v = bars(np.random.default_rng(5), 20)
    e = np.zeros(20, dtype=bool)
    e[2] = True
    long_exits = np.zeros(25, dtype=bool)
    long_exits[22] = True
    r = q.run_multi_backtest(ts, o, h, lo, c, v, [(e, long_exits, 1, 1.0, "a")])
    [t] = r.trades()
    assert t.exit_reason == "EndOfData"
