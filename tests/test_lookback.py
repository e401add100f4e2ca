"""The warm-up each batch indicator actually produces, against its textbook warm-up.

Each batch indicator declares its lookback (the index of its first value) beside its
computation and sizes its warm-up with it. tests/reference/lookbacks.py states the textbook
warm-up of each output independently; the C++ tests (tests/cpp/test_lookback.cpp) hold the
declared lookback functions to that table, and here the outputs over real price series (no
NaN in them) must start exactly there: NaN before, a value at it.
"""

import csv
import math
import pathlib

import numpy as np
import pytest

import _quillon as q
from quillon import datasets
from reference.lookbacks import warm_up

TESTS = pathlib.Path(__file__).parent


def minute_bars():
    with open(TESTS / "data" / "reliance_1m.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    return {k: np.array([float(r[k]) for r in rows]) for k in ("open", "high", "low", "close",
                                                              "volume")}


SERIES = {s: (lambda s=s: datasets.load_daily(s)) for s in datasets.available()}
SERIES["reliance_1m"] = minute_bars


def hlc(d):
    return d["high"], d["low"], d["close"]


# (output, how to compute it, its warm-up in tests/reference/lookbacks.py).
OUTPUTS = [
    ("sma", lambda d, p, r: q.sma(d["close"], p), "sma"),
    ("ema", lambda d, p, r: q.ema(d["close"], p), "ema"),
    ("rsi", lambda d, p, r: q.rsi(d["close"], p), "rsi"),
    ("macd line", lambda d, p, r: q.macd(d["close"], r, p, r)[0], "macd_line"),
    ("macd signal", lambda d, p, r: q.macd(d["close"], r, p, r)[1], "macd_signal"),
    ("macd histogram", lambda d, p, r: q.macd(d["close"], r, p, r)[2], "macd_signal"),
    ("stochastic %K", lambda d, p, r: q.stochastic(*hlc(d), p, r)[0], "stochastic_k"),
    ("stochastic %D", lambda d, p, r: q.stochastic(*hlc(d), p, r)[1], "stochastic_d"),
    ("atr", lambda d, p, r: q.atr(*hlc(d), p), "atr"),
    ("bollinger upper", lambda d, p, r: q.bollinger_bands(d["close"], p)[0], "bollinger"),
    ("bollinger middle", lambda d, p, r: q.bollinger_bands(d["close"], p)[1], "bollinger"),
    ("bollinger lower", lambda d, p, r: q.bollinger_bands(d["close"], p)[2], "bollinger"),
    ("adx", lambda d, p, r: q.adx(*hlc(d), p), "adx"),
    ("supertrend line", lambda d, p, r: q.supertrend(*hlc(d), p)[0], "supertrend"),
    ("rolling_min", lambda d, p, r: q.rolling_min(d["low"], p), "rolling"),
    ("rolling_max", lambda d, p, r: q.rolling_max(d["high"], p), "rolling"),
]

# (period, second period): the macd pair is (slow, fast = signal), stochastic's (k, d).
PERIODS = [(2, 1), (3, 2), (14, 3), (26, 9), (200, 50)]


def nan_prefix(values):
    n = 0
    for v in values:
        if not math.isnan(v):
            break
        n += 1
    return n


@pytest.mark.parametrize("p, r", PERIODS, ids=[f"{p}-{r}" for p, r in PERIODS])
@pytest.mark.parametrize("name, compute, lookback", OUTPUTS, ids=[o[0] for o in OUTPUTS])
@pytest.mark.parametrize("series", sorted(SERIES))
def test_warm_up_is_the_textbook_one(series, name, compute, lookback, p, r):
    data = SERIES[series]()
    expected = warm_up(lookback, p, r)
    out = compute(data, p, r)
    assert len(out) > expected + 1
    assert nan_prefix(out) == expected


@pytest.mark.parametrize("p", [2, 10, 50])
@pytest.mark.parametrize("series", sorted(SERIES))
def test_supertrend_direction_is_zero_exactly_over_the_warm_up(series, p):
    data = SERIES[series]()
    expected = warm_up("supertrend", p)
    direction = q.supertrend(*hlc(data), p)[1]
    assert direction[:expected].tolist() == [0] * expected
    assert all(d in (1, -1) for d in direction[expected:].tolist())


@pytest.mark.parametrize("series", sorted(SERIES))
def test_vwap_is_defined_from_the_first_traded_bar(series):
    # No period: only bars before any volume has traded have no average price.
    data = SERIES[series]()
    untraded = 0
    while untraded < len(data["volume"]) and data["volume"][:untraded + 1].sum() <= 0:
        untraded += 1
    expected = warm_up("vwap")
    assert expected == 0
    assert nan_prefix(q.vwap(*hlc(data), data["volume"])) == expected + untraded


@pytest.mark.parametrize("name, lookback, n", [
    # Inputs of exactly lookback + 1 bars: one value at the end for most outputs, none for
    # atr and supertrend, which need one bar more than their seed.
    ("sma", "sma", 5), ("ema", "ema", 5), ("rsi", "rsi", 6),
    ("rolling_max", "rolling", 5), ("adx", "adx", 10),
])
def test_a_series_of_lookback_plus_one_has_one_value(name, lookback, n):
    data = datasets.load_daily("INFY")
    short = {k: v[:n].copy() for k, v in data.items()}
    expected = warm_up(lookback, 5)
    assert expected + 1 == n
    fn = {"sma": lambda: q.sma(short["close"], 5), "ema": lambda: q.ema(short["close"], 5),
          "rsi": lambda: q.rsi(short["close"], 5),
          "rolling_max": lambda: q.rolling_max(short["high"], 5),
          "adx": lambda: q.adx(*hlc(short), 5)}[name]
    out = fn()
    assert nan_prefix(out) == expected and not math.isnan(out[-1])


@pytest.mark.parametrize("fn", [lambda d, p: q.atr(*hlc(d), p),
                                lambda d, p: q.supertrend(*hlc(d), p)[0]],
                         ids=["atr", "supertrend"])
def test_atr_needs_one_bar_beyond_its_lookback(fn):
    data = datasets.load_daily("INFY")
    expected = warm_up("atr", 5)
    exact = {k: v[:expected + 1].copy() for k, v in data.items()}
    longer = {k: v[:expected + 2].copy() for k, v in data.items()}
    assert nan_prefix(fn(exact, 5)) == expected + 1  # all NaN
    assert nan_prefix(fn(longer, 5)) == expected
