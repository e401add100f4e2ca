"""How a Strategy's orders fill and are sized, as a user coming from other backtesters expects:
market orders at the next bar's open (the close on request), whole shares unless told
otherwise, stops and targets checked against the price when placed, adding to a position
refused at the call, bracket exits named as the stop and the target, and the open orders
readable from the strategy."""

import math

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import quillon as ql  # noqa: E402
from facade_data import frame  # noqa: E402


def bars(rows, start="2024-01-01"):
    """A frame of daily bars from (open, high, low, close) rows."""
    index = pd.bdate_range(start, periods=len(rows))
    o, h, lo, c = (np.array(col, dtype=float) for col in zip(*rows))
    return pd.DataFrame({"Open": o, "High": h, "Low": lo, "Close": c,
                         "Volume": np.full(len(rows), 1000.0)}, index=index)


FLAT = bars([(100.0, 101.0, 99.0, 100.0)] * 3 + [(102.0, 104.0, 101.0, 103.0)] * 7)
NO_COSTS = dict(fees=0.0, fee_segment=None, capital=100_000.0)


class BuyAt(ql.Strategy):
    """Buy on bar ``at`` with ``kw``, close on bar ``out`` (None: hold)."""

    at, out, kw = 2, None, {}

    def next(self):
        if self.bar == self.at:
            self.buy(**self.kw)
        elif self.out is not None and self.bar == self.out and self.position:
            self.close()


# ---- where market orders fill -------------------------------------------------------------

@pytest.mark.parametrize("settings, column", [({}, "Open"), ({"trade_on_close": False}, "Open"),
                                              ({"trade_on_close": True}, "Close")])
def test_market_orders_fill_at_the_next_open_unless_trade_on_close(settings, column):
    r = ql.Backtest(FLAT, BuyAt, **NO_COSTS, **settings).run(out=6)
    (t,) = r.trades.itertuples()
    assert (t.entry_bar, t.exit_bar) == (3, 7)
    assert t.entry_price == FLAT[column].iloc[3] and t.exit_price == FLAT[column].iloc[7]
    assert set(r.orders["tif"]) == {"at_close" if settings.get("trade_on_close") else "at_open"}


def test_trade_on_close_and_lot_size_are_refused_for_signals():
    entries = pd.Series(False, index=FLAT.index)
    for key, value in (("trade_on_close", True), ("lot_size", 10)):
        with pytest.raises(TypeError, match=f"{key} apply to Strategy runs"):
            ql.Backtest.from_signals(FLAT, entries, entries, **{key: value})


class PeerCross(ql.Strategy):
    fast, slow = 10, 30

    def init(self):
        self.f = self.I(lambda x, n: pd.Series(x).rolling(n).mean().to_numpy(),
                        self.data.Close, self.fast)
        self.s = self.I(lambda x, n: pd.Series(x).rolling(n).mean().to_numpy(),
                        self.data.Close, self.slow)

    def next(self):
        if len(self.data) < 2:
            return
        if self.f[-2] < self.s[-2] and self.f[-1] > self.s[-1]:
            if self.position:
                self.close()
            self.buy()
        elif self.f[-2] > self.s[-2] and self.f[-1] < self.s[-1] and self.position:
            self.close()


@pytest.mark.parametrize("symbol", ql.datasets.available())
def test_an_sma_cross_trades_as_backtesting_py_with_its_defaults(symbol):
    """Every closed trade: the same bars, prices and whole-share sizes as the peer's default
    run (fills at the next open, no commission)."""
    bt = pytest.importorskip("backtesting")
    df = frame(symbol)

    class Peer(bt.Strategy):
        fast, slow = 10, 30

        def init(self):
            self.f = self.I(lambda x, n: pd.Series(x).rolling(n).mean().to_numpy(),
                            self.data.Close, self.fast)
            self.s = self.I(lambda x, n: pd.Series(x).rolling(n).mean().to_numpy(),
                            self.data.Close, self.slow)

        def next(self):
            if self.f[-2] < self.s[-2] and self.f[-1] > self.s[-1]:
                self.position.close()
                self.buy()
            elif self.f[-2] > self.s[-2] and self.f[-1] < self.s[-1]:
                self.position.close()

    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = bt.Backtest(df, Peer, cash=100_000, commission=0.0).run()._trades
    ours = ql.Backtest(df, PeerCross, **NO_COSTS).run().trades
    ours = ours[ours["exit_reason"] != "EndOfData"]  # the peer leaves the last one open
    theirs = theirs.iloc[:len(ours)]
    assert len(ours) >= 10
    np.testing.assert_array_equal(ours["entry_bar"], theirs["EntryBar"])
    np.testing.assert_array_equal(ours["exit_bar"], theirs["ExitBar"])
    np.testing.assert_array_equal(ours["size"], theirs["Size"])
    np.testing.assert_allclose(ours["entry_price"], theirs["EntryPrice"], rtol=1e-12)
    np.testing.assert_allclose(ours["exit_price"], theirs["ExitPrice"], rtol=1e-12)


def test_stops_are_first_tested_on_the_bar_after_the_entry():
    """The documented rule: the entry bar's own low never stops the position out."""
    df = bars([(100.0, 101.0, 99.0, 100.0)] * 3 + [(100.0, 101.0, 90.0, 100.0)] * 3)
    r = ql.Backtest(df, BuyAt, **NO_COSTS).run(kw={"sl": 95.0})
    (t,) = r.trades.itertuples()
    assert (t.entry_bar, t.exit_bar, t.exit_reason, t.exit_price) == (3, 4, "StopLoss", 95.0)


def test_a_stop_hit_in_a_bar_goes_before_a_market_exit_at_its_open():
    df = bars([(100.0, 101.0, 99.0, 100.0)] * 5 + [(99.0, 99.5, 90.0, 92.0)] * 2)
    r = ql.Backtest(df, BuyAt, **NO_COSTS).run(kw={"sl": 95.0}, out=4)
    (t,) = r.trades.itertuples()
    assert (t.exit_bar, t.exit_reason, t.exit_price) == (5, "StopLoss", 95.0)
    assert r.orders["status"].iloc[-1] == "rejected"  # the close finds nothing to close


# ---- whole shares and lots ---------------------------------------------------------------

def test_whole_shares_by_default_fractions_and_lots_on_request():
    df = frame("RELIANCE", n=80)
    price = df["Open"].iloc[3]
    free = 100_000.0 / price  # the units the whole capital buys at the next open
    sizes = {}
    for lot in ("default", None, 1, 25, 7.5):
        settings = {} if lot == "default" else {"lot_size": lot}
        r = ql.Backtest(df, BuyAt, **NO_COSTS, **settings).run()
        sizes[lot] = r.trades["size"].iloc[0]
    assert sizes["default"] == sizes[1] == math.floor(free)
    assert sizes[None] == pytest.approx(free, rel=1e-12) and sizes[None] % 1 != 0
    assert sizes[25] == math.floor(free / 25) * 25
    assert sizes[7.5] == math.floor(free / 7.5) * 7.5


def test_a_lot_too_big_for_the_capital_refuses_the_entry():
    r = ql.Backtest(FLAT, BuyAt, **NO_COSTS, lot_size=5000).run()
    assert r.trades.empty
    assert r.orders["reject_reason"].iloc[0] == "zero_size"


def test_lot_sizes_per_symbol_over_a_dict_of_frames():
    frames = {s: frame(s, n=60) for s in ("INFY", "TATASTEEL", "HDFCBANK")}

    class BuyAll(ql.Strategy):
        def next(self):
            if self.bar == 2:
                for s in self.symbols:
                    self.buy(symbol=s, size=0.3)

    run = ql.Backtest(frames, BuyAll, **NO_COSTS, lot_size={"TATASTEEL": 100, "INFY": None}).run()
    size = run.trades.set_index("symbol")["size"]
    assert size["TATASTEEL"] % 100 == 0 and size["TATASTEEL"] > 0
    assert size["INFY"] % 1 != 0  # fractional, as asked
    assert size["HDFCBANK"] % 1 == 0  # not named: whole shares


@pytest.mark.parametrize("lot, error, match", [
    (0, ValueError, "must be > 0"), (-1, ValueError, "must be > 0"),
    (float("nan"), ValueError, "must be > 0"), ("10", TypeError, "number of units"),
    (True, TypeError, "number of units"), ({"NOPE": 10}, ValueError, "NOPE"),
])
def test_lot_sizes_that_cannot_be_meant_are_refused(lot, error, match):
    with pytest.raises(error, match=match):
        ql.Backtest(FLAT, BuyAt, lot_size=lot)


# ---- stops and targets checked when placed -----------------------------------------------

@pytest.mark.parametrize("side, kw, match", [
    ("buy", {"sl": 105.0}, r"sl=105 is not below 100 \(the close of bar 2\)"),
    ("buy", {"sl": 100.0}, "not below 100"),
    ("buy", {"tp": 95.0}, "tp=95 is not above 100"),
    ("sell", {"sl": 95.0}, "a short's stop must be above"),
    ("sell", {"tp": 105.0}, "a short's target must be below"),
    ("buy", {"limit": 90.0, "sl": 95.0}, r"not below 90 \(the limit price\)"),
    ("buy", {"stop": 110.0, "sl": 112.0}, r"not below 110 \(the stop price\)"),
    ("buy", {"sl": 0.05}, "is a price, not a fraction"),
    ("sell", {"tp": 0.05}, "is a price, not a fraction"),
    ("buy", {"sl": -1.0}, "must be a price > 0"),
    ("buy", {"sl": float("nan")}, "must be a price > 0"),
])
def test_stops_and_targets_on_the_wrong_side_are_refused_when_placed(side, kw, match):
    class Place(ql.Strategy):
        def next(self):
            if self.bar == 2:
                getattr(self, side)(size=0.5, **kw)

    with pytest.raises(ValueError, match=match):
        ql.Backtest(FLAT, Place, **NO_COSTS).run()


def test_levels_on_the_right_side_are_taken():
    for kw in ({"sl": 95.0, "tp": 110.0}, {"limit": 101.5, "sl": 95.0, "tp": 101.9}):
        r = ql.Backtest(FLAT, BuyAt, **NO_COSTS).run(kw=kw)
        assert len(r.trades) == 1


@pytest.mark.parametrize("method, price, match", [
    ("set_stop", 110.0, "a long's stop must be below"), ("set_target", 90.0, "must be above"),
    ("set_stop", 0.9, "not a fraction")])
def test_moving_a_long_positions_levels_is_checked_against_the_close(method, price, match):
    class Move(ql.Strategy):
        def next(self):
            if self.bar == 2:
                self.buy()
            elif self.bar == 5:
                getattr(self, method)(price)

    with pytest.raises(ValueError, match=match):
        ql.Backtest(FLAT, Move, **NO_COSTS).run()


# ---- one position per symbol -------------------------------------------------------------

def test_adding_to_an_open_position_is_refused_at_the_call():
    class Pyramid(ql.Strategy):
        def next(self):
            if self.bar in (2, 5):
                self.buy(size=0.3)

    with pytest.raises(ValueError, match="already long .* adding to an open position"):
        ql.Backtest(FLAT, Pyramid, **NO_COSTS).run()


def test_close_then_buy_on_one_bar_re_enters():
    class Reenter(ql.Strategy):
        def next(self):
            if self.bar == 2:
                self.buy()
            elif self.bar == 5:
                self.close()
                self.buy()

    r = ql.Backtest(FLAT, Reenter, **NO_COSTS).run()
    assert list(r.trades["entry_bar"]) == [3, 6] and r.trades["exit_bar"].iloc[0] == 6


# ---- brackets ------------------------------------------------------------------------------

@pytest.mark.parametrize("path, reason, price", [
    ((100.0, 101.0, 93.0, 94.0), "StopLoss", 95.0),
    ((100.0, 108.0, 99.0, 107.0), "TakeProfit", 106.0),
])
def test_bracket_exits_are_named_as_the_stop_and_the_target(path, reason, price):
    df = bars([(100.0, 101.0, 99.0, 100.0)] * 5 + [path] * 2)

    class Bracket(ql.Strategy):
        def next(self):
            if self.bar == 2:
                self.bracket(stop=95.0, target=106.0)

    r = ql.Backtest(df, Bracket, **NO_COSTS).run()
    (t,) = r.trades.itertuples()
    assert (t.exit_bar, t.exit_reason, t.exit_price) == (5, reason, price)


# ---- the open orders -------------------------------------------------------------------------

def test_open_orders_are_listed_until_they_finish():
    seen = {}

    class Watch(ql.Strategy):
        def next(self):
            if self.bar == 2:
                self.ids = self.bracket(stop=90.0, target=120.0)
                self.limit = self.sell(limit=150.0, size=0.1)  # refused later: a long is open
            seen[self.bar] = [(o.id, o.kind, o.side, o.parent) for o in self.orders]
            if self.bar == 4:
                (stop,) = [o for o in self.orders if o.kind == "stop_market"]
                assert stop.is_contingent and stop.stop == 90.0 and "stop_market" in repr(stop)
                assert stop.cancel() is True

    ql.Backtest(FLAT, Watch, **NO_COSTS).run()
    entry, stop, target = 0, 1, 2
    assert seen[1] == []
    assert seen[2] == [(entry, "market", "buy", None), (stop, "stop_market", "sell", entry),
                       (target, "limit", "sell", entry), (3, "limit", "sell", None)]
    assert [o[0] for o in seen[3]] == [stop, target, 3]  # the entry filled
    assert [o[0] for o in seen[5]] == [target, 3]  # the stop was canceled on bar 4


def test_open_orders_over_several_symbols_carry_their_symbol():
    frames = {"A": FLAT, "B": FLAT}
    seen = []

    class Two(ql.Strategy):
        def next(self):
            if self.bar == 2:
                self.buy(symbol="A", limit=50.0)
                self.buy(symbol="B", limit=60.0)
                self.modify(0, symbol="B", limit=61.0)
                seen.extend((o.symbol, o.id, o.limit) for o in self.orders)

    ql.Backtest(frames, Two, **NO_COSTS).run()
    assert seen == [("A", 0, 50.0), ("B", 0, 61.0)]
