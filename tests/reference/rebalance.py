"""Plain-Python twin of the rebalance-policy cost simulation, written from its definition: a
walk over the dates holding fractional units and cash, trading back to the target weights
when the calendar or the drift band says so, each leg charged the segment's itemised
schedule (from the published rate table in reference.fees) plus a depository charge per asset
sold on the date. Same operations in the same order as the engine, so results compare bit for
bit."""

import math

from reference.fees import GST_RATE, RATES, SEBI_TURNOVER_RATE, SEGMENTS


class RebalanceError(ValueError):
    pass


def _degenerate(detail):
    return RebalanceError(f"degenerate input: {detail}")


def shortest(x):
    """How the engine prints a float in a message: shortest round trip, no trailing ".0",
    never an exponent (the values these tests use are all of moderate size)."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    text = repr(float(x))
    return text[:-2] if text.endswith(".0") else text


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def leg_cost(segment, sell, notional):
    """(k, brokerage): the leg's total in the simulation's order (stt first) and its
    brokerage."""
    flat, rate, stt_rate, txn_rate, stamp_rate = RATES[segment]
    delivery = segment == "equity_delivery"
    if delivery:
        brokerage = 0.0
    elif rate > 0.0:
        pct = rate * notional
        brokerage = pct if pct < flat else flat
    else:
        brokerage = flat
    stt = stt_rate * notional if (sell or delivery) else 0.0
    txn = txn_rate * notional
    sebi = SEBI_TURNOVER_RATE * notional
    stamp = 0.0 if sell else stamp_rate * notional
    gst = GST_RATE * (brokerage + txn + sebi)
    k = stt + brokerage + txn + sebi + stamp + gst
    return k, brokerage


def simulate(prices, weights, initial_capital, policy, policy_param, segment="equity_delivery",
             min_trade_value=0.0, dp_charge_per_isin=15.34, periods_per_year=252.0):
    """prices and weights are lists of rows. Returns a dict with the five series, the two
    counts and the drag."""
    T = len(prices)
    N = len(prices[0]) if T else 0
    wt, wn = len(weights), (len(weights[0]) if weights else 0)
    if (wt, wn) != (T, N):
        raise RebalanceError(f"target_weights shape {wt}x{wn} differs from prices {T}x{N}")
    lowered = ascii_lower(policy)
    if lowered == "band":
        band = policy_param
        every = None
    elif lowered == "calendar":
        p = policy_param
        if not (p >= 1.0) or math.isinf(p) or p != math.trunc(p):
            raise RebalanceError(
                f"calendar policy_param must be a whole number >= 1, got {shortest(p)}")
        every = min(int(p), 2**64 - 1)
    else:
        raise RebalanceError(f"unknown policy '{lowered}'; expected 'calendar' or 'band'")
    seg = ascii_lower(segment)
    if seg not in SEGMENTS:
        raise RebalanceError(
            f"unknown segment '{seg}'; expected one of equity_delivery, "
            "equity_intraday, futures_nfo, options_nfo, futures_mcx, options_mcx, futures_cds, "
            "options_cds")
    for panel in (prices, weights):
        for t, row in enumerate(panel):
            for j, x in enumerate(row):
                if not math.isfinite(x):
                    raise RebalanceError(f"non-finite value at row {t}, col {j}")
    if T == 0 or N == 0:
        raise _degenerate("empty panel")
    for t, row in enumerate(prices):
        for j, x in enumerate(row):
            if not x > 0.0:
                raise _degenerate(f"non-positive price {shortest(x)} at row {t}, col {j}")
    for t, row in enumerate(weights):
        s = 0.0
        for x in row:
            s += x
        if any(not x >= -1e-12 for x in row) or not s <= 1.000000001:
            raise _degenerate(
                f"target weights on date {t} must be long-only and sum <= 1 (sum {s:.6f})")
    if not (initial_capital > 0.0) or not math.isfinite(initial_capital):
        raise _degenerate(f"initial_capital must be > 0, got {shortest(initial_capital)}")
    if dp_charge_per_isin < 0.0 or min_trade_value < 0.0:
        raise _degenerate("dp_charge_per_isin and min_trade_value must be >= 0")
    if not (periods_per_year > 0.0) or not math.isfinite(periods_per_year):
        raise _degenerate(f"periods_per_year must be > 0, got {shortest(periods_per_year)}")
    if every is None and (not band > 0.0 or not math.isfinite(band)):
        raise _degenerate("Band band must be a positive finite fraction")

    h = [0.0] * N
    cash = float(initial_capital)
    out = {name: [0.0] * T for name in
           ("equity_curve", "turnover", "cost_regulatory", "cost_brokerage", "cost_dp")}
    n_rebalances = n_trades = 0
    total_cost = 0.0
    for t in range(T):
        p, w = prices[t], weights[t]
        held = 0.0
        for j in range(N):
            held += h[j] * p[j]
        V = held + cash
        if every is not None:
            rebalance = t % every == 0
        elif t == 0:
            rebalance = True
        else:
            D = 0.0
            for j in range(N):
                D += abs(h[j] * p[j] / V - w[j]) if V != 0.0 else _div_by_zero(h[j] * p[j], w[j])
            rebalance = D * 0.5 > band
        if rebalance:
            sells = executed = 0
            reg = brk = traded = 0.0
            for j in range(N):
                x = w[j] * V - h[j] * p[j]
                if x == 0.0 or abs(x) < min_trade_value:
                    continue
                sell = not x > 0.0
                k, brokerage = leg_cost(seg, sell, abs(x))
                h[j] = h[j] + x / p[j]
                cash = (cash - x) - k
                executed += 1
                sells += sell
                reg += k - brokerage
                brk += brokerage
                traded += abs(x)
            if executed:
                dp = sells * dp_charge_per_isin
                out["cost_dp"][t] = dp
                out["cost_regulatory"][t] = reg
                out["cost_brokerage"][t] = brk
                cash = cash - dp
                out["turnover"][t] = (traded / V) * 0.5
                total_cost += (reg + brk) + dp
                n_trades += executed
                n_rebalances += 1
        after = 0.0
        for j in range(N):
            after += h[j] * p[j]
        out["equity_curve"][t] = after + cash
    s = 0.0
    for e in out["equity_curve"]:
        s += e
    E = s / T
    Y = T / periods_per_year
    if not (Y > 0.0 and E > 0.0):
        raise _degenerate("average equity or horizon not positive; cost drag undefined")
    out.update(n_rebalances=n_rebalances, n_trades=n_trades,
               total_cost_drag_annualized=(total_cost / E) / Y)
    return out


def _div_by_zero(num, w):
    """|num / 0 - w| by IEEE rules (Python raises instead)."""
    q = math.nan if num == 0.0 or math.isnan(num) else math.copysign(math.inf, num)
    return abs(q - w)
