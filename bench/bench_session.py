"""A Python strategy loop driving KernelSession.step once per bar, against backtrader's and
backtesting.py's per-bar cost for the same strategy (enter long every 500 bars, exit 250
bars later, no orders) on a shorter slice.

The peers are far slower per bar, so they run on a slice and every line compares the cost
per bar. The first line isolates what one `step` call costs on a bar where nothing happens:
the same loop with and without the call, divided by the number of bars (target < 300 ns).

Resting orders: the per-bar cost with 1, 100 and 10,000 far limit orders waiting, with a
market order filled on every bar and on quiet bars (target: 10,000 at most 2x one).

Then PortfolioSession at scale (`python bench_session.py portfolio` runs only this part):
what applying one bar event costs with 1,000 and 10,000 instruments (ten of them holding a
position, then all of them), the same with 10,000 far limit orders resting on each of 100
instruments, sealing 100 bar streams against `heapq.merge` of the same events, `finish()`
with 5,000 instruments and about 100,000 trades, and the resident size a long live
quote-chasing session adds per cycle.
Never asserts; prints one line per case.
"""

import gc
import heapq
import os
import sys
import time
import warnings

import numpy as np
import pandas as pd

import _quillon as q
from common import median_time, report

N = 1_000_000
PEER_BARS = 20_000
ENTRY_EVERY, HOLD = 500, 250

rng = np.random.default_rng(7)
close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, N)))
open_ = np.empty(N)
open_[0] = close[0]
open_[1:] = close[:-1]
high = np.maximum(open_, close) * (1.0 + np.abs(rng.normal(0.0, 0.0005, N)))
low = np.minimum(open_, close) * (1.0 - np.abs(rng.normal(0.0, 0.0005, N)))
volume = rng.uniform(1e3, 1e4, N)
ts = (1_600_000_000 + 60 * np.arange(N, dtype=np.int64)) * 10**9
IDX = list(range(N))
TS, O, H, L, C, V = (a.tolist() for a in (ts, open_, high, low, close, volume))
ENTRY = [i % ENTRY_EVERY == 0 for i in range(N)]
EXIT = [i % ENTRY_EVERY == HOLD for i in range(N)]


def ours_strategy(n):
    def run():
        s = q.KernelSession(config=q.BacktestConfig(fees=0.0))
        step = s.step
        for i, t, o, h, l, c, v, e, x in zip(IDX[:n], TS, O, H, L, C, V, ENTRY, EXIT):
            step(i, t, o, h, l, c, v, e, x)
        return s.finish()
    return run


def ours_quiet():
    s = q.KernelSession()
    step = s.step
    for i, t, o, h, l, c, v in zip(IDX, TS, O, H, L, C, V):
        step(i, t, o, h, l, c, v)
    return s


def bare_loop():
    # The same iteration and unpacking, without the call.
    for i, t, o, h, l, c, v in zip(IDX, TS, O, H, L, C, V):
        pass


def frame(n):
    return pd.DataFrame({"Open": open_[:n], "High": high[:n], "Low": low[:n], "Close": close[:n],
                         "Volume": volume[:n]}, index=pd.to_datetime(ts[:n]))


def backtrader_run(n):
    import backtrader as bt

    class Periodic(bt.Strategy):
        def next(self):
            i = len(self) - 1
            if i % ENTRY_EVERY == 0 and not self.position:
                self.buy(size=100)
            elif i % ENTRY_EVERY == HOLD and self.position:
                self.close()

    data = frame(n).rename(columns=str.lower)

    def run():
        cerebro = bt.Cerebro(stdstats=False)
        cerebro.adddata(bt.feeds.PandasData(dataname=data))
        cerebro.addstrategy(Periodic)
        cerebro.broker.setcash(100000.0)
        return cerebro.run()
    return run


def backtesting_run(n):
    from backtesting import Backtest, Strategy

    class Periodic(Strategy):
        def init(self):
            pass

        def next(self):
            i = len(self.data) - 1
            if i % ENTRY_EVERY == 0 and not self.position:
                self.buy()
            elif i % ENTRY_EVERY == HOLD and self.position:
                self.position.close()

    data = frame(n)

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return Backtest(data, Periodic, cash=1e9, commission=0.0,
                            finalize_trades=True).run()
    return run


ORDER_BARS = 20_000


def resting_session(resting):
    s = q.KernelSession(config=q.BacktestConfig(fees=0.0))
    for k in range(resting):
        s.submit_order("buy", "limit", 0, TS[0], f"rest{k}", units=1.0, limit_price=1e-9)
    return s


def ours_with_resting_orders(resting, market=True, repeat=3):
    """CPU seconds per bar, best of `repeat`, of the step loop while `resting` far limit
    orders wait for the whole run (submitted outside the clock): with one market order
    submitted and filled per bar, or on quiet bars. A bar that reaches none of the resting
    orders must not look at them."""
    best = None
    for _ in range(repeat):
        s = resting_session(resting)
        step, submit = s.step, s.submit_order
        # The module's million-element lists make a full collection cost milliseconds, and
        # the submissions above bring one due: kept out of the clock, it is not the engine's.
        gc.collect()
        gc.disable()
        t0 = time.process_time()
        for i in range(ORDER_BARS):
            if market:
                submit("buy" if i % 2 == 0 else "sell", "market", i, TS[i], "m", units=1.0)
            step(i, TS[i], O[i], H[i], L[i], C[i], V[i])
        t = (time.process_time() - t0) / ORDER_BARS
        gc.enable()
        best = t if best is None else min(best, t)
    return best


# ---- PortfolioSession at scale ----------------------------------------------------------------

def portfolio_session(n, bars):
    cfg = q.BacktestConfig(fees=0.0)
    cfg.slippage = 0.0
    cfg.initial_capital = 1e12
    s = q.PortfolioSession(cfg)
    ts = TS[0] + 60 * 10**9 * np.arange(bars, dtype=np.int64)
    for i in range(n):
        s.add_instrument(f"S{i}")
        c = close[i:i + bars]
        s.set_bars(i, ts, c, c, c, c, volume[i:i + bars])
    s.seal()
    return s


def portfolio_event_cost(n, holders):
    """Seconds per apply_current on a bar event: every instrument has a bar at each of three
    instants; `holders` of them enter on the first, the last instant is timed."""
    s = portfolio_session(n, 3)
    apply = s.apply_current
    for k in range(n):
        apply(entry=k < holders, size_mult=1e-6)
    for _ in range(n):
        apply()
    t0 = time.perf_counter()
    for _ in range(n):
        apply()
    return (time.perf_counter() - t0) / n


def portfolio_finish_cost(n=5_000, bars=21):
    """Seconds of finish() after every bar exits and re-enters: n x bars trades."""
    s = portfolio_session(n, bars)
    apply = s.apply_current
    while s.remaining():
        apply(entry=True, exit=True, size_mult=1e-6)
    t0 = time.perf_counter()
    r = s.finish()
    return time.perf_counter() - t0, len(r.result.trades())


def portfolio_resting_event_cost(resting, n=100, bars=200):
    """Seconds per apply_current on a bar event while `resting` far limit orders wait on
    each of n instruments (every instrument has a bar at each instant)."""
    s = portfolio_session(n, bars)
    for i in range(n):
        for k in range(resting):
            s.submit_order(i, "buy", "limit", 0, TS[0], f"rest{k}", units=1.0, limit_price=1e-9)
    apply = s.apply_current
    for _ in range(n):
        apply()
    gc.collect()
    gc.disable()
    t0 = time.process_time()
    events = s.remaining()
    while s.remaining():
        apply()
    t = (time.process_time() - t0) / events
    gc.enable()
    return t


SEAL_STREAMS, SEAL_BARS = 100, 5_000


def seal_inputs():
    r = np.random.default_rng(11)
    return [np.sort(TS[0] + r.integers(0, 10**12, SEAL_BARS)).astype(np.int64)
            for _ in range(SEAL_STREAMS)]


def seal_cost(streams, repeat=5):
    """CPU seconds of seal() alone (the attach is outside the clock), best of `repeat`."""
    c = np.ones(SEAL_BARS)
    best = None
    for _ in range(repeat):
        s = q.PortfolioSession(q.BacktestConfig())
        for k, ts in enumerate(streams):
            s.add_instrument(f"S{k}")
            s.set_bars(k, ts, c, c, c, c, c)
        t0 = time.process_time()
        s.seal()
        t = time.process_time() - t0
        best = t if best is None else min(best, t)
    return best


def heapq_merge_cost(streams, repeat=3):
    """heapq.merge of the same events as (timestamp, kind, stream, position) tuples, the
    schedule's total order, consumed into a list; the tuples are built outside the clock."""
    lists = [[(int(t), 3, k, j) for j, t in enumerate(ts)] for k, ts in enumerate(streams)]
    best = None
    for _ in range(repeat):
        t0 = time.process_time()
        list(heapq.merge(*lists))
        t = time.process_time() - t0
        best = t if best is None else min(best, t)
    return best


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def quote_chasing_growth(cycles=200_000, warmup=20_000):
    """Resident bytes added per cycle of a live session: depth snapshot, cancel, re-place at
    the new bid, quote."""
    cfg = q.BacktestConfig(fees=0.0)
    cfg.queue_fill_model = True
    s = q.PortfolioSession(cfg)
    s.add_instrument("X")
    s.seal()
    idx, order, before = -1, None, 0
    for k in range(warmup + cycles):
        if k == warmup:
            before = resident()
        bid = 100.0 + (k % 7) * 0.05
        s.push_depth(0, TS[0] + k, [(bid, 500.0)], [(bid + 0.05, 400.0)])
        s.apply_current()
        idx += 1
        if order is not None:
            s.cancel_order(0, idx, order)
        order = s.submit_order(0, "buy", "limit", idx, TS[0] + k, "chase", units=1.0,
                               limit_price=bid)
        s.push_tick(0, TS[0] + k, 0.0, bid, bid + 0.05)
        s.apply_current()
        idx += 1
    return (resident() - before) / cycles


def portfolio_main():
    rows = []
    for holders in (10, None):
        small = portfolio_event_cost(1_000, holders or 1_000)
        large = portfolio_event_cost(10_000, holders or 10_000)
        who = f"{holders} holding" if holders else "all holding"
        # Held positions are summed left to right from the instrument that changed on
        # (exact, so linear in the holders after it); the rest of an event is constant.
        rows.append((f"event x 1,000, 10,000 instr., {who}", large * 1e3, "1,000 instr.",
                     small * 1e3, "~1" if holders else "~10 (exact refold)"))
    one = min(portfolio_resting_event_cost(1) for _ in range(3))
    many = min(portfolio_resting_event_cost(10_000) for _ in range(3))
    rows.append(("event x 1,000, 100 instr. x 10,000 resting", many * 1e3,
                 "x 1 resting", one * 1e3, "ratio <= 2"))
    streams = seal_inputs()
    rows.append((f"seal {SEAL_STREAMS} x {SEAL_BARS:,} bars (CPU)", seal_cost(streams),
                 "heapq.merge", heapq_merge_cost(streams), "ours/peer <= 0.1"))
    t, trades = portfolio_finish_cost()
    rows.append((f"finish, 5,000 instr., {trades:,} trades", t, "-", None, "~ms"))
    report(rows, "PortfolioSession at scale")
    if os.path.exists("/proc/self/statm"):
        print(f"live quote chasing: {quote_chasing_growth():.1f} resident bytes per cycle "
              f"(target ~0)")


def main():
    rows = []
    base = None
    for resting in (1, 100, 10_000):
        t = ours_with_resting_orders(resting)
        base = base or t
        rows.append((f"per bar x 1,000, {resting:,} resting", t * 1e3, "1 resting order",
                     base * 1e3, "ratio <= 2: flat in resting orders"))
    quiet = None
    for resting in (1, 10_000):
        t = ours_with_resting_orders(resting, market=False)
        quiet = quiet or t
        rows.append((f"quiet bar x 1,000, {resting:,} resting", t * 1e3, "1 resting order",
                     quiet * 1e3, "ratio <= 2"))
    t_step = median_time(ours_quiet, repeat=5, warmup=1)
    t_loop = median_time(bare_loop, repeat=5, warmup=1)
    rows.append((f"quiet loop, {N:,} bars", t_step, "bare loop", t_loop, ""))
    t_ours = median_time(ours_strategy(N), repeat=3, warmup=1)
    assert len(ours_strategy(N)().trades()) == N // ENTRY_EVERY
    rows.append((f"strategy loop, {N:,} bars", t_ours, "-", None, ""))
    per_bar = t_ours / N
    t_bt = median_time(backtrader_run(PEER_BARS), repeat=3, warmup=1) / PEER_BARS
    rows.append((f"per bar x 1,000 (peer {PEER_BARS:,} bars)", per_bar * 1e3, "backtrader",
                 t_bt * 1e3, "per-bar ratio"))
    t_btpy = median_time(backtesting_run(PEER_BARS), repeat=3, warmup=1) / PEER_BARS
    rows.append((f"per bar x 1,000 (peer {PEER_BARS:,} bars)", per_bar * 1e3, "backtesting.py",
                 t_btpy * 1e3, "per-bar ratio"))
    report(rows, "KernelSession driven from Python, one step call per bar")
    print(f"one step call on a quiet bar: {(t_step - t_loop) / N * 1e9:.0f} ns "
          f"(target < 300 ns)")
    print(f"per bar: ours {per_bar * 1e9:.0f} ns, backtrader {t_bt * 1e9:.0f} ns "
          f"({t_bt / per_bar:.0f}x), backtesting.py {t_btpy * 1e9:.0f} ns "
          f"({t_btpy / per_bar:.0f}x)")


if __name__ == "__main__":
    if sys.argv[1:] == ["portfolio"]:
        portfolio_main()
    else:
        main()
        portfolio_main()
