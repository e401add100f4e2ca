"""Arguments whose conversion runs Python code cannot reach the data of an array the call
already took. Every array-taking function is called with each kind of argument that can run
a callback while it is converted (object arrays of any shape, structured arrays holding
objects, int and float subclasses, plain objects with __float__/__index__); the callback
overwrites and then frees every array of the call. The call must come back with exactly
what it returns for untouched copies of the data, or raise cleanly -- never read freed or
changed memory (the sanitizer build runs this file too)."""

import inspect
import math
import pickle
import struct

import numpy as np
import pytest

import _quillon as q

N = 3000  # large enough that a freed buffer goes back to the system in a release build


def _walk(rng):
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, N)))
    open_ = close * (1.0 + rng.normal(0.0, 0.002, N))
    high = np.maximum(open_, close) * 1.003
    low = np.minimum(open_, close) * 0.997
    return open_, high, low, close


def _arrays():
    rng = np.random.default_rng(20261212)
    open_, high, low, close = _walk(rng)
    ts = 1_700_000_000_000_000_000 + np.arange(N, dtype=np.int64) * 60_000_000_000
    arrays = {
        "timestamps": ts, "open": open_, "high": high, "low": low, "close": close,
        "data": close, "volume": rng.uniform(1e3, 1e4, N), "ltp": close,
        "buy_qty_delta": rng.uniform(0, 50, N), "sell_qty_delta": rng.uniform(0, 50, N),
        "entries": rng.random(N) < 0.05, "exits": rng.random(N) < 0.05,
        "position_sizes": rng.uniform(0.1, 1.0, N),
        # A premium series that stays positive, so the options runner trades on it.
        "option_prices": close * 0.05,
        "timestamps_ns": ts, "bid": close * 0.999, "ask": close * 1.001,
        "oi": rng.uniform(1e6, 2e6, N), "spread_pct": rng.uniform(0.0, 0.3, N),
        "bsi_delta": rng.uniform(0.0, 1.0, N), "return_1m": rng.normal(0.0, 0.2, N),
        "buy_qty_cumulative": np.cumsum(rng.uniform(0, 50, N)),
        "sell_qty_cumulative": np.cumsum(rng.uniform(0, 50, N)),
        "underlying_close": close,
        # A list of arrays: taken whole, like the arrays above, before any scalar.
        "legs_premiums": [close * 0.01, close * 0.012],
        # a T x 3 returns matrix of N elements, and weights for the three assets
        "returns": rng.normal(0.0, 0.01, (N // 3, 3)), "weights": np.array([0.5, 0.3, 0.2]),
        # a book for the same three assets: expected returns and current holdings
        "alpha": np.array([0.01, 0.002, -0.004]), "w_current": np.array([0.3, 0.3, 0.3]),
        # Dates x assets panels of the analytics.
        "values": rng.normal(0.0, 1.0, (N, 4)),
        "factor": rng.normal(0.0, 1.0, (N, 4)),
        "prices": np.column_stack([close, open_, high, low]),
        "target_weights": np.full((N, 4), 0.2),
    }
    # Two-legged runners take a second instrument's bars under leg-prefixed names.
    second = dict(zip(("open", "high", "low", "close"), _walk(rng)))
    for field in ("timestamps", "open", "high", "low", "close", "volume"):
        arrays["leg1_" + field] = arrays[field]
        arrays["leg2_" + field] = second.get(field, arrays[field])
    return arrays


# Scalar values that make each call succeed on the data above.
SCALARS = {"step": 5, "unit": "m", "direction": 1, "period": 14, "k_period": 14,
           "d_period": 3, "fast": 12, "slow": 26, "signal": 9, "std_dev": 2.0,
           "multiplier": 3.0, "num_std": 2.0, "oi_day_high": 2.0e6, "oi_day_low": 5.0e5,
           "max_trades": 50,
           "leg_configs": [("CE", 100.0, -1, 50), ("PE", 100.0, -1, 50)],
           "max_loss": 2500.0, "target_profit": 4000.0, "periods_per_year": 252.0,
           "pct": 0.05, "min_names": 2, "lookback": 20,
           "skip": 5, "horizon": 5, "initial_capital": 1e6, "policy": "band",
           "policy_param": 0.02, "dp_charge_per_isin": 15.34}


# Required arguments made of arrays inside Python containers (copied at conversion).
COMPOSITES = {
    "strategies": lambda a: [(a["entries"].copy(), a["exits"].copy(), 1, 1.0, "s0"),
                             (a["exits"].copy(), a["entries"].copy(), -1, 2.0, "s1")],
    "asset_ids": lambda a: ["A", "B", "C"],
    "model": lambda a: q.estimate_covariance(a["returns"].copy(), ["A", "B", "C"], 252.0),
    "factors": lambda a: [a["values"].copy(), a["factor"].copy()],
}

# Values for parameters whose name another function uses for something else.
PER_FUNCTION = {
    "batch_spread_backtest": {"items": lambda arrays: [
        q.BatchSpreadItem(f"s{k}", [a * (1.0 + 0.001 * k) for a in arrays["legs_premiums"]],
                          SCALARS["leg_configs"], arrays["entries"], arrays["exits"],
                          max_loss=2500.0) for k in range(3)]},
    "optimize_portfolio": {"config": lambda arrays: q.OptimizerConfig(
        2.0, 0.001, 0.5, [0, 1, 0], [0.7, 0.7], cash_max=0.1)},
    # One weight per factor panel.
    "composite_scores": {"weights": lambda arrays: np.array([0.5, 0.5])},
    # Three assets' series as a list, their correlation rows, and a small run.
    "simulate_portfolio_mc": {
        "returns": lambda arrays: [np.ascontiguousarray(c) for c in arrays["returns"].T],
        "correlation_matrix": lambda arrays: [np.array([1.0, 0.2, 0.1]),
                                              np.array([0.2, 1.0, 0.3]),
                                              np.array([0.1, 0.3, 1.0])],
        "initial_value": lambda arrays: 1e6,
        "n_simulations": lambda arrays: 64,
        "horizon_days": lambda arrays: 10,
        "seed": lambda arrays: 7,
    },
}


def _array_functions():
    found = []
    arrays = _arrays()
    for name in q.__all__:
        fn = getattr(q, name)
        if not callable(fn) or isinstance(fn, type):
            continue
        params = list(inspect.signature(fn).parameters.values())
        if any(p.name in arrays for p in params):
            found.append(name)
    return found


ARRAY_FUNCTIONS = _array_functions()


def _baseline_arguments(fn):
    """Arrays for the array parameters; for the numeric parameters, the value to pass (a
    required one from SCALARS, an optional one at its default)."""
    arrays = _arrays()
    args, numeric = {}, {}
    own = PER_FUNCTION.get(fn.__name__, {})
    for p in inspect.signature(fn).parameters.values():
        if p.name in own:
            args[p.name] = own[p.name](arrays)
        elif p.name in arrays:
            args[p.name] = arrays[p.name].copy()
        elif p.name in SCALARS:
            args[p.name] = SCALARS[p.name]
        elif p.name in COMPOSITES:
            args[p.name] = COMPOSITES[p.name](arrays)
        elif p.default is not p.empty:
            args[p.name] = p.default
        else:
            pytest.fail(f"no value for required parameter {p.name!r} of {fn.__name__}")
        v = args[p.name]
        if type(v) in (int, float):
            numeric[p.name] = v
    return args, numeric


def _flat(x):
    """An exact, comparable image of a result: arrays and floats by their bits."""
    if isinstance(x, np.ndarray):
        return (x.dtype.str, x.shape, x.tobytes())
    if isinstance(x, (tuple, list)):
        return tuple(_flat(v) for v in x)
    if isinstance(x, dict):  # keys in their order, values as above
        return tuple((k, _flat(v)) for k, v in x.items())
    if isinstance(x, float):
        return ("f", struct.pack("<d", x)) if not math.isnan(x) else ("f", "nan")
    if type(x).__module__ == "_quillon":
        return pickle.dumps(x)
    return x


class Wrecker:
    """Turns a numeric value into a conversion callback that first overwrites and then
    frees every array of the call."""

    def __init__(self, arrays):
        self.arrays = arrays
        self.fired = 0

    def __call__(self):
        self.fired += 1
        for a in self.arrays:
            if a.size:
                a[...] = a[::-1].copy()  # changed data: a reader in place sees it
            a.resize(0, refcheck=False)  # and then freed: a reader in place faults


def hostile_forms(value, wreck):
    """Each way a numeric argument can run Python code while it is converted."""

    class Number:
        def __float__(self):
            wreck()
            return float(value)

        def __index__(self):
            wreck()
            if isinstance(value, float):
                raise TypeError("not an integer")
            return value

    class IntSub(int):
        def __index__(self):
            wreck()
            return int(value)

        def __float__(self):
            wreck()
            return float(value)

    class FloatSub(float):
        def __float__(self):
            wreck()
            return float(value)

    forms = {
        "object": Number(),
        "object array 0-d": np.array(Number(), dtype=object),
        "object array 1-d": np.array([Number()], dtype=object),
        "object array 2-d": np.array([[Number()]], dtype=object),
        "structured with object": np.array((Number(),), dtype=[("v", object)]),
        "void scalar with object": np.array((Number(),), dtype=[("v", object)])[()],
    }
    if isinstance(value, int):
        forms["int subclass"] = IntSub(value)
    else:
        forms["float subclass"] = FloatSub(value)
    return forms


CASES = []
for _name in ARRAY_FUNCTIONS:
    _, _numeric = _baseline_arguments(getattr(q, _name))
    for _param, _value in _numeric.items():
        for _form in hostile_forms(_value, lambda: None):
            CASES.append((_name, _param, _form))


def test_every_array_function_is_covered():
    # The discovery above must keep finding the array functions as the module grows.
    assert {"sma", "bollinger_bands", "run_single_backtest", "aggregate_bars",
            "bars_from_ticks"} <= set(ARRAY_FUNCTIONS)
    with_numbers = {n for n in ARRAY_FUNCTIONS if _baseline_arguments(getattr(q, n))[1]}
    assert {name for name, _, _ in CASES} == with_numbers


@pytest.mark.parametrize("name, param, form", CASES)
def test_callbacks_during_conversion_never_reach_the_arrays(name, param, form):
    fn = getattr(q, name)
    args, numeric = _baseline_arguments(fn)
    expected = _flat(fn(**{k: (v.copy() if isinstance(v, np.ndarray) else v)
                           for k, v in args.items()}))
    arrays = [v for v in args.values() if isinstance(v, np.ndarray)]
    wreck = Wrecker(arrays)
    args[param] = hostile_forms(numeric[param], wreck)[form]
    try:
        got = fn(**args)
    except (TypeError, ValueError, OverflowError):
        # Refused cleanly: a float where an integer is due, a structured value, or an
        # array converted after the callback emptied it.
        return
    # int and float subclasses are read for their stored value, without the callback.
    assert wreck.fired or "subclass" in form, "the callback never ran: the case tests nothing"
    assert _flat(got) == expected


@pytest.mark.parametrize("name", ARRAY_FUNCTIONS)
def test_arrays_alike_are_refused_without_being_read(name):
    fn = getattr(q, name)
    args, _ = _baseline_arguments(fn)
    first = next(k for k, v in args.items() if isinstance(v, np.ndarray))
    original = args[first]
    size = original.size

    class ArrayLike:
        def __array__(self, dtype=None, copy=None):
            original.resize(0, refcheck=False)
            return original

    for stand_in in (ArrayLike(), memoryview(original.tobytes()), bytearray(8),
                     original.tolist()[:4]):
        args[first] = stand_in
        with pytest.raises(TypeError) as info:
            fn(**args)
        assert str(info.value).startswith(f"argument '{first}': ")
    assert original.size == size


@pytest.mark.parametrize("cls", [getattr(q, n) for n in q.__all__
                                 if isinstance(getattr(q, n), type)],
                         ids=lambda c: c.__name__)
def test_module_classes_take_no_new_attributes(cls):
    # Exact instances of our classes are trusted not to run Python code while converted;
    # that holds only as long as no one can give the class a conversion slot.
    for attr in ("__index__", "__float__", "__array__", "anything"):
        with pytest.raises(TypeError):
            setattr(cls, attr, lambda self: 3)
    assert not hasattr(cls, "anything")


def test_a_subclass_instance_with_conversion_hooks_is_copied_around():
    # A subclass of a module class may define anything; passed as a config next to arrays,
    # it must neither crash nor change what the run sees.
    args, _ = _baseline_arguments(q.run_single_backtest)
    expected = _flat(q.run_single_backtest(**{k: (v.copy() if isinstance(v, np.ndarray) else v)
                                              for k, v in args.items()}))
    arrays = [v for v in args.values() if isinstance(v, np.ndarray)]
    wreck = Wrecker(arrays)

    class Config(q.BacktestConfig):
        def __index__(self):
            wreck()
            return 1

        def __float__(self):
            wreck()
            return 1.0

    args["config"] = Config()
    args["weight"] = np.array(Config(), dtype=object)
    try:
        got = q.run_single_backtest(**args)
    except (TypeError, ValueError):
        return
    assert wreck.fired
    assert _flat(got) == expected


def test_the_reported_reproducer():
    x = np.random.default_rng(1).random(1 << 22)
    expected = _flat(q.bollinger_bands(x.copy(), 20, 2.0))

    class Evil:
        def __float__(self):
            x.resize(0, refcheck=False)
            return 2.0

    assert _flat(q.bollinger_bands(x, 20, np.array(Evil(), dtype=object))) == expected
