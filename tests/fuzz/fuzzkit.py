"""What the fuzz tests share: the time-bounded runner, the value strategies, the discovery
of every public callable, and the one rule a call must keep.

The rule: whatever it is given, a call returns or raises a clean Python exception of a
sensible class. A crash, a sanitizer report, a SystemError (a C-API misuse), a KeyError or
an IndexError leaking out of the binding are all failures.

Values are built from small Hypothesis choices (a size, a pattern, a seed) rather than
element by element, so large arrays cost nothing to describe and shrink to a short
reproducer."""

import inspect
import os
import time
import zlib

import numpy as np
from hypothesis import HealthCheck, Phase, given, seed, settings
from hypothesis import strategies as st

import _quillon as q

# Every run with the same seed draws the same cases in the same order; only how far it
# gets depends on the machine's speed. Set QUILLON_FUZZ_SEED to explore other cases.
SEED = int(os.environ.get("QUILLON_FUZZ_SEED", "0"))

# What a call may raise. InternalError (a broken length or contiguity invariant) derives
# from BaseException on purpose, so it is named separately.
CLEAN = (TypeError, ValueError, OverflowError, RuntimeError, MemoryError, q.InternalError)


class Boom(Exception):
    """Raised by our own callbacks: must come back to the caller unchanged."""


# ---- the time-bounded runner ----------------------------------------------------------------

def _batch(examples):
    return settings(max_examples=examples, deadline=None, database=None, print_blob=True,
                    suppress_health_check=list(HealthCheck),
                    phases=(Phase.explicit, Phase.generate, Phase.shrink))


def explore(seconds, body, key, first_batch=3):
    """Runs `body(data)` (data: Hypothesis's interactive draw) for about `seconds`.

    Hypothesis stops on a case count, not a clock, so the run is a series of batches, each
    seeded from `key` and the batch number: the cases are reproducible, and a slow machine
    simply gets fewer of them. Each batch is sized from the rate measured so far. (A batch
    cannot be cut short at the deadline: Hypothesis needs every case it started to draw
    the same way again when it replays or shrinks a failure.)"""
    start = time.monotonic()
    deadline = start + seconds
    base = zlib.crc32(key.encode()) ^ SEED
    examples, batch, size = 0, 0, first_batch
    while True:
        seed(base * 1000 + batch)(_batch(size)(given(st.data())(body)))()
        examples += size
        batch += 1
        now = time.monotonic()
        if now >= deadline:
            return examples
        # Later cases tend to be larger than early ones, so aim at half the time left and
        # grow at most twofold: the last batch overruns by little.
        per_example = (now - start) / examples
        size = int(max(1, min(2 * size, 500, 0.5 * (deadline - now) / per_example)))


# ---- the rule -------------------------------------------------------------------------------

def call_cleanly(fn, *args, **kwargs):
    """Calls fn; returns (result, None) or (None, exception) for an allowed exception."""
    try:
        return fn(*args, **kwargs), None
    except CLEAN as e:
        return None, e
    except Boom as e:
        return None, e


def check_result(value, depth=0):
    """What a call hands back is built fresh: arrays own writable, contiguous storage, and
    every nested item reads without error."""
    if depth > 3:
        return
    if isinstance(value, np.ndarray):
        assert value.flags.writeable and value.flags.c_contiguous, value.flags
        assert value.dtype.isnative
        return
    if isinstance(value, (list, tuple)):
        for v in value[:50]:
            check_result(v, depth + 1)
    elif isinstance(value, dict):
        for k, v in list(value.items())[:50]:
            assert isinstance(k, str)
            check_result(v, depth + 1)
    elif type(value).__module__ == "_quillon":
        repr(value)
        for name in dir(type(value)):
            if name.startswith("_"):
                continue
            attr = getattr(type(value), name)
            if type(attr).__name__ == "getset_descriptor":
                check_result(getattr(value, name), depth + 1)


# ---- discovery --------------------------------------------------------------------------------

def public():
    return [(n, getattr(q, n)) for n in q.__all__]


FUNCTIONS = [(n, o) for n, o in public() if callable(o) and not isinstance(o, type)]
CLASSES = [(n, o) for n, o in public() if isinstance(o, type)]
STATIC = [(f"{cn}.{name}", getattr(cls, name)) for cn, cls in CLASSES
          for name, member in vars(cls).items()
          if not name.startswith("_") and type(member).__name__ == "staticmethod"]
PICKLABLE = [(n, c) for n, c in CLASSES if "_from_state" in vars(c)]


def params(fn):
    try:
        return list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return []


def properties(cls):
    return [n for n in dir(cls) if not n.startswith("_")
            and type(getattr(cls, n)).__name__ == "getset_descriptor"]


def methods(cls):
    return [n for n, m in vars(cls).items() if not n.startswith("_")
            and type(m).__name__ == "method_descriptor"]


# ---- plain values -------------------------------------------------------------------------------

INT_EDGES = [0, 1, -1, 2, 3, 7, 20, 2**31 - 1, 2**31, -2**31, 2**32 - 1, 2**32, 2**53 + 1,
             2**62, 2**63 - 1, -2**63, 2**63, 2**64 - 1, 2**64, -2**64, 10**30]
FLOAT_EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 100.0, 1e15, float("nan"), float("inf"),
               float("-inf"), 5e-324, -5e-324, 1e-300, 1.7976931348623157e308,
               -1.7976931348623157e308, 9.223372036854775807e18, -9.223372036854775808e18,
               1.8446744073709552e19]
# Every enumeration text the module knows, a few near misses, and text that is not UTF-8
# encodable (a lone surrogate) or holds a NUL.
WORDS = ["buy", "sell", "hold", "BUY", "market", "limit", "stop_market", "stop_limit",
         "market_if_touched", "limit_if_touched", "market_to_limit", "trailing_stop_market",
         "trailing_stop_limit", "at_open", "at_close", "gtc", "day", "gtd", "ioc", "fok",
         "price", "bps", "ticks", "netting", "hedging", "cash", "margin", "none", "fixed",
         "atr", "trailing", "risk_reward", "ms", "s", "m", "h", "d", "w", "M", "tick",
         "volume", "value", "renko", "equity_intraday", "equity_delivery", "futures_nfo",
         "options_nfo", "futures_mcx", "options_mcx", "futures_cds", "options_cds", "ce",
         "pe", "CE", "PE", "call", "put", "9:15", "15:25", "23:59", "24:00", "+9:05",
         " 9:05 ", "9:", ":", "NSE", "X", "", " ", "\x00", "é", "\ud800", "x" * 5000]

special_floats = st.sampled_from(FLOAT_EDGES)
edge_ints = st.sampled_from(INT_EDGES)
any_float = st.one_of(special_floats, st.floats(allow_nan=True, allow_infinity=True))
any_int = st.one_of(edge_ints, st.integers(min_value=-2**70, max_value=2**70))
words = st.one_of(st.sampled_from(WORDS), st.text(max_size=12))


# ---- objects that run Python code when converted --------------------------------------------------
# None of these reach into an argument passed earlier in the same call unless a test asks
# for it explicitly; see the callbacks module below.

class Index:
    def __init__(self, v):
        self.v = v

    def __repr__(self):
        return f"Index({self.v!r})"

    def __index__(self):
        return self.v


class Floaty:
    def __init__(self, v):
        self.v = v

    def __repr__(self):
        return f"Floaty({self.v!r})"

    def __float__(self):
        return self.v


class Raising:
    """Every numeric protocol raises our own exception."""

    def __float__(self):
        raise Boom("float")

    def __index__(self):
        raise Boom("index")


class WrongReturn:
    """Protocols that answer with the wrong type: the interpreter refuses them."""

    def __float__(self):
        return "1.5"

    def __index__(self):
        return 1.5


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class ArrayLike:
    """Has __array__ but is not an ndarray: refused, never converted behind our back."""

    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        return self.a


class NdSub(np.ndarray):
    pass


class ConfigSub(q.BacktestConfig):
    """A Python subclass of a module class, with an instance dict and numeric protocols."""

    def __float__(self):
        return 1.0

    def __index__(self):
        return 1


def numberlikes():
    return st.one_of(
        any_int.map(Index), any_float.map(Floaty), st.just(Raising()), st.just(WrongReturn()),
        any_int.filter(lambda v: -2**63 <= v < 2**63).map(IntSub),
        any_float.map(FloatSub), words.map(StrSub),
        any_float.map(np.float64), any_float.filter(lambda v: not np.isfinite(v) or abs(v) < 3e38).map(np.float32),
        st.integers(-2**63, 2**63 - 1).map(np.int64),
        st.integers(-2**63, 2**63 - 1).map(np.longlong),
        st.integers(0, 2**64 - 1).map(np.uint64), st.integers(-128, 127).map(np.int8),
        st.booleans().map(np.bool_), st.just(1 + 2j), st.just(b"1"), st.just(bytearray(b"x")))


# ---- arrays -----------------------------------------------------------------------------------------

SIZES = st.one_of(st.sampled_from([0, 1, 2, 3, 5]), st.integers(4, 80),
                  st.sampled_from([1 << 12, 1 << 16]))
PATTERNS = ["walk", "constant", "specials", "linspace", "zeros", "sprinkled", "huge"]


def float_values(n, pattern, seed_, special):
    rng = np.random.default_rng(seed_)
    if pattern == "walk":
        return 100.0 + np.cumsum(rng.normal(0, 1, n))
    if pattern == "constant":
        return np.full(n, special)
    if pattern == "specials":
        return rng.choice(np.array(FLOAT_EDGES), n)
    if pattern == "linspace":
        return np.linspace(-1.0, 1.0, n)
    if pattern == "zeros":
        return np.zeros(n)
    if pattern == "huge":
        return rng.uniform(-1.0, 1.0, n) * 1e308
    v = 100.0 + np.cumsum(rng.normal(0, 1, n))
    if n:
        v[rng.integers(0, n, max(1, n // 10))] = special
    return v


TIME_STEPS = [1, 1_000, 1_000_000_000, 60_000_000_000, 86_400_000_000_000, 2**40]
TIME_STARTS = [0, 1_700_000_000_000_000_000, -86_400_000_000_000, 2**61, -2**61]


def time_values(n, pattern, seed_, extremes):
    """int64 timestamps: mostly ascending runs, sometimes unsorted, repeated or (with
    `extremes`) reaching the ends of the int64 range."""
    rng = np.random.default_rng(seed_)
    start = int(rng.choice(TIME_STARTS))
    step = int(rng.choice(TIME_STEPS))
    base = start + np.arange(n, dtype=np.int64) * np.int64(step)
    if pattern in ("walk", "linspace", "huge"):
        return base
    if pattern == "zeros":
        return np.zeros(n, dtype=np.int64)
    if pattern == "constant":
        return np.full(n, start, dtype=np.int64)
    if pattern == "specials":
        return rng.permutation(base)
    lo, hi = (-2**63, 2**63 - 1) if extremes else (-2**61, 2**61)
    if n:
        base[rng.integers(0, n, max(1, n // 10))] = rng.choice([lo, hi, 0])
    return np.sort(base) if rng.random() < 0.5 else base


@st.composite
def series(draw, kind="float", n=None, extremes=True):
    """A well-formed one-dimensional array of the dtype the module wants for `kind`."""
    if n is None:
        n = draw(SIZES)
    pattern = draw(st.sampled_from(PATTERNS))
    s = draw(st.integers(0, 2**32 - 1))
    if kind == "time":
        return time_values(n, pattern, s, extremes)
    if kind == "bool":
        rng = np.random.default_rng(s)
        return rng.random(n) < draw(st.sampled_from([0.0, 0.1, 0.5, 1.0]))
    return float_values(n, pattern, s, draw(special_floats))


VARIANTS = {
    "strided": lambda a: np.repeat(a, 2)[::2],
    "reversed": lambda a: a[::-1],
    "float32": lambda a: a.astype(np.float32),
    "int32": lambda a: np.zeros(len(a), dtype=np.int32),
    "uint8_as_bool": lambda a: np.arange(len(a), dtype=np.uint8).view(bool),
    "longlong": lambda a: np.nan_to_num(a).astype(np.longlong),
    "byteswapped": lambda a: a.astype(a.dtype.newbyteorder(">")),
    "object": lambda a: a.astype(object),
    "zero_d": lambda a: np.array(a[0] if len(a) else 0, dtype=a.dtype),
    "two_d": lambda a: np.stack([a, a]),
    "column": lambda a: a.reshape(-1, 1),
    "fortran_2d": lambda a: np.asfortranarray(np.stack([a, a])),
    "list": lambda a: a.tolist()[:100],
    "tuple": lambda a: tuple(a.tolist()[:100]),
    "memoryview": lambda a: memoryview(np.ascontiguousarray(a)),
    "array_like": lambda a: ArrayLike(a),
    "subclass": lambda a: a.view(NdSub),
    "readonly": lambda a: _readonly(a),
    "unaligned": lambda a: _unaligned(a),
    "complex": lambda a: a.astype(np.complex128),
    "datetime": lambda a: np.zeros(len(a), dtype="datetime64[ns]"),
}
# Presentations the module reads like the plain array: same values, same result.
SAME_AS_PLAIN = {"subclass", "readonly", "unaligned"}


def variant(a, name):
    """Array `a` (any dtype) presented in an unusual or malformed way."""
    with np.errstate(all="ignore"):  # casts of NaN and huge values are the point
        return VARIANTS[name](a)


def _readonly(a):
    b = a.copy()
    b.flags.writeable = False
    return b


def _unaligned(a):
    """The same values at an odd address: must be read byte-wise, not as aligned words."""
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(a.dtype)
    view[...] = a
    return view


VARIANT_NAMES = list(VARIANTS)


# ---- plausible arguments by parameter name ------------------------------------------------------

TIME_ARRAYS = {"timestamps", "ts"}
TIME_PARAMS = {"timestamp", "submitted_ts", "expire_ns", "activation_ns",
               "expiration_ns", "tz_offset_ns", "interval_ns"}
BOOL_ARRAYS = {"entries", "exits"}
FLOAT_ARRAYS = {"data", "open", "high", "low", "close", "volume", "ltp", "bid", "ask", "oi",
                "position_sizes", "buy_qty_delta", "sell_qty_delta", "prices", "values"}
TEXT_PARAMS = {"symbol", "segment", "fee_segment", "right", "side", "kind", "unit", "tif",
               "offset_kind", "oms_type", "account_type", "client_id", "underlying",
               "stop_type", "target_type", "squareoff_time"}
FLAG_PARAMS = {"entry", "exit", "binary", "reduce_only", "post_only", "upon_bar_close",
               "apply_slippage", "legacy_annualization", "bar_path_adaptive",
               "queue_fill_model", "liquidate_on_margin_call"}
INSTANCE_PARAMS = {"config": "BacktestConfig", "instrument_config": "InstrumentConfig",
                   "instrument": "InstrumentSpec"}
COUNT_PARAMS = {"period", "step", "slices", "lot_size", "max_positions", "fill_seed",
                "fast", "slow", "signal", "fast_period", "slow_period", "signal_period",
                "k_period", "d_period", "idx", "submitted_idx", "order_id", "algo_id",
                "position_id", "parent_id", "direction"}

# Known faults being fixed elsewhere; until they are merged the in-process cases stay
# clear of them (the subprocess tests in test_conversion_callbacks.py cover them):
# time windows of the aggregation builders overflow for records more than 2**63 ns apart,
# and a TWAP's next due time overflows for extreme submitted_ts/interval_ns.
SEGMENTS = ["equity_intraday", "equity_delivery", "futures_nfo", "options_nfo", "futures_mcx",
            "options_mcx", "futures_cds", "options_cds"]
VOCABULARY = {
    "unit": ["ms", "s", "m", "h", "d", "w", "tick", "volume", "value", "renko"],
    "segment": SEGMENTS, "fee_segment": SEGMENTS,
    "side": ["buy", "sell"], "right": ["CE", "PE"],
    "kind": ["market", "limit", "stop_market", "stop_limit", "market_if_touched",
             "limit_if_touched", "market_to_limit", "trailing_stop_market",
             "trailing_stop_limit", "at_open", "at_close"],
    "tif": ["gtc", "day", "gtd", "ioc", "fok"], "offset_kind": ["price", "bps", "ticks"],
    "oms_type": ["netting", "hedging"], "account_type": ["cash", "margin"],
    "squareoff_time": ["15:20", "9:15", "0:00", "23:59"],
}
# Functions whose time arithmetic was once confined to +-2**61 here; exact over the whole
# int64 range now, they get the extremes like every other.
NARROW_TIMES = set()


def _configured():
    c = q.BacktestConfig(fees=0.0, slippage=0.01, fee_segment="equity_intraday")
    c.set_atr_stop(2.0, 3)
    return c


# Fresh objects each time: a call must never change them, and a test must not be able to
# see another's leftovers if one did.
_INSTANCES = {
    "BacktestConfig": [st.builds(q.BacktestConfig), st.builds(ConfigSub), st.builds(_configured)],
    "InstrumentConfig": [st.builds(q.InstrumentConfig)],
    "InstrumentSpec": [st.builds(lambda: q.InstrumentSpec.equity("X", 0.05, 1.0, 1.0))],
}


# The optimizer's inputs: a three-asset model, books of its size (or not), configurations
# that mostly pass the checks, and items built from the same parts.
ASSETS = ["A", "B", "C"]
OPTIMIZER_CALLS = ("optimize_portfolio", "batch_optimize_portfolios")


def _risk_model(seed):
    rng = np.random.default_rng(seed)
    return q.estimate_covariance(rng.normal(0.0, 0.01, (30, 3)), list(ASSETS), 252.0)


def _books():
    return st.one_of(series("float", n=3), series("float"),
                     st.lists(st.floats(0.0, 0.5), min_size=3, max_size=3).map(np.array))


@st.composite
def optimizer_configs(draw):
    caps = st.one_of(st.floats(0.0, 1.5), any_float)
    return q.OptimizerConfig(
        draw(mostly(st.floats(0.1, 10.0), any_float)), draw(mostly(st.floats(0.0, 0.01), any_float)),
        draw(mostly(st.floats(0.34, 1.0), any_float)),
        draw(st.lists(mostly(st.integers(0, 2), st.integers(0, 2**64 - 1)), max_size=4)),
        draw(st.lists(mostly(st.floats(0.3, 1.0), caps), max_size=4)),
        no_trade_band=draw(mostly(st.sampled_from([0.0, 0.001, 0.05]), any_float)),
        min_trade_value=draw(st.sampled_from([0.0, 0.0, 100.0, float("nan")])),
        portfolio_value=draw(st.sampled_from([0.0, 1e6, float("inf")])),
        cash_max=draw(mostly(st.floats(0.0, 0.5), any_float)),
        max_iter=draw(st.integers(0, 300)),
        tolerance=draw(mostly(st.sampled_from([1e-8, 1e-6]), any_float)),
        short_cap=draw(st.sampled_from([0.0, 0.0, 0.2, 1.0, float("nan")])),
        gross_max=draw(mostly(st.floats(0.5, 2.0), any_float)),
        net_min=draw(mostly(st.floats(-0.5, 0.5), any_float)),
        net_max=draw(mostly(st.floats(0.5, 1.0), any_float)))


@st.composite
def optimize_items(draw):
    items = []
    for _ in range(draw(st.integers(0, 4))):
        name = draw(words)
        try:
            name.encode("utf-8")
        except UnicodeEncodeError:  # a lone surrogate is refused as an id; not the case here
            name = "u"
        items.append(q.OptimizeItem(name, draw(_books()), draw(_books()),
                                    portfolio_value=draw(st.none() | any_float)))
    return items


def plausible(name, owner=""):
    """A value of the kind the parameter's name suggests, edge values included, so most
    calls get past conversion and into the computation."""
    narrow = any(part in owner for part in NARROW_TIMES)
    if name == "model":
        return st.integers(0, 2**32 - 1).map(_risk_model)
    if name == "config" and owner in OPTIMIZER_CALLS:
        return optimizer_configs()
    if name == "items" and owner == "batch_optimize_portfolios":
        return optimize_items()
    if name in ("alpha", "w_current"):
        return _books()
    if name == "asset_ids":
        return st.sampled_from([list(ASSETS), ["A", "C", "B"], ["A", "B"], [], "ABC"])
    if name == "sector_ids":
        return st.lists(mostly(st.integers(0, 3), edge_ints), max_size=4)
    if name == "sector_caps":
        return st.lists(mostly(st.floats(0.0, 1.0), any_float), max_size=4)
    if owner == "simulate_portfolio_mc" and name in MC_PARAMS:
        kind = MC_PARAMS[name]
    elif name in TIME_ARRAYS:
        kind = series("time", extremes=not narrow)
    elif name in TIME_PARAMS:
        ints = st.integers(-2**61, 2**61) if narrow else any_int
        kind = st.one_of(edge_ints.filter(lambda v: not narrow or abs(v) < 2**61), ints,
                         st.sampled_from(TIME_STEPS))
    elif name in BOOL_ARRAYS or name.endswith("_signals"):
        kind = series("bool")
    elif name in FLOAT_ARRAYS:
        kind = series("float")
    elif name in VOCABULARY:
        kind = mostly(st.sampled_from(VOCABULARY[name]), words)
    elif name in TEXT_PARAMS:
        kind = words
    elif name in FLAG_PARAMS:
        kind = st.booleans()
    elif name in INSTANCE_PARAMS:
        kind = st.one_of(st.none(), *_INSTANCES.get(INSTANCE_PARAMS[name], [st.none()]))
    elif name == "direction":
        kind = st.sampled_from([1, -1, 1, -1, 0, 2, -2**63])
    elif name in COUNT_PARAMS:
        kind = mostly(st.integers(0, 40), edge_ints)
    elif name == "order_ids":
        kind = st.lists(st.integers(0, 60), max_size=4)
    else:
        kind = mostly(st.floats(-10.0, 100.0), st.one_of(any_float, edge_ints))
    return kind


def mostly(usual, rare, odds=4):
    """`usual` odds-to-one over `rare`."""
    return st.integers(0, odds).flatmap(lambda k: rare if k == 0 else usual)


# The Monte Carlo's own arguments, small: its defaults (10,000 paths x 252 days) would spend
# the fuzzer's budget in a few calls. Edge counts are kept: the huge ones must be refused at
# once with MemoryError.
MC_PARAMS = {
    "returns": st.lists(st.integers(0, 12).flatmap(lambda n: series("float", n=n)), max_size=3),
    "weights": st.sampled_from([np.array([1.0]), np.array([0.5, 0.5]), np.array([0.2, 0.3, 0.5]),
                                np.array([np.nan, 1.0]), np.array([])]),
    "correlation_matrix": st.sampled_from([
        [np.array([1.0])], np.eye(2), np.array([[1.0, 0.3], [0.3, 1.0]]), np.ones((2, 2)),
        np.eye(3), np.array([[1.0, 9.0], [0.2, 1.0]]), [np.array([1.0, 0.0])],
        np.full((2, 2), np.nan), [np.array([1e-32])]]),
    "n_simulations": mostly(st.integers(0, 40), edge_ints),
    "horizon_days": mostly(st.integers(0, 20), edge_ints),
    "seed": any_int,
}


def wild_value():
    """Anything at all: the wrong type, a number-like object, an odd array."""
    return st.one_of(
        st.none(), any_int, any_float, words, st.booleans(), numberlikes(),
        st.lists(any_float, max_size=3), st.tuples(any_int, any_int), st.dictionaries(words, any_int, max_size=2),
        st.tuples(st.one_of(series("float"), series("time", extremes=False), series("bool")),
                  st.sampled_from(VARIANT_NAMES)).map(lambda t: variant(*t)),
        series("time", extremes=False), series("bool"),
        st.sampled_from([q.StopConfig(), q.TargetConfig(), q.Indicator.sma(3), object(), q, int]))


@st.composite
def call_arguments(draw, fn, owner=""):
    """(args, kwargs) for fn: mostly plausible and of consistent lengths, sometimes
    missing, surplus or misnamed, sometimes passed by keyword."""
    ps = params(fn)
    names = [p.name for p in ps]
    shape = draw(st.sampled_from(["plausible"] * 8 + ["one_wild"] * 4 +
                                 ["short", "long", "badkw", "wild"]))
    if shape == "wild" or not names:
        return draw(st.lists(wild_value(), max_size=len(names) + 2)), {}
    required = sum(p.default is p.empty for p in ps)
    count = draw(st.integers(required, len(names)))
    if shape == "short":
        count = draw(st.integers(0, len(names)))
    wild_at = draw(st.integers(0, count - 1)) if shape == "one_wild" and count else -1
    values = [draw(wild_value() if i == wild_at else plausible(n, owner))
              for i, n in enumerate(names[:count])]
    # Mostly one length for all arrays of a call, so calls reach the engine.
    lengths = [len(v) for v in values if isinstance(v, np.ndarray) and v.ndim == 1]
    if lengths and draw(st.integers(0, 9)) < 8:
        n = lengths[0]
        values = [v[:n] if isinstance(v, np.ndarray) and v.ndim == 1 and len(v) >= n else v
                  for v in values]
        values = [np.resize(v, n) if isinstance(v, np.ndarray) and v.ndim == 1 and len(v) != n
                  else v for v in values]
    if shape == "long":
        values += draw(st.lists(wild_value(), min_size=1, max_size=2))
    split = draw(st.integers(0, len(values)))
    args, kwargs = values[:split], dict(zip(names[split:count], values[split:count]))
    if shape == "long" and count < len(values):
        args = values
        kwargs = {}
    if shape == "badkw":
        kwargs[draw(st.sampled_from(["bogus", names[0], "self", "__class__"]))] = draw(wild_value())
    return args, kwargs
