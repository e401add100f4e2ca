"""The event schedule of PortfolioSession: which events bar, tick and depth inputs make, the
order sealing merges them in (ties across instruments, kinds and streams), local_idx, the
live tail, the inspection tuples, every message of the attach and push methods, and the
whole schedule against a plain-Python merge on random multi-instrument inputs."""

import math

import numpy as np
import pytest

import quillon as q
from reference import schedule as ref

T0 = 1_700_000_000_000_000_000
SEC = 10**9


def session(n=1, **kw):
    s = q.PortfolioSession(**kw)
    for i in range(n):
        assert s.add_instrument(f"S{i}") == i
    return s


def bar_arrays(rows):
    """(ts, o, h, l, c, v) rows -> the six arrays set_bars takes."""
    rows = list(rows)
    ts = np.array([r[0] for r in rows], dtype=np.int64)
    cols = [np.array([r[k] for r in rows], dtype=np.float64) for k in range(1, 6)]
    return (ts, *cols)


def tick_arrays(rows):
    """(ts, ltp, bid, ask, buy, sell) rows -> the six arrays set_ticks takes."""
    rows = list(rows)
    ts = np.array([r[0] for r in rows], dtype=np.int64)
    cols = [np.array([r[k] for r in rows], dtype=np.float64) for k in range(1, 6)]
    return (ts, *cols)


def depth_arrays(rows, levels=5):
    """(ts, bids, asks) rows (lists of (price, size)) -> the five arrays set_depth takes; short
    sides are padded with price 0 (dropped by the level rule)."""
    n = len(rows)
    out = [np.array([r[0] for r in rows], dtype=np.int64)]
    for side in (1, 2):
        prices = np.zeros((n, levels))
        sizes = np.zeros((n, levels))
        for k, r in enumerate(rows):
            for j, (p, sz) in enumerate(r[side]):
                prices[k, j], sizes[k, j] = p, sz
        out += [prices, sizes]
    return out


def pending(s):
    """The pending event as the reference shows it: current_event() plus current_depth()."""
    ev = s.current_event()
    if ev is None:
        return None
    return ev + (s.current_depth(),)


def schedule_of(s):
    """Every event from the cursor on, each inspected (current(), current_event(),
    current_depth() agree) and then applied with no intents."""
    out = []
    while s.remaining():
        ev = pending(s)
        cur = s.current()
        if ev[0] == "bar":
            assert cur == (ev[1], ev[2], ev[3]) + ev[4:9]
            assert all(type(v) is int for v in cur[:3])
        else:
            assert cur is None
        if ev[0] != "book":
            assert ev[9] is None
        out.append(ev)
        before = s.remaining()
        s.apply_current()
        assert s.remaining() == before - 1
    assert s.current_event() is None and s.current() is None and s.current_depth() is None
    assert s.apply_current() == []
    return out


def heads(events):
    """(kind, instrument, local_idx, ts) of each event."""
    return [e[:4] for e in events]


def bar_row(ts, c, v=1000.0):
    return (ts, c, c + 1.0, c - 1.0, c, v)


# ---- ties ------------------------------------------------------------------------------------

def test_equal_timestamps_across_instruments_instrument_zero_first():
    s = session(3)
    # Attached in reverse instrument order: registration order decides, not attach order.
    for i in (2, 1, 0):
        s.set_bars(i, *bar_arrays(bar_row(T0 + k * SEC, 100.0 + 10 * i + k) for k in range(3)))
    s.seal()
    got = heads(schedule_of(s))
    assert got == [("bar", i, k, T0 + k * SEC) for k in range(3) for i in range(3)]


def test_kinds_of_one_instrument_at_one_timestamp_trade_quote_book_bar():
    s = session(1)
    s.set_bars(0, *bar_arrays([bar_row(T0, 100.0)]))
    s.set_depth(0, *depth_arrays([(T0, [(99.0, 5.0)], [(101.0, 6.0)])]))
    s.set_ticks(0, *tick_arrays([(T0, 100.5, 100.4, 100.6, 2.0, 1.0)]))
    s.seal()
    got = schedule_of(s)
    assert heads(got) == [("trade", 0, 0, T0), ("quote", 0, 1, T0), ("book", 0, 2, T0),
                          ("bar", 0, 3, T0)]
    assert got[0][4:9] == (100.5, 3.0, 0.0, 0.0, 0.0)
    assert got[1][4:9] == (100.4, 100.6, 0.0, 0.0, 0.0)
    assert got[2][4:9] == (99.0, 101.0, 5.0, 6.0, 0.0)


def test_kind_priority_beats_instrument_order():
    # Instrument 1's print precedes instrument 0's quote, book and bar of the same instant;
    # among one kind, the lower stream number (instrument order) goes first.
    s = session(2)
    s.set_bars(0, *bar_arrays([bar_row(T0, 100.0)]))
    s.set_bars(1, *bar_arrays([bar_row(T0, 200.0)]))
    s.set_depth(0, *depth_arrays([(T0, [(99.0, 1.0)], [])]))
    s.set_depth(1, *depth_arrays([(T0, [], [(201.0, 2.0)])]))
    s.set_ticks(0, *tick_arrays([(T0, 0.0, 99.9, 100.1, 0.0, 0.0)]))   # quote only
    s.set_ticks(1, *tick_arrays([(T0, 200.5, 0.0, 0.0, 1.0, 0.0)]))    # trade only
    s.seal()
    got = heads(schedule_of(s))
    assert got == [("trade", 1, 0, T0), ("quote", 0, 0, T0), ("book", 0, 1, T0),
                   ("book", 1, 1, T0), ("bar", 0, 2, T0), ("bar", 1, 2, T0)]


def test_trade_streams_numbered_after_every_bar_stream():
    # Instrument 0 has no ticks, 1 and 2 have: at one timestamp the trades come in
    # instrument order, and an earlier timestamp always wins over kind.
    s = session(3)
    s.set_ticks(2, *tick_arrays([(T0, 30.0, 0, 0, 1, 1), (T0 + SEC, 31.0, 0, 0, 1, 1)]))
    s.set_ticks(1, *tick_arrays([(T0 + SEC, 20.0, 0, 0, 1, 1)]))
    s.set_bars(0, *bar_arrays([bar_row(T0 - SEC, 10.0), bar_row(T0 + SEC, 11.0)]))
    s.seal()
    got = heads(schedule_of(s))
    assert got == [("bar", 0, 0, T0 - SEC), ("trade", 2, 0, T0), ("trade", 1, 0, T0 + SEC),
                   ("trade", 2, 1, T0 + SEC), ("bar", 0, 1, T0 + SEC)]


def test_equal_timestamps_within_one_stream_keep_input_order():
    s = session(1)
    s.set_bars(0, *bar_arrays([bar_row(T0, 100.0), bar_row(T0, 90.0), bar_row(T0, 95.0)]))
    s.set_ticks(0, *tick_arrays([(T0, 5.0, 0, 0, 0, 0), (T0, 4.0, 0, 0, 0, 0)]))
    s.seal()
    got = schedule_of(s)
    assert [(e[0], e[4]) for e in got] == [("trade", 5.0), ("trade", 4.0), ("bar", 100.0),
                                           ("bar", 90.0), ("bar", 95.0)]
    assert [e[2] for e in got] == [0, 1, 2, 3, 4]


def test_streams_are_merged_not_resorted():
    # A stream's own order is kept even when its timestamps go backwards.
    s = session(2)
    s.set_bars(0, *bar_arrays([bar_row(T0 + 5 * SEC, 1.0), bar_row(T0, 2.0)]))
    s.set_bars(1, *bar_arrays([bar_row(T0 + 2 * SEC, 3.0)]))
    s.seal()
    got = schedule_of(s)
    assert [(e[1], e[4]) for e in got] == [(1, 3.0), (0, 1.0), (0, 2.0)]


# ---- tick rows and depth levels --------------------------------------------------------------

TICK_ROWS = [
    # (ltp, bid, ask, buy, sell) -> events as (kind, a, b) with trade b = size
    ((101.0, 100.9, 101.1, 0.0, 0.0), [("trade", 101.0, 0.0), ("quote", 100.9, 101.1)]),
    ((0.0, 0.0, 101.1, 0.0, 0.0), []),
    ((0.0, 0.0, 0.0, 7.0, 7.0), []),
    ((101.0, 0.0, 0.0, 5.0, -3.0), [("trade", 101.0, 8.0)]),
    ((101.0, 100.9, 0.0, -5.0, 3.0), [("trade", 101.0, 8.0)]),
    ((0.0, 100.9, 101.1, 5.0, 5.0), [("quote", 100.9, 101.1)]),
    ((-1.0, -2.0, 101.1, 0.0, 0.0), []),
    ((math.nan, math.nan, 101.1, 1.0, 0.0), []),
    ((math.nan, 100.9, 101.1, 1.0, 0.0), [("quote", 100.9, 101.1)]),
    ((50.0, 49.0, math.nan, 1.5, 2.5), [("trade", 50.0, 4.0)]),
]


@pytest.mark.parametrize("row, want", TICK_ROWS, ids=[str(r[0]) for r in TICK_ROWS])
def test_tick_row_rule_pushed(row, want):
    s = session(1)
    assert s.push_tick(0, T0, *row) == len(want)
    got = [e[0:1] + e[4:6] for e in schedule_of(s)]
    assert got == [(k, a, b) for k, a, b in want]


@pytest.mark.parametrize("row, want", TICK_ROWS, ids=[str(r[0]) for r in TICK_ROWS])
def test_tick_row_rule_attached(row, want):
    s = session(1)
    s.set_ticks(0, *tick_arrays([(T0, *row)]))
    s.seal()
    got = [e[0:1] + e[4:6] for e in schedule_of(s)]
    assert got == [(k, a, b) for k, a, b in want]
    assert [e[:3] for e in ref.tick_row_events(*row)] == want


@pytest.mark.parametrize("buy, sell, size, signed", [
    (5.0, -3.0, 8.0, 2.0), (-5.0, 3.0, 8.0, 2.0), (3.0, 5.0, 8.0, -2.0), (0.0, 0.0, 0.0, 0.0),
    (0.25, -0.5, 0.75, -0.25),
])
def test_trade_size_and_signed_size(buy, sell, size, signed):
    s = session(1)
    assert s.push_tick(0, T0, 101.0, 0.0, 0.0, buy, sell) == 1
    assert s.current_event() == ("trade", 0, 0, T0, 101.0, size, 0.0, 0.0, 0.0)
    # The signed size is not on the tuple; the reference keeps it with the print.
    assert ref.tick_row_events(101.0, 0.0, 0.0, buy, sell) == [("trade", 101.0, size, signed)]


def test_push_tick_that_makes_nothing_does_not_seal():
    s = session(1)
    s.set_bars(0, *bar_arrays([bar_row(T0, 100.0)]))
    assert s.push_tick(0, T0, 0.0, 0.0, 0.0) == 0
    assert s.remaining() == 0  # still unsealed: nothing scheduled
    s.set_bars(0, *bar_arrays([bar_row(T0, 100.0), bar_row(T0 + SEC, 101.0)]))
    s.seal()
    assert s.remaining() == 2


BID_PRICES = (100.0, 0.0, 99.5, 99.0, 98.5, 98.0, 97.5)
BID_SIZES = (1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0)


def test_depth_levels_attached():
    s = session(1)
    ts = np.array([T0], dtype=np.int64)
    bp = np.array([BID_PRICES])
    bs = np.array([BID_SIZES])
    ap = np.array([[101.0, -1.0, math.nan, 102.0]])
    asz = np.array([[10.0, 20.0, 30.0, 40.0]])
    s.set_depth(0, ts, bp, bs, ap, asz)
    s.seal()
    assert s.current_depth() == ([(100.0, 1.0), (99.5, 3.0), (99.0, 4.0), (98.5, 5.0),
                                  (98.0, 6.0)], [(101.0, 10.0), (102.0, 40.0)])
    assert s.current_event() == ("book", 0, 0, T0, 100.0, 101.0, 1.0, 10.0, 0.0)
    assert s.current() is None


def test_depth_levels_pushed_and_order_within_side_unchecked():
    s = session(1)
    bids = list(zip(BID_PRICES, BID_SIZES))
    asks = [(103.0, 1.0), (101.0, 2.0)]  # not ascending: kept as given
    assert s.push_depth(0, T0, bids, asks) is None
    assert s.current_depth() == (ref.keep_levels(BID_PRICES, BID_SIZES), asks)
    assert ref.keep_levels(BID_PRICES, BID_SIZES) == [(100.0, 1.0), (99.5, 3.0), (99.0, 4.0),
                                                      (98.5, 5.0), (98.0, 6.0)]


@pytest.mark.parametrize("bids, asks, tail", [
    ([], [(101.0, 2.0)], (0.0, 101.0, 0.0, 2.0, 0.0)),
    ([(99.0, 3.0)], [], (99.0, 0.0, 3.0, 0.0, 0.0)),
    ([], [], (0.0, 0.0, 0.0, 0.0, 0.0)),
    ([(0.0, 9.0), (98.0, 4.0)], [(-1.0, 9.0)], (98.0, 0.0, 4.0, 0.0, 0.0)),
])
def test_book_tuple_empty_side(bids, asks, tail):
    s = session(1)
    s.push_depth(0, T0, bids, asks)
    assert s.current_event() == ("book", 0, 0, T0) + tail
    kept_b = [b for b in bids if b[0] > 0]
    kept_a = [a for a in asks if a[0] > 0]
    assert s.current_depth() == (kept_b, kept_a)


def test_book_event_changes_no_curve_and_returns_no_events():
    s = session(1)
    s.push_bar(0, T0, 100.0, 101.0, 99.0, 100.0, 10.0)
    s.push_depth(0, T0 + SEC, [(99.0, 1.0)], [(101.0, 1.0)])
    s.push_tick(0, T0 + 2 * SEC, 0.0, 99.5, 100.5)
    s.push_bar(0, T0 + 3 * SEC, 100.0, 101.0, 99.0, 102.0, 10.0)
    for _ in range(4):
        s.apply_current(entry=True)
    r = s.finish()
    # Two bar samples only; the book and quote events sampled nothing.
    assert len(r.result.equity_curve()) == 2


# ---- seal, attach after seal, live tail --------------------------------------------------------

def test_remaining_zero_before_seal_and_seal_idempotent():
    s = session(2)
    s.set_bars(0, *bar_arrays([bar_row(T0, 1.0), bar_row(T0 + SEC, 2.0)]))
    assert s.remaining() == 0 and s.current() is None and s.current_event() is None
    s.seal()
    assert s.remaining() == 2
    s.seal()
    assert s.remaining() == 2


@pytest.mark.parametrize("attach", ["bars", "ticks", "depth"])
def test_attach_after_seal_leaves_schedule_unchanged(attach):
    s = session(1)
    s.set_bars(0, *bar_arrays([bar_row(T0, 1.0), bar_row(T0 + SEC, 2.0)]))
    s.seal()
    want = pending(s)
    rows = [bar_row(T0 - SEC, 9.0), bar_row(T0, 9.0), bar_row(T0 + 5 * SEC, 9.0)]
    if attach == "bars":
        s.set_bars(0, *bar_arrays(rows))
    elif attach == "ticks":
        s.set_ticks(0, *tick_arrays([(T0 - SEC, 5.0, 4.0, 6.0, 1.0, 1.0)]))
    else:
        s.set_depth(0, *depth_arrays([(T0 - SEC, [(4.0, 1.0)], [(6.0, 1.0)])]))
    s.seal()
    assert s.remaining() == 2
    assert pending(s) == want
    assert [e[4] for e in schedule_of(s)] == [1.0, 2.0]


def test_push_bar_on_unsealed_session_seals_first():
    s = session(2)
    s.set_bars(0, *bar_arrays([bar_row(T0 + 10 * SEC, 1.0), bar_row(T0 + 11 * SEC, 2.0)]))
    s.push_bar(1, T0, 5.0, 6.0, 4.0, 5.5, 1.0)  # earlier than the attached bars
    s.push_bar(0, T0 + SEC, 3.0, 3.0, 3.0, 3.0, 1.0)
    assert s.remaining() == 4
    got = heads(schedule_of(s))
    assert got == [("bar", 0, 0, T0 + 10 * SEC), ("bar", 0, 1, T0 + 11 * SEC),
                   ("bar", 1, 0, T0), ("bar", 0, 2, T0 + SEC)]


@pytest.mark.parametrize("first", ["push_tick", "push_depth"])
def test_other_pushes_seal_first_too(first):
    s = session(1)
    s.set_bars(0, *bar_arrays([bar_row(T0 + 10 * SEC, 1.0)]))
    if first == "push_tick":
        assert s.push_tick(0, T0, 5.0, 4.0, 6.0) == 2
        want = ["bar", "trade", "quote"]
    else:
        s.push_depth(0, T0, [(4.0, 1.0)], [(6.0, 1.0)])
        want = ["bar", "book"]
    got = schedule_of(s)
    assert [e[0] for e in got] == want
    assert [e[2] for e in got] == list(range(len(want)))


def test_live_pushes_in_call_order_regardless_of_timestamps():
    s = session(2)
    s.set_bars(0, *bar_arrays([bar_row(T0, 1.0)]))
    s.set_ticks(1, *tick_arrays([(T0, 7.0, 6.9, 7.1, 1.0, 2.0)]))
    s.seal()
    s.push_bar(1, T0 + 100 * SEC, 8.0, 8.0, 8.0, 8.0, 1.0)
    assert s.push_tick(0, T0 - 100 * SEC, 2.0, 1.9, 2.1, 3.0, 0.0) == 2
    s.push_depth(1, T0 - 200 * SEC, [(6.0, 1.0)], [])
    s.push_bar(0, T0, 3.0, 3.0, 3.0, 3.0, 1.0)
    assert s.push_tick(1, T0 - SEC, 0.0, 6.5, 0.0) == 0
    got = heads(schedule_of(s))
    assert got == [
        ("trade", 1, 0, T0), ("quote", 1, 1, T0), ("bar", 0, 0, T0),  # sealed history
        ("bar", 1, 2, T0 + 100 * SEC), ("trade", 0, 1, T0 - 100 * SEC),
        ("quote", 0, 2, T0 - 100 * SEC), ("book", 1, 3, T0 - 200 * SEC), ("bar", 0, 3, T0)]


def test_instrument_added_after_seal_receives_pushed_events():
    s = session(1)
    s.set_bars(0, *bar_arrays([bar_row(T0, 1.0)]))
    s.seal()
    assert s.add_instrument("LATE") == 1
    s.set_bars(1, *bar_arrays([bar_row(T0 - SEC, 9.0)]))  # stored, never merged
    s.seal()
    s.push_bar(1, T0 + SEC, 2.0, 2.0, 2.0, 2.0, 1.0)
    assert heads(schedule_of(s)) == [("bar", 0, 0, T0), ("bar", 1, 0, T0 + SEC)]


def test_local_idx_counts_every_kind():
    s = session(2)
    s.set_bars(0, *bar_arrays([bar_row(T0 + k * 10 * SEC, 100.0 + k) for k in range(4)]))
    s.set_ticks(0, *tick_arrays([(T0 + k * 10 * SEC + SEC, 0.0, 99.0, 101.0, 0, 0)
                                 for k in range(3)]))
    s.set_bars(1, *bar_arrays([bar_row(T0 + k * 10 * SEC, 50.0) for k in range(4)]))
    s.seal()
    got = schedule_of(s)
    bars0 = [e[2] for e in got if e[0] == "bar" and e[1] == 0]
    quotes0 = [e[2] for e in got if e[0] == "quote"]
    bars1 = [e[2] for e in got if e[1] == 1]
    assert bars0 == [0, 2, 4, 6] and quotes0 == [1, 3, 5]
    assert bars1 == [0, 1, 2, 3]


def test_local_idx_is_the_kernel_bar_index():
    # The kernel sees local_idx as its bar index: an entry on the bar after a quote carries
    # that gap in its events and in the trade's entry index.
    s = session(1)
    s.push_bar(0, T0, 100.0, 100.0, 100.0, 100.0, 1.0)
    s.push_tick(0, T0 + SEC, 0.0, 99.0, 101.0)
    s.push_bar(0, T0 + 2 * SEC, 100.0, 100.0, 100.0, 100.0, 1.0)
    s.apply_current()
    s.apply_current()
    events = s.apply_current(entry=True)
    assert [(e.kind, e.idx) for e in events] == [("entered", 2)]
    assert s.position(0).entry_idx == 2


def test_current_none_on_pending_trade():
    s = session(1)
    s.push_tick(0, T0, 101.0, 0.0, 0.0, 2.0, 1.0)
    assert s.current() is None
    assert s.current_event() == ("trade", 0, 0, T0, 101.0, 3.0, 0.0, 0.0, 0.0)
    assert s.current_depth() is None


def test_quote_tuple_and_inspection_changes_nothing():
    s = session(2)
    s.push_tick(1, T0, 0.0, 99.0, 101.0)
    for _ in range(3):
        assert s.current_event() == ("quote", 1, 0, T0, 99.0, 101.0, 0.0, 0.0, 0.0)
        assert s.current() is None and s.current_depth() is None and s.remaining() == 1


# ---- messages ----------------------------------------------------------------------------------

def good_bars(n=2):
    return bar_arrays(bar_row(T0 + k * SEC, 100.0 + k) for k in range(n))


def good_ticks(n=2):
    return tick_arrays((T0 + k * SEC, 100.0 + k, 99.0, 101.0, 1.0, 1.0) for k in range(n))


def good_depth(n=2):
    return depth_arrays([(T0 + k * SEC, [(99.0, 1.0)], [(101.0, 1.0)]) for k in range(n)])


def short(arrays, k):
    out = list(arrays)
    out[k] = out[k][:-1]
    return out


def narrow(arrays, k):
    out = list(arrays)
    out[k] = out[k][:, :-1]
    return out


BAD_ATTACH = [
    ("set_bars", short(good_bars(), k), "all bar arrays must share one length")
    for k in range(1, 6)
] + [
    ("set_bars", short(good_bars(), 0), "all bar arrays must share one length"),
    ("set_ticks", short(good_ticks(), 1), "all tick arrays must share one length"),
    ("set_ticks", short(good_ticks(), 0), "all tick arrays must share one length"),
] + [
    ("set_ticks", short(good_ticks(), k), "all tick arrays must share one length")
    for k in range(2, 6)
] + [
    ("set_depth", short(good_depth(), k), "depth arrays must have one row per timestamp")
    for k in range(0, 5)
] + [
    ("set_depth", narrow(good_depth(), k), "price and size arrays must have the same level count")
    for k in range(1, 5)
]


def call_attach(s, method, instrument, arrays):
    getattr(s, method)(instrument, *arrays)


@pytest.mark.parametrize("method, arrays, message", BAD_ATTACH,
                         ids=[f"{m}-{i}" for i, (m, _, _) in enumerate(BAD_ATTACH)])
def test_attach_messages_and_nothing_changes(method, arrays, message):
    s = session(1)
    good = {"set_bars": good_bars(3), "set_ticks": good_ticks(3), "set_depth": good_depth(3)}
    call_attach(s, method, 0, good[method])
    with pytest.raises(ValueError) as info:
        call_attach(s, method, 0, arrays)
    assert str(info.value) == message
    # Also on an unknown instrument and on a finished session: the lengths come first.
    with pytest.raises(ValueError) as info:
        call_attach(s, method, 7, arrays)
    assert str(info.value) == message
    s.seal()
    want = {"set_bars": 3, "set_ticks": 6, "set_depth": 3}[method]
    assert s.remaining() == want
    s.finish()
    with pytest.raises(ValueError) as info:
        call_attach(s, method, 0, arrays)
    assert str(info.value) == message


def test_tick_optional_columns_absent_are_zero():
    s = session(1)
    ts = np.array([T0, T0 + SEC], dtype=np.int64)
    s.set_ticks(0, ts, np.array([101.0, 0.0]))
    s.seal()
    assert schedule_of(s) == [("trade", 0, 0, T0, 101.0, 0.0, 0.0, 0.0, 0.0, None)]
    s = session(1)
    s.set_ticks(0, ts, np.array([0.0, 102.0]), bid=np.array([100.0, 101.0]),
                ask=np.array([100.5, 0.0]), sell_qty_delta=np.array([-4.0, 3.0]))
    s.seal()
    assert heads(schedule_of(s)) == [("quote", 0, 0, T0), ("trade", 0, 1, T0 + SEC)]


@pytest.mark.parametrize("call", [
    lambda s: s.set_bars(5, *good_bars()),
    lambda s: s.set_ticks(5, *good_ticks()),
    lambda s: s.set_depth(5, *good_depth()),
    lambda s: s.push_bar(5, T0, 1.0, 1.0, 1.0, 1.0, 1.0),
    lambda s: s.push_tick(5, T0, 1.0, 0.9, 1.1),
    lambda s: s.push_depth(5, T0, [(1.0, 1.0)], []),
], ids=["set_bars", "set_ticks", "set_depth", "push_bar", "push_tick", "push_depth"])
def test_unknown_instrument_index(call):
    s = session(2)
    s.set_bars(0, *good_bars())
    with pytest.raises(ValueError) as info:
        call(s)
    assert str(info.value) == "unknown instrument index 5"
    # Nothing changed: still unsealed, and sealing gives the attached bars only.
    assert s.remaining() == 0
    s.seal()
    assert heads(schedule_of(s)) == [("bar", 0, 0, T0), ("bar", 0, 1, T0 + SEC)]


@pytest.mark.parametrize("call", [
    lambda s: s.set_bars(0, *good_bars()),
    lambda s: s.set_ticks(0, *good_ticks()),
    lambda s: s.set_depth(0, *good_depth()),
    lambda s: s.seal(),
    lambda s: s.push_bar(0, T0, 1.0, 1.0, 1.0, 1.0, 1.0),
    lambda s: s.push_tick(0, T0, 1.0, 0.9, 1.1),
    lambda s: s.push_tick(0, T0, 0.0, 0.0, 0.0),
    lambda s: s.push_depth(0, T0, [(1.0, 1.0)], []),
    lambda s: s.remaining(),
    lambda s: s.current(),
    lambda s: s.current_event(),
    lambda s: s.current_depth(),
    lambda s: s.push_bar(9, T0, 1.0, 1.0, 1.0, 1.0, 1.0),
], ids=["set_bars", "set_ticks", "set_depth", "seal", "push_bar", "push_tick",
        "push_tick_empty", "push_depth", "remaining", "current", "current_event",
        "current_depth", "push_bar_unknown"])
def test_schedule_methods_after_finish(call):
    s = session(1)
    s.finish()
    with pytest.raises(ValueError) as info:
        call(s)
    assert str(info.value) == "session is finished; create a new one"


@pytest.mark.parametrize("call, name", [
    (lambda s: s.set_bars(0, good_bars()[0].astype(np.float64), *good_bars()[1:]), "timestamps"),
    (lambda s: s.set_bars(0, *good_bars()[:3], good_bars()[3].astype(np.float32),
                          *good_bars()[4:]), "low"),
    (lambda s: s.set_ticks(0, *good_ticks()[:2], [99.0, 99.0]), "bid"),
    (lambda s: s.set_depth(0, good_depth()[0], good_depth()[1][:, 0], *good_depth()[2:]),
     "bid_prices"),
    (lambda s: s.push_depth(0, T0, [(1.0,)], []), "bids"),
    (lambda s: s.push_depth(0, T0, [], 5), "asks"),
    (lambda s: s.push_bar(-1, T0, 1.0, 1.0, 1.0, 1.0, 1.0), "instrument"),
], ids=["ts-dtype", "low-dtype", "bid-list", "depth-1d", "bids-pair", "asks-int", "negative"])
def test_conversion_errors_name_the_argument_and_change_nothing(call, name):
    s = session(1)
    with pytest.raises((TypeError, OverflowError)) as info:
        call(s)
    if isinstance(info.value, TypeError):
        assert f"'{name}'" in str(info.value)
    assert s.remaining() == 0
    s.seal()
    assert s.remaining() == 0


# ---- the whole schedule against the reference ------------------------------------------------

def random_inputs(rng):
    n_inst = int(rng.integers(1, 5))
    # Few distinct instants, so equal timestamps are everywhere.
    instants = T0 + np.sort(rng.choice(40, size=12, replace=False)).astype(np.int64) * SEC

    def times(n):
        return np.sort(rng.choice(instants, size=n)).astype(np.int64)

    bars, ticks, depth = {}, {}, {}
    attach = []
    for i in range(n_inst):
        if rng.random() < 0.75:
            n = int(rng.integers(0, 15))
            ts = times(n)
            c = np.round(100 + rng.normal(0, 3, n), 2)
            rows = [(int(t), float(x), float(x + 1), float(x - 1), float(x), float(k))
                    for k, (t, x) in enumerate(zip(ts, c))]
            bars[i] = rows
            attach.append(("bars", i, rows))
        if rng.random() < 0.6:
            n = int(rng.integers(0, 20))
            ts = times(n)
            rows = []
            for t in ts:
                ltp = float(rng.choice([0.0, 0.0, -1.0, math.nan, 100.25, 101.5]))
                bid = float(rng.choice([0.0, 99.75, 100.0, math.nan]))
                ask = float(rng.choice([0.0, 100.5, 101.0]))
                buy = float(rng.choice([0.0, 3.0, -2.0]))
                sell = float(rng.choice([0.0, 4.0, -1.5]))
                rows.append((int(t), ltp, bid, ask, buy, sell))
            ticks[i] = rows
            attach.append(("ticks", i, rows))
        if rng.random() < 0.5:
            n = int(rng.integers(0, 6))
            ts = times(n)
            levels = int(rng.integers(1, 8))
            bp = rng.choice([0.0, 98.0, 99.0, 99.5, -1.0], size=(n, levels))
            bs = rng.integers(1, 9, size=(n, levels)).astype(np.float64)
            ap = rng.choice([0.0, 100.5, 101.0, 102.0], size=(n, levels))
            asz = rng.integers(1, 9, size=(n, levels)).astype(np.float64)
            rows = [(int(ts[k]), ref.keep_levels(bp[k], bs[k]), ref.keep_levels(ap[k], asz[k]))
                    for k in range(n)]
            depth[i] = rows
            attach.append(("depth", i, (ts, bp, bs, ap, asz)))
    rng.shuffle(attach)  # the attach order must not matter
    return n_inst, bars, ticks, depth, attach


@pytest.mark.parametrize("seed", range(40))
def test_schedule_against_reference(seed):
    rng = np.random.default_rng(9000 + seed)
    n_inst, bars, ticks, depth, attach = random_inputs(rng)
    s = session(n_inst)
    for what, i, data in attach:
        if what == "bars":
            s.set_bars(i, *bar_arrays(data))
        elif what == "ticks":
            s.set_ticks(i, *tick_arrays(data))
        else:
            s.set_depth(i, *data)
    s.seal()
    want = ref.merge(n_inst, bars, ticks, depth)
    # A live tail after the history: call order, the next local_idx of each instrument.
    counters = [sum(1 for e in want if e[1] == i) for i in range(n_inst)]
    for k in range(int(rng.integers(0, 6))):
        i = int(rng.integers(0, n_inst))
        t = int(T0 + int(rng.integers(-50, 50)) * SEC)
        r = rng.random()
        if r < 0.4:
            row = (t, 1.0 + k, 2.0 + k, 0.5, 1.5 + k, 10.0)
            s.push_bar(i, *row)
            made = [("bar", row[1:])]
        elif r < 0.8:
            ltp, bid, ask = (float(rng.choice([0.0, 5.0])), float(rng.choice([0.0, 4.5])),
                             float(rng.choice([0.0, 5.5])))
            made = [(e[0], e[1:]) for e in ref.tick_row_events(ltp, bid, ask, 2.0, -1.0)]
            assert s.push_tick(i, t, ltp, bid, ask, 2.0, -1.0) == len(made)
        else:
            bids, asks = [(4.0, 1.0), (0.0, 2.0), (3.0, 3.0)], [(6.0, 4.0)]
            s.push_depth(i, t, bids, asks)
            made = [("book", (ref.keep_levels(*zip(*bids)), asks))]
        for kind, payload in made:
            if kind == "book":
                want.append(ref.event_tuple(kind, i, counters[i], t, None, payload))
            else:
                want.append(ref.event_tuple(kind, i, counters[i], t, payload))
            counters[i] += 1
    assert s.remaining() == len(want)
    got = schedule_of(s)
    assert len(got) == len(want)
    for k, (g, w) in enumerate(zip(got, want)):
        assert ref.same_event(g, w), (k, g, w)


@pytest.mark.parametrize("n_inst", [1, 2, 3, 5, 8, 33, 100])
def test_merge_of_many_streams_with_extreme_timestamps_against_reference(n_inst):
    """The merge tree's shape changes with the number of streams (one, a power of two, one
    past it, odd counts): every count merges as the reference does, with timestamps at both
    ends of the signed range and around zero, where an order on the raw bits would go wrong,
    and streams that run out early or are empty."""
    rng = np.random.default_rng(500 + n_inst)
    lo, hi = np.iinfo(np.int64).min, np.iinfo(np.int64).max
    instants = np.array([lo, lo + 1, -SEC, -1, 0, 1, SEC, T0, hi - 1, hi], dtype=np.int64)
    bars, ticks = {}, {}
    s = session(n_inst)
    for i in range(n_inst):
        n = int(rng.integers(0, 12))
        ts = np.sort(rng.choice(instants, size=n)).astype(np.int64)
        bars[i] = [(int(t), float(i), float(k), 0.5, 1.5, 1.0) for k, t in enumerate(ts)]
        s.set_bars(i, *bar_arrays(bars[i]))
        if rng.random() < 0.3:
            ts = np.sort(rng.choice(instants, size=int(rng.integers(1, 6)))).astype(np.int64)
            ticks[i] = [(int(t), float(rng.choice([0.0, 100.5])), 99.5, 100.0, 1.0, 2.0)
                        for t in ts]
            s.set_ticks(i, *tick_arrays(ticks[i]))
    s.seal()
    want = ref.merge(n_inst, bars, ticks, {})
    got = schedule_of(s)
    assert len(got) == len(want)
    for k, (g, w) in enumerate(zip(got, want)):
        assert ref.same_event(g, w), (k, g, w)


def test_long_schedule_reads_back_exactly_while_applied_events_are_let_go():
    """Applied events, and the snapshots only they referred to, are not kept for ever. A
    history long enough to be let go of twice over (depth of three instruments,
    whose snapshots are stored instrument by instrument, not in schedule order), then a live
    tail pushed a few events ahead of the cursor, still reads back event by event as the
    reference merges and appends it."""
    rng = np.random.default_rng(4242)
    n_inst = 3
    bars, depth = {}, {}
    s = session(n_inst)
    for i in range(n_inst):
        ts = np.sort(T0 + rng.integers(0, 5000, 1600) * SEC).astype(np.int64)
        c = np.round(100 + rng.normal(0, 3, len(ts)), 2)
        bars[i] = [(int(t), float(x), float(x + 1), float(x - 1), float(x), 1.0)
                   for t, x in zip(ts, c)]
        s.set_bars(i, *bar_arrays(bars[i]))
        rows = []
        for t in np.sort(T0 + rng.integers(0, 5000, 1300) * SEC):
            bids = [(float(100 - k - rng.integers(0, 3)), float(rng.integers(1, 50)))
                    for k in range(int(rng.integers(0, 6)))]
            asks = [(float(101 + k + rng.integers(0, 3)), float(rng.integers(1, 50)))
                    for k in range(int(rng.integers(0, 6)))]
            rows.append((int(t), bids, asks))
        depth[i] = [(t, ref.keep_levels(*zip(*b)) if b else [], ref.keep_levels(*zip(*a)) if a
                     else []) for t, b, a in rows]
        s.set_depth(i, *depth_arrays(rows))
    s.seal()
    want = ref.merge(n_inst, bars, {}, depth)
    counters = [sum(1 for e in want if e[1] == i) for i in range(n_inst)]
    got = schedule_of(s)
    assert len(got) == len(want) > 2 * 4096
    assert all(ref.same_event(g, w) for g, w in zip(got, want))
    # The live tail: three pushed, two applied, so a few are always pending.
    tail = []
    for k in range(9000):
        i, t = k % n_inst, T0 + (6000 + k) * SEC
        if k % 3 == 0:
            bids, asks = [(99.0 - k % 4, 1.0 + k)], [(101.0 + k % 5, 2.0 + k)]
            s.push_depth(i, t, bids, asks)
            tail.append(ref.event_tuple("book", i, counters[i], t, None, (bids, asks)))
        else:
            s.push_bar(i, t, 1.0 + k, 2.0 + k, 0.5, 1.5 + k, 10.0)
            tail.append(ref.event_tuple("bar", i, counters[i], t,
                                        (1.0 + k, 2.0 + k, 0.5, 1.5 + k, 10.0)))
        counters[i] += 1
        if k % 3 != 2:
            assert ref.same_event(pending(s), tail[0])
            s.apply_current()
            tail.pop(0)
    assert s.remaining() == len(tail)
    got = schedule_of(s)
    assert all(ref.same_event(g, w) for g, w in zip(got, tail)) and len(got) == len(tail)


def test_same_inputs_same_schedule_twice():
    rng = np.random.default_rng(77)
    n_inst, bars, ticks, depth, attach = random_inputs(rng)
    runs = []
    for _ in range(2):
        s = session(n_inst)
        for what, i, data in attach:
            if what == "bars":
                s.set_bars(i, *bar_arrays(data))
            elif what == "ticks":
                s.set_ticks(i, *tick_arrays(data))
            else:
                s.set_depth(i, *data)
        s.seal()
        runs.append(schedule_of(s))
    assert len(runs[0]) == len(runs[1])
    assert all(ref.same_event(a, b) for a, b in zip(*runs))
