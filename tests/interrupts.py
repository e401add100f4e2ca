"""Ctrl-C during the pooled calls (the spread batch, the optimizer batch, the Monte Carlo),
which run their work on the worker pool with the interpreter lock released.

`interrupt` sends SIGINT to this process a moment into a call and reports how the call
ended. Two things are told apart without a stopwatch: the profiler hook sees whether the
native function itself ended with the exception ("c_exception") or returned first
("c_return", the signal then handled only after the whole computation), and the SIGINT
handler records whether the native call was still in progress when the interpreter ran it.
`sized` scales a call from a timed smaller run to one that would take a few seconds, so an
early stop shows against the full run's expected duration, measured in the same test."""

import os
import signal
import sys
import threading
import time
from dataclasses import dataclass, field

DELAY = 0.3  # seconds into the call at which SIGINT is sent


@dataclass
class Interruption:
    raised: bool = False          # KeyboardInterrupt came out of the block
    events: list = field(default_factory=list)  # profiler events of the native function
    handled_inside: bool = None   # the handler ran while the native call was in progress
    elapsed: float = 0.0


def interrupt(call, native, delay=DELAY):
    """Runs call() (which calls the builtin `native`) with SIGINT sent `delay` seconds in.
    The handler raises KeyboardInterrupt as the default one does; once the call is over it
    is disarmed, so a signal that lands late is swallowed instead of ending the session."""
    out = Interruption()
    inside = [False]
    armed = [True]

    def profile(frame, event, arg):
        if arg is native and event in ("c_call", "c_return", "c_exception"):
            out.events.append(event)
            inside[0] = event == "c_call"

    def handler(signum, frame):
        if out.handled_inside is None:
            out.handled_inside = inside[0]
        if armed[0]:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, handler)
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
    try:
        sys.setprofile(profile)
        start = time.perf_counter()
        timer.start()
        try:
            call()
        except KeyboardInterrupt:
            out.raised = True
        out.elapsed = time.perf_counter() - start
    finally:
        sys.setprofile(None)
        armed[0] = False
        timer.cancel()
        timer.join()
        time.sleep(0.05)  # a signal still on its way is handled here, disarmed
        signal.signal(signal.SIGINT, previous)
    return out


def sized(make_call, size, seconds=4.0):
    """make_call(size) -> a call whose work grows in proportion to size. Times growing sizes
    until a run takes half a second, then returns (a size that would take about `seconds`,
    the expected duration of a run of that size). The large size itself is never run whole,
    so its memory is only what is allocated before the interrupt."""
    while True:
        call = make_call(size)
        start = time.perf_counter()
        call()
        took = time.perf_counter() - start
        if took >= 0.5:
            break
        size = int(size * min(8.0, 0.6 / max(took, 1e-3))) + 1
    factor = seconds / took
    return int(size * factor) + 1, took * (int(size * factor) + 1) / size


def check_stopped_early(got, native, full):
    """The interrupted call raised KeyboardInterrupt from inside the native function, whose
    handler ran while it was in progress, well before an uninterrupted run would end."""
    assert got.raised, got
    assert got.events == ["c_call", "c_exception"], got
    assert got.handled_inside is True, got
    assert got.elapsed < DELAY + (full - DELAY) / 2, (got, full)
