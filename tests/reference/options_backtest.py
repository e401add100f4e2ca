"""Plain-Python twin of the options runner: the cleaned signals, the bar loop (exit, entry
with its four sizing rules, marking), the fill fee that tells opening from closing fills,
the end-of-data close that re-marks the last bar, and the reduced metric block.

Written from the formulas as plain loops over Python floats. Every operation is the one
the formula names, in the order it names them, so the engine's results compare bit for
bit; `div` gives the IEEE result where Python would raise.
"""

import math

from reference import fees as F
from reference.backtest import div, median_gap, process_signals

INF = math.inf
U64_MAX = 2**64 - 1
SQRT_252 = 15.874507866387544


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
    peak = setup.initial_capital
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
        if eq > peak or peak != peak:
            peak = eq
        drawdown[t] = div(peak - eq, peak) * 100.0
        returns[t] = div(eq - equity[t - 1], equity[t - 1]) if t > 0 else 0.0

    if held is not None:
        last = n - 1
        close(last, prices[last], "EndOfData")
        equity[last] = cash
        drawdown[last] = div(peak - cash, peak) * 100.0
        if n >= 2:
            returns[last] = div(cash - equity[last - 1], equity[last - 1])

    return equity, drawdown, returns, trades, metrics(setup, ts, drawdown, returns, trades, cash)


def annualization(setup, ts):
    """Periods per year of the reduced block: 252 when nothing is configured and no
    timestamp increases on its predecessor."""
    if setup.periods_per_year is not None and setup.periods_per_year > 0.0:
        return setup.periods_per_year
    g = median_gap(ts)
    if g is None:
        return 252.0
    sm = setup.session_minutes
    if g >= 8.64e13 or (sm is not None and sm <= 0.0):
        return 3.1536e16 / g
    minutes = sm if sm is not None else 375.0
    bars = minutes * 6e10 / g
    return (1.0 if bars < 1.0 else bars) * 252.0


def series_ratios(returns, a, rf):
    r = [x for x in returns if x == x]
    k = len(r)
    if k < 2:
        return 0.0, 0.0
    s = 0.0
    for x in r:
        s += x
    mean = s / k
    sq = 0.0
    down = 0.0
    for x in r:
        sq += (x - mean) * (x - mean)
        neg = x if x < 0.0 else 0.0
        down += neg * neg
    var = sq / (k - 1)
    excess = mean - rf / a if a > 0.0 else mean
    sharpe = excess / math.sqrt(var) * math.sqrt(a) if var > 0.0 else 0.0
    q = down / k
    if q > 0.0:
        sortino = math.sqrt(a) * excess / math.sqrt(q)
    else:
        sortino = INF if excess > 0.0 else 0.0
    return sharpe, sortino


def legacy_ratios(trades):
    mean = m2 = down = 0.0
    count = 0
    for t in trades:
        r = t["return_pct"] / 100.0
        count += 1
        before = mean
        mean += (r - mean) / count
        m2 += (r - before) * (r - mean)
        neg = 0.0 if r != r else min(r, 0.0)
        down += neg * neg
    if count == 0:
        return 0.0, 0.0
    if count == 1:
        return 0.0, INF if mean > 0.0 else 0.0
    var = m2 / (count - 1)
    sharpe = 252.0 * mean / (math.sqrt(var) * SQRT_252) if var != 0.0 else 0.0
    d = down / (count - 1)
    if d != 0.0:
        sortino = 252.0 * mean / (math.sqrt(d) * SQRT_252)
    else:
        sortino = INF if mean > 0.0 else 0.0
    return sharpe, sortino


ZERO_METRICS = (
    "omega_ratio", "max_drawdown_duration", "expectancy", "sqn", "total_closed_trades",
    "total_open_trades", "open_trade_pnl", "best_trade_pct", "worst_trade_pct",
    "avg_trade_return_pct", "avg_win_pct", "avg_loss_pct", "avg_winning_duration",
    "avg_losing_duration", "max_consecutive_wins", "max_consecutive_losses",
    "avg_holding_period", "exposure_pct", "payoff_ratio", "recovery_factor", "total_turnover",
)


def metrics(setup, ts, drawdown, returns, trades, final_cash):
    i = setup.initial_capital
    out = {name: 0.0 for name in ZERO_METRICS}
    out["start_value"] = i
    out["end_value"] = final_cash
    out["total_return_pct"] = div(final_cash - i, i) * 100.0
    dd = 0.0
    for x in drawdown:
        if x > dd:
            dd = x
    out["max_drawdown_pct"] = dd
    wins = [t["pnl"] for t in trades if t["pnl"] > 0.0]
    losses = [t["pnl"] for t in trades if t["pnl"] < 0.0]
    out["total_trades"] = len(trades)
    out["winning_trades"] = len(wins)
    out["losing_trades"] = len(losses)
    out["win_rate_pct"] = len(wins) / len(trades) * 100.0 if trades else 0.0
    gp = gl = 0.0
    for p in wins:
        gp += p
    for p in losses:
        gl += abs(p)
    out["profit_factor"] = gp / gl if gl > 0.0 else (INF if gp > 0.0 else 0.0)
    out["calmar_ratio"] = out["total_return_pct"] / dd if dd > 0.0 else 0.0
    fees = 0.0
    for t in trades:
        fees += t["fees"]
    out["total_fees_paid"] = fees
    if setup.legacy_annualization:
        out["sharpe_ratio"], out["sortino_ratio"] = legacy_ratios(trades)
    else:
        out["sharpe_ratio"], out["sortino_ratio"] = series_ratios(
            returns, annualization(setup, ts), setup.risk_free_rate)
    return out
