"""Bit-for-bit equality of numbers and arrays, the one comparison the tests use when results
must be reproducible to the last bit. Signed zeros always differ (-0.0 is not 0.0); NaNs are
alike whatever their payload and sign unless nan_payload=True, which compares NaN bits too."""

import math
import struct

import numpy as np


def bits(x, *, nan_payload=False):
    """The exact identity of x, to compare with == or use as a key: floats (Python or NumPy,
    scalars or arrays) by bit pattern, arrays with their dtype and shape, tuples and lists
    element by element, anything else as itself."""
    if isinstance(x, (tuple, list)):
        return tuple(bits(v, nan_payload=nan_payload) for v in x)
    if isinstance(x, np.ndarray):
        if x.dtype.kind == "O":
            return ("array", x.shape, bits(x.tolist(), nan_payload=nan_payload))
        a = np.ascontiguousarray(x)
        if a.dtype.kind in "fc" and not nan_payload:
            a = np.where(np.isnan(a), np.array(np.nan, dtype=a.dtype), a)
        return ("array", x.dtype.str, x.shape, a.tobytes())
    if isinstance(x, (float, np.floating)):
        if math.isnan(x) and not nan_payload:
            return "nan"
        return struct.pack("<d", float(x))
    return x


def same_bits(a, b, *, nan_payload=False):
    return bits(a, nan_payload=nan_payload) == bits(b, nan_payload=nan_payload)


def _show(x):
    if isinstance(x, (float, np.floating)):
        return f"{float(x)!r} ({float(x).hex()})"
    return repr(x)


def assert_same_bits(got, expected, *, nan_payload=False):
    """Asserts got and expected are bit-identical. A list or tuple expected for an array is
    first made an array of got's dtype, so literal expectations read naturally."""
    if isinstance(got, np.ndarray) and not isinstance(expected, np.ndarray):
        expected = np.asarray(expected, dtype=got.dtype)
    if same_bits(got, expected, nan_payload=nan_payload):
        return
    lines = ["not bit-identical"]
    if isinstance(got, np.ndarray) and isinstance(expected, np.ndarray):
        lines.append(f"dtype {got.dtype} vs {expected.dtype}, shape {got.shape} vs {expected.shape}")
        if got.shape == expected.shape:
            flat_g, flat_e = got.ravel().tolist(), expected.ravel().tolist()
            wrong = [i for i, (g, e) in enumerate(zip(flat_g, flat_e))
                     if not same_bits(g, e, nan_payload=nan_payload)]
            lines.append(f"{len(wrong)} of {len(flat_g)} elements differ; first:")
            lines += [f"  [{i}] {_show(flat_g[i])} vs {_show(flat_e[i])}" for i in wrong[:5]]
    else:
        lines += [f"  got:      {_show(got)}", f"  expected: {_show(expected)}"]
    raise AssertionError("\n".join(lines))
