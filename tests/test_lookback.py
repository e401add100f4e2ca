"""Lookbacks of the batch indicators against the NaN warm-up they actually produce.

Each batch indicator declares its lookback (the index of its first value) beside its
computation and sizes its warm-up with it. The probe reads those functions; the table below
states the textbook warm-up of each output independently; and the outputs over real
price series (no NaN in them) must start exactly there: NaN before, a value at it.
"""

import csv
import math
import pathlib

import numpy as np
import pytest

import _quillon as q
from common_probe import probe as native
from quillon import datasets

TESTS = pathlib.Path(__file__).parent


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    return native.build(tmp_path_factory.mktemp("common_probe"))


def minute_bars():
    with open(TESTS / "data" / "reliance_1m.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    return {k: np.array([float(r[k]) for r in rows]) for k in ("open", "high", "low", "close",
                                                              "volume")}


SERIES = {s: (lambda s=s: datasets.load_daily(s)) for s in datasets.available()}
SERIES["reliance_1m"] = minute_bars


def hlc(d):
    return d["high"], d["low"], d["close"]


# (output, how to compute it, the probe's lookback command, the textbook warm-up).
OUTPUTS = [
    ("sma", lambda d, p, r: q.sma(d["close"], p), lambda p, r: ("sma", p), lambda p, r: p - 1),
    ("ema", lambda d, p, r: q.ema(d["close"], p), lambda p, r: ("ema", p), lambda p, r: p - 1),
    # The first RSI needs p price changes, so p + 1 prices.
    ("rsi", lambda d, p, r: q.rsi(d["close"], p), lambda p, r: ("rsi", p), lambda p, r: p),
    ("macd line", lambda d, p, r: q.macd(d["close"], r, p, r)[0],
     lambda p, r: ("macd_line", p), lambda p, r: p - 1),
    ("macd signal", lambda d, p, r: q.macd(d["close"], r, p, r)[1],
     lambda p, r: ("macd_signal", p, r), lambda p, r: (p - 1) + (r - 1)),
    ("macd histogram", lambda d, p, r: q.macd(d["close"], r, p, r)[2],
     lambda p, r: ("macd_signal", p, r), lambda p, r: (p - 1) + (r - 1)),
    ("stochastic %K", lambda d, p, r: q.stochastic(*hlc(d), p, r)[0],
     lambda p, r: ("stochastic_k", p), lambda p, r: p - 1),
    ("stochastic %D", lambda d, p, r: q.stochastic(*hlc(d), p, r)[1],
     lambda p, r: ("stochastic_d", p, r), lambda p, r: (p - 1) + (r - 1)),
    ("atr", lambda d, p, r: q.atr(*hlc(d), p), lambda p, r: ("atr", p), lambda p, r: p - 1),
    ("bollinger upper", lambda d, p, r: q.bollinger_bands(d["close"], p)[0],
     lambda p, r: ("bollinger", p), lambda p, r: p - 1),
    ("bollinger middle", lambda d, p, r: q.bollinger_bands(d["close"], p)[1],
     lambda p, r: ("bollinger", p), lambda p, r: p - 1),
    ("bollinger lower", lambda d, p, r: q.bollinger_bands(d["close"], p)[2],
     lambda p, r: ("bollinger", p), lambda p, r: p - 1),
    # p bars for the first directional sums, then p DX values averaged.
    ("adx", lambda d, p, r: q.adx(*hlc(d), p), lambda p, r: ("adx", p), lambda p, r: 2 * p - 1),
    ("supertrend line", lambda d, p, r: q.supertrend(*hlc(d), p)[0],
     lambda p, r: ("supertrend", p), lambda p, r: p - 1),
    ("rolling_min", lambda d, p, r: q.rolling_min(d["low"], p),
     lambda p, r: ("rolling", p), lambda p, r: p - 1),
    ("rolling_max", lambda d, p, r: q.rolling_max(d["high"], p),
     lambda p, r: ("rolling", p), lambda p, r: p - 1),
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
@pytest.mark.parametrize("name, compute, command, textbook", OUTPUTS, ids=[o[0] for o in OUTPUTS])
@pytest.mark.parametrize("series", sorted(SERIES))
def test_warm_up_is_the_declared_lookback(series, name, compute, command, textbook, p, r, probe):
    data = SERIES[series]()
    declared = int(probe.one("lookback", *command(p, r)))
    assert declared == textbook(p, r)
    out = compute(data, p, r)
    assert len(out) > declared + 1
    assert nan_prefix(out) == declared


@pytest.mark.parametrize("p", [2, 10, 50])
@pytest.mark.parametrize("series", sorted(SERIES))
def test_supertrend_direction_is_zero_exactly_over_the_warm_up(series, p, probe):
    data = SERIES[series]()
    declared = int(probe.one("lookback", "supertrend", p))
    direction = q.supertrend(*hlc(data), p)[1]
    assert direction[:declared].tolist() == [0] * declared
    assert all(d in (1, -1) for d in direction[declared:].tolist())


@pytest.mark.parametrize("series", sorted(SERIES))
def test_vwap_is_defined_from_the_first_traded_bar(series, probe):
    # No period: only bars before any volume has traded have no average price.
    data = SERIES[series]()
    untraded = 0
    while untraded < len(data["volume"]) and data["volume"][:untraded + 1].sum() <= 0:
        untraded += 1
    declared = int(probe.one("lookback", "vwap"))
    assert declared == 0
    assert nan_prefix(q.vwap(*hlc(data), data["volume"])) == declared + untraded


@pytest.mark.parametrize("name, command, n", [
    # Inputs of exactly lookback + 1 bars: one value at the end for most outputs, none for
    # atr and supertrend, which need one bar more than their seed.
    ("sma", ("sma", 5), 5), ("ema", ("ema", 5), 5), ("rsi", ("rsi", 5), 6),
    ("rolling_max", ("rolling", 5), 5), ("adx", ("adx", 5), 10),
])
def test_a_series_of_lookback_plus_one_has_one_value(name, command, n, probe):
    data = datasets.load_daily("INFY")
    short = {k: v[:n].copy() for k, v in data.items()}
    declared = int(probe.one("lookback", *command))
    assert declared + 1 == n
    fn = {"sma": lambda: q.sma(short["close"], 5), "ema": lambda: q.ema(short["close"], 5),
          "rsi": lambda: q.rsi(short["close"], 5),
          "rolling_max": lambda: q.rolling_max(short["high"], 5),
          "adx": lambda: q.adx(*hlc(short), 5)}[name]
    out = fn()
    assert nan_prefix(out) == declared and not math.isnan(out[-1])


@pytest.mark.parametrize("fn", [lambda d, p: q.atr(*hlc(d), p),
                                lambda d, p: q.supertrend(*hlc(d), p)[0]],
                         ids=["atr", "supertrend"])
def test_atr_needs_one_bar_beyond_its_lookback(fn, probe):
    data = datasets.load_daily("INFY")
    declared = int(probe.one("lookback", "atr", 5))
    exact = {k: v[:declared + 1].copy() for k, v in data.items()}
    longer = {k: v[:declared + 2].copy() for k, v in data.items()}
    assert nan_prefix(fn(exact, 5)) == declared + 1  # all NaN
    assert nan_prefix(fn(longer, 5)) == declared
