"""Writes the tables of the C++ tests that compare the core with the plain-Python reference
implementations in tests/reference/: the cases live here, the expected values come from the
reference at build time, so the C++ side never computes its own expectations.

Usage: python reference_tables.py OUTPUT.inc
"""

import itertools
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from reference import common, fees, grids, lookbacks, xoshiro  # noqa: E402

# Prices, quantities and notionals chosen around the brokerage cap (20 / 0.0003 = 66,666.67),
# tiny and huge notionals, negative quantities (short legs pass signed sizes) and
# non-representable decimals.
LEGS = [
    (500.0, 100.0), (510.0, 100.0), (120.0, 50.0), (1000.0, 100.0), (1000.0, 50.0),
    (666.6666666, 100.0), (1.0, 1.0), (0.05, 1.0), (19999.95, 75.0), (123.45, -7.0),
    (0.1, 0.3), (2.5e6, 1e4), (0.0, 10.0),
]

# segment, buy price, sell price, quantity: a long round trip.
TRADES = [("equity_intraday", 500.0, 510.0, 100.0)]

FLAT_LEGS = [(0.001, 500.0, 100.0), (0.0, 500.0, 100.0), (0.0025, 123.45, -7.0),
             (-0.001, 10.0, 3.0)]

# quantity, increment, the hand figure (None: reference only)
QUANTITY_GRID = [
    (12.3000000001, 0.1, 12.3),  # within tolerance of the grid: kept, not floored to 12.2
    (12.37, 0.1, 12.3),
    (12.3, 0.1, 12.3),
    (12.29999999, 0.1, 12.3),    # 1e-7 steps below 123 steps: inside 123 × 1e-9 steps
    (12.2999999, 0.1, 12.2),     # 1e-6 steps below: outside tolerance, floored
    (0.3, 0.1, 0.30000000000000004),  # 3 × 0.1, the grid point itself
    (999.000999000999, 1.0, 999.0),
    (7.0, 0.0, 7.0),             # no grid
    (7.0, -1.0, 7.0),
    (0.05, 0.1, 0.0),
    (1e-12, 0.1, 0.0),
    (2.5, 1.0, 2.0),
]
QUANTITY_GRID += [(q / 7.0, inc, None) for q in range(0, 4000, 37)
                  for inc in (0.1, 0.01, 0.25, 1.0, 3.0)]
QUANTITY_GRID += [(k * inc * (1 + d), inc, None) for k in (1, 123, 10**6) for inc in (0.1, 0.001)
                  for d in (1e-10, -1e-10, 2e-9, -2e-9, 0.0)]

# quantity, lot, increment
ENTRY_QUANTITY = [
    (999.000999000999, 75.0, 0.0),  # 975: whole lots of 75
    (999.0, 0.0, 0.0),
    (1000.0, 75.0, 0.0),
    (130.0, 25.0, 10.0),             # 125 whole lots, then the 10-step floor: 120
    (74.9, 75.0, 0.0),               # less than a lot: 0 (refused later as ZeroSize)
    (12.37, 1.5, 0.1),
]

# level, increment, direction, the hand figure (None: reference only)
PRICE_GRID = [
    (101.23, 0.05, 1, 101.2),    # long: off-grid levels move down
    (101.23, 0.05, -1, 101.25),  # short: up
    (101.25, 0.05, 1, 101.25),   # on the grid either way
    (101.25, 0.05, -1, 101.25),
    (95.0000000001, 0.05, -1, 95.0),  # binary noise stays on the grid point, even short
    (94.9999999999, 0.05, 1, 95.0),
    (0.07, 0.05, -1, 0.1),
    (101.23, 0.0, 1, 101.23),    # no grid
    (-0.07, 0.05, 1, -0.1),
]
PRICE_GRID += [(95.0 + i * 0.0137, inc, d, None) for i in range(300)
               for inc in (0.05, 0.01, 0.25, 5.0) for d in (1, -1)]

# margin_init, margin_maint, leverage; None for both rates: no InstrumentSpec attached.
MARGIN = [
    (0.0, 0.0, 1.0),    # fully funded: initial 1, no maintenance requirement
    (0.0, 0.0, 5.0),    # 0.2 initial, 0.1 maintenance
    (0.0, 0.0, 0.5),    # leverage below 1 counts as 1
    (0.12, 0.0, 5.0),   # explicit initial, maintenance half of it
    (0.12, 0.09, 5.0),  # explicit both
    (0.0, 0.09, 1.0),   # explicit maintenance even when fully funded
    (1.5, 0.0, 10.0),   # an initial rate above 1: no maintenance requirement
    (-0.1, -0.1, 4.0),  # non-positive rates mean "derive"
    (0.0, 0.0, float("nan")),
    (None, None, 1.0),
    (None, None, 4.0),
]


# ---- shared helpers (common/) -----------------------------------------------------------------

MASK = (1 << 64) - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1

# Seeds at both ends of the range and the one whose first increment wraps the state to 0.
SPLITMIX_SEEDS = [0, 1, 42, 0x9E3779B97F4A7C15, MASK, MASK - 0x9E3779B97F4A7C14]
SPLITMIX_DRAWS = 8

# Generator states: seeded ones (as the Monte Carlo seeds them) and raw ones, the state with
# one bit set among them (the jump of a state that sparse shows every bit of the polynomial).
XOSHIRO_SEEDS = [0, 42, 2**64 - 1]
XOSHIRO_STATES = [[0, 0, 0, 1], [1, 2, 3, 4], [MASK, 0, MASK, 0x0123456789ABCDEF]]
XOSHIRO_DRAWS = 8

NUMERATORS = [0, 1, -1, 59, 60, 61, -59, -60, -61, I64_MAX, I64_MIN, I64_MIN + 1, I64_MAX - 1]
DIVISORS = [1, 7, 60, common.NS_PER_DAY, I64_MAX]
# IST and its mirror, the ends of the range (the sum leaves 64 bits) and the smallest steps.
OFFSETS = [0, 19_800_000_000_000, -19_800_000_000_000, I64_MAX, I64_MIN, 1, -1]
WIDTHS = [60_000_000_000, 7 * common.NS_PER_DAY, 3, common.NS_PER_DAY]

# The neighbours of both letter ranges, multi-byte UTF-8 (whose bytes must not change),
# a tab and an embedded NUL.
TEXTS = ["", "NSE-CE", "nfo-opt", "Options_NFO", "@[`{", "ÉQUITY é", "MCX\u0130", "a\tB\x00Z"]
IEQUALS_TEXTS = TEXTS + ["nse-ce", "NSE-Ce"]

# Signed zeros (the tie rule), infinities, NaN and the smallest subnormal.
EXTREMA_VALUES = [0.0, -0.0, 1.0, -1.0, float("inf"), float("-inf"), float("nan"), 5e-324]

# ---- lookbacks -------------------------------------------------------------------------------

# (period, second period) pairs, from the smallest period to one far beyond any series.
LOOKBACK_PERIODS = [(p, r) for p in (1, 2, 3, 5, 14, 26, 200, 2**40)
                    for r in (1, 2, 3, 9, 50)]
ONE_PERIOD = {"sma", "ema", "rsi", "macd_line", "stochastic_k", "atr", "bollinger", "adx",
              "supertrend", "rolling"}


def i64(x):
    """A C++ expression for the 64-bit integer x (the most negative has no literal)."""
    if x == I64_MIN:
        return "(-9223372036854775807LL - 1)"
    return f"{x}LL"


def u64(x):
    return f"{x}ULL"


def bytes_literal(b):
    """A std::string_view of exactly these bytes, NULs included."""
    return 'std::string_view("' + "".join(f"\\x{c:02x}" for c in b) + f'", {len(b)})'


def num(x):
    """A C++ expression for the double x, exact to the bit."""
    if x is None:
        return "std::nullopt"
    if math.isnan(x):
        return "std::numeric_limits<double>::quiet_NaN()"
    if math.isinf(x):
        return ("-" if x < 0 else "") + "std::numeric_limits<double>::infinity()"
    return x.hex()


def row(*fields):
    return "    {" + ", ".join(fields) + "},"


def parts(p):
    return [num(p[c]) for c in (*fees.COMPONENTS, "total")]


def tables():
    out = ["// Generated by tests/cpp/reference_tables.py from tests/reference/; do not edit.", ""]
    out.append("inline const FeeLegRow FEE_LEGS[] = {")
    for segment in fees.SEGMENTS:
        for side in ("buy", "sell"):
            for price, qty in LEGS:
                out.append(row(f'"{segment}"', f'"{side}"', num(price), num(qty),
                               *parts(fees.itemised_leg(segment, side, price, qty))))
    out.append("};")
    out.append("inline const FeeTradeRow FEE_TRADES[] = {")
    for segment, buy, sell, qty in TRADES:
        total = fees.add_legs(fees.itemised_leg(segment, "buy", buy, qty),
                              fees.itemised_leg(segment, "sell", sell, qty))
        out.append(row(f'"{segment}"', num(buy), num(sell), num(qty), *parts(total)))
    out.append("};")
    out.append("inline const FlatLegRow FLAT_LEGS[] = {")
    for rate, price, qty in FLAT_LEGS:
        out.append(row(num(rate), num(price), num(qty), num(fees.flat_leg(rate, price, qty))))
    out.append("};")
    out.append("inline const GridRow QUANTITY_GRID[] = {")
    for q, inc, hand in QUANTITY_GRID:
        out.append(row(num(q), num(inc), "0", num(grids.snap_quantity(q, inc)), num(hand)))
    out.append("};")
    out.append("inline const EntryQuantityRow ENTRY_QUANTITY[] = {")
    for q, lot, inc in ENTRY_QUANTITY:
        out.append(row(num(q), num(lot), num(inc), num(grids.entry_quantity(q, lot, inc))))
    out.append("};")
    out.append("inline const GridRow PRICE_GRID[] = {")
    for level, inc, d, hand in PRICE_GRID:
        out.append(row(num(level), num(inc), str(d), num(grids.snap_price(level, inc, d)),
                       num(hand)))
    out.append("};")
    out.append("inline const MarginRow MARGIN[] = {")
    for init, maint, lev in MARGIN:
        spec = "true" if init is not None else "false"
        out.append(row(spec, num(init or 0.0), num(maint or 0.0), num(lev),
                       num(grids.initial_margin_rate(init, lev)),
                       num(grids.maintenance_margin_rate(init, maint, lev))))
    out.append("};")
    out += common_tables()
    out += lookback_table()
    return "\n".join(out) + "\n"


def common_tables():
    out = ["inline const SplitMixRow SPLITMIX[] = {"]
    for seed in SPLITMIX_SEEDS:
        words = common.splitmix64(seed, SPLITMIX_DRAWS)
        out.append(row(u64(seed), "{" + ", ".join(u64(w) for w in words) + "}",
                       "{" + ", ".join(num(common.uniform(w)) for w in words) + "}"))
    out.append("};")
    # The jumped states come from the 2^128-th power of the update's bit matrix, not from a
    # jump polynomial.
    out.append("inline const XoshiroRow XOSHIRO[] = {")
    for state in [xoshiro.seeded(seed) for seed in XOSHIRO_SEEDS] + XOSHIRO_STATES:
        words = xoshiro.Xoshiro(state)
        draws = [words.next() for _ in range(XOSHIRO_DRAWS)]
        once = xoshiro.jump(state)
        twice = xoshiro.jump(once)
        out.append(row(*("{" + ", ".join(u64(w) for w in ws) + "}"
                         for ws in (state, draws, once, twice))))
    out.append("};")
    out.append("inline const FloorDivRow FLOOR_DIV[] = {")
    for a, b in itertools.product(NUMERATORS, DIVISORS):
        out.append(row(i64(a), i64(b), i64(a // b)))
    out.append("};")
    # The exact sum, even where it leaves the 64-bit range.
    out.append("inline const FloorDivOffsetRow FLOOR_DIV_OFFSET[] = {")
    for ts, off, width in itertools.product(NUMERATORS, OFFSETS, WIDTHS):
        out.append(row(i64(ts), i64(off), i64(width), i64((ts + off) // width)))
    out.append("};")
    out.append("inline const CaseFoldRow CASE_FOLD[] = {")
    for t in TEXTS:
        raw = t.encode("utf-8")
        out.append(row(bytes_literal(raw), bytes_literal(common.ascii_lower(raw)),
                       bytes_literal(common.ascii_upper(raw))))
    out.append("};")
    out.append("inline const IEqualsRow IEQUALS[] = {")
    for a, b in itertools.product(IEQUALS_TEXTS, repeat=2):
        ra, rb = a.encode("utf-8"), b.encode("utf-8")
        same = common.ascii_lower(ra) == common.ascii_lower(rb)
        out.append(row(bytes_literal(ra), bytes_literal(rb), "true" if same else "false"))
    out.append("};")
    out.append("inline const ExtremaRow EXTREMA[] = {")
    for a, b in itertools.product(EXTREMA_VALUES, repeat=2):
        out.append(row(num(a), num(b), num(common.max_ignoring_nan(a, b)),
                       num(common.min_ignoring_nan(a, b))))
    out.append("};")
    return out


def lookback_table():
    out = ["inline const LookbackRow LOOKBACKS[] = {"]
    for name in lookbacks.WARM_UP:
        if name == "vwap":
            pairs = [(0, 0)]
        elif name in ONE_PERIOD:
            pairs = sorted({(p, 0) for p, _ in LOOKBACK_PERIODS})
        else:
            pairs = LOOKBACK_PERIODS
        for p, r in pairs:
            out.append(row(f'"{name}"', u64(p), u64(r), u64(lookbacks.warm_up(name, p, r))))
    out.append("};")
    return out


if __name__ == "__main__":
    text = tables()
    target = Path(sys.argv[1])
    # Rewritten only when changed, so an unchanged table does not rebuild its tests.
    if not target.exists() or target.read_text() != text:
        target.write_text(text)
