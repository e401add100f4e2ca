"""Ties between +0.0 and -0.0 in every running maximum and minimum.

+0.0 and -0.0 compare equal, so which of them a max or min returns is a choice, and every
path that folds highs and lows must make the same one: of equal values the earliest is
kept (NaN is skipped). The batch rolling folds, stochastic's window folds, the streaming
donchian and atr, and the bar builders' high/low merge are each checked bit for bit against
the plain-Python references, and against each other where they are meant to be twins.
"""

import math
import struct

import numpy as np
import pytest

import _quillon as q
from reference import aggregate as ref_agg
from reference import indicators as ref_ind
from reference import streaming as ref_stream

NAN = float("nan")

# Every ordering of the two zeros that a window of up to three can see, with NaN around
# them (skipped, so it must not change which zero wins) and non-zero values beside them.
# The first rows start and end on zeros of opposite signs, so even a fold over the whole
# row (one aggregated bar) tells "earliest kept" from "latest kept".
SEQUENCES = [
    [0.0, -0.0],
    [-0.0, 0.0],
    [NAN, 0.0, NAN, -0.0],
    [-0.0, NAN, 0.0, -0.0, 0.0],
    [-1.0, 0.0, -0.0],
    [0.0, -0.0, 0.0],
    [-0.0, 0.0, -0.0],
    [0.0, 0.0, -0.0, -0.0, 0.0],
    [NAN, -0.0, 0.0, NAN, 0.0, -0.0],
    [0.0, NAN, -0.0, -0.0, NAN, 0.0],
    [1.0, -0.0, 0.0, -1.0, 0.0, -0.0, 2.0],
    [-1.0, 0.0, -0.0, 1.0, -0.0, 0.0, -2.0],
]
PERIODS = [1, 2, 3, 4]


def bits(x):
    """A float by its bit pattern, so 0.0 and -0.0 differ (every NaN alike)."""
    if x is None:
        return None
    if isinstance(x, tuple):
        return tuple(bits(v) for v in x)
    x = float(x)
    return "nan" if math.isnan(x) else struct.pack("<d", x).hex()


def series_bits(xs):
    return [bits(v) for v in xs]


def seq_id(s):
    return "[" + ",".join(repr(v) for v in s) + "]"


def test_the_reported_disagreement_is_gone():
    # [0.0, -0.0, 0.0] over windows of two: the batch maximum keeps the earlier zero of each
    # window, and the streaming channel now reports the same.
    x = np.array([0.0, -0.0, 0.0])
    batch = q.rolling_max(x, 2)
    ind = q.Indicator.donchian(2)
    streamed = [ind.update_bar(0.0, h, h, 0.0) for h in x]
    assert series_bits(batch[1:]) == series_bits([0.0, -0.0])
    assert [bits(v[0]) for v in streamed[1:]] == series_bits(batch[1:])


@pytest.mark.parametrize("period", PERIODS)
@pytest.mark.parametrize("seq", SEQUENCES, ids=seq_id)
@pytest.mark.parametrize("name", ["rolling_min", "rolling_max"])
def test_rolling_extremes(name, seq, period):
    got = getattr(q, name)(np.array(seq), period)
    want = getattr(ref_ind, name)(seq, period)
    assert series_bits(got) == series_bits(want)


@pytest.mark.parametrize("period", PERIODS)
@pytest.mark.parametrize("seq", SEQUENCES, ids=seq_id)
def test_stochastic_lowest_low(seq, period):
    # Only the lowest low's zero reaches %K: with a close of -0.0, close - LL is -0.0 when
    # LL is +0.0 and +0.0 when LL is -0.0, and a highest high of 1 keeps the range positive.
    n = len(seq)
    high = [1.0] * n
    for close in (-0.0, 0.0):
        closes = [close] * n
        k, d = q.stochastic(np.array(high), np.array(seq), np.array(closes), period, 1)
        want_k, want_d = ref_ind.stochastic(high, seq, closes, period, 1)
        assert series_bits(k) == series_bits(want_k)
        assert series_bits(d) == series_bits(want_d)


@pytest.mark.parametrize("period", PERIODS)
@pytest.mark.parametrize("seq", SEQUENCES, ids=seq_id)
def test_streaming_donchian(seq, period):
    ind = q.Indicator.donchian(period)
    twin = ref_stream.Donchian(period)
    for x in seq:
        # Highs and lows run in opposite orders so both folds see both orders of the zeros.
        assert bits(ind.update_bar(0.0, x, -x, 0.0)) == bits(twin.update(x, -x, 0.0))


@pytest.mark.parametrize("period", PERIODS)
@pytest.mark.parametrize("seq", SEQUENCES, ids=seq_id)
def test_streaming_donchian_matches_the_batch_extremes(seq, period):
    # The channel is rolling_max of the highs and rolling_min of the lows wherever the batch
    # has a value (it differs only for windows without one).
    ind = q.Indicator.donchian(period)
    highs, lows = np.array(seq), -np.array(seq)
    upper, lower = q.rolling_max(highs, period), q.rolling_min(lows, period)
    for i, (h, lo) in enumerate(zip(highs, lows)):
        v = ind.update_bar(0.0, h, lo, 0.0)
        if not math.isnan(upper[i]):
            assert bits(v[0]) == bits(upper[i])
        if not math.isnan(lower[i]):
            assert bits(v[1]) == bits(lower[i])


# A true range whose first candidate, high - low, is -0.0 and ties with the +0.0 distances
# to the previous close; after a negative first range and period 1 the average carries the
# tie's sign: (1 - 1) * -1 + tr * 1 is -0.0 only when tr is.
ATR_BARS = [
    [(-1.0, 0.0, 0.0), (-0.0, 0.0, 0.0), (-0.0, 0.0, 0.0)],
    [(-1.0, 0.0, 0.0), (-0.0, 0.0, -0.0), (0.0, 0.0, 0.0), (-0.0, 0.0, 0.0)],
    [(-2.0, 0.0, 0.0), (NAN, 0.0, 0.0), (-0.0, 0.0, 0.0)],
]


@pytest.mark.parametrize("period", [1, 2])
@pytest.mark.parametrize("bars", ATR_BARS)
def test_atr_true_range_ties(bars, period):
    ind = q.Indicator.atr(period)
    twin = ref_stream.Atr(period)
    streamed = []
    for h, lo, c in bars:
        v = ind.update_bar(0.0, h, lo, c)
        assert bits(v) == bits(twin.update(h, lo, c))
        streamed.append(v)
    high, low, close = (np.array(col) for col in zip(*bars))
    batch = q.atr(high, low, close, period)
    assert series_bits(batch) == series_bits(ref_ind.atr(*(list(a) for a in (high, low, close)),
                                                         period))
    # Twins wherever the batch fills a value.
    for i in range(period, len(bars)):
        assert bits(streamed[i]) == bits(batch[i])


# Units whose builders run the merge through different loops: the count builder's, the
# time builder's, the calendar builder's and the flow builder's. Each is set up so the
# whole table falls into one bar, so the flush returns the merged high and low.
UNITS = [(100, "tick"), (1, "m"), (1, "month"), (1000, "volume_imbalance")]


def rows_of(seq):
    n = len(seq)
    ts = [60_000_000_000 * 20_000_000 + i for i in range(n)]  # one minute, one month
    return ts, [1.0] * n, list(seq), [-v for v in seq], [1.0] * n, [1.0] * n


@pytest.mark.parametrize("step, unit", UNITS, ids=[u for _, u in UNITS])
@pytest.mark.parametrize("seq", SEQUENCES, ids=seq_id)
def test_aggregate_bars_high_low(seq, step, unit):
    ts, o, h, lo, c, v = rows_of(seq)
    got = q.aggregate_bars(np.array(ts, dtype=np.int64), *(np.array(a) for a in (o, h, lo, c, v)),
                           step, unit)
    want = ref_agg.aggregate_bars(ts, o, h, lo, c, v, step, unit)
    assert len(got[0]) == len(want) == 1
    assert [bits(got[2][0]), bits(got[3][0])] == [bits(want[0][2]), bits(want[0][3])]


@pytest.mark.parametrize("step, unit", UNITS, ids=[u for _, u in UNITS])
@pytest.mark.parametrize("seq", SEQUENCES, ids=seq_id)
def test_bar_aggregator_high_low(seq, step, unit):
    ts, o, h, lo, c, v = rows_of(seq)
    agg = q.BarAggregator(step, unit)
    twin = ref_agg.make_builder(step, unit)
    for row in zip(ts, o, h, lo, c, v):
        assert bits(agg.push_bar(*row)) == bits(twin.push((*row, 0.0)))
    got, want = agg.flush(), twin.flush()
    assert bits(got[2:4]) == bits(want[2:4])
