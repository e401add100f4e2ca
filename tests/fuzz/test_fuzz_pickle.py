"""Pickled states of every picklable class: generated objects round-trip through pickle,
copy.copy and copy.deepcopy; states cut short, extended or changed byte by byte are either
refused with ValueError "invalid pickled state for ..." or give an object that reads and
pickles again to exactly those bytes."""

import copy
import pickle

import numpy as np
import pytest
from hypothesis import strategies as st

import _quillon as q
from fuzzkit import (PICKLABLE, any_float, explore, optimize_items, optimizer_configs,
                     plausible, properties, series)

QUALIFIED = {name: f"_quillon.{name}" for name, _ in PICKLABLE}


def state_of(obj):
    restore, (state,) = obj.__reduce__()
    return state


@st.composite
def configured(draw, cls):
    """An instance whose writable properties hold generated values."""
    obj = cls()
    for prop in draw(st.lists(st.sampled_from(properties(cls)), max_size=6)):
        try:
            setattr(obj, prop, draw(plausible(prop, cls.__name__)))
        except (TypeError, ValueError, OverflowError, AttributeError):
            pass
    return obj


@st.composite
def with_models(draw, cls):
    obj = draw(configured(cls))
    for setter in draw(st.lists(st.sampled_from(
            ["set_fixed_stop", "set_trailing_stop", "set_fixed_target",
             "set_risk_reward_target"]), max_size=2)):
        getattr(obj, setter)(draw(any_float))
    if draw(st.booleans()):
        obj.set_atr_stop(draw(any_float), draw(st.integers(0, 2**64 - 1)))
    return obj


@st.composite
def results(draw):
    n = draw(st.integers(0, 60))
    close = draw(series("float", n=n))
    flags = st.integers(0, 2**32 - 1).map(lambda s: np.random.default_rng(s).random(n) < 0.2)
    r = q.run_single_backtest(np.arange(n, dtype=np.int64) * 60_000_000_000, close, close + 1,
                              close - 1, close, np.full(n, 1e3), draw(flags), draw(flags))
    return r


@st.composite
def specs(draw):
    """An InstrumentSpec from a generated constructor call; values the constructor refuses
    fall back to a plain equity."""
    text = st.text(max_size=8)
    ns = st.integers(-2**63, 2**63 - 1)
    make = draw(st.sampled_from(["equity", "index", "futures_contract", "option"]))
    args = {
        "equity": lambda: (draw(text), draw(any_float)),
        "index": lambda: (draw(text),),
        "futures_contract": lambda: (draw(text), draw(ns), draw(any_float), 1.0, 0.0,
                                     draw(st.none() | text)),
        "option": lambda: (draw(text), draw(any_float), draw(st.sampled_from(["CE", "PE"])),
                           draw(ns), draw(any_float), 1.0, 0.0, None, draw(st.booleans())),
    }[make]()
    try:
        return getattr(q.InstrumentSpec, make)(*args)
    except ValueError:
        return q.InstrumentSpec.equity("X")


def instances(name):
    cls = getattr(q, name)
    if name in ("BacktestConfig", "InstrumentConfig"):
        return with_models(cls)
    if name in ("StopConfig", "TargetConfig"):
        return configured(cls)
    if name == "InstrumentSpec":
        return specs()
    if name == "BacktestResult":
        return results()
    if name == "BacktestMetrics":
        return results().map(lambda r: r.metrics)
    if name == "Trade":
        return results().filter(lambda r: r.trades()).map(lambda r: r.trades()[0])
    if name == "BatchSpreadItem":
        return spread_items()
    if name == "OptimizerConfig":
        return optimizer_configs()
    if name == "OptimizeItem":
        return optimize_items().filter(bool).map(lambda items: items[0])
    if name in ANALYTICS:
        return analytics(name)
    if name in ("PortfolioResult", "InstrumentSummary"):
        return portfolio_results().map(
            (lambda r: r) if name == "PortfolioResult" else (lambda r: r.per_instrument[0]))
    raise AssertionError(f"no instance strategy for picklable class {name}: add one")


def _model(seed, t, n):
    rng = np.random.default_rng(seed)
    return q.estimate_covariance(rng.normal(0.0, 0.01, (t, n)), [f"A{k}" for k in range(n)],
                                 252.0)


ANALYTICS = {
    "RiskModel": lambda seed, t, n: _model(seed, t, n),
    "RiskContributions": lambda seed, t, n: q.compute_risk_contributions(
        _model(seed, t, n), np.full(n, 1.0 / n), [f"A{k}" for k in range(n)]),
    "RankIC": lambda seed, t, n: q.rank_ic(np.random.default_rng(seed).normal(size=(t, n)),
                                           np.random.default_rng(seed + 1).normal(size=(t, n)),
                                           1, 2),
    "OptimizationResult": lambda seed, t, n: _optimized(seed, t, n),
    "RebalanceSimResult": lambda seed, t, n: q.simulate_rebalance_policy(
        1.0 + np.random.default_rng(seed).random((t, n)), np.full((t, n), 1.0 / n), 1e5,
        "calendar", 5.0),
}


def _optimized(seed, t, n):
    rng = np.random.default_rng(seed)
    cfg = q.OptimizerConfig(float(rng.uniform(0.5, 5.0)), 0.001, 1.0, [0] * n, [1.0],
                            no_trade_band=float(rng.choice([0.0, 0.01])), cash_max=0.2)
    args = (_model(seed, t, n), rng.normal(0.0, 0.01, n), rng.dirichlet(np.ones(n)) * 0.9,
            [f"A{k}" for k in range(n)])
    try:
        return q.optimize_portfolio(*args, cfg)
    except ValueError:  # snapping stranded weight: the same book without the band
        cfg.no_trade_band = 0.0
        return q.optimize_portfolio(*args, cfg)


@st.composite
def analytics(draw, name):
    return ANALYTICS[name](draw(st.integers(0, 2**32 - 1)), draw(st.integers(8, 40)),
                           draw(st.integers(2, 5)))


@st.composite
def spread_items(draw):
    n = draw(st.integers(0, 20))
    legs = draw(st.integers(1, 3))
    premiums = [np.array(draw(st.lists(any_float, min_size=n, max_size=n)), dtype=np.float64)
                for _ in range(legs)]
    configs = [(draw(st.sampled_from(["CE", "PE", "call", "put"])), draw(any_float),
                draw(st.sampled_from([1, -1])), draw(st.integers(0, 100))) for _ in range(legs)]
    flags = [np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)), dtype=bool)
             for _ in range(2)]
    try:
        return q.BatchSpreadItem(draw(st.text(max_size=6)), premiums, configs, *flags)
    except ValueError:
        return q.BatchSpreadItem("s", [np.ones(1)], [("CE", 1.0, 1, 1)], np.ones(1, bool),
                                 np.zeros(1, bool))


@st.composite
def portfolio_results(draw):
    """A shared-pool run of two or three instruments on random bars and signals."""
    n = draw(st.integers(1, 30))
    k = draw(st.integers(1, 3))
    universe = []
    for j in range(k):
        close = np.array(draw(st.lists(st.floats(1.0, 1e4), min_size=n, max_size=n)))
        entries = np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)))
        exits = np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)))
        universe.append((np.arange(n, dtype=np.int64) * 60_000_000_000, close, close, close,
                         close, np.ones(n), entries, exits, 1, 1.0, f"S{j}"))
    return q.run_portfolio_backtest(universe, config=q.BacktestConfig(
        max_positions=draw(st.none() | st.integers(0, 2))))


def test_every_picklable_class_has_an_instance_strategy():
    for name, _ in PICKLABLE:
        instances(name)


def same_state(a, b):
    assert type(a) is type(b)
    assert state_of(a) == state_of(b)


@pytest.mark.fuzz(weight=1.0)
@pytest.mark.parametrize("name", [n for n, _ in PICKLABLE])
def test_round_trips_keep_the_whole_state(name, fuzz_seconds):
    def body(data):
        obj = data.draw(instances(name), label=name)
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            same_state(obj, pickle.loads(pickle.dumps(obj, protocol)))
        same_state(obj, copy.copy(obj))
        same_state(obj, copy.deepcopy(obj))

    explore(fuzz_seconds, body, name + ".pickle")


def mutated(state, data):
    how = data.draw(st.sampled_from(["truncate", "extend", "flip", "overwrite", "splice"]))
    b = bytearray(state)
    if how == "truncate":
        return bytes(b[: data.draw(st.integers(0, max(0, len(b) - 1)))])
    if how == "extend":
        return bytes(b) + data.draw(st.binary(min_size=1, max_size=16))
    if how == "splice":
        at = data.draw(st.integers(0, len(b)))
        return bytes(b[:at]) + data.draw(st.binary(min_size=1, max_size=9)) + bytes(b[at:])
    for _ in range(data.draw(st.integers(1, 4))):
        at = data.draw(st.integers(0, max(0, len(b) - 1)))
        if not b:
            break
        if how == "flip":
            b[at] ^= 1 << data.draw(st.integers(0, 7))
        else:
            # 0xff runs make huge lengths and counts; 0x00 runs make empty ones.
            b[at] = data.draw(st.sampled_from([0x00, 0xff, 0x01, 0x80, 0x7f]))
    return bytes(b)


@pytest.mark.fuzz(weight=1.0)
@pytest.mark.parametrize("name", [n for n, _ in PICKLABLE])
def test_damaged_states_are_refused_or_round_trip(name, fuzz_seconds):
    cls = getattr(q, name)

    def body(data):
        state = mutated(state_of(data.draw(instances(name), label=name)), data)
        try:
            obj = cls._from_state(state)
        except ValueError as e:
            assert str(e) == f"invalid pickled state for {QUALIFIED[name]}"
            return
        assert state_of(obj) == state
        # Text fields are checked at unpickling, so whatever loads reads back cleanly.
        repr(obj)
        for prop in properties(cls):
            getattr(obj, prop)

    explore(fuzz_seconds, body, name + ".damaged")


@pytest.mark.parametrize("name", [n for n, _ in PICKLABLE])
@pytest.mark.parametrize("state", ["", b"", bytearray(b"x"), memoryview(b""), 0, None])
def test_from_state_takes_only_bytes_of_its_own_class(name, state):
    cls = getattr(q, name)
    with pytest.raises((TypeError, ValueError)):
        cls._from_state(state)
    for other, other_cls in PICKLABLE:
        if other != name:
            foreign = state_of(data_free_instance(other))
            with pytest.raises(ValueError, match="invalid pickled state for"):
                cls._from_state(foreign)


def data_free_instance(name):
    cls = getattr(q, name)
    if name == "InstrumentSpec":
        return q.InstrumentSpec.equity("X")
    if name in ("BacktestResult", "BacktestMetrics", "Trade"):
        close = np.linspace(100.0, 110.0, 20)
        r = q.run_single_backtest(np.arange(20, dtype=np.int64), close, close, close, close,
                                  np.ones(20), np.arange(20) % 5 == 0, np.arange(20) % 5 == 2)
        return {"BacktestResult": r, "BacktestMetrics": r.metrics, "Trade": r.trades()[0]}[name]
    if name == "BatchSpreadItem":
        return q.BatchSpreadItem("s", [np.ones(3)], [("CE", 1.0, 1, 1)], np.ones(3, bool),
                                 np.zeros(3, bool))
    if name == "OptimizerConfig":
        return q.OptimizerConfig(1.0, 0.0, 0.5, [0, 0, 1], [0.6, 0.6])
    if name == "OptimizeItem":
        return q.OptimizeItem("u", np.full(3, 0.01), np.full(3, 0.3))
    if name in ANALYTICS:
        return ANALYTICS[name](1, 20, 3)
    if name in ("PortfolioResult", "InstrumentSummary"):
        close = np.linspace(100.0, 110.0, 20)
        r = q.run_portfolio_backtest([(np.arange(20, dtype=np.int64), close, close, close, close,
                                       np.ones(20), np.arange(20) % 5 == 0,
                                       np.arange(20) % 5 == 2, 1, 1.0, "X")])
        return r if name == "PortfolioResult" else r.per_instrument[0]
    return cls()
