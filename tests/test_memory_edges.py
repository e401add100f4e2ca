"""Arguments whose conversion runs Python code that reaches back into the call: a __float__
or __index__ that resizes (frees) an array passed earlier in the same call, hidden inside
an object-dtype array or attached to a module class; and the other edges where the
process's memory is at stake (time windows and due times at the ends of int64, damaged
pickled text, subclasses through pickling, np.longlong arrays).

Every case runs in a child interpreter, so a crash is a failing test rather than the end
of the test run; under the sanitizer build the child inherits the sanitizer runtime, so a
memory or overflow report fails it too. Arrays are copied at the start of a call, in
parameter order, so freeing one afterwards must not change the result: each case compares
against the same call on an untouched copy."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import pickle, sys
    import numpy as np
    import _quillon as q

    # Large enough to live in its own mapping: once freed, reading it faults even
    # without the sanitizer.
    N = 1 << 22
    x = np.random.default_rng(7).random(N) + 1.0
    baseline = x.copy()

    def free_x():
        x.resize(0, refcheck=False)

    class FreesFloat:
        def __float__(self):
            free_x()
            return 2.0

    class FreesIndex:
        def __index__(self):
            free_x()
            return 20

    def same(a, b):
        if isinstance(a, tuple):
            return all(same(u, v) for u, v in zip(a, b))
        return np.array_equal(a, b, equal_nan=True)

    def check(call, expected):
        try:
            got = call()
        except (TypeError, ValueError, OverflowError) as e:
            print("refused:", repr(e))
            return
        assert same(got, expected), "result differs from the call on an untouched copy"
""")


def run_isolated(body):
    code = PRELUDE + textwrap.dedent(body) + "\nprint('DONE')\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0 and "DONE" in proc.stdout, (
        f"child exited with {proc.returncode}\n--- stdout\n{proc.stdout[-3000:]}"
        f"\n--- stderr\n{proc.stderr[-6000:]}")
    return proc.stdout


# A callback visible as a Python object makes the call copy its arrays: these hold today.
VISIBLE = {
    "float_after_array": "check(lambda: q.bollinger_bands(x, 20, FreesFloat()),"
                         " q.bollinger_bands(baseline, 20, 2.0))",
    "index_after_array": "check(lambda: q.sma(x, FreesIndex()), q.sma(baseline, 20))",
    "keyword_order_is_parameter_order":
        "check(lambda: q.bollinger_bands(std_dev=FreesFloat(), data=x, period=20),"
        " q.bollinger_bands(baseline, 20, 2.0))",
    "float_later_in_a_long_call":
        "h, l = x + 1.0, x - 1.0\n"
        "check(lambda: q.supertrend(h, l, x, 10, FreesFloat()),"
        " q.supertrend(baseline + 1.0, baseline - 1.0, baseline, 10, 2.0))",
    "subclass_of_a_module_class":
        "class Sub(q.InstrumentConfig):\n"
        "    def __float__(self):\n"
        "        free_x()\n"
        "        return 2.0\n"
        "check(lambda: q.bollinger_bands(x, 20, Sub()), q.bollinger_bands(baseline, 20, 2.0))",
    "object_array_as_array_argument_is_refused_unread":
        "class Loud:\n"
        "    def __float__(self):\n"
        "        raise SystemExit('an element of a refused array was converted')\n"
        "try:\n"
        "    q.sma(np.array([Loud()] * 5, dtype=object), 3)\n"
        "except TypeError as e:\n"
        "    assert str(e).startswith(\"argument 'data'\"), e\n"
        "else:\n"
        "    raise AssertionError('object array accepted')",
}

# Arguments that look inert but are not (object arrays run their elements' conversions), and
# module classes that someone tries to give a conversion slot: the call must copy or refuse.
HIDDEN = {
    "zero_d_object_array_float":
        "check(lambda: q.bollinger_bands(x, 20, np.array(FreesFloat(), dtype=object)),"
        " q.bollinger_bands(baseline, 20, 2.0))",
    "one_element_object_array_float":
        "check(lambda: q.bollinger_bands(x, 20, np.array([FreesFloat()], dtype=object)),"
        " q.bollinger_bands(baseline, 20, 2.0))",
    "module_class_with_float_attached":
        "try:\n"
        "    q.InstrumentConfig.__float__ = lambda s: (free_x(), 2.0)[1]\n"
        "except TypeError:\n"
        "    pass  # the module's types are immutable: nothing can be attached\n"
        "check(lambda: q.bollinger_bands(x, 20, q.InstrumentConfig()),"
        " q.bollinger_bands(baseline, 20, 2.0))",
    "module_class_with_index_attached":
        "try:\n"
        "    q.StopConfig.__index__ = lambda s: (free_x(), 20)[1]\n"
        "except TypeError:\n"
        "    pass  # the module's types are immutable: nothing can be attached\n"
        "check(lambda: q.sma(x, q.StopConfig()), q.sma(baseline, 20))",
    "module_class_with_index_attached_in_a_session":
        "try:\n"
        "    q.TargetConfig.__index__ = lambda s: (free_x(), 5)[1]\n"
        "except TypeError:\n"
        "    pass  # the module's types are immutable: nothing can be attached\n"
        "ts = np.arange(N, dtype=np.int64)\n"
        "check(lambda: q.aggregate_bars(ts, x, x, x, x, x, q.TargetConfig(), 'tick'),"
        " q.aggregate_bars(ts, baseline, baseline, baseline, baseline, baseline, 5, 'tick'))",
}


@pytest.mark.slow
@pytest.mark.parametrize("case", list(VISIBLE))
def test_callbacks_that_free_an_earlier_array(case):
    run_isolated(VISIBLE[case])


@pytest.mark.slow
@pytest.mark.parametrize("case", list(HIDDEN))
def test_callbacks_hidden_in_arguments_that_look_inert(case):
    run_isolated(HIDDEN[case])


EDGES = {
    # Time windows of records more than 2**63 ns apart.
    "aggregate_bars_over_the_whole_int64_range":
        "ts = np.array([-2**63, -86_368_000_000_000, 2**63 - 1], dtype=np.int64)\n"
        "v = np.ones(3)\n"
        "for unit in ('ms', 's', 'm', 'h', 'd', 'w'):\n"
        "    try:\n"
        "        out = q.aggregate_bars(ts, v, v, v, v, v, 1, unit)\n"
        "    except (ValueError, OverflowError):\n"
        "        continue\n"
        "    assert (out[0][1:] > out[0][:-1]).all(), (unit, out[0])",
    "bar_aggregator_over_the_whole_int64_range":
        "for unit in ('ms', 's', 'm', 'h', 'd', 'w'):\n"
        "    a = q.BarAggregator(1, unit)\n"
        "    for t in (-2**63, -86_368_000_000_000, 2**63 - 1):\n"
        "        try:\n"
        "            a.push_bar(t, 1.0, 1.0, 1.0, 1.0, 1.0)\n"
        "        except (ValueError, OverflowError):\n"
        "            pass\n"
        "    a.flush()",
    "bars_from_ticks_over_the_whole_int64_range":
        "ts = np.array([-86_368_000_000_000, 2**63 - 1], dtype=np.int64)\n"
        "v = np.ones(2)\n"
        "try:\n"
        "    q.bars_from_ticks(ts, v, v, v, 1, 'm')\n"
        "except (ValueError, OverflowError):\n"
        "    pass",
    # A TWAP's next due time past the end of int64.
    "twap_due_time_at_the_end_of_int64":
        "s = q.KernelSession()\n"
        "t = 2**63 - 10\n"
        "s.step(0, t, 100.0, 101.0, 99.0, 100.0, 1e3)\n"
        "try:\n"
        "    s.submit_twap(10.0, 'buy', 5, 2**62, 0, t, 't')\n"
        "except (ValueError, OverflowError):\n"
        "    pass\n"
        "s.step(1, t + 5, 100.0, 101.0, 99.0, 100.0, 1e3)\n"
        "s.step(2, 2**63 - 1, 100.0, 101.0, 99.0, 100.0, 1e3)\n"
        "s.finish()",
}


@pytest.mark.parametrize("case", list(EDGES))
def test_int64_edges_of_time_arithmetic(case):
    run_isolated(EDGES[case])


def test_pickled_text_that_is_not_utf8_is_refused():
    run_isolated("""
        state = q.InstrumentSpec.equity("SYMB").__reduce__()[1][0]
        bad = state.replace(b"SYMB", b"S\\xffMB")
        try:
            q.InstrumentSpec._from_state(bad)
        except ValueError as e:
            assert str(e) == "invalid pickled state for _quillon.InstrumentSpec", e
        else:
            raise AssertionError("non-UTF-8 text accepted")
    """)


def test_pickling_a_subclass_keeps_its_type_and_attributes():
    run_isolated("""
        import copy
        class Tagged(q.BacktestConfig):
            pass
        sys.modules["__main__"].Tagged = Tagged
        c = Tagged(fees=0.5)
        c.tag = "kept"
        for clone in (pickle.loads(pickle.dumps(c)), copy.copy(c), copy.deepcopy(c)):
            assert type(clone) is Tagged
            assert clone.fees == 0.5
            assert clone.tag == "kept"
    """)


def test_longlong_arrays_are_int64_arrays():
    # On this platform np.longlong is a distinct dtype object with the same 64-bit layout
    # as np.int64: refusing it as a "type mismatch" from int64 to int64 helps no one.
    run_isolated("""
        ts = np.arange(10, dtype=np.int64) * 60_000_000_000
        v = np.linspace(1.0, 2.0, 10)
        expected = q.aggregate_bars(ts, v, v, v, v, v, 2, "m")
        got = q.aggregate_bars(ts.astype(np.longlong), v, v, v, v, v, 2, "m")
        assert same(got, expected)
    """)
