"""Plain-Python twin of the basket backtest: the signal synchronizer, the one-basket-at-a-
time signal cleaning, the bar loop (exits, weighted entries with capital caps and lots,
marking) and the end-of-data closes. The marking and the reduced metric block are the basket
rows of reference.metric_blocks.

Written from the rules as plain loops, one member and one bar at a time. Every floating-
point operation is the one the rule names, in the order it names them (sums from zero, left
to right), so the engine's numbers compare bit for bit. Python raises where IEEE arithmetic
gives inf or NaN; `div` returns what the hardware would.
"""

import math

from reference import fees as F
from reference import metric_blocks as MB
from reference.metric_blocks import div



def ieee_floor(x):
    return float(math.floor(x)) if math.isfinite(x) else x


def mul(a, b):
    """a * b; Python gives NaN for inf * 0 as IEEE does, so no special case is needed."""
    return a * b


# ---- synchronizer ------------------------------------------------------------------------

def sync_mode(text):
    return text if text in ("all", "any", "majority", "master") else "all"


def synchronize(entries, exits, mode):
    """entries, exits: one list of bools per member (already of common lengths)."""
    n_members = len(entries)
    mode = sync_mode(mode)
    h = n_members - n_members // 2
    out_e, out_x = [], []
    for t in range(len(entries[0])):
        e = sum(1 for m in range(n_members) if entries[m][t])
        if mode == "all":
            out_e.append(e == n_members)
        elif mode == "any":
            out_e.append(e >= 1)
        elif mode == "majority":
            out_e.append(e >= h)
        else:
            out_e.append(bool(entries[0][t]))
    for t in range(len(exits[0])):
        x = sum(1 for m in range(n_members) if exits[m][t])
        if mode == "all":
            out_x.append(x >= 1)
        elif mode == "any":
            out_x.append(x == n_members)
        elif mode == "majority":
            out_x.append(x >= h)
        else:
            out_x.append(bool(exits[0][t]))
    return out_e, out_x


def clean(entries, exits):
    """At most one open basket: an entry only while flat, an exit only while in and not on
    a bar that also asks to enter."""
    inside = False
    ce, cx = [], []
    for e, x in zip(entries, exits):
        if not inside and e:
            ce.append(True)
            cx.append(False)
            inside = True
        elif inside and x and not e:
            ce.append(False)
            cx.append(True)
            inside = False
        else:
            ce.append(False)
            cx.append(False)
    return ce, cx


# ---- the run -----------------------------------------------------------------------------

class Member:
    """One instrument: lists of floats / ints / bools, direction, weight, symbol, and the
    alloted capital and lot size of its InstrumentConfig (`has_config` says whether one
    matched its symbol)."""

    def __init__(self, timestamps, close, entries, exits, direction=1, weight=1.0,
                 symbol="X", has_config=False, alloted_capital=None, lot_size=None):
        self.timestamps = [int(v) for v in timestamps]
        self.close = [float(v) for v in close]
        self.entries = [bool(v) for v in entries]
        self.exits = [bool(v) for v in exits]
        self.direction = direction
        self.weight = float(weight)
        self.symbol = symbol
        self.has_config = has_config
        self.alloted_capital = alloted_capital
        self.lot_size = lot_size


class Settings:
    def __init__(self, initial_capital=100000.0, fees=0.001, segment=None,
                 legacy_annualization=False, periods_per_year=None, session_minutes=None,
                 risk_free_rate=0.0):
        self.initial_capital = initial_capital
        self.fees = fees
        self.segment = segment  # a segment name of reference.fees, or None for the flat fee
        self.legacy_annualization = legacy_annualization
        self.periods_per_year = periods_per_year
        self.session_minutes = session_minutes
        self.risk_free_rate = risk_free_rate


def leg_fee(settings, side, price, size):
    if settings.segment is None:
        return abs(size) * price * settings.fees
    return F.itemised_leg(settings.segment, side, price, size)["total"]


def run(members, settings, mode="all"):
    """Returns (equity, drawdown, returns, trades, metrics); trades are dicts."""
    if not members:
        m = MB.zero_block()
        m["start_value"] = m["end_value"] = settings.initial_capital
        return [], [], [], [], m
    n = len(members[0].close)
    raw_e, raw_x = synchronize([m.entries for m in members], [m.exits for m in members], mode)
    ce, cx = clean(raw_e, raw_x)

    cash = settings.initial_capital
    marker = MB.Marker("basket", settings.initial_capital)
    equity, drawdown, returns = [], [], []
    trades = []
    pos = [None] * len(members)  # (entry index, entry price, size)

    def worth(k, price):
        idx, entry, size = pos[k]
        return size * (entry + members[k].direction * (price - entry))

    def close(k, t, price, reason):
        m = members[k]
        idx, entry, size = pos[k]
        side = "sell" if m.direction == 1 else "buy"
        fee = leg_fee(settings, side, price, size)
        pnl = m.direction * (price - entry) * size - fee
        basis = entry * size
        trades.append({
            "id": len(trades), "symbol": m.symbol, "entry_idx": idx, "exit_idx": t,
            "entry_price": entry, "exit_price": price, "size": size,
            "direction": m.direction, "pnl": pnl,
            "return_pct": div(pnl, basis) * 100.0 if basis > 0.0 else 0.0,
            "entry_time": m.timestamps[idx], "exit_time": m.timestamps[t],
            "fees": fee, "entry_fees": 0.0, "exit_fees": fee, "exit_reason": reason,
            "fee_breakdown": None,
        })
        return fee

    for t in range(n):
        if cx[t]:
            for k, m in enumerate(members):
                if pos[k] is None:
                    continue
                price = m.close[t]
                value = worth(k, price)
                fee = close(k, t, price, "Signal")
                cash = cash + value - fee
                pos[k] = None
        if ce[t] and all(p is None for p in pos):
            w_total = 0.0
            for m in members:
                w_total = w_total + m.weight
            if w_total != 0.0:
                sizes = []
                for m in members:
                    price = m.close[t]
                    capital = mul(div(m.weight, w_total), cash)
                    if price <= 0.0:
                        size = 0.0
                    elif m.has_config:
                        cap = m.alloted_capital
                        if cap is not None and (cap < capital or cap != cap or capital != capital):
                            capital = cap
                        size = div(capital, price)
                        if m.lot_size is not None and m.lot_size > 0.0:
                            size = ieee_floor(size / m.lot_size) * m.lot_size
                    else:
                        size = div(capital, price)
                    sizes.append(size)
                for k, m in enumerate(members):
                    if not sizes[k] > 0.0:
                        continue
                    price = m.close[t]
                    notional = sizes[k] * price
                    side = "buy" if m.direction == 1 else "sell"
                    fee = leg_fee(settings, side, price, sizes[k])
                    cash = cash - notional - fee
                    pos[k] = (t, price, sizes[k])
        held = 0.0
        for k, m in enumerate(members):
            if pos[k] is not None:
                held = held + worth(k, m.close[t])
        e = cash + held
        equity.append(e)
        d, r = marker.mark(e)
        drawdown.append(d)
        returns.append(r)

    if n > 0:
        for k, m in enumerate(members):
            if pos[k] is not None:
                close(k, n - 1, m.close[n - 1], "EndOfData")

    metrics = MB.reduced_block(
        "basket", settings, equity[-1] if equity else settings.initial_capital, drawdown,
        returns, [(t["pnl"], t["return_pct"], t["fees"]) for t in trades], members[0].timestamps)
    return equity, drawdown, returns, trades, metrics


FIELDS = MB.FIELDS  # the metric names in property order
