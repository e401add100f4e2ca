"""Plain-Python twin of the pairs runner: the signal processor, the rolling least-squares
hedge ratio, the bar loop of a two-legged spread (exit, entry, marking), the end-of-data
record and the reduced metric block with its annualisation.

Written from the formulas as plain loops over lists. Every floating-point operation is the
one the formula names, in the order it names them (sums left to right from zero), so the
engine's results compare bit for bit. Python raises where IEEE arithmetic returns inf or
NaN; `div` returns what the hardware would. Leg costs come from reference.fees.
"""

import math

from reference import fees as F

INF = math.inf
NAN = math.nan
LOOKBACK = 20
SQRT252 = 15.874507866387544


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


def div(a, b):
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return NAN
    return math.copysign(INF, a) * math.copysign(1.0, b)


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
    peak = setup.initial_capital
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
        if peak != peak or e > peak:
            peak = e
        drawdown.append(div(peak - e, peak) * 100.0)
        returns.append(div(e - equity[t - 1], equity[t - 1]) if t > 0 else 0.0)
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
    metrics = reduced_metrics(equity, drawdown, returns, trades, ts1, setup)
    return equity, drawdown, returns, trades, metrics, kinds


# ---- the reduced metric block ----------------------------------------------------------------

def median_gap(ts):
    gaps = sorted(b - a for a, b in zip(ts, ts[1:]) if b - a > 0)
    if not gaps:
        return None
    k = len(gaps)
    if k % 2 == 1:
        return float(gaps[k // 2])
    return (float(gaps[k // 2 - 1]) + float(gaps[k // 2])) / 2.0


def periods_per_year(ts, setup):
    ppy = setup.periods_per_year
    if ppy is not None and ppy > 0.0:
        return ppy
    g = median_gap(ts)
    if g is None:
        return 252.0  # not 365: the reduced block falls back on trading days
    sm = setup.session_minutes
    if g >= 8.64e13 or (sm is not None and sm <= 0.0):
        return 3.1536e16 / g
    minutes = sm if sm is not None else 375.0
    return max(minutes * 6e10 / g, 1.0) * 252.0


def series_ratios(returns, ts, setup):
    a = periods_per_year(ts, setup)
    r = [x for x in returns if x == x]
    k = len(r)
    if k < 2:
        return 0.0, 0.0
    s = 0.0
    for x in r:
        s = s + x
    mu = s / k
    sq = 0.0
    for x in r:
        sq = sq + (x - mu) * (x - mu)
    var = sq / (k - 1)
    mue = mu - setup.risk_free_rate / a if a > 0.0 else mu
    sharpe = mue / math.sqrt(var) * math.sqrt(a) if var > 0.0 else 0.0
    down = 0.0
    for x in r:
        if x < 0.0:
            down = down + x * x
    q = down / k
    if q > 0.0:
        sortino = math.sqrt(a) * mue / math.sqrt(q)
    else:
        sortino = INF if mue > 0.0 else 0.0
    return sharpe, sortino


def record_ratios(trades):
    m = len(trades)
    if m == 0:
        return 0.0, 0.0
    mu = M = D = 0.0
    for count, t in enumerate(trades, start=1):
        r = t.return_pct / 100.0
        before = mu
        mu = mu + (r - mu) / count
        M = M + (r - before) * (r - mu)
        neg = r if r < 0.0 else 0.0  # a NaN return adds nothing here
        D = D + neg * neg
    if m == 1:
        return 0.0, (INF if mu > 0.0 else 0.0)
    var = M / (m - 1)
    sharpe = div(252.0 * mu, math.sqrt(var) * SQRT252) if var != 0.0 else 0.0
    dd = D / (m - 1)
    if dd != 0.0:
        sortino = div(252.0 * mu, math.sqrt(dd) * SQRT252)
    else:
        sortino = INF if mu > 0.0 else 0.0
    return sharpe, sortino


def reduced_metrics(equity, drawdown, returns, trades, ts1, setup):
    out = {}
    initial = setup.initial_capital
    final = equity[-1] if equity else initial
    out["start_value"] = initial
    out["end_value"] = final
    out["total_return_pct"] = div(final - initial, initial) * 100.0
    max_dd = 0.0
    for d in drawdown:
        if d > max_dd:
            max_dd = d
    out["max_drawdown_pct"] = max_dd
    k = len(trades)
    p = k // 2
    wins = 0
    for start in range(0, k, 2):
        group = 0.0
        for t in trades[start:start + 2]:
            group = group + t.pnl
        if group > 0.0:
            wins += 1
    out["total_trades"] = p
    out["winning_trades"] = wins
    out["losing_trades"] = max(p - wins, 0)
    out["win_rate_pct"] = wins / p * 100.0 if k >= 2 else 0.0
    gains = losses = 0.0
    for t in trades:
        if t.pnl > 0.0:
            gains = gains + t.pnl
        if t.pnl < 0.0:
            losses = losses + abs(t.pnl)
    if losses > 0.0:
        out["profit_factor"] = gains / losses
    else:
        out["profit_factor"] = INF if gains > 0.0 else 0.0
    out["calmar_ratio"] = div(out["total_return_pct"], max_dd) if max_dd > 0.0 else 0.0
    if setup.legacy_annualization:
        sharpe, sortino = record_ratios(trades)
    else:
        sharpe, sortino = series_ratios(returns, ts1, setup)
    out["sharpe_ratio"] = sharpe
    out["sortino_ratio"] = sortino
    for name in ("omega_ratio", "max_drawdown_duration", "expectancy", "sqn",
                 "total_closed_trades", "total_open_trades", "open_trade_pnl",
                 "total_fees_paid", "best_trade_pct", "worst_trade_pct", "avg_trade_return_pct",
                 "avg_win_pct", "avg_loss_pct", "avg_winning_duration", "avg_losing_duration",
                 "max_consecutive_wins", "max_consecutive_losses", "avg_holding_period",
                 "exposure_pct", "payoff_ratio", "recovery_factor", "total_turnover"):
        out[name] = 0
    return out
