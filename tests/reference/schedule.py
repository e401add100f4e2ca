"""Plain-Python event schedule of a multi-instrument session: which events bar, tick and depth
inputs make, how the per-instrument streams are numbered and merged into one order when the
session is sealed, and what each pending event looks like from Python. Written from the
merge rules alone (no heap: a full sort on the merge key gives the same order when
every stream is itself sorted by timestamp), so it checks the engine's merge independently.

Events are the tuples `current_event()` returns, plus the book's full levels:
(kind, instrument, local_idx, timestamp, a, b, c, d, e, depth) with depth None except for
book events, where it is (bids, asks) as lists of (price, size) tuples."""

import math

PRIORITY = {"trade": 0, "quote": 1, "book": 2, "bar": 3}
BOOK_LEVELS = 5


def tick_row_events(ltp, bid, ask, buy, sell):
    """The (kind, a, b) payloads one feed row makes, in order."""
    out = []
    if ltp > 0:  # False for NaN
        out.append(("trade", ltp, abs(buy) + abs(sell), abs(buy) - abs(sell)))
    if bid > 0 and ask > 0:
        out.append(("quote", bid, ask))
    return out


def keep_levels(prices, sizes):
    """Levels of one side, in the given order: prices not > 0 dropped, the first five kept."""
    kept = [(float(p), float(s)) for p, s in zip(prices, sizes) if p > 0]
    return kept[:BOOK_LEVELS]


def event_tuple(kind, instrument, local_idx, ts, payload, depth=None):
    """The pending event as current_event() shows it, plus the book's levels."""
    if kind == "bar":
        a, b, c, d, e = payload
    elif kind == "trade":
        a, b, c, d, e = payload[0], payload[1], 0.0, 0.0, 0.0
    elif kind == "quote":
        a, b, c, d, e = payload[0], payload[1], 0.0, 0.0, 0.0
    else:
        bids, asks = depth
        a = bids[0][0] if bids else 0.0
        b = asks[0][0] if asks else 0.0
        c = bids[0][1] if bids else 0.0
        d = asks[0][1] if asks else 0.0
        e = 0.0
    return (kind, instrument, local_idx, ts, a, b, c, d, e, depth)


def merge(n_instruments, bars=None, ticks=None, depth=None):
    """The sealed schedule of `n_instruments` instruments.

    bars: {instrument: list of (ts, o, h, l, c, v)}
    ticks: {instrument: list of (ts, ltp, bid, ask, buy, sell)}
    depth: {instrument: list of (ts, bids, asks)} with bids/asks already kept levels
    Returns the list of event tuples in schedule order."""
    bars, ticks, depth = bars or {}, ticks or {}, depth or {}
    streams = []  # (kind, instrument, [(ts, payload, depth)])
    for i in range(n_instruments):
        rows = bars.get(i, [])
        streams.append(("bar", i, [(r[0], tuple(r[1:6]), None) for r in rows]))
    for i in range(n_instruments):
        if i not in ticks:
            continue
        trades, quotes = [], []
        for ts, ltp, bid, ask, buy, sell in ticks[i]:
            for ev in tick_row_events(ltp, bid, ask, buy, sell):
                (trades if ev[0] == "trade" else quotes).append((ts, ev[1:], None))
        streams.append(("trade", i, trades))
        streams.append(("quote", i, quotes))
    for i in range(n_instruments):
        if not depth.get(i):
            continue
        streams.append(("book", i, [(ts, None, (bids, asks)) for ts, bids, asks in depth[i]]))

    keyed = []
    for number, (kind, i, events) in enumerate(streams):
        for position, (ts, payload, levels) in enumerate(events):
            keyed.append(((ts, PRIORITY[kind], number, position), kind, i, ts, payload, levels))
    keyed.sort(key=lambda k: k[0])

    counters = [0] * n_instruments
    out = []
    for _, kind, i, ts, payload, levels in keyed:
        out.append(event_tuple(kind, i, counters[i], ts, payload, levels))
        counters[i] += 1
    return out


def same_event(got, want):
    """Equality of two event tuples with NaN equal to NaN (the book's quote sizes)."""
    if len(got) != len(want):
        return False
    for g, w in zip(got, want):
        if isinstance(g, float) and isinstance(w, float):
            if not (g == w or (math.isnan(g) and math.isnan(w))):
                return False
        elif g != w:
            return False
    return True
