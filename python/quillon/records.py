"""What a session run did, as tables: every engine event of the run, and every order the
strategy placed with what became of it.

The engine reports events bar by bar as its own objects; they are copied into plain rows as
the run ends, so a result holds no engine objects it could not pickle, and the order table
is the strategy's own submissions joined with the lifecycle events the engine reported for
them (the engine keeps no order list a caller can read back)."""

from __future__ import annotations

__all__ = ["event_rows", "events_frame", "orders_frame", "EVENT_COLUMNS", "ORDER_COLUMNS"]

EVENT_COLUMNS = ["time", "symbol", "bar", "kind", "price", "size", "direction", "order_id",
                 "client_order_id", "reject_reason", "exit_reason", "pnl"]
ORDER_COLUMNS = ["symbol", "order_id", "client_order_id", "side", "kind", "tif", "units",
                 "size", "limit", "stop", "trail", "sl", "tp", "parent_id", "submitted_bar",
                 "submitted_time", "status", "filled_bar", "filled_time", "fill_price",
                 "fill_size", "reject_reason"]

# Lifecycle event -> the state it leaves an order in.
_STATUS = {"order_accepted": "working", "order_triggered": "triggered",
           "order_filled": "filled", "order_canceled": "canceled",
           "order_expired": "expired", "order_rejected": "rejected"}


def event_rows(pairs, bars_of):
    """Plain rows from (symbol, EngineEvent) pairs; ``bars_of(symbol)`` gives that symbol's
    Bars, whose timestamps date each event by its bar index."""
    rows = []
    for symbol, e in pairs:
        ts = bars_of(symbol).timestamps
        when = int(ts[e.idx]) if 0 <= e.idx < len(ts) else None
        trade = e.trade
        rows.append((when, symbol, e.idx, e.kind, e.price, e.size, e.direction, e.order_id,
                     e.client_order_id, e.reject_reason,
                     None if trade is None else trade.exit_reason,
                     None if trade is None else trade.pnl))
    return rows


def _times(values, tz):
    import pandas as pd
    stamps = pd.to_datetime(pd.array(values, dtype="Int64"), unit="ns", utc=True)
    return stamps.tz_convert(tz) if tz is not None else stamps


def events_frame(rows, tz):
    import pandas as pd
    frame = pd.DataFrame(rows or [], columns=EVENT_COLUMNS)
    frame["time"] = _times([r[0] for r in rows], tz) if rows else \
        pd.Series([], dtype=f"datetime64[ns, {tz or 'UTC'}]")
    return frame


def orders_frame(submitted, events, tz):
    """One row per submitted order with its last reported state: "pending" when the engine
    never took it up (a market order placed on the last bar, a child whose parent never
    filled)."""
    import pandas as pd
    fate: dict = {}
    for when, symbol, idx, kind, price, size, _d, oid, _c, reason, _x, _p in events:
        if kind not in _STATUS or oid is None:
            continue
        state = fate.setdefault((symbol, oid), {"status": "pending", "filled_bar": None,
                                                "filled_time": None, "fill_price": None,
                                                "fill_size": None, "reject_reason": None})
        state["status"] = _STATUS[kind]
        if kind == "order_filled":
            state.update(filled_bar=idx, filled_time=when, fill_price=price, fill_size=size)
        elif kind == "order_rejected":
            state["reject_reason"] = reason
    rows = []
    for (symbol, oid, cid, side, kind, tif, units, size, limit, stop, trail, sl, tp, parent,
         bar, ts) in submitted:
        state = fate.get((symbol, oid), {})
        rows.append((symbol, oid, cid, side, kind, tif, units, size, limit, stop, trail, sl, tp,
                     parent, bar, ts, state.get("status", "pending"), state.get("filled_bar"),
                     state.get("filled_time"), state.get("fill_price"),
                     state.get("fill_size"), state.get("reject_reason")))
    frame = pd.DataFrame(rows, columns=ORDER_COLUMNS)
    for col in ("submitted_time", "filled_time"):
        frame[col] = _times([r[ORDER_COLUMNS.index(col)] for r in rows], tz) if rows else \
            pd.Series([], dtype=f"datetime64[ns, {tz or 'UTC'}]")
    return frame
