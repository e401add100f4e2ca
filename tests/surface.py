"""Every callable of the module's public surface, found from `_quillon.__all__`: the module
functions, the classes that can be called, and each class's static constructors and
methods. Sweeps over the surface use this, so a new name is covered without being listed."""

import inspect

import numpy as np

import _quillon as q

# How to get an instance of each class that has instance methods; a class missing here
# makes its methods' entries fail rather than be skipped.
INSTANCES = {
    "BacktestConfig": lambda: q.BacktestConfig(),
    "InstrumentConfig": lambda: q.InstrumentConfig(),
    "BacktestResult": lambda: q.KernelSession().finish(),
    "BacktestMetrics": lambda: q.KernelSession().finish().metrics,
    "Indicator": lambda: q.Indicator.sma(3),
    "BarAggregator": lambda: q.BarAggregator(5, "m"),
    "KernelSession": lambda: q.KernelSession(),
    "PortfolioSession": lambda: _portfolio_session(),
    "RiskModel": lambda: _risk_model(),
    "RiskContributions": lambda: q.compute_risk_contributions(_risk_model(), np.ones(3),
                                                              ["A", "B", "C"]),
    "OptimizationResult": lambda: q.optimize_portfolio(
        _risk_model(), np.array([0.01, 0.0, -0.01]), np.full(3, 0.3), ["A", "B", "C"],
        q.OptimizerConfig(2.0, 0.0, 0.5, [0, 1, 0], [0.7, 0.7], cash_max=0.1)),
    "RankIC": lambda: q.rank_ic(np.ones((3, 2)), np.ones((3, 2)), 1, 2),
    "RebalanceSimResult": lambda: q.simulate_rebalance_policy(
        np.ones((2, 2)), np.full((2, 2), 0.5), 1e4, "calendar", 1.0),
}


def _risk_model():
    x = np.random.default_rng(0).normal(0.0, 0.01, (20, 3))
    return q.estimate_covariance(x, ["A", "B", "C"], 252.0)


def _portfolio_session():
    s = q.PortfolioSession()
    s.add_instrument("A")
    return s


class Entry:
    """One public callable; `get()` returns it ready to call (a method bound to a fresh
    instance)."""

    def __init__(self, name, get, signature):
        self.name, self.get, self.signature = name, get, signature

    def __repr__(self):
        return self.name


def _method_getter(cls, attr):
    def get():
        make = INSTANCES.get(cls.__name__)
        if make is None:
            raise AssertionError(f"no instance of {cls.__name__} to call {attr} on: add one "
                                 "to surface.INSTANCES")
        return getattr(make(), attr)
    return get


def _has_signature(obj):
    try:
        inspect.signature(obj)
    except (ValueError, TypeError):
        return False
    return True


def callables():
    out = []
    for name in q.__all__:
        obj = getattr(q, name)
        if not isinstance(obj, type):
            if callable(obj):
                out.append(Entry(name, lambda obj=obj: obj, inspect.signature(obj)))
            continue
        if _has_signature(obj):  # classes without a constructor refuse any call
            out.append(Entry(name, lambda obj=obj: obj, inspect.signature(obj)))
        for attr, raw in vars(obj).items():
            if attr.startswith("_"):
                continue
            if isinstance(raw, staticmethod) or type(raw).__name__ == "builtin_function_or_method":
                fn = getattr(obj, attr)
                out.append(Entry(f"{name}.{attr}", lambda fn=fn: fn, inspect.signature(fn)))
            elif type(raw).__name__ == "method_descriptor":
                sig = inspect.signature(raw)
                sig = sig.replace(parameters=list(sig.parameters.values())[1:])  # drop self
                out.append(Entry(f"{name}.{attr}", _method_getter(obj, attr), sig))
    return out


CALLABLES = callables()
