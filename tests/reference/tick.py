"""Plain-Python twins of the tick backtest and the tick features, written from their
formulas as plain loops: every floating-point operation is the one the formula names, in
the order it names it, so results compare bit for bit. Window starts are found by a plain
bisection over the prefix (the engine gallops from the previous start; on ascending
timestamps both land on the same index)."""

import math

from reference import backtest as B
from reference import fees as F
from reference import metric_blocks as MB

NAN = math.nan
I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


# ---- the tick backtest ---------------------------------------------------------------------

def segment_of(fee_segment):
    """The itemised segment a fee_segment text selects, or None for the flat fraction."""
    if fee_segment is None:
        return None
    exch, _, product = fee_segment.partition("-")
    exch, product = exch.upper(), product.upper()
    delivery = product == "DELIVERY"
    option = product in ("OPT", "CE", "PE")
    if exch in ("NSE", "BSE"):
        return "equity_delivery" if delivery else "equity_intraday"
    if exch in ("NFO", "BFO"):
        return "options_nfo" if option else "futures_nfo"
    if exch == "MCX":
        return "options_mcx" if option else "futures_mcx"
    if exch in ("CDS", "BCD"):
        return "options_cds" if option else "futures_cds"
    return None


def _itemised(segment, side, price, units):
    """One leg of the statutory schedule. The brokerage cap is the select
    `pct if pct < cap else cap`, so a NaN notional (an exit at a NaN ltp) pays the cap."""
    cap, rate, stt_rate, txn_rate, stamp_rate = F.RATES[segment]
    n = abs(units) * price
    delivery = segment == "equity_delivery"
    if delivery:
        brokerage = 0.0
    elif rate > 0.0:
        pct = rate * n
        brokerage = pct if pct < cap else cap
    else:
        brokerage = cap
    parts = {
        "brokerage": brokerage,
        "stt": stt_rate * n if (side == "sell" or delivery) else 0.0,
        "exchange_txn": txn_rate * n,
        "sebi_fee": F.SEBI_TURNOVER_RATE * n,
        "stamp_duty": stamp_rate * n if side == "buy" else 0.0,
    }
    parts["gst"] = F.GST_RATE * (brokerage + parts["exchange_txn"] + parts["sebi_fee"])
    parts["total"] = F.total(parts)
    return parts


def _leg(segment, rate, side, price, units):
    if segment is None:
        return rate * abs(price * units), None
    parts = _itemised(segment, side, price, units)
    return parts["total"], parts


def run(ts, ltp, bid, ask, entries, exits, symbol="TICK", initial_capital=100000.0,
        fees=0.001, slippage=0.0, stop_loss_pct=5.0, take_profit_pct=10.0,
        max_hold_seconds=1800, entry_cooldown_ticks=10, max_trades=2**64 - 1, lot_size=1,
        quantity=1, fee_segment=None):
    """(equity, drawdown, returns, trades, metrics) of the tick pass. A tick whose ltp is
    not a positive price is missing data while a position is open: no stop, no target."""
    n = len(ltp)
    units = float(quantity * lot_size)
    if units == 0.0 or n == 0:
        return no_trade(initial_capital)
    segment = segment_of(fee_segment)
    hold = max_hold_seconds * 1_000_000_000
    stop_factor = 1.0 - stop_loss_pct / 100.0
    target_factor = 1.0 + take_profit_pct / 100.0
    trades = []
    search, earliest = 0, 0
    while True:
        i, price = max(search, earliest), 0.0
        while i < n:
            if entries[i]:
                price = ask[i] if ask[i] > 0.0 else ltp[i]
                if price > 0.0:
                    break
            i += 1
        if i >= n:
            break
        entry = price * (1.0 + slippage)
        entry_time = ts[i]
        entry_fee, entry_parts = _leg(segment, fees, "buy", entry, units)
        stop = entry * stop_factor
        target = entry * target_factor
        if i == n - 1:
            break
        j = i + 1
        while True:
            p = ltp[j]
            if p > 0.0 and p <= stop:
                reason, exit_price = "StopLoss", stop
                break
            if p > 0.0 and p >= target:
                reason, exit_price = "TakeProfit", target
                break
            if hold > 0 and ts[j] - entry_time >= hold:
                reason = "TimeExit"
            elif exits[j]:
                reason = "Signal"
            elif j == n - 1:
                reason = "EndOfData"
            else:
                j += 1
                continue
            exit_price = bid[j] if bid[j] > 0.0 else ltp[j]
            break
        exit_fill = exit_price * (1.0 - slippage)
        exit_fee, exit_parts = _leg(segment, fees, "sell", exit_fill, units)
        pnl = (exit_fill - entry) * units - entry_fee - exit_fee
        breakdown = None
        if segment is not None:
            # "total" reports the fees charged, which the six summed parts can miss by a bit.
            breakdown = F.add_legs(entry_parts, exit_parts)
            breakdown["total"] = entry_fee + exit_fee
        trades.append(B.Trade(
            id=len(trades), symbol=symbol, entry_idx=i, exit_idx=j, entry_price=entry,
            exit_price=exit_fill, size=units, direction=1, pnl=pnl,
            return_pct=B.div(pnl, units * entry) * 100.0, entry_time=entry_time,
            exit_time=ts[j], fees=entry_fee + exit_fee, entry_fees=entry_fee,
            exit_fees=exit_fee, exit_reason=reason,
            fee_breakdown=breakdown))
        if len(trades) >= max_trades:
            break
        if j == n - 1:
            break
        search, earliest = j + 1, j + entry_cooldown_ticks

    # One mark per trade after the initial capital's; the first mark has no return.
    equity = [initial_capital]
    for t in trades:
        equity.append(equity[-1] + t.pnl)
    drawdown, returns = MB.mark_curve("tick", initial_capital, equity)
    returns = returns[1:]
    metrics = B.compute_metrics(equity, drawdown, returns, trades, [],
                                B.Setup(initial_capital=initial_capital))
    return equity, drawdown, returns, trades, metrics


def no_trade(initial_capital):
    metrics = dict.fromkeys(METRIC_NAMES, 0.0)
    metrics["start_value"] = metrics["end_value"] = initial_capital
    return [initial_capital], [0.0], [], [], metrics


METRIC_NAMES = MB.FIELDS


# ---- the tick features ---------------------------------------------------------------------

def window_ns(seconds):
    x = seconds * 1e9
    if x != x:
        return 0
    if x >= 2.0**63:
        return I64_MAX
    if x <= -(2.0**63):
        return I64_MIN
    return int(x)  # toward zero


def first_failing(ts, hi, pred):
    """The first index in [0, hi) where pred fails on ascending ts (hi if none)."""
    lo = 0
    while lo < hi:
        mid = (lo + hi) // 2
        if pred(ts[mid]):
            lo = mid + 1
        else:
            hi = mid
    return lo


def entry_signals(spread, bsi, ret, spread_pct_max=5.0, bsi_min=0.0, return_1m_min_abs=0.0,
                  return_direction=1, cooldown_ticks=10):
    out = [False] * len(spread)
    nxt = 0
    for i in range(len(spread)):
        if i < nxt:
            continue
        if spread[i] > spread_pct_max:
            continue
        if bsi_min > 0.0 and (i >= len(bsi) or bsi_min > bsi[i]):
            continue
        if return_1m_min_abs > 0.0:
            if i >= len(ret):
                continue
            r = ret[i]
            if r != r or not abs(r) >= return_1m_min_abs:
                continue
            if return_direction >= 1 and not r >= 0.0:
                continue
            if return_direction < 0 and not r <= 0.0:
                continue
        out[i] = True
        nxt = i + cooldown_ticks + 1
    return out


def exit_signals(ts, eod):
    return [False] * len(ts) if eod == 0 else [t >= eod for t in ts]


def spread_pct(bid, ask):
    out = []
    for b, a in zip(bid, ask):
        mid = (b + a) * 0.5
        out.append((a - b) / mid * 100.0 if mid > 0.0 else 0.0)
    return out


def imbalance(buy, sell):
    out = [0.5] * len(buy)
    for i in range(1, len(buy)):
        b = buy[i] - buy[i - 1]
        s = sell[i] - sell[i - 1]
        b = b if b > 0.0 else 0.0  # NaN and falls count as nothing
        s = s if s > 0.0 else 0.0
        if b + s > 0.0:
            out[i] = b / (b + s)
    return out


def return_window(ts, ltp, window_seconds=60.0):
    w = window_ns(window_seconds)
    out = [NAN] * len(ts)
    for i in range(1, len(ts)):
        start = ts[i] - w
        p = first_failing(ts, i, lambda t: t <= start)
        if p == 0:
            continue
        base = ltp[p - 1]
        if base > 0.0:
            out[i] = (ltp[i] - base) / base * 100.0
    return out


def _log_ratio(a, b):
    x = B.div(a, b)
    if x > 0.0:
        return math.log(x)
    return -math.inf if x == 0.0 else NAN


def realized_vol(ts, ltp, window_seconds=300.0):
    w = window_ns(window_seconds)
    out = [NAN] * len(ts)
    for i in range(1, len(ts)):
        start = ts[i] - w
        t = first_failing(ts, i, lambda x: x < start)
        if t == i:
            continue
        rs = [_log_ratio(ltp[k], ltp[k - 1]) for k in range(t + 1, i + 1) if ltp[k - 1] > 0.0]
        m = len(rs)
        if m < 2:
            continue
        s = 0.0
        for r in rs:
            s += r
        mu = s / m
        sq = 0.0
        for r in rs:
            sq += (r - mu) * (r - mu)
        out[i] = math.sqrt(sq / (m - 1)) * 100.0
    return out


def oi_position(oi, high, low):
    rng = high - low
    return [NAN if rng <= 0.0 else B.div(x - low, rng) * 100.0 for x in oi]


def velocity(ts, window_seconds=60.0):
    out = [0.0] * len(ts)
    minutes = window_seconds / 60.0
    if not minutes > 0.0:
        return out
    w = window_ns(window_seconds)
    for i in range(1, len(ts)):
        start = ts[i] - w
        p = first_failing(ts, i + 1, lambda x: x <= start)
        out[i] = (i + 1 - p) / minutes
    return out
