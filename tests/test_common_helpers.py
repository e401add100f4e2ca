"""The header-only helpers of src/common/, called directly through the probe and compared
with plain-Python computations: SplitMix64, floor division and the local day, ASCII case
folding, and the NaN-skipping max/min with its tie rule."""

import itertools
import math
import struct

import pytest

from common_probe import probe as native

MASK = (1 << 64) - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1
NS_PER_DAY = 86_400_000_000_000


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    return native.build(tmp_path_factory.mktemp("common_probe"))


# ---- SplitMix64 ------------------------------------------------------------------------------

def splitmix64(seed, count):
    state, out = seed, []
    for _ in range(count):
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        out.append(z ^ (z >> 31))
    return out


@pytest.mark.parametrize("seed", [0, 1, 42, 0x9E3779B97F4A7C15, MASK, MASK - 0x9E3779B97F4A7C14])
def test_splitmix64_stream(seed, probe):
    answer = probe.one("splitmix", seed, 8).split(" ")
    want = splitmix64(seed, 8)
    assert [int(a.split(",")[0]) for a in answer] == want
    # Uniform draws: the top 53 bits, scaled exactly into [0, 1).
    draws = [float.fromhex(a.split(",")[1]) for a in answer]
    assert draws == [(w >> 11) / 2.0**53 for w in want]
    assert all(0.0 <= d < 1.0 for d in draws)


# ---- floor division and local days -----------------------------------------------------------

NUMERATORS = [0, 1, -1, 59, 60, 61, -59, -60, -61, I64_MAX, I64_MIN, I64_MIN + 1, I64_MAX - 1]
DIVISORS = [1, 7, 60, NS_PER_DAY, I64_MAX]


@pytest.mark.parametrize("b", DIVISORS)
@pytest.mark.parametrize("a", NUMERATORS)
def test_floor_div(a, b, probe):
    assert int(probe.one("floor_div", a, b)) == a // b


OFFSETS = [0, 19_800_000_000_000, -19_800_000_000_000, I64_MAX, I64_MIN, 1, -1]


@pytest.mark.parametrize("off", OFFSETS)
@pytest.mark.parametrize("ts", NUMERATORS)
def test_local_day_and_offset_division(ts, off, probe):
    # The exact sum, even where it leaves the 64-bit range.
    assert int(probe.one("local_day", ts, off)) == (ts + off) // NS_PER_DAY
    for width in (60_000_000_000, 7 * NS_PER_DAY, 3):
        assert int(probe.one("floor_div_offset", ts, off, width)) == (ts + off) // width


# ---- ASCII case folding ----------------------------------------------------------------------

def ascii_lower(b):
    return bytes(c + 32 if 65 <= c <= 90 else c for c in b)


def ascii_upper(b):
    return bytes(c - 32 if 97 <= c <= 122 else c for c in b)


TEXTS = ["", "NSE-CE", "nfo-opt", "Options_NFO", "@[`{", "ÉQUITY é", "MCX\u0130", "a\tB\x00Z"]


@pytest.mark.parametrize("s", TEXTS)
def test_ascii_case_folding(s, probe):
    raw = s.encode("utf-8")
    # Only A-Z and a-z change; the neighbours of both ranges and every non-ASCII byte stay.
    assert bytes.fromhex(probe.one("lower", native.text(raw))) == ascii_lower(raw)
    assert bytes.fromhex(probe.one("upper", native.text(raw))) == ascii_upper(raw)


@pytest.mark.parametrize("a, b", list(itertools.product(TEXTS + ["nse-ce", "NSE-Ce"], repeat=2)))
def test_ascii_iequals(a, b, probe):
    ra, rb = a.encode("utf-8"), b.encode("utf-8")
    got = probe.one("iequals", native.text(ra) or "", native.text(rb) or "")
    assert got == str(int(ascii_lower(ra) == ascii_lower(rb)))


# ---- max and min ignoring NaN ----------------------------------------------------------------

def bits(x):
    return "nan" if math.isnan(x) else struct.pack("<d", x).hex()


def max_ignoring_nan(a, b):
    # The non-NaN one wins; between equal values the first.
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return b if b > a else a


def min_ignoring_nan(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return b if b < a else a


VALUES = [0.0, -0.0, 1.0, -1.0, float("inf"), float("-inf"), float("nan"), 5e-324]


@pytest.mark.parametrize("a, b", list(itertools.product(VALUES, repeat=2)))
def test_max_and_min_ignoring_nan(a, b, probe):
    got_max, got_min = probe.ask(("max", native.num(a), native.num(b)),
                                 ("min", native.num(a), native.num(b)))
    assert bits(float.fromhex(got_max)) == bits(max_ignoring_nan(a, b))
    assert bits(float.fromhex(got_min)) == bits(min_ignoring_nan(a, b))
