"""Plain-Python twins of the arithmetic every run's metrics share, written from the documented
rules: the marking of an equity curve with each runner's guards, the annualisation factor,
the Sharpe, Sortino and Omega ratios of a return series, the legacy ratios with the 252-day
constants, Calmar, profit factor and payoff ratio, and the reduced metric block of the basket,
pairs, options and multi-strategy runners. Where the runners' rules differ, the difference is
a row of a table here (MARKING, REDUCED), so each runner's twin states only which row it is.

Plain loops over Python floats; every sum runs left to right from zero and every formula keeps
the order it is written in, so the engine's numbers compare bit for bit. `div` gives the IEEE
result where Python would raise."""

import math

INF = math.inf
NAN = math.nan
SQRT_252 = 15.874507866387544  # sqrt(252), as the legacy constants write it

FIELDS = (
    "total_return_pct", "sharpe_ratio", "sortino_ratio", "calmar_ratio", "omega_ratio",
    "max_drawdown_pct", "max_drawdown_duration", "win_rate_pct", "profit_factor", "expectancy",
    "sqn", "total_trades", "total_closed_trades", "total_open_trades", "open_trade_pnl",
    "winning_trades", "losing_trades", "start_value", "end_value", "total_fees_paid",
    "best_trade_pct", "worst_trade_pct", "avg_trade_return_pct", "avg_win_pct", "avg_loss_pct",
    "avg_winning_duration", "avg_losing_duration", "max_consecutive_wins",
    "max_consecutive_losses", "avg_holding_period", "exposure_pct", "payoff_ratio",
    "recovery_factor", "total_turnover")
COUNTS = {"max_drawdown_duration", "total_trades", "total_closed_trades", "total_open_trades",
          "winning_trades", "losing_trades", "max_consecutive_wins", "max_consecutive_losses"}


def div(a, b):
    """a / b with the IEEE result where Python would raise ZeroDivisionError."""
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return NAN
    return math.copysign(INF, a) * math.copysign(1.0, b)


def zero_block():
    """Every metric 0: the counts as integers, the rest as floats."""
    return {f: (0 if f in COUNTS else 0.0) for f in FIELDS}


# ---- marking ---------------------------------------------------------------------------------
# Each bar: the peak takes the equity, drawdown = (peak - equity) / peak * 100 and the return
# = (equity - previous) / previous. The runners' rules differ in three places:
#   peak:     "larger" - only a larger equity raises it (a NaN peak stays NaN);
#             "max"    - the larger number (a NaN peak gives way to the next equity);
#   drawdown: None     - always divided (a zero peak gives inf or NaN);
#             "zero"   - 0 when the peak is not positive;
#             "repeat" - the previous bar's drawdown when the peak is not positive;
#   return:   None      - always divided;
#             "nonzero" - 0 when the previous equity is 0;
#             "positive" - 0 when the previous equity is not positive.
# The first mark's return is 0, unless the run names a base to return on.

MARKING = {
    #                  peak      drawdown  return
    "kernel":         ("larger", None,     "nonzero"),   # the recorder, and the sessions'
    "shared_capital": ("larger", "zero",   "nonzero"),
    "basket":         ("max",    None,     None),        # and the pairs and options runners
    "multi":          ("larger", None,     None),        # peak from the first summed equity
    "spreads":        ("max",    "repeat", "positive"),  # the first return on the capital
    "tick":           ("larger", "zero",   "positive"),
}


class Marker:
    """The marks of one curve by a runner's row: `peak` is where the running peak starts,
    `base` the equity the first return is on (None: the first return is 0)."""

    def __init__(self, runner, peak, base=None):
        self.peak_rule, self.drawdown_rule, self.return_rule = MARKING[runner]
        self.peak = peak
        self.last = base
        self.drawdown = 0.0

    def drawdown_of(self, e):
        """The drawdown of `e` against the running peak as it stands."""
        if self.drawdown_rule is None or self.peak > 0.0:
            return div(self.peak - e, self.peak) * 100.0
        if self.drawdown_rule == "zero":
            return 0.0
        return self.drawdown

    def return_on(self, base, e):
        if self.return_rule == "nonzero" and base == 0.0:
            return 0.0
        if self.return_rule == "positive" and not base > 0.0:
            return 0.0
        return div(e - base, base)

    def mark(self, e):
        """(drawdown, return) of the next equity."""
        if self.peak_rule == "larger":
            if e > self.peak:
                self.peak = e
        elif e > self.peak or self.peak != self.peak:
            self.peak = e
        self.drawdown = self.drawdown_of(e)
        r = 0.0 if self.last is None else self.return_on(self.last, e)
        self.last = e
        return self.drawdown, r


def mark_curve(runner, peak, equity, base=None):
    """The drawdown and return series of a whole equity curve."""
    marker = Marker(runner, peak, base)
    drawdown, returns = [], []
    for e in equity:
        d, r = marker.mark(e)
        drawdown.append(d)
        returns.append(r)
    return drawdown, returns


# ---- annualisation and the return-series ratios ------------------------------------------------

def median_gap(ts):
    """Median of the positive gaps between consecutive timestamps, exact in integers (a pair
    that does not increase is skipped); None when there is none."""
    ts = [int(t) for t in ts]
    gaps = sorted(b - a for a, b in zip(ts, ts[1:]) if b > a)
    if not gaps:
        return None
    k = len(gaps)
    if k % 2 == 1:
        return float(gaps[k // 2])
    return (float(gaps[k // 2 - 1]) + float(gaps[k // 2])) / 2.0


def annualization(ts, settings, no_gap=365.0):
    """Periods a year: 365 under the legacy flag; the configured value when > 0; else from the
    median bar spacing, and `no_gap` when no timestamp increases on its predecessor."""
    if settings.legacy_annualization:
        return 365.0
    ppy = settings.periods_per_year
    if ppy is not None and ppy > 0.0:
        return ppy
    g = median_gap(ts)
    if g is None:
        return no_gap
    sm = settings.session_minutes
    if g >= 8.64e13 or (sm is not None and sm <= 0.0):
        return 3.1536e16 / g
    minutes = sm if sm is not None else 375.0
    bars = minutes * 6e10 / g
    return max(bars, 1.0) * 252.0


def series_ratios(returns, A, rf):
    """(Sharpe, Sortino, Omega) of the non-NaN returns at A periods a year."""
    vals = [r for r in returns if r == r]
    k = len(vals)
    if k < 2:
        return 0.0, 0.0, 1.0
    s = 0.0
    for r in vals:
        s += r
    mu = s / k
    s2 = 0.0
    for r in vals:
        s2 += (r - mu) * (r - mu)
    var = s2 / (k - 1)
    mue = mu - rf / A if A > 0.0 else mu
    sharpe = mue / math.sqrt(var) * math.sqrt(A) if var > 0.0 else 0.0
    down = 0.0
    for r in vals:
        if r < 0.0:
            down += r * r
    q = down / k  # over every return, not only the negative ones
    if q > 0.0:
        sortino = math.sqrt(A) * mue / math.sqrt(q)
    else:
        sortino = INF if mue > 0.0 else 0.0
    gains = losses = 0.0
    for r in vals:
        if r > 0.0:
            gains += r
        elif r < 0.0:
            losses += abs(r)
    if losses > 0.0:
        omega = gains / losses
    else:
        omega = INF if gains > 0.0 else 1.0
    return sharpe, sortino, omega


def legacy_ratios(returns):
    """(Sharpe, Sortino) with the 252-day constants over returns in order: a running mean
    mu += (r - mu) / count, M = sum (r - mu_before)(r - mu_after), D = sum min(r, 0)^2."""
    m = 0
    mu = M = D = 0.0
    for r in returns:
        m += 1
        before = mu
        mu += (r - mu) / m
        M += (r - before) * (r - mu)
        neg = r if r < 0.0 else 0.0  # a NaN return adds nothing here
        D += neg * neg
    if m == 0:
        return 0.0, 0.0
    if m == 1:
        return 0.0, (INF if mu > 0.0 else 0.0)
    var = M / (m - 1)
    sharpe = 252.0 * mu / (math.sqrt(var) * SQRT_252) if var != 0.0 else 0.0
    d = D / (m - 1)
    if d != 0.0:
        sortino = 252.0 * mu / (math.sqrt(d) * SQRT_252)
    else:
        sortino = INF if mu > 0.0 else 0.0
    return sharpe, sortino


# ---- ratios of the blocks ----------------------------------------------------------------------

def profit_factor(gross_profit, gross_loss):
    if gross_loss > 0.0:
        return gross_profit / gross_loss
    return INF if gross_profit > 0.0 else 0.0


def payoff_ratio(avg_win, avg_loss):
    if avg_loss != 0.0:
        return avg_win / abs(avg_loss)
    return INF if avg_win > 0.0 else 0.0


def calmar_of_return(total_return, max_dd, without_drawdown):
    """total_return_pct / max_drawdown_pct; without a drawdown "inf" (+inf on a gain, else 0)
    or "zero"."""
    if max_dd > 0.0:
        return total_return / max_dd
    if without_drawdown == "zero":
        return 0.0
    return INF if total_return > 0.0 else 0.0


# ---- the reduced block -------------------------------------------------------------------------
# What each runner's reduced block does differently: Calmar when there is no drawdown, how the
# trades are counted ("each" record, or "round_trips": records two at a time, a last single one
# on its own), whether total_fees_paid is summed, and the periods a year when nothing is
# configured and no timestamp increases (252, the trading year; the full block takes 365).

REDUCED = {
    #           Calmar without drawdown  trades         fees   no gap
    "basket":  ("inf",                   "each",        False, 252.0),
    "pairs":   ("zero",                  "round_trips", False, 252.0),
    "options": ("zero",                  "each",        True,  252.0),
    "multi":   ("zero",                  "each",        False, 252.0),
}


def reduced_block(runner, settings, final_value, drawdown, returns, trades, ts):
    """The reduced block of `runner`. `trades` are (pnl, return_pct, fees) in closing order;
    `settings` carries initial_capital, periods_per_year, session_minutes, risk_free_rate and
    legacy_annualization. Every field the block does not name is 0."""
    without_drawdown, counting, sums_fees, no_gap = REDUCED[runner]
    out = zero_block()
    initial = settings.initial_capital
    out["start_value"] = initial
    out["end_value"] = final_value
    out["total_return_pct"] = div(final_value - initial, initial) * 100.0
    max_dd = 0.0
    for d in drawdown:
        if d > max_dd:
            max_dd = d
    out["max_drawdown_pct"] = max_dd

    pnls = [p for p, _, _ in trades]
    if counting == "round_trips":
        k = len(pnls)
        pairs = k // 2
        wins = 0
        for start in range(0, k, 2):
            group = 0.0
            for p in pnls[start:start + 2]:
                group += p
            if group > 0.0:
                wins += 1
        out["total_trades"] = pairs
        out["winning_trades"] = wins
        out["losing_trades"] = max(pairs - wins, 0)
        out["win_rate_pct"] = wins / pairs * 100.0 if k >= 2 else 0.0
    else:
        wins = sum(1 for p in pnls if p > 0.0)
        out["total_trades"] = len(pnls)
        out["winning_trades"] = wins
        out["losing_trades"] = sum(1 for p in pnls if p < 0.0)
        out["win_rate_pct"] = wins / len(pnls) * 100.0 if pnls else 0.0
    gains = losses = 0.0
    for p in pnls:
        if p > 0.0:
            gains += p
        elif p < 0.0:
            losses += abs(p)
    out["profit_factor"] = profit_factor(gains, losses)
    out["calmar_ratio"] = calmar_of_return(out["total_return_pct"], max_dd, without_drawdown)
    if sums_fees:
        fees = 0.0
        for _, _, f in trades:
            fees += f
        out["total_fees_paid"] = fees

    if settings.legacy_annualization:
        out["sharpe_ratio"], out["sortino_ratio"] = legacy_ratios(
            [r / 100.0 for _, r, _ in trades])
    else:
        A = annualization(ts, settings, no_gap)
        out["sharpe_ratio"], out["sortino_ratio"], _ = series_ratios(
            returns, A, settings.risk_free_rate)
    return out
