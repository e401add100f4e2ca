"""The pandas-facing package: DataFrames in (every conversion a pandas user would otherwise
trip over), Strategy classes over the session, results out -- each checked against the same
run made directly on the engine."""

import pickle

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import _quillon  # noqa: E402
import quillon as ql  # noqa: E402
from quillon.datasets import load_daily  # noqa: E402

IST = 19_800_000_000_000


def frame(symbol="RELIANCE", n=None):
    b = load_daily(symbol)
    index = pd.to_datetime(b["timestamps"] + IST).tz_localize(None)  # naive local dates
    df = pd.DataFrame({"Open": b["open"], "High": b["high"], "Low": b["low"],
                       "Close": b["close"], "Volume": b["volume"]}, index=index)
    return df if n is None else df.iloc[:n]


# ---- data in -----------------------------------------------------------------------------

def test_a_naive_index_is_exchange_local_time():
    df = frame(n=5)
    bars = ql.frames.bars_from_frame(df)
    assert bars.timestamps.dtype == np.int64
    expected = load_daily("RELIANCE")["timestamps"][:5]
    assert (bars.timestamps == expected).all()
    assert str(bars.index.tz) == "Asia/Kolkata"


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_any_datetime_resolution_becomes_nanoseconds(unit):
    df = frame(n=5)
    df.index = df.index.as_unit(unit)
    assert (ql.frames.bars_from_frame(df).timestamps ==
            load_daily("RELIANCE")["timestamps"][:5]).all()


def test_tz_aware_index_keeps_its_instants():
    df = frame(n=5)
    df.index = df.index.tz_localize("Asia/Kolkata").tz_convert("America/New_York")
    bars = ql.frames.bars_from_frame(df)
    assert (bars.timestamps == load_daily("RELIANCE")["timestamps"][:5]).all()


@pytest.mark.parametrize("change, message", [
    (lambda df: df.iloc[[0, 2, 1, 3]], "not sorted"),
    (lambda df: df.iloc[[0, 1, 1, 2]], "duplicated timestamp"),
    (lambda df: df.drop(columns=["Close"]), "missing column 'close'"),
    (lambda df: df.assign(High=df["Low"] - 1.0), "high is below low"),
    (lambda df: df.assign(Open=[np.nan, 1.0, 2.0, 3.0]), "has NaN"),
    (lambda df: df.assign(Close=["a", "b", "c", "d"]), "not numeric"),
    # A NaT reads as the smallest int64 and was reported as "not sorted".
    (lambda df: df.set_axis(df.index.where(np.arange(4) != 2)), r"NaT\) at row 2"),
    (lambda df: df.set_axis(df.index.where(np.arange(4) != 0)), r"NaT\) at row 0"),
    (lambda df: df.set_axis(df.index.tz_localize("Asia/Kolkata").where(np.arange(4) != 3)),
     r"NaT\) at row 3"),
    # Two columns that read as the same one were resolved silently to the last of them.
    (lambda df: pd.concat([df, df[["Close"]] * 2], axis=1),
     r"columns \['Close', 'Close'\] all read as 'close'"),
    (lambda df: df.assign(close=df["Close"] * 2), r"\['Close', 'close'\] all read as 'close'"),
    (lambda df: df.assign(VOLUME=1.0), r"\['Volume', 'VOLUME'\] all read as 'volume'"),
])
def test_unusable_bars_are_refused_with_what_to_do(change, message):
    with pytest.raises(ql.DataError, match=message):
        ql.frames.bars_from_frame(change(frame(n=4)))


def test_a_column_repeated_outside_the_bars_is_left_alone():
    df = frame(n=4)
    extra = pd.concat([df, pd.DataFrame({"OI": [1, 2, 3, 4], "oi": [5, 6, 7, 8]},
                                        index=df.index)], axis=1)
    assert ql.frames.bars_from_frame(extra).close.tolist() == df["Close"].tolist()


def test_columns_in_any_case_and_any_numeric_dtype():
    df = frame(n=6)
    df.columns = ["open", "HIGH", "Low", "close", "volume"]
    df["volume"] = df["volume"].astype(np.int64)
    df["open"] = df["open"].astype(np.float32)
    bars = ql.frames.bars_from_frame(df)
    assert bars.volume.dtype == np.float64 and bars.open.dtype == np.float64
    assert bars.open.tolist() == df["open"].astype(np.float64).tolist()
    no_volume = ql.frames.bars_from_frame(df.drop(columns=["volume"]))
    assert no_volume.volume.tolist() == [0.0] * 6


def test_signals_must_share_the_bars_index():
    df = frame(n=6)
    bars = ql.frames.bars_from_frame(df)
    ok = ql.frames.signal_array(df["Close"] > df["Open"], bars, "entries")
    assert ok.dtype == bool and len(ok) == 6
    with pytest.raises(ql.DataError, match="indexed differently"):
        ql.frames.signal_array((df["Close"] > df["Open"]).iloc[::-1], bars, "entries")
    with pytest.raises(ql.DataError, match="5 values for 6 bars"):
        ql.frames.signal_array(np.ones(5, bool), bars, "exits")


# ---- settings ------------------------------------------------------------------------------

@pytest.mark.parametrize("kw, message", [
    (dict(capital=0), "capital must be > 0"),
    (dict(fees=1.0), "fees must be a fraction"),
    (dict(stop=5.0), "means 500 %"),
    (dict(target=-0.1), "must be a fraction >= 0"),
    (dict(fee_segment="equity_deliveryy"), "unknown fee segment"),
    (dict(fee_segment="NYSE"), "unknown fee segment"),
])
def test_settings_that_cannot_be_meant_are_refused(kw, message):
    with pytest.raises(ValueError, match=message):
        ql.make_config(**kw)


# The intraday schedule by name is written with its product: a bare "NSE" in a configuration
# then shows the user wrote the exchange code (see the overnight warning).
@pytest.mark.parametrize("name, code", [("equity_delivery", "NSE-DELIVERY"),
                                        ("EQUITY_INTRADAY", "NSE-INTRADAY"), ("NSE", "NSE"),
                                        ("nfo-opt", "NFO-OPT"), ("MCX", "MCX")])
def test_schedule_names_and_codes_both_select_a_schedule(name, code):
    assert ql.make_config(fee_segment=name).fee_segment == code


def test_daily_bars_annualise_by_trading_days_and_pay_delivery_costs():
    bt = ql.Backtest(frame(n=300))
    assert bt.config.periods_per_year == 252.0
    assert bt.config.fee_segment == "NSE-DELIVERY"


# ---- from_signals against the engine -------------------------------------------------------

def test_from_signals_is_run_single_backtest_with_explicit_settings():
    df = frame()
    fast, slow = ql.sma(df["Close"].to_numpy(), 10), ql.sma(df["Close"].to_numpy(), 30)
    above = pd.Series(fast > slow, index=df.index)
    entries, exits = above & ~above.shift(1, fill_value=False), ~above & above.shift(1, fill_value=False)
    r = ql.Backtest.from_signals(df, entries, exits, capital=500_000, stop=0.05)
    b = load_daily("RELIANCE")
    cfg = _quillon.BacktestConfig(initial_capital=500_000.0, periods_per_year=252.0,
                                  fee_segment="NSE-DELIVERY")
    cfg.set_fixed_stop(0.05)
    raw = _quillon.run_single_backtest(b["timestamps"], b["open"], b["high"], b["low"],
                                       b["close"], b["volume"], entries.to_numpy(),
                                       exits.to_numpy(), symbol="ASSET", config=cfg)
    assert r.raw.equity_curve().tobytes() == raw.equity_curve().tobytes()
    assert r.equity.index.equals(df.index.tz_localize("Asia/Kolkata"))
    assert r.stats["Trades"] == raw.metrics.total_trades > 0
    assert r.stats["Annualisation [periods/year]"] == 252.0
    trades = r.trades
    assert len(trades) == len(raw.trades())
    assert (trades["pnl"].to_numpy() == np.array([t.pnl for t in raw.trades()])).all()
    assert str(trades["entry_time"].dt.tz) == "Asia/Kolkata"
    assert (trades[["brokerage", "stt", "gst"]].notna()).all().all()


def test_results_pickle():
    df = frame(n=200)
    r = ql.Backtest.from_signals(df, df["Close"] > df["Open"], df["Close"] < df["Open"])
    back = pickle.loads(pickle.dumps(r))
    assert back.equity.equals(r.equity) and back.trades.equals(r.trades)
    assert back.stats.equals(r.stats)


# ---- Strategy against the session ----------------------------------------------------------

class SmaCross(ql.Strategy):
    fast, slow = 10, 30

    def init(self):
        self.f = self.I(ql.sma, self.data.Close, self.fast)
        self.s = self.I(ql.sma, self.data.Close, self.slow)

    def next(self):
        if np.isnan(self.s[-1]):
            return
        if not self.position and self.f[-1] > self.s[-1]:
            self.buy(size=0.5, sl=self.data.Close[-1] * 0.93)
        elif self.position and self.f[-1] < self.s[-1]:
            self.close()


def by_hand(fast, slow, config):
    """The same rules driven directly on a KernelSession."""
    b = load_daily("RELIANCE")
    f, s = ql.sma(b["close"], fast), ql.sma(b["close"], slow)
    session = _quillon.KernelSession(symbol="ASSET", config=config, instrument_config=_quillon.InstrumentConfig(lot_size=1.0))
    for i in range(len(b["close"])):
        t = int(b["timestamps"][i])
        session.step(i, t, b["open"][i], b["high"][i], b["low"][i], b["close"][i],
                     b["volume"][i])
        if np.isnan(s[i]):
            continue
        pos = session.position()
        if pos is None and f[i] > s[i]:
            session.submit_order("buy", "market", i, t, f"buy@{i}", size_frac=0.5, tif="at_open",
                                 stop_price=b["close"][i] * 0.93)
        elif pos is not None and f[i] < s[i]:
            session.submit_order("sell", "market", i, t, f"sell@{i}", tif="at_open")
    return session.finish()


@pytest.mark.parametrize("fast, slow", [(10, 30), (5, 20)])
def test_a_strategy_trades_exactly_as_the_same_rules_on_the_session(fast, slow):
    bt = ql.Backtest(frame(), SmaCross)
    r = bt.run(fast=fast, slow=slow)
    want = by_hand(fast, slow, bt.config)
    assert r.raw.equity_curve().tobytes() == want.equity_curve().tobytes()
    assert [(t.entry_idx, t.exit_idx, t.size, t.exit_reason) for t in r.raw.trades()] == \
        [(t.entry_idx, t.exit_idx, t.size, t.exit_reason) for t in want.trades()]
    assert len(r.raw.trades()) > 3
    assert (r.events["kind"] == "order_filled").any()


def test_strategy_parameters_and_order_arguments_are_checked():
    with pytest.raises(TypeError, match="no parameter 'fastest'"):
        ql.Backtest(frame(n=50), SmaCross).run(fastest=3)

    class Bad(ql.Strategy):
        def next(self):
            self.buy(size=5.0)

    with pytest.raises(ValueError, match="fraction of the available capital"):
        ql.Backtest(frame(n=50), Bad).run()


def test_the_revealed_series_never_shows_the_future():
    seen = []

    class Peek(ql.Strategy):
        def next(self):
            seen.append((len(self.data.Close), self.data.Close[-1], len(self.data.index)))

    df = frame(n=20)
    ql.Backtest(df, Peek).run()
    assert [s[0] for s in seen] == list(range(1, 21))
    assert [s[1] for s in seen] == df["Close"].tolist()


def test_run_strategy_backtest_is_the_same_run():
    df = frame(n=400)
    a = ql.run_strategy_backtest(df, SmaCross, fast=8)
    b = ql.Backtest(df, SmaCross).run(fast=8)
    assert a.raw.equity_curve().tobytes() == b.raw.equity_curve().tobytes()


@pytest.mark.parametrize("zone", ["Asia/Kolkata", "America/New_York", "Europe/London", "UTC",
                                  "Asia/Kathmandu"])
def test_naive_times_read_in_any_zone_are_the_instants_pandas_gives(zone):
    # Hourly bars over two years: zones with daylight saving cross their transitions.
    index = pd.date_range("2021-01-01 00:30", periods=2 * 365 * 24, freq="h")
    df = pd.DataFrame({"Open": 1.0, "High": 1.0, "Low": 1.0, "Close": 1.0}, index=index)
    if zone in ("America/New_York", "Europe/London"):  # nonexistent and repeated hours
        local = index.tz_localize(zone, nonexistent="NaT", ambiguous="NaT")
        df = df[~local.isna()]
    bars = ql.frames.bars_from_frame(df, tz=zone)
    want = df.index.tz_localize(zone).tz_convert("UTC").as_unit("ns").asi8
    assert (bars.timestamps == want).all()
    assert str(bars.index.tz) == zone


@pytest.mark.parametrize("data, message", [
    (lambda df: df["Close"], "expected a pandas DataFrame of bars, got Series"),
    (lambda df: df.to_numpy(), "expected a pandas DataFrame of bars, got ndarray"),
    (lambda df: df.reset_index(drop=True), "must hold dates and times"),
    (lambda df: {}, "dict of frames is empty"),
    (lambda df: {"A": df, "B": df["Close"]}, "got Series"),
])
def test_data_that_is_not_a_frame_of_bars_is_refused(data, message):
    with pytest.raises((ql.DataError, ValueError), match=message):
        ql.Backtest(data(frame(n=10)))


@pytest.mark.parametrize("tz", [None, "UTC"])
def test_times_beyond_nanoseconds_are_refused_not_wrapped(tz):
    index = pd.DatetimeIndex(np.array(["2300-01-01", "2300-01-02"], dtype="M8[us]"), tz=tz)
    df = pd.DataFrame({"Open": 1.0, "High": 1.0, "Low": 1.0, "Close": 1.0}, index=index)
    with pytest.raises(ValueError):  # pandas' OutOfBoundsDatetime is a ValueError
        ql.frames.bars_from_frame(df)
