"""Several Python threads calling methods on one shared object. A call never waits for
another: it either runs or fails at once with RuntimeError "Already borrowed" (it needed
the object exclusively) or "Already mutably borrowed" (another call holds it
exclusively). Conflicts only happen while a call runs Python code of ours -- a number-like
argument's __float__ that yields the interpreter lock or calls back into the object --
so the arguments here do exactly that."""

import sys
import threading
import time

import numpy as np
import pytest

import _quillon as q
from fuzzkit import SEED

BORROW_ERRORS = ("Already borrowed", "Already mutably borrowed")
MINUTE = 60_000_000_000


class Yielding:
    """A float that lets other threads run (and optionally re-enters a shared object)
    while its call is half converted."""

    def __init__(self, v, poke=None):
        self.v, self.poke = v, poke

    def __float__(self):
        time.sleep(0)
        if self.poke is not None:
            try:
                self.poke()
            except RuntimeError as e:
                assert str(e) in BORROW_ERRORS, e
        return self.v

    def __index__(self):
        time.sleep(0)
        return int(self.v)


def shared_objects():
    config = q.BacktestConfig()
    session = q.KernelSession(config=config)
    indicator = q.Indicator.bollinger(5)
    aggregator = q.BarAggregator(3, "m")
    counter = {"t": 0}

    def step(rng):
        counter["t"] += 1
        p = 100.0 + rng.normal()
        return session.step(counter["t"], counter["t"] * MINUTE, Yielding(p), p + 1, p - 1, p,
                            1e3, entry=bool(rng.random() < 0.3), exit=bool(rng.random() < 0.2))

    calls = [
        step,
        lambda rng: session.submit_order("buy", "limit", counter["t"], counter["t"] * MINUTE,
                                         "c", units=Yielding(1.0, session.cash),
                                         limit_price=100.0),
        lambda rng: session.cancel_all_orders(Yielding(counter["t"])),
        lambda rng: (session.cash(), session.positions(), session.open_order_ids()),
        lambda rng: q.KernelSession(config=config),
        lambda rng: q.run_single_backtest(np.arange(5, dtype=np.int64), np.ones(5), np.ones(5),
                                          np.ones(5), np.ones(5), np.ones(5),
                                          np.zeros(5, bool), np.zeros(5, bool), config=config),
        lambda rng: setattr(config, "fees", Yielding(0.001)),
        lambda rng: config.set_fixed_stop(Yielding(0.02, lambda: config.fees)),
        lambda rng: (config.fees, repr(config)),
        lambda rng: indicator.update_bar(1.0, 2.0, 0.0, Yielding(rng.random(), indicator.reset)),
        lambda rng: (indicator.value, indicator.initialized, repr(indicator)),
        lambda rng: indicator.reset(),
        lambda rng: aggregator.push_bar(Yielding(counter["t"] * MINUTE), 1.0, 2.0, 0.0,
                                        Yielding(1.5, aggregator.flush), 1.0),
        lambda rng: aggregator.next_pending(),
    ]
    return calls


@pytest.mark.fuzz(weight=2.0)
@pytest.mark.parametrize("threads", [2, 4])
def test_threads_sharing_objects_only_meet_borrow_errors(threads, fuzz_seconds):
    calls = shared_objects()
    deadline = time.monotonic() + fuzz_seconds
    problems, conflicts = [], []
    start = threading.Barrier(threads)

    def worker(k):
        rng = np.random.default_rng(SEED * 100 + k)
        start.wait()
        while time.monotonic() < deadline and not problems:
            call = calls[int(rng.integers(len(calls)))]
            try:
                call(rng)
            except RuntimeError as e:
                if str(e) in BORROW_ERRORS:
                    conflicts.append(str(e))
                else:
                    problems.append(repr(e))
            except BaseException as e:  # noqa: BLE001 - valid arguments: anything else is a finding
                problems.append(repr(e))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        pool = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert not problems, problems[:5]


class Calls:
    """A float whose conversion first calls `poke` (and lets its exception escape)."""

    def __init__(self, poke):
        self.poke = poke

    def __float__(self):
        self.poke()
        return 1.0

    def __index__(self):
        self.poke()
        return 1


def _bar(s, price):
    return s.step(0, 0, price, 1.0, 1.0, 1.0, 1.0)


def _reentry_cases():
    s = q.KernelSession()
    c = q.BacktestConfig()
    ind = q.Indicator.sma(3)
    agg = q.BarAggregator(1, "m")
    return {
        # A mutating call meets a read of the same object in its own argument.
        "step_reads_session": (lambda: _bar(s, Calls(s.cash)), "Already mutably borrowed"),
        "step_finishes_session": (lambda: _bar(s, Calls(s.finish)), "Already borrowed"),
        "update_reads_indicator": (lambda: ind.update_bar(1.0, 1.0, 1.0, Calls(lambda: ind.value)),
                                   "Already mutably borrowed"),
        "push_flushes_aggregator": (lambda: agg.push_bar(0, 1.0, 1.0, 1.0, Calls(agg.flush), 1.0),
                                    "Already borrowed"),
        "setter_on_config": (lambda: c.set_fixed_stop(Calls(lambda: c.set_fixed_target(0.1))),
                             "Already borrowed"),
        # A config lent to a constructor cannot be changed by that constructor's arguments.
        "config_changed_while_lent": (
            lambda: q.KernelSession(config=c, leverage=Calls(lambda: setattr(c, "fees", 0.5))),
            "Already borrowed"),
    }


@pytest.mark.parametrize("case", list(_reentry_cases()))
def test_reentrant_callbacks_meet_borrow_errors(case):
    call, message = _reentry_cases()[case]
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call()
