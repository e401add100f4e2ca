"""Plain-Python twin of the spread runner, written from the runner's rules: legs opened
together and marked to their premiums, settlement of single legs at their expiries, the exit
tests in their order of precedence, the daily squareoff bars, the flat result for premiums
that do not fit, the trade records and the metric block. Every sum runs left to right in
leg or bar order, as the rules state, so results compare bit for bit."""

import math

from reference import fees as F
from reference import metric_blocks as MB
from reference.common import max_ignoring_nan, min_ignoring_nan
from reference.metric_blocks import INF, div
NAMES = {"C": "call", "CE": "call", "CALL": "call", "P": "put", "PE": "put", "PUT": "put"}


class Settings:
    """What a spread run reads from the configuration; `segment` None is the flat fee."""

    def __init__(self, initial_capital=100000.0, fees=0.001, segment=None, offset_ns=0,
                 squareoff_minute=None):
        self.initial_capital = initial_capital
        self.fees = fees
        self.segment = segment
        self.offset_ns = offset_ns
        self.squareoff_minute = squareoff_minute


def leg_cost(settings, side, price, units):
    """(total, components or None) of one fill of `units` at `price`."""
    n = abs(units) * price
    if settings.segment is None:
        return n * settings.fees, None
    flat, rate, stt_rate, txn_rate, stamp_rate = F.RATES[settings.segment]
    delivery = settings.segment == "equity_delivery"
    if delivery:
        brokerage = 0.0
    elif rate > 0.0:
        pct = rate * n
        brokerage = pct if pct < flat else flat  # a NaN notional selects the cap
    else:
        brokerage = flat
    sell = side == "sell"
    parts = {
        "brokerage": brokerage,
        "stt": stt_rate * n if (sell or delivery) else 0.0,
        "exchange_txn": txn_rate * n,
        "sebi_fee": F.SEBI_TURNOVER_RATE * n,
        "stamp_duty": 0.0 if sell else stamp_rate * n,
    }
    parts["gst"] = F.GST_RATE * (brokerage + parts["exchange_txn"] + parts["sebi_fee"])
    return F.total(parts), parts


def zero_parts():
    return {name: 0.0 for name in F.COMPONENTS}


def leg_fees(settings, legs, premiums, settled, closing):
    total, parts = 0.0, zero_parts()
    for j, (_, _, qty, lot) in enumerate(legs):
        if qty == 0 or (closing and settled[j]):
            continue
        buy = (qty > 0) != closing
        units = float(lot) * abs(float(qty))
        cost, components = leg_cost(settings, "buy" if buy else "sell", premiums[j], units)
        total += cost
        if components is not None:
            for name in F.COMPONENTS:
                parts[name] += components[name]
    return total, parts


def squareoff_flags(timestamps, settings):
    flags, last_day = [], None
    for ts in timestamps:
        flag = False
        if settings.squareoff_minute is not None:
            seconds = (int(ts) + settings.offset_ns) // 1_000_000_000
            day = seconds // 86_400
            minute = (seconds - day * 86_400) // 60
            if minute >= settings.squareoff_minute and day != last_day:
                flag, last_day = True, day
        flags.append(flag)
    return flags


def flat_result(n, capital):
    metrics = {name: 0.0 for name in METRIC_NAMES}
    return [capital] * n, [0.0] * n, [0.0] * n, [], metrics


def check_option_types(leg_configs, batch=False):
    """The ValueError text of the first unknown option type, or None."""
    for kind, strike, _, _ in leg_configs:
        if kind.upper() not in NAMES:
            s = repr(float(strike))
            s = s[:-2] if s.endswith(".0") else s
            if batch:
                return (f"unknown option type {kind} for the leg at strike {s}; expected "
                        "CE/CALL/C or PE/PUT/P (case-insensitive).")
            return (f"unknown option type {kind} for the leg at strike {s}; expected one of "
                    "CE/CALL/C or PE/PUT/P (case-insensitive). Defaulting would price a put "
                    "as a call.")
    return None


def run(settings, timestamps, premiums, legs, entries, exits, max_loss=None,
        target_profit=None, expiries=None):
    """legs: (option type, strike, quantity, lot size) tuples. Returns (equity, drawdown,
    returns, trades as dicts, metrics dict)."""
    n, L, I = len(timestamps), len(legs), settings.initial_capital
    if len(premiums) != L or any(len(p) != n for p in premiums):
        return flat_result(n, I)
    factor = [float(lot) * float(qty) for _, _, qty, lot in legs]
    premiums = [[float(v) for v in p] for p in premiums]
    ts = [int(t) for t in timestamps]
    squareoff = squareoff_flags(ts, settings)
    first_expiry = min(expiries) if expiries else None

    entry_p, cur_p, settled = [0.0] * L, [0.0] * L, [False] * L
    pos = None
    R, trades = I, []
    equity, drawdown, returns = [], [], []

    def unrealised():
        x = 0.0
        for j in range(L):
            if not settled[j]:
                x += factor[j] * (cur_p[j] - entry_p[j])
        return x

    def close(k, reason, X):
        nonlocal R, pos
        F_total, F_parts = leg_fees(settings, legs, cur_p, settled, True)
        exit_value = 0.0
        for j in range(L):
            exit_value += factor[j] * cur_p[j]
        G = pos["G"]
        pnl = pos["settled"] + X - (G + F_total)
        net = pos["net"]
        breakdown = None
        if settings.segment is not None:
            breakdown = {name: pos["G_parts"][name] + F_parts[name] for name in F.COMPONENTS}
        trades.append(dict(
            id=len(trades) + 1, symbol="SPREAD", entry_idx=pos["bar"], exit_idx=k,
            entry_price=net, exit_price=exit_value, size=1.0, direction=1, pnl=pnl,
            return_pct=pnl / abs(net) * 100.0 if net != 0.0 else 0.0,
            entry_time=pos["time"], exit_time=ts[k], entry_fees=G, exit_fees=F_total,
            fees=G + F_total, exit_reason=reason, fee_breakdown=breakdown))
        R += X - F_total
        pos = None

    marker = MB.Marker("spreads", I, base=I)
    under, longest, max_dd = 0, 0, 0.0
    for k in range(n):
        if pos is not None:
            for j in range(L):
                if not settled[j]:
                    cur_p[j] = premiums[j][k]
            if expiries is not None:
                for j in range(L):
                    if not settled[j] and expiries[j] <= ts[k]:
                        result = factor[j] * (cur_p[j] - entry_p[j])
                        R += result
                        pos["settled"] += result
                        settled[j] = True
            X = unrealised()
            reason = None
            if all(settled):
                reason = "Settlement"
            elif exits[k]:
                reason = "Signal"
            elif squareoff[k]:
                reason = "Squareoff"
            elif max_loss is not None and X < -max_loss:
                reason = "StopLoss"
            elif target_profit is not None and X > target_profit:
                reason = "TakeProfit"
            if reason is not None:
                close(k, reason, X)
        if (pos is None and entries[k] and not (first_expiry is not None and first_expiry <= ts[k])
                and not squareoff[k]):
            for j in range(L):
                entry_p[j] = cur_p[j] = premiums[j][k]
                settled[j] = False
            G, G_parts = leg_fees(settings, legs, entry_p, settled, False)
            R -= G
            net = 0.0
            for j in range(L):
                net += factor[j] * entry_p[j]
            pos = dict(bar=k, time=ts[k], net=net, G=G, G_parts=G_parts, settled=0.0)
        e = R + (unrealised() if pos is not None else 0.0)
        under = 0 if e > marker.peak else under + 1  # a tie with the peak is under water
        longest = max(longest, under)
        dd, ret = marker.mark(e)
        equity.append(e)
        returns.append(ret)
        drawdown.append(dd)
        max_dd = max_ignoring_nan(max_dd, dd)
    if pos is not None:
        close(n - 1, "EndOfData", unrealised())
    return equity, drawdown, returns, trades, metric_block(I, R, returns, max_dd, longest, trades)


METRIC_NAMES = MB.FIELDS


def metric_block(I, Fv, returns, max_dd, longest, trades):
    m = {}
    m["total_return_pct"] = (Fv - I) / I * 100.0 if I > 0.0 else 0.0

    # The per-bar returns with the 252-day constants, whatever the configuration says.
    m["sharpe_ratio"], m["sortino_ratio"] = MB.legacy_ratios([x for x in returns if x == x])
    gains = losses = 0.0
    for x in returns:
        if x > 0.0:
            gains += x
        if x < 0.0:
            losses += x
    if losses != 0.0:
        m["omega_ratio"] = gains / abs(losses)
    else:
        m["omega_ratio"] = INF if gains > 0.0 else 0.0
    m["max_drawdown_pct"] = max_dd
    m["max_drawdown_duration"] = longest
    m["calmar_ratio"] = MB.calmar_of_return(m["total_return_pct"], max_dd, "inf")

    counted = [tr for tr in trades if tr["entry_price"] != 0.0]
    k = len(counted)
    sum_r = sum_r2 = hold = 0.0
    best = worst = 0.0
    wins = losses_n = 0
    gp = gl = win_hold = loss_hold = 0.0
    win_run = loss_run = longest_win = longest_loss = 0
    for i, tr in enumerate(counted):
        r, held = tr["return_pct"], float(tr["exit_idx"] - tr["entry_idx"])
        best = r if i == 0 else max_ignoring_nan(best, r)
        worst = r if i == 0 else min_ignoring_nan(worst, r)
        sum_r += r
        sum_r2 += r * r
        hold += held
        if tr["pnl"] > 0.0:
            wins += 1
            gp += tr["pnl"]
            win_hold += held
            win_run, loss_run = win_run + 1, 0
            longest_win = max(longest_win, win_run)
        elif tr["pnl"] < 0.0:
            losses_n += 1
            gl += abs(tr["pnl"])
            loss_hold += held
            loss_run, win_run = loss_run + 1, 0
            longest_loss = max(longest_loss, loss_run)
    m["total_trades"] = m["total_closed_trades"] = k
    m["total_open_trades"] = 0
    m["open_trade_pnl"] = 0.0
    m["winning_trades"], m["losing_trades"] = wins, losses_n
    m["win_rate_pct"] = wins / k * 100.0 if k else 0.0
    m["profit_factor"] = MB.profit_factor(gp, gl)
    m["expectancy"] = (gp - gl) / k if k else 0.0
    m["sqn"] = 0.0
    if k > 1:
        mean_r = sum_r / k
        var = sum_r2 / k - mean_r * mean_r
        if var > 0.0:
            m["sqn"] = math.sqrt(k) * mean_r / math.sqrt(var)
    m["start_value"], m["end_value"] = I, Fv
    fees = 0.0
    for tr in trades:
        fees += tr["fees"]
    m["total_fees_paid"] = fees
    m["best_trade_pct"], m["worst_trade_pct"] = (best, worst) if k else (0.0, 0.0)
    m["avg_trade_return_pct"] = sum_r / k if k else 0.0
    m["avg_win_pct"] = div(gp / wins, I) * 100.0 if wins else 0.0
    m["avg_winning_duration"] = win_hold / wins if wins else 0.0
    m["avg_loss_pct"] = div(-(gl / losses_n), I) * 100.0 if losses_n else 0.0
    m["avg_losing_duration"] = loss_hold / losses_n if losses_n else 0.0
    m["avg_holding_period"] = hold / k if k else 0.0
    m["max_consecutive_wins"], m["max_consecutive_losses"] = longest_win, longest_loss
    m["payoff_ratio"] = MB.payoff_ratio(m["avg_win_pct"], m["avg_loss_pct"])
    if I > 0.0 and max_dd > 0.0:
        m["recovery_factor"] = (Fv - I) / (max_dd / 100.0 * I)
    else:
        m["recovery_factor"] = INF if Fv - I > 0.0 else 0.0
    m["exposure_pct"] = 0.0
    m["total_turnover"] = 0.0
    return m
