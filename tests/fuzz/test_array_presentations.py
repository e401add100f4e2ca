"""Each array parameter of each function, given a well-formed call with one array presented
another way: a wrong dtype (float32, int32, complex, datetime, object, byte-swapped), a
wrong number of dimensions (0-d, 2-d), a strided or reversed view, a list, a memoryview,
an object with __array__. Wrong types are refused with TypeError naming the parameter, a
strided view with the internal-error class (or ValueError) naming it; an ndarray subclass,
a read-only array and an unaligned array are read like the plain array."""

import inspect

import numpy as np
import pytest

import _quillon as q
from fuzzkit import FUNCTIONS, SAME_AS_PLAIN, VARIANT_NAMES, params, variant

N = 50
_rng = np.random.default_rng(3)
CLOSE = 100.0 + np.cumsum(_rng.normal(0, 1, N))
CLOSE[7] = np.nan
ARRAYS = {
    "timestamps": np.arange(N, dtype=np.int64) * 60_000_000_000,
    "entries": np.arange(N) % 9 == 0,
    "exits": np.arange(N) % 9 == 4,
    "high": CLOSE + 1.0,
    "low": CLOSE - 1.0,
    "volume": np.full(N, 1e3),
}
SCALARS = {"period": 3, "step": 5, "unit": "m", "segment": "equity_intraday"}


def base_call(fn):
    """Arguments of a call that succeeds, or None for a function without array
    parameters."""
    args = {}
    for p in params(fn):
        if p.default is not inspect.Parameter.empty:
            continue
        if p.name in ARRAYS:
            args[p.name] = ARRAYS[p.name]
        elif p.name in SCALARS:
            args[p.name] = SCALARS[p.name]
        else:
            args[p.name] = CLOSE
    if not any(isinstance(v, np.ndarray) for v in args.values()):
        return None
    # Only a call that works as given can show what each presentation changes; functions
    # whose required arguments are not plain series (lists of tuples, say) are left to the
    # call fuzzing.
    try:
        fn(**args)
    except Exception:
        return None
    return args


CASES = [(name, fn, param) for name, fn in FUNCTIONS if base_call(fn)
         for param, value in base_call(fn).items() if isinstance(value, np.ndarray)]
# Refused outright: neither the dtype nor the dimensions of a plain 1-d array.
WRONG_TYPE = {"float32", "int32", "complex", "datetime", "object", "byteswapped", "zero_d",
              "two_d", "column", "fortran_2d", "list", "tuple", "memoryview", "array_like"}
NOT_CONTIGUOUS = {"strided", "reversed"}


def results_equal(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(results_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b, equal_nan=True)
    return type(a) is type(b) and repr(a) == repr(b)


@pytest.mark.parametrize("name, fn, param", CASES, ids=[f"{n}-{p}" for n, _, p in CASES])
@pytest.mark.parametrize("how", VARIANT_NAMES)
def test_array_presentations(name, fn, param, how):
    args = base_call(fn)
    expected = fn(**args)
    plain = args[param]
    args[param] = variant(plain, how)
    if how in SAME_AS_PLAIN or (how == "byteswapped" and plain.dtype == bool):
        # (A bool has no byte order to swap.)
        assert results_equal(fn(**args), expected)
    elif how in WRONG_TYPE or (how == "uint8_as_bool" and plain.dtype != bool):
        with pytest.raises(TypeError, match=f"^argument '{param}': "):
            fn(**args)
    elif how in NOT_CONTIGUOUS:
        with pytest.raises((q.InternalError, ValueError), match=param):
            fn(**args)
    elif how == "uint8_as_bool":
        # Bytes 2..255 viewed as bool are true, like 1.
        args[param] = (plain.astype(np.uint8) * np.uint8(7)).view(bool)
        assert results_equal(fn(**args), expected)
    elif how == "longlong":
        # The same 64-bit integers under another dtype object: read like int64, refused
        # (naming the parameter) where the parameter is not an int64 array.
        try:
            got = fn(**args)
        except TypeError as e:
            assert plain.dtype != np.int64 and str(e).startswith(f"argument '{param}': "), e
        else:
            assert plain.dtype == np.int64 and results_equal(got, expected)
    else:
        raise AssertionError(f"no expectation for presentation {how}")
