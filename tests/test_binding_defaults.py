"""Defaults are written once, in the binding's table: the value a text signature shows is
the value the call uses, and the text is the literal Python itself would write for it."""

import inspect
import math

import numpy as np
import pytest

import _quillon as q
import surface


def _defaults():
    for entry in surface.CALLABLES:
        try:
            params = entry.signature.parameters.values()
        except (TypeError, ValueError):
            continue
        for p in params:
            if p.default is not inspect.Parameter.empty:
                yield entry.name, p


def _text_signature(name):
    obj = q
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj.__text_signature__


@pytest.mark.parametrize("name,param", [(n, p) for n, p in _defaults()
                                        if isinstance(p.default, float)],
                         ids=lambda x: getattr(x, "name", x))
def test_a_float_default_reads_as_python_writes_it(name, param):
    assert f"{param.name}={param.default!r}" in _text_signature(name)


N = 40


def _bars(seed=0):
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, N))
    ts = np.arange(N, dtype=np.int64) * 60_000_000_000
    high, low = close + 1.0, close - 1.0
    entries = np.zeros(N, bool)
    exits = np.zeros(N, bool)
    entries[[3, 15, 27]] = True
    exits[[9, 21, 33]] = True
    return ts, close.copy(), high, low, close, np.full(N, 1000.0), entries, exits


def _single():
    return q.run_single_backtest, _bars()


def _pairs():
    a, b = _bars(1), _bars(2)
    return q.run_pairs_backtest, a[:6] + b[:6] + a[6:]


def _options():
    ts, o, h, l, c, v, en, ex = _bars(3)
    return q.run_options_backtest, (ts, o, h, l, c, v, np.linspace(10.0, 20.0, N), en, ex)


def _multi():
    ts, o, h, l, c, v, en, ex = _bars(4)
    return q.run_multi_backtest, (ts, o, h, l, c, v, [(en, ex, 1, 1.0, "a")])


def _tick():
    ts, o, h, l, c, v, en, ex = _bars(5)
    return q.run_tick_backtest, (ts, c, c - 0.05, c + 0.05, v, v, v, en, ex)


def _summary(result):
    return ([(t.entry_idx, t.exit_idx, t.size, t.pnl) for t in result.trades()],
            result.equity_curve().tolist())


@pytest.mark.parametrize("make", [_single, _pairs, _options, _multi, _tick],
                         ids=lambda f: f.__name__[1:])
def test_a_default_left_out_is_the_default_passed(make):
    fn, required = make()
    params = list(inspect.signature(fn).parameters.values())
    explicit = {p.name: p.default for p in params[len(required):]
                if p.default is not Ellipsis}
    left_out = _summary(fn(*required))
    assert left_out == _summary(fn(*required, **explicit))
    assert left_out[0], "the fixture should trade"
    assert all(not (isinstance(x, float) and math.isnan(x)) for x in left_out[1])
