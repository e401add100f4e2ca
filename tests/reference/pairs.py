"""Plain-Python twin of the pairs runner: the signal processor, the rolling least-squares
hedge ratio, the bar loop of a two-legged spread (exit, entry, marking) and the end-of-data
record. The marking (the basket's row) and the reduced metric block (the pairs row) come from
reference.metric_blocks.

Written from the formulas as plain loops over lists. Every floating-point operation is the
one the formula names, in the order it names them (sums left to right from zero), so the
engine's results compare bit for bit. Python raises where IEEE arithmetic returns inf or
NaN; `div` returns what the hardware would. Leg costs come from reference.fees.
"""

from reference import fees as F
from reference import metric_blocks as MB
from reference.metric_blocks import div

LOOKBACK = 20


class Setup:
    """What the runner reads from BacktestConfig, as plain values; `segment` is None for
    the flat fee, else a segment name of reference.fees."""

    def __init__(self, **kw):
        self.initial_capital = 100000.0
        self.fees = 0.001
        self.segment = None
        self.periods_per_year = None
        self.risk_free_rate = 0.0
        self.session_minutes = None
        self.legacy_annualization = False
        for k, v in kw.items():
            assert hasattr(self, k), k
            setattr(self, k, v)


class Trade:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def clean_signals(entries, exits):
    """At most one open entry, no accumulation."""
    ce, cx, holding = [], [], False
    for e, x in zip(entries, exits):
        enter = not holding and bool(e)
        leave = holding and bool(x) and not bool(e)
        ce.append(enter)
        cx.append(leave)
        if enter:
            holding = True
        elif leave:
            holding = False
    return ce, cx


def hedge_ratio_at(y, x, t, fixed, dynamic):
    """(ratio, which): which is "fixed", "slope", "floor", "cap" or "degenerate"."""
    if not dynamic or t < LOOKBACK:
        return fixed, "fixed"
    m = float(LOOKBACK + 1)
    sx = sy = sxy = sxx = 0.0
    for j in range(t - LOOKBACK, t + 1):
        sx = sx + x[j]
        sy = sy + y[j]
        sxy = sxy + x[j] * y[j]
        sxx = sxx + x[j] * x[j]
    d = m * sxx - sx * sx
    if not abs(d) >= 1e-10:
        return fixed, "degenerate"
    ratio = div(m * sxy - sx * sy, d)
    which = "slope"
    if ratio < 0.1:
        ratio, which = 0.1, "floor"
    if ratio > 10.0:
        ratio, which = 10.0, "cap"
    return ratio, which


def leg_fee(setup, side, price, qty):
    if setup.segment is None:
        return abs(qty) * price * setup.fees
    return F.itemised_leg(setup.segment, side, price, qty)["total"]


def opening(d):
    return "buy" if d == 1 else "sell"


def closing(d):
    return "sell" if d == 1 else "buy"


def run(setup, ts1, close1, ts2, close2, entries, exits, direction=1, symbol="PAIR",
        hedge_ratio=1.0, dynamic_hedge=False):
    """Returns (equity, drawdown, returns, trades, metrics dict, ratio kinds used on entry
    bars). Lists in, lists out."""
    n = len(close1)
    ce, cx = clean_signals(entries, exits)
    d1, d2 = direction, -direction
    cash = setup.initial_capital
    marker = MB.Marker("basket", setup.initial_capital)  # the pairs runner marks as the basket
    counter = 0
    pos = None
    equity, drawdown, returns, trades, kinds = [], [], [], [], []
    for t in range(n):
        p1, p2 = close1[t], close2[t]
        ratio, which = hedge_ratio_at(close1, close2, t, hedge_ratio, dynamic_hedge)
        if pos is not None and cx[t]:
            gross = d1 * pos["s1"] * (p1 - pos["e1"]) + d2 * pos["s2"] * (p2 - pos["e2"])
            f = leg_fee(setup, closing(d1), p1, pos["s1"]) + leg_fee(setup, closing(d2), p2, pos["s2"])
            net = gross - f
            r = div(net, pos["N1"] + pos["N2"]) * 100.0 * 0.5 if pos["N1"] > 0.0 else 0.0
            for leg, (suffix, e, p, s, d, ts) in enumerate(
                    [("_LEG1", pos["e1"], p1, pos["s1"], d1, ts1),
                     ("_LEG2", pos["e2"], p2, pos["s2"], d2, ts2)]):
                trades.append(Trade(
                    id=counter + leg, symbol=symbol + suffix, entry_idx=pos["bar"], exit_idx=t,
                    entry_price=e, exit_price=p, size=s, direction=d, pnl=net * 0.5,
                    return_pct=r, entry_time=ts[pos["bar"]], exit_time=ts[t], fees=f * 0.5,
                    entry_fees=0.0, exit_fees=f * 0.5, exit_reason="Signal"))
            counter += 2
            cash = cash + (pos["N1"] + pos["N2"] + gross - f)
            pos = None
        if pos is None and ce[t]:
            h = cash * 0.5
            n1, n2 = h, h * ratio
            s1, s2 = div(n1, p1), div(n2, p2)
            g = leg_fee(setup, opening(d1), p1, s1) + leg_fee(setup, opening(d2), p2, s2)
            cash = cash - (n1 + n2 + g)
            pos = dict(bar=t, e1=p1, e2=p2, s1=s1, s2=s2, N1=n1, N2=n2)
            kinds.append(which)
        e = cash
        if pos is not None:
            e = (cash + pos["N1"] + pos["N2"] + d1 * pos["s1"] * (p1 - pos["e1"])
                 + d2 * pos["s2"] * (p2 - pos["e2"]))
        equity.append(e)
        d, r = marker.mark(e)
        drawdown.append(d)
        returns.append(r)
    if pos is not None:
        p1, p2 = close1[n - 1], close2[n - 1]
        gross = d1 * pos["s1"] * (p1 - pos["e1"]) + d2 * pos["s2"] * (p2 - pos["e2"])
        f = leg_fee(setup, closing(d1), p1, pos["s1"]) + leg_fee(setup, closing(d2), p2, pos["s2"])
        net = gross - f
        notional = pos["N1"] + pos["N2"]
        trades.append(Trade(
            id=counter, symbol=symbol, entry_idx=pos["bar"], exit_idx=n - 1,
            entry_price=pos["e1"], exit_price=p1, size=pos["s1"] + pos["s2"], direction=d1,
            pnl=net, return_pct=div(net, notional) * 100.0 if notional > 0.0 else 0.0,
            entry_time=ts1[pos["bar"]], exit_time=ts1[n - 1], fees=f, entry_fees=0.0,
            exit_fees=f, exit_reason="EndOfData"))
    metrics = MB.reduced_block(
        "pairs", setup, equity[-1] if equity else setup.initial_capital, drawdown, returns,
        [(t.pnl, t.return_pct, t.fees) for t in trades], ts1)
    return equity, drawdown, returns, trades, metrics, kinds
