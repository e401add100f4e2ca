"""Generated streams of calls through the stateful classes: a KernelSession's bars and
order traffic, an Indicator's updates and resets, a BarAggregator's pushes. Every call
returns or raises cleanly; where a streaming result has a batch twin, the two agree."""

import numpy as np
import pytest
from hypothesis import strategies as st

import _quillon as q
from fuzzkit import (WORDS, any_float, call_cleanly, check_result, explore, series,
                     special_floats)

MINUTE = 60_000_000_000
SIDES = ["buy", "sell", "buy", "sell", "hold"]
KINDS = ["market", "limit", "stop_market", "stop_limit", "market_if_touched",
         "limit_if_touched", "market_to_limit", "trailing_stop_market", "trailing_stop_limit",
         "at_open", "at_close", "bogus"]
TIFS = ["gtc", "day", "gtd", "ioc", "fok", "nope"]
prices = st.one_of(st.floats(0.01, 1e4), special_floats)
sizes = st.one_of(st.none(), st.sampled_from([1.0, 10.0, 0.5, 0.0, -1.0, float("nan"), 1e300]))


@st.composite
def sessions(draw):
    config = q.BacktestConfig(
        fill_prob_limit=draw(st.sampled_from([1.0, 0.5, 0.0])),
        fill_prob_slippage=draw(st.sampled_from([0.0, 0.5])),
        fill_seed=draw(st.integers(0, 2**64 - 1)),
        max_drawdown_pct=draw(st.sampled_from([None, 5.0, 50.0, float("nan")])),
        max_positions=draw(st.sampled_from([None, 0, 1, 3])),
        fee_segment=draw(st.sampled_from([None, "equity_intraday", "options_nfo"])),
        squareoff_time=draw(st.sampled_from([None, "15:20", "0:00"])),
        session_tz_offset_ns=draw(st.sampled_from([0, 19_800_000_000_000, -MINUTE, -2**63,
                                                   2**63 - 1])),
        queue_fill_model=draw(st.booleans()), bar_path_adaptive=draw(st.booleans()),
        liquidate_on_margin_call=draw(st.booleans()), upon_bar_close=draw(st.booleans()))
    if draw(st.booleans()):
        config.set_trailing_stop(draw(st.sampled_from([0.01, 0.1, 0.0, float("nan")])))
    if draw(st.booleans()):
        config.set_risk_reward_target(draw(st.sampled_from([1.0, 2.0, 0.0])))
    instrument = draw(st.sampled_from([
        None, q.InstrumentSpec.equity("X", 0.05, 1.0, 1.0),
        q.InstrumentSpec.futures_contract("F", 100 * MINUTE, 25.0, margin_init=0.1,
                                          margin_maint=0.05),
        q.InstrumentSpec.option("O", 100.0, "CE", 200 * MINUTE, 50.0)]))
    return q.KernelSession(
        config=config, direction=draw(st.sampled_from([1, -1])), instrument=instrument,
        oms_type=draw(st.sampled_from(["netting", "hedging"])),
        account_type=draw(st.sampled_from(["cash", "margin"])),
        leverage=draw(st.sampled_from([1.0, 5.0])))


def order_call(draw, s, i, ts, price, ids):
    some_id = st.one_of(st.sampled_from(ids or [0]), st.integers(0, 2**64 - 1))
    near = st.floats(0.9, 1.1).map(lambda f: price * f if np.isfinite(price) else f)
    kind = draw(st.sampled_from(["submit", "submit", "modify", "cancel", "cancel_all", "oco",
                                 "close", "stop", "target", "underlying", "twap",
                                 "cancel_twap", "read"]))
    if kind == "submit":
        return lambda: ids.append(s.submit_order(
            draw(st.sampled_from(SIDES)), draw(st.sampled_from(KINDS)), i, ts,
            draw(st.sampled_from(["", "c", "é", "x" * 100])),
            units=draw(sizes), size_frac=draw(st.sampled_from([None, None, 0.5, 2.0, -0.1])),
            limit_price=draw(st.none() | near), trigger_price=draw(st.none() | near),
            tif=draw(st.sampled_from(TIFS)),
            expire_ns=draw(st.sampled_from([None, ts, ts + 5 * MINUTE, -2**63, 2**63 - 1])),
            stop_price=draw(st.none() | near), target_price=draw(st.none() | near),
            offset=draw(st.none() | st.sampled_from([0.0, 1.0, 10.0, float("nan")])),
            offset_kind=draw(st.sampled_from(["price", "bps", "ticks", "pct"])),
            limit_offset=draw(st.sampled_from([0.0, 0.5])), post_only=draw(st.booleans()),
            reduce_only=draw(st.booleans()),
            parent_id=draw(st.none() | some_id)))
    if kind == "modify":
        return lambda: s.modify_order(draw(some_id), units=draw(sizes),
                                      limit_price=draw(st.none() | near),
                                      trigger_price=draw(st.none() | near))
    if kind == "cancel":
        return lambda: s.cancel_order(i, draw(some_id))
    if kind == "cancel_all":
        return lambda: s.cancel_all_orders(i)
    if kind == "oco":
        return lambda: s.link_oco(draw(st.lists(some_id, max_size=3)))
    if kind == "close":
        return lambda: s.request_close(draw(st.integers(0, 5)))
    if kind in ("stop", "target"):
        fn = s.set_stop_price if kind == "stop" else s.set_target_price
        return lambda: fn(draw(near | special_floats), draw(st.none() | st.integers(0, 5)))
    if kind == "underlying":
        return lambda: s.set_underlying_price(draw(st.none() | prices))
    if kind == "twap":
        # Intervals up to the int64 maximum: due times past the end of time never come.
        return lambda: ids.append(s.submit_twap(
            draw(sizes.filter(lambda v: v is not None)), draw(st.sampled_from(SIDES)),
            draw(st.integers(0, 6)),
            draw(st.sampled_from([0, 1, MINUTE, 7 * MINUTE, 2**62, 2**63 - 1])), i, ts,
            "t", reduce_only=draw(st.booleans())))
    if kind == "cancel_twap":
        return lambda: s.cancel_twap(draw(some_id), i)
    return lambda: (s.positions(), s.position(), s.is_in_position(), s.cash(), s.equity(),
                    s.free_capital(), s.open_order_ids())


@pytest.mark.fuzz(weight=4.0)
def test_session_streams(fuzz_seconds):
    def body(data):
        draw = data.draw
        s = draw(sessions(), label="session")
        ids = []
        stepped = 0
        price = 100.0
        ts = draw(st.sampled_from([0, 1_700_000_000_000_000_000, -2**62, 2**62,
                                   2**63 - 100 * 86_400 * 10**9]), label="start")
        for i in range(draw(st.integers(1, 60), label="bars")):
            # Mostly ascending; sometimes a repeated or earlier bar.
            ts += draw(st.sampled_from([MINUTE, MINUTE, MINUTE, 0, -MINUTE, 86_400 * 10**9]))
            price = max(0.01, price * draw(st.floats(0.9, 1.1)))
            o, c = price, price * draw(st.floats(0.97, 1.03))
            h, l = max(o, c) * 1.01, min(o, c) * 0.99
            if draw(st.integers(0, 30)) == 0:
                o, h, l, c = (draw(special_floats),) * 4
            events, err = call_cleanly(
                s.step, i, ts, o, h, l, c, draw(st.sampled_from([1e3, 0.0, float("nan")])),
                entry=draw(st.booleans()), exit=draw(st.booleans()), atr=draw(prices),
                size_mult=draw(st.none() | st.sampled_from([0.5, 2.0, 0.0, -1.0])),
                stop_price=draw(st.none() | prices), target_price=draw(st.none() | prices))
            assert err is None or not isinstance(err, RuntimeError), err
            stepped += err is None
            if events is not None:
                assert isinstance(events, list)
                check_result(events)
            for _ in range(draw(st.integers(0, 3))):
                call_cleanly(order_call(draw, s, i, ts, price, ids))
            open_ids = s.open_order_ids()
            assert all(isinstance(k, int) for k in open_ids)
        result = s.finish()
        check_result(result)
        # The recorder marks every bar the session accepted, once.
        for curve in (result.equity_curve(), result.drawdown_curve(), result.returns()):
            assert len(curve) == stepped
        check_result(result.trades())
        for again in (s.cash, s.open_order_ids, lambda: s.step(0, 0, 1.0, 1.0, 1.0, 1.0, 1.0)):
            with pytest.raises(ValueError, match="session is finished; create a new one"):
                again()
        with pytest.raises(ValueError, match="session is already finished"):
            s.finish()

    explore(fuzz_seconds, body, "session")


INDICATORS = {
    "sma": lambda d: q.Indicator.sma(d(st.integers(0, 30))),
    "ema": lambda d: q.Indicator.ema(d(st.integers(0, 30))),
    "wilder_ma": lambda d: q.Indicator.wilder_ma(d(st.integers(0, 30))),
    "wma": lambda d: q.Indicator.wma(d(st.integers(0, 30))),
    "roc": lambda d: q.Indicator.roc(d(st.integers(0, 30))),
    "stddev": lambda d: q.Indicator.stddev(d(st.integers(0, 30))),
    "rsi": lambda d: q.Indicator.rsi(d(st.integers(0, 30))),
    "atr": lambda d: q.Indicator.atr(d(st.integers(0, 30))),
    "donchian": lambda d: q.Indicator.donchian(d(st.integers(0, 30))),
    "bollinger": lambda d: q.Indicator.bollinger(d(st.integers(0, 30)), d(any_float)),
    "macd": lambda d: q.Indicator.macd(d(st.integers(0, 12)), d(st.integers(0, 30)),
                                       d(st.integers(0, 9))),
}


@pytest.mark.fuzz(weight=1.0)
@pytest.mark.parametrize("kind", list(INDICATORS))
def test_indicator_streams(kind, fuzz_seconds):
    def body(data):
        made, err = call_cleanly(INDICATORS[kind], data.draw)
        if made is None:
            assert isinstance(err, ValueError), err
            return
        assert made.kind == kind
        closes = data.draw(series("float"), label="closes")[:400]
        for v in closes:
            if data.draw(st.integers(0, 50)) == 0:
                made.reset()
                assert made.value is None and not made.initialized
            out = made.update_bar(float(v), float(v) + 1.0, float(v) - 1.0, float(v))
            assert out == made.value or (out is not None and np.isnan(np.array(out)).any())
            check_result(out)
        repr(made)

    explore(fuzz_seconds, body, "indicator." + kind)


BATCH_TWINS = {"ema": q.ema, "rsi": q.rsi}


@pytest.mark.fuzz(weight=1.0)
@pytest.mark.parametrize("kind", list(BATCH_TWINS))
def test_streaming_values_equal_their_batch_twin(kind, fuzz_seconds):
    def body(data):
        period = data.draw(st.integers(1, 20), label="period")
        closes = data.draw(series("float"), label="closes")[:500]
        batch, err = call_cleanly(BATCH_TWINS[kind], closes, period)
        if batch is None:
            return
        ind = getattr(q.Indicator, kind)(period)
        stream = [ind.update_bar(v, v, v, v) for v in closes.tolist()]
        stream = np.array([np.nan if v is None else v for v in stream])
        filled = ~np.isnan(batch)
        assert np.array_equal(stream[filled], batch[filled], equal_nan=True)

    explore(fuzz_seconds, body, "twin." + kind)


UNITS = ["ms", "s", "m", "h", "d", "w", "tick", "volume", "value", "renko"]


@pytest.mark.fuzz(weight=2.0)
def test_bar_aggregator_streams_match_aggregate_bars(fuzz_seconds):
    """Pushing bars one by one (draining held-back bars after each push, flushing at the
    end) gives the bars aggregate_bars builds from the same arrays."""

    def body(data):
        n = data.draw(st.integers(0, 200), label="n")
        ts = np.sort(data.draw(series("time", n=n, extremes=False), label="timestamps"))
        close = data.draw(series("float", n=n), label="close")
        volume = np.abs(data.draw(series("float", n=n), label="volume"))
        step = data.draw(st.sampled_from([0, 1, 2, 5, 60, 2**32 - 1]), label="step")
        unit = data.draw(st.sampled_from(UNITS + [w for w in WORDS[:3]]), label="unit")
        tz = data.draw(st.sampled_from([0, 19_800_000_000_000, -1]), label="tz")
        brick = data.draw(st.sampled_from([0.0, 0.5, 5.0, float("nan"), -1.0]), label="brick")
        high, low = close + 1.0, close - 1.0
        batch, err = call_cleanly(q.aggregate_bars, ts, close, high, low, close, volume, step,
                                  unit, tz, brick)
        agg, agg_err = call_cleanly(q.BarAggregator, step, unit, tz, brick)
        if agg is None:
            assert batch is None and type(agg_err) is type(err)
            return
        out = []
        for i in range(n):
            bar = agg.push_bar(int(ts[i]), close[i], high[i], low[i], close[i], volume[i])
            while bar is not None:
                out.append(bar)
                bar = agg.next_pending()
        last = agg.flush()
        if last is not None:
            out.append(last)
        if batch is None:
            return
        assert len(out) == len(batch[0])
        for k in range(6):
            assert np.array_equal(np.array([b[k] for b in out], dtype=batch[k].dtype), batch[k],
                                  equal_nan=True), k

    explore(fuzz_seconds, body, "aggregator")


@pytest.mark.fuzz(weight=1.0)
def test_bar_aggregator_random_pushes(fuzz_seconds):
    def body(data):
        agg, _ = call_cleanly(q.BarAggregator, data.draw(st.integers(0, 10)),
                              data.draw(st.sampled_from(UNITS)),
                              data.draw(st.sampled_from([0, 19_800_000_000_000])),
                              data.draw(st.sampled_from([0.0, 1.0, 0.01])))
        if agg is None:
            return
        t = 0
        for _ in range(data.draw(st.integers(0, 80))):
            t += data.draw(st.sampled_from([0, 1, 1_000_000_000, MINUTE, -MINUTE, 10**15]))
            p = data.draw(prices)
            call = data.draw(st.sampled_from(["bar", "trade", "pending", "flush"]))
            if call == "bar":
                out, _ = call_cleanly(agg.push_bar, t, p, p, p, p, data.draw(prices))
            elif call == "trade":
                out, _ = call_cleanly(agg.push_trade, t, p, data.draw(prices), data.draw(prices))
            elif call == "pending":
                out = agg.next_pending()
            else:
                out = agg.flush()
            if out is not None:
                assert isinstance(out, tuple) and len(out) == 6 and isinstance(out[0], int)

    explore(fuzz_seconds, body, "aggregator.pushes")
