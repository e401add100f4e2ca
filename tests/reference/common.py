"""Plain-Python twins of the small shared helpers: the SplitMix64 stream (raw words and
uniform draws), ASCII case folding and the NaN-skipping max/min with its tie rule. Floor
division and the local day need no twin: Python's // on unbounded integers is the exact
floor the 64-bit code must reproduce."""

import math

MASK = (1 << 64) - 1
NS_PER_DAY = 86_400_000_000_000


def splitmix64(seed, count):
    """The first `count` raw outputs from `seed`."""
    state, out = seed & MASK, []
    for _ in range(count):
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        out.append(z ^ (z >> 31))
    return out


def uniform(word):
    """The uniform draw of one raw output: its top 53 bits, scaled exactly into [0, 1)."""
    return (word >> 11) / 2.0**53


def ascii_lower(b):
    return bytes(c + 32 if 65 <= c <= 90 else c for c in b)


def ascii_upper(b):
    return bytes(c - 32 if 97 <= c <= 122 else c for c in b)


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
