"""Plain-Python twin of the options runner: the cleaned signals, the bar loop (exit, entry
with its four sizing rules, marking), the fill fee that tells opening from closing fills,
and the end-of-data close that re-marks the last bar. The marking (the basket's row) and the
reduced metric block (the options row) come from reference.metric_blocks.

Written from the formulas as plain loops over Python floats. Every operation is the one
the formula names, in the order it names them, so the engine's results compare bit for
bit; `div` gives the IEEE result where Python would raise.
"""

import math

from reference import fees as F
from reference import metric_blocks as MB
from reference.backtest import process_signals
from reference.metric_blocks import div

U64_MAX = 2**64 - 1


def to_contracts(v):
    """A count as the sizing rules convert it: fraction dropped, negative or NaN 0,
    beyond the 64-bit range saturated."""
    if not v > 0.0:
        return 0
    if v >= 2.0**64:
        return U64_MAX
    return int(v)


def contracts(size_type, v, cash, premium, lot):
    L = float(lot)
    if size_type == "contracts":
        return to_contracts(v)
    if size_type in ("percent", "risk"):
        q = div(v * cash, premium * L)
    else:  # notional
        q = div(v, premium * L)
    return to_contracts(math.floor(q) if math.isfinite(q) else q)


class Run:
    """Settings of one run, as plain values. segment: None for the flat fraction, else a
    segment name of reference.fees."""

    def __init__(self, **kw):
        self.direction = 1
        self.symbol = "OPTION"
        self.initial_capital = 100000.0
        self.fees = 0.001
        self.segment = None
        self.size_type = "percent"
        self.size_value = 1.0
        self.lot_size = 1
        self.periods_per_year = None
        self.risk_free_rate = 0.0
        self.session_minutes = None
        self.legacy_annualization = False
        for k, v in kw.items():
            assert hasattr(self, k), k
            setattr(self, k, v)

    def fee(self, c, premium, opening):
        """(total, breakdown or None) of a fill of c contracts."""
        quantity = c * float(self.lot_size)
        side = "buy" if (self.direction == 1) == opening else "sell"
        if self.segment is None:
            return F.flat_leg(self.fees, premium, quantity), None
        parts = F.itemised_leg(self.segment, side, premium, quantity)
        return parts["total"], parts


def run(setup, timestamps, prices, entries, exits):
    """Returns (equity, drawdown, returns, trades as dicts, metrics dict)."""
    ts = [int(t) for t in timestamps]
    prices = [float(p) for p in prices]
    n = len(prices)
    ce, cx = process_signals(list(entries), list(exits))
    L = float(setup.lot_size)
    cash = setup.initial_capital
    marker = MB.Marker("basket", setup.initial_capital)  # the options runner marks as the basket
    equity, drawdown, returns = [0.0] * n, [0.0] * n, [0.0] * n
    trades = []
    held = None

    def close(t, p, reason):
        nonlocal cash, held
        c, e, g = held["c"], held["price"], held["fee"]
        x, x_parts = setup.fee(c, p, False)
        pnl = c * (p - e) * L - (g + x)
        basis = e * c * L
        breakdown = None
        if held["parts"] is not None and x_parts is not None:
            breakdown = F.add_legs(held["parts"], x_parts)
            # Reported as the trade's fees, the amount the cash was charged.
            breakdown["total"] = g + x
        trades.append({
            "id": len(trades), "symbol": setup.symbol, "entry_idx": held["bar"],
            "exit_idx": t, "entry_price": e, "exit_price": p, "size": c * L,
            "direction": setup.direction, "pnl": pnl,
            "return_pct": pnl / basis * 100.0 if basis > 0.0 else 0.0,
            "entry_time": ts[held["bar"]], "exit_time": ts[t], "entry_fees": g,
            "exit_fees": x, "fees": g + x, "fee_breakdown": breakdown, "exit_reason": reason,
        })
        cash = cash + (p * c * L - x)
        held = None

    for t in range(n):
        p = prices[t]
        if held is not None and cx[t]:
            close(t, p, "Signal")
        if held is None and ce[t] and p > 0.0:
            k = contracts(setup.size_type, setup.size_value, cash, p, setup.lot_size)
            if k > 0:
                c = float(k)
                g, parts = setup.fee(c, p, True)
                cash = cash - (c * L * p + g)
                held = {"c": c, "price": p, "bar": t, "fee": g, "parts": parts}
        value = p * held["c"] * L if held is not None else 0.0
        eq = cash + value
        equity[t] = eq
        drawdown[t], returns[t] = marker.mark(eq)

    if held is not None:
        last = n - 1
        close(last, prices[last], "EndOfData")
        # Re-marked from the cash against the running peak as it stands.
        equity[last] = cash
        drawdown[last] = marker.drawdown_of(cash)
        if n >= 2:
            returns[last] = marker.return_on(equity[last - 1], cash)

    # The end value is the final cash.
    metrics = MB.reduced_block(
        "options", setup, cash, drawdown, returns,
        [(t["pnl"], t["return_pct"], t["fees"]) for t in trades], ts)
    return equity, drawdown, returns, trades, metrics
