"""Plain-Python twin of the shared-capital portfolio runner: one small kernel per instrument
(cash handed in and taken back by the runner), the exits / count / entries / marking phases
of every bar, the end-of-data closes and the metrics. Written from the runner's rules;
every operation keeps their fixed order so results compare bit for bit."""

import math

from reference import grids as G
from reference import metric_blocks as MB
from reference.backtest import (Setup, Trade, _leg, _slip, compute_metrics, div,
                                process_signals, wilder_atr)


class Kernel:
    """One instrument's positions and trades; it owns no money between calls."""

    def __init__(self, setup, direction, symbol):
        self.setup, self.direction, self.symbol = setup, direction, symbol
        self.cash = 0.0
        self.pos = None
        self.trades = []

    def close(self, i, ts, x, reason, exit_fees=None):
        setup, p = self.setup, self.pos
        self.pos = None
        d = float(p["direction"])
        traded = reason not in ("Settlement", "EndOfData")
        y = x - d * _slip(setup, x) if traded else x
        if exit_fees is not None:
            xf, xb = exit_fees, None
        else:
            xf, xb = _leg(setup, "sell" if p["direction"] > 0 else "buy", y, p["size"])
        e, u = p["entry_price"], p["size"]
        pnl = (y - e) * u * d * 1.0 - (p["entry_fees"] + xf)
        notional = e * u * 1.0
        ret = div(pnl, notional) * 100.0 if notional > 0.0 else 0.0
        t = Trade(id=len(self.trades), symbol=self.symbol, entry_idx=p["entry_idx"], exit_idx=i,
                  entry_price=e, exit_price=y, size=u, direction=p["direction"], pnl=pnl,
                  return_pct=ret, entry_time=p["entry_time"], exit_time=ts,
                  fees=p["entry_fees"] + xf, entry_fees=p["entry_fees"], exit_fees=xf,
                  exit_reason=reason)
        self.trades.append(t)
        self.cash = self.cash + (u * 1.0 * (e + d * (y - e)) - xf)
        return t

    def open(self, i, ts, ref, atr_i):
        setup, d = self.setup, float(self.direction)
        p = ref + d * _slip(setup, ref)
        w = self.cash
        if setup.alloted_capital is not None and setup.alloted_capital < w:
            w = setup.alloted_capital
        u = div(w, (1.0 + setup.fees) * 1.0 * p)
        lot = setup.lot_size if setup.lot_size is not None else 0.0
        if u == u and not math.isinf(u):
            u = G.entry_quantity(u, lot, 0.0)
        if not u > 0.0 or math.isinf(u):
            return False
        fee, _ = _leg(setup, "buy" if self.direction > 0 else "sell", p, u)
        stop = target = None
        if setup.stop is not None:
            kind = setup.stop[0]
            if kind in ("fixed", "trailing"):
                stop = (1.0 - setup.stop[1] * d) * p
            elif kind == "atr" and atr_i > 0.0:
                stop = p - setup.stop[1] * d * atr_i
        if setup.target is not None:
            kind = setup.target[0]
            if kind == "fixed":
                target = (1.0 + setup.target[1] * d) * p
            elif kind == "atr" and atr_i > 0.0:
                target = p + setup.target[1] * d * atr_i
            elif kind == "risk_reward" and stop is not None:
                target = p + d * setup.target[1] * abs(p - stop)
        self.pos = dict(direction=self.direction, entry_idx=i, entry_time=ts, entry_price=p,
                        size=u, stop=stop, target=target, hh=p, ll=p, entry_fees=fee)
        self.cash = self.cash - (u * 1.0 * p + fee)
        return True

    def step(self, i, ts, o, h, l, c, entry, exit_, atr_i):
        """The bar step; returns (entered, [closed trades])."""
        setup, closed = self.setup, []
        selected = c if setup.upon_bar_close else o
        pos = self.pos
        if pos is not None:
            if h > pos["hh"]:
                pos["hh"] = h
            if l < pos["ll"]:
                pos["ll"] = l
            is_long = pos["direction"] > 0
            stop, target = pos["stop"], pos["target"]
            stop_hit = stop is not None and (l <= stop if is_long else h >= stop)
            target_hit = target is not None and (h >= target if is_long else l <= target)
            if stop_hit and target_hit:
                bearish_first = (c < o) if is_long else (c >= o)
                if setup.bar_path_adaptive and bearish_first:
                    stop_hit = False
                else:
                    target_hit = False
            if stop_hit:
                closed.append(self.close(i, ts, min(o, stop) if is_long else max(o, stop),
                                         "StopLoss"))
            elif target_hit:
                ls = setup.limit_slippage
                closed.append(self.close(i, ts, target * (1.0 - ls) if is_long
                                         else target * (1.0 + ls), "TakeProfit"))
            elif exit_:
                closed.append(self.close(i, ts, selected, "Signal"))
            elif setup.stop is not None and setup.stop[0] == "trailing":
                f = setup.stop[1]
                if is_long:
                    cand = (1.0 - f) * pos["hh"]
                    if pos["stop"] is None or cand > pos["stop"]:
                        pos["stop"] = cand
                else:
                    cand = (1.0 + f) * pos["ll"]
                    if pos["stop"] is None or cand < pos["stop"]:
                        pos["stop"] = cand
        entered = False
        if entry and self.pos is None:
            entered = self.open(i, ts, selected, atr_i)
        return entered, closed

    def value(self, c):
        if self.pos is None:
            return 0.0
        p = self.pos
        e, u, d = p["entry_price"], p["size"], float(p["direction"])
        return u * 1.0 * (e + d * (c - e))


def run(setup, instruments, allocation="equal_weight", max_positions=None):
    """instruments: list of dicts with ts, open, high, low, close, entries, exits, direction,
    symbol and an optional per-instrument Setup under "setup". Returns a dict of the curves,
    trades, per-instrument figures, rejected total, halted flag and bar, and metrics."""
    n = len(instruments[0]["close"])
    work = []
    for ins in instruments:
        s = ins.get("setup", setup)
        ce, cx = process_signals(ins["entries"], ins["exits"])
        period = None
        if s.stop is not None and s.stop[0] == "atr":
            period = s.stop[2]
        elif s.target is not None and s.target[0] == "atr":
            period = s.target[2]
        atr = [0.0] * n
        if period is not None and period > 0:
            atr = wilder_atr(ins["high"], ins["low"], ins["close"], period)
        work.append(dict(ins=ins, ce=ce, cx=cx, atr=atr,
                         k=Kernel(s, ins["direction"], ins["symbol"]),
                         trades=0, pnl=0.0, rejected=0))
    m = max_positions
    limited = m is not None and m > 0
    slots = m if limited else len(instruments)
    limit = setup.max_drawdown_pct
    pool = setup.initial_capital
    marker = MB.Marker("shared_capital", pool)
    halted, halted_at, rejected = False, None, 0
    equity, drawdown, returns = [0.0] * n, [0.0] * n, [0.0] * n
    trades = []

    def bar(w, i):
        ins = w["ins"]
        return (int(ins["ts"][i]), ins["open"][i], ins["high"][i], ins["low"][i],
                ins["close"][i])

    def count(w, closed):
        for t in closed:
            w["trades"] += 1
            w["pnl"] += t.pnl
            trades.append(t)

    for i in range(n):
        for w in work:  # A
            k = w["k"]
            if k.pos is None:
                continue
            k.cash = 0.0
            _, closed = k.step(i, *bar(w, i), False, w["cx"][i], w["atr"][i])
            count(w, closed)
            pool += k.cash
            k.cash = 0.0
        open_ = sum(1 for w in work if w["k"].pos is not None)  # B
        for w in work:  # C
            k = w["k"]
            if k.pos is not None or not w["ce"][i]:
                continue
            if halted or (limited and open_ >= m):
                rejected += 1
                w["rejected"] += 1
                continue
            if allocation == "full":
                a = pool
            else:
                if slots <= open_:
                    continue
                a = pool / (slots - open_)
            if not a > 0.0:
                continue
            k.cash = a
            entered, _ = k.step(i, *bar(w, i), True, False, w["atr"][i])
            pool = pool - (a - k.cash)
            k.cash = 0.0
            if entered:
                open_ += 1
        held = 0.0  # D
        for w in work:
            if w["k"].pos is not None:
                held += w["k"].value(w["ins"]["close"][i])
        e = pool + held
        equity[i] = e
        drawdown[i], returns[i] = marker.mark(e)
        if not halted and limit is not None and limit > 0.0 and marker.peak > 0.0 \
                and drawdown[i] >= limit:
            halted, halted_at = True, i
    if n > 0:
        for w in work:
            k = w["k"]
            if k.pos is None:
                continue
            k.cash = 0.0
            ts, _, _, _, c = bar(w, n - 1)
            count(w, [k.close(n - 1, ts, c, "EndOfData", exit_fees=0.0)])
            pool += k.cash
            k.cash = 0.0
        equity[n - 1] = pool
    metrics = compute_metrics(equity, drawdown, returns, trades,
                              [int(t) for t in instruments[0]["ts"][:n]], setup)
    return dict(equity=equity, drawdown=drawdown, returns=returns, trades=trades,
                per_instrument=[(w["ins"]["symbol"], w["trades"], w["pnl"], w["rejected"])
                                for w in work],
                rejected=rejected, halted=halted, halted_at=halted_at, metrics=metrics)
