"""Every public function, static constructor, class constructor, method and property of the
module, called with generated arguments: plausible ones that reach the computation, and
wrong types, odd dtypes and shapes, number-like objects and edge values that must be
refused cleanly. Inputs are never written to, and results are fresh objects."""

import inspect

import numpy as np
import pytest
from hypothesis import strategies as st

import _quillon as q
from fuzzkit import (CLASSES, Boom, FUNCTIONS, STATIC, call_arguments, call_cleanly, check_result,
                     explore, methods, params, plausible, properties, wild_value)

CONSTRUCTIBLE = [(n, c) for n, c in CLASSES if params(c)]
TARGETS = FUNCTIONS + STATIC + CONSTRUCTIBLE


def snapshot(values):
    return [(v, v.tobytes()) for v in values if isinstance(v, np.ndarray)]


def unchanged(snap):
    return all(a.tobytes() == b for a, b in snap)


# Functions whose every returned array has one element per input element.
ELEMENTWISE = {"sma", "ema", "rsi", "macd", "stochastic", "atr", "bollinger_bands", "adx",
               "vwap", "supertrend", "rolling_min", "rolling_max"}


def check_lengths(name, fn, args, kwargs, result):
    # (A 0-d array passed for a number is a number: only series count.)
    arrays = [v for v in inspect.signature(fn).bind(*args, **kwargs).arguments.values()
              if isinstance(v, np.ndarray) and v.ndim == 1]
    if not arrays:
        return
    n = len(arrays[0])
    if name in ELEMENTWISE:
        for out in result if isinstance(result, tuple) else (result,):
            assert len(out) == n
    elif name == "run_single_backtest":
        assert len(result.equity_curve()) == n


@pytest.mark.fuzz(weight=1.0)
@pytest.mark.parametrize("name, fn", TARGETS, ids=[n for n, _ in TARGETS])
def test_random_calls_return_or_raise_cleanly(name, fn, fuzz_seconds):
    def body(data):
        args, kwargs = data.draw(call_arguments(fn, name), label="arguments")
        snap = snapshot(list(args) + list(kwargs.values()))
        result, err = call_cleanly(fn, *args, **kwargs)
        check_result(result)
        assert unchanged(snap), "a call wrote into an input array"
        if err is None:
            check_lengths(name, fn, args, kwargs, result)

    explore(fuzz_seconds, body, name)


# ---- methods on live objects -------------------------------------------------------------------

def _result():
    n = 40
    close = 100.0 + np.cumsum(np.random.default_rng(1).normal(0, 1, n))
    entries = np.zeros(n, dtype=bool)
    entries[[3, 20]] = True
    exits = np.zeros(n, dtype=bool)
    exits[[10, 30]] = True
    return q.run_single_backtest(np.arange(n, dtype=np.int64) * 60_000_000_000, close, close + 1,
                                 close - 1, close, np.full(n, 1e3), entries, exits)


def _session_with_position():
    s = q.KernelSession()
    s.step(0, 0, 100.0, 101.0, 99.0, 100.0, 1e3, entry=True)
    return s


def _event():
    s = q.KernelSession()
    return s.step(0, 0, 100.0, 101.0, 99.0, 100.0, 1e3, entry=True)[0]


def _portfolio_session():
    s = q.PortfolioSession(account_type="margin", leverage=2.0)
    for sym in ("A", "B"):
        i = s.add_instrument(sym)
        s.push_bar(i, 0, 100.0, 101.0, 99.0, 100.0, 1e3)
    s.apply_current(entry=True)
    return s


def _portfolio_result():
    s = _portfolio_session()
    s.apply_current(entry=True)
    return s.finish()


FACTORIES = {
    "BacktestConfig": q.BacktestConfig,
    "InstrumentConfig": q.InstrumentConfig,
    "StopConfig": q.StopConfig,
    "TargetConfig": q.TargetConfig,
    "BacktestResult": _result,
    "BacktestMetrics": lambda: _result().metrics,
    "Trade": lambda: _result().trades()[0],
    "InstrumentSpec": lambda: q.InstrumentSpec.equity("X"),
    "Indicator": lambda: q.Indicator.macd(3, 5, 2),
    "BarAggregator": lambda: q.BarAggregator(2, "m"),
    "KernelSession": _session_with_position,
    "EngineEvent": _event,
    "PositionSnapshot": lambda: _session_with_position().positions()[0],
    "PortfolioSession": _portfolio_session,
    "RiskModel": lambda: q.estimate_covariance(
        np.random.default_rng(1).normal(0.0, 0.01, (60, 3)), ["A", "B", "C"], 252.0),
    "RiskContributions": lambda: q.compute_risk_contributions(
        q.estimate_covariance(np.random.default_rng(1).normal(0.0, 0.01, (60, 3)),
                              ["A", "B", "C"], 252.0), np.ones(3) / 3.0, ["A", "B", "C"]),
    "RankIC": lambda: q.rank_ic(np.random.default_rng(2).normal(size=(30, 5)),
                                np.random.default_rng(3).normal(size=(30, 5)), 1, 2),
    "RebalanceSimResult": lambda: q.simulate_rebalance_policy(
        np.ones((5, 2)), np.full((5, 2), 0.5), 1e4, "calendar", 1.0),
    "BatchSpreadItem": lambda: q.BatchSpreadItem(
        "s", [np.linspace(10.0, 12.0, 30), np.linspace(8.0, 9.0, 30)],
        [("CE", 100.0, -1, 50), ("PE", 100.0, -1, 50)], np.arange(30) % 7 == 0,
        np.arange(30) % 7 == 3),
    "OptimizerConfig": lambda: q.OptimizerConfig(2.0, 0.001, 0.5, [0, 1, 0], [0.7, 0.7],
                                                 cash_max=0.1),
    "OptimizationResult": lambda: q.optimize_portfolio(
        q.estimate_covariance(np.random.default_rng(1).normal(0.0, 0.01, (60, 3)),
                              ["A", "B", "C"], 252.0), np.array([0.01, 0.0, -0.01]),
        np.array([0.3, 0.3, 0.3]), ["A", "B", "C"],
        q.OptimizerConfig(2.0, 0.001, 0.5, [0, 1, 0], [0.7, 0.7], cash_max=0.1)),
    "PortfolioResult": _portfolio_result,
    "InstrumentSummary": lambda: _portfolio_result().per_instrument[0],
}

WITH_METHODS = [cn for cn, cls in CLASSES if methods(cls)]
WITH_PROPERTIES = [cn for cn, cls in CLASSES if properties(cls)]
CLASS_OF = dict(CLASSES)


def test_every_class_with_methods_or_properties_has_a_factory():
    # A new class must be fuzzed too: give it a factory above.
    assert set(WITH_METHODS + WITH_PROPERTIES) <= set(FACTORIES)


@pytest.mark.fuzz(weight=2.0)
@pytest.mark.parametrize("cls_name", WITH_METHODS)
def test_random_method_calls_return_or_raise_cleanly(cls_name, fuzz_seconds):
    """A short run of method calls on one live object: each call sees the state the
    earlier ones left."""
    names = methods(CLASS_OF[cls_name])

    def body(data):
        obj = FACTORIES[cls_name]()
        for _ in range(data.draw(st.integers(1, 6), label="calls")):
            name = data.draw(st.sampled_from(names), label="method")
            fn = getattr(obj, name)
            args, kwargs = data.draw(call_arguments(fn, f"{cls_name}.{name}"), label=name)
            snap = snapshot(list(args) + list(kwargs.values()))
            result, _ = call_cleanly(fn, *args, **kwargs)
            check_result(result)
            assert unchanged(snap)
            repr(obj)

    explore(fuzz_seconds, body, cls_name + ".methods")


@pytest.mark.fuzz(weight=0.5)
@pytest.mark.parametrize("cls_name", WITH_PROPERTIES)
def test_property_writes_store_or_refuse_cleanly(cls_name, fuzz_seconds):
    """A write either stores a value (read back as a fresh object) or is refused with
    TypeError/OverflowError/ValueError (AttributeError for a read-only property; our own
    exception from a value's __float__ unchanged); the object stays usable either way."""
    names = properties(CLASS_OF[cls_name])

    def body(data):
        obj = FACTORIES[cls_name]()
        for _ in range(data.draw(st.integers(1, 4), label="writes")):
            prop = data.draw(st.sampled_from(names), label="property")
            value = data.draw(st.one_of(plausible(prop, cls_name), wild_value()), label="value")
            try:
                setattr(obj, prop, value)
            except (TypeError, ValueError, OverflowError, AttributeError, Boom):
                pass
            check_result(getattr(obj, prop))
            with pytest.raises(AttributeError, match="can't delete attribute"):
                delattr(obj, prop)
        check_result(obj)

    explore(fuzz_seconds, body, cls_name + ".properties")
