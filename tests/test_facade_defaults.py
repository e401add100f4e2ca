"""What a user coming from another backtesting library gets without asking, on real NSE bars:
the cost schedule the bars' holding period pays, annualisation by the bars a session really
yields, data that cannot be meant refused or flagged, one frame for every signal function,
hints for settings named as other libraries name them, and the figures every peer shows."""

import math
import warnings
from pathlib import Path

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import quillon as ql  # noqa: E402
from quillon.frames import DataWarning  # noqa: E402
from quillon.settings import bars_per_session, periods_per_year  # noqa: E402

from facade_data import frame  # noqa: E402
from reference import fees as F  # noqa: E402

MINUTE = 60_000_000_000
DAY = 86_400_000_000_000


@pytest.fixture(scope="module")
def minutes():
    """Real NSE one-minute bars (RELIANCE, several sessions), lower-case columns, naive IST."""
    df = pd.read_csv(Path(__file__).parent / "data" / "reliance_1m.csv",
                     parse_dates=["datetime"], index_col="datetime")
    return df.drop(columns="symbol")


def quiet(fn, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kwargs)


def sessions(days, start="2024-01-01", opens="10:00", n=30):
    """``n`` one-minute bars from ``opens`` on each of ``days`` weekdays, a gentle rise."""
    stamps = []
    for day in pd.bdate_range(start, periods=days):
        stamps.extend(pd.date_range(f"{day:%Y-%m-%d} {opens}", periods=n, freq="1min"))
    index = pd.DatetimeIndex(stamps)
    close = 100.0 + np.arange(len(index)) * 0.05
    return pd.DataFrame({"Open": close, "High": close + 0.1, "Low": close - 0.1,
                         "Close": close, "Volume": 1000.0}, index=index)


def closed(result):
    """The trades closed by a fill (one still open at the end is marked, not sold)."""
    return [t for t in result.raw.trades() if t.exit_reason != "EndOfData"]


def expected_fees(result, segment):
    """Each closed trade's costs from the published rate table: a long opened by a buy and
    closed by a sell of the same size at the recorded fill prices."""
    out = []
    for t in closed(result):
        buy = F.itemised_leg(segment, "buy", t.entry_price, t.size)
        sell = F.itemised_leg(segment, "sell", t.exit_price, t.size)
        out.append(F.add_legs(buy, sell)["total"])
    return out


# ---- the cost schedule follows the bars --------------------------------------------------

@pytest.mark.parametrize("rule", [None, "5min", "1h"])
def test_intraday_bars_default_to_a_flat_fee(minutes, rule):
    # They now pay the equity intraday schedule, as daily bars pay the delivery one.
    bars = minutes if rule is None else ql.resample(minutes, rule, session="NSE")
    up, down = bars["close"] > bars["open"], bars["close"] < bars["open"]
    r = quiet(ql.Backtest.from_signals, bars, up, down)
    trades = r.raw.trades()
    assert len(trades) > 3
    assert all(t.fee_breakdown is not None for t in trades)
    assert [t.fees for t in closed(r)] == \
        pytest.approx(expected_fees(r, "equity_intraday"), rel=1e-12)


def test_daily_bars_still_pay_the_delivery_schedule():
    df = frame("INFY", 300)
    sma = df["Close"].rolling(20).mean()
    r = ql.Backtest.from_signals(df, df["Close"] > sma, df["Close"] < sma)
    assert [t.fees for t in closed(r)] == \
        pytest.approx(expected_fees(r, "equity_delivery"), rel=1e-12)


@pytest.mark.parametrize("daily", [True, False])
def test_a_config_with_its_own_flat_fee_is_not_replaced_by_a_schedule(minutes, daily):
    # A configuration the user built with a fee of their own was overridden by the default
    # schedule of the bars: fees=0 paid the delivery costs.
    bars = frame("INFY", 200).rename(columns=str.lower) if daily else minutes
    up, down = bars["close"] > bars["open"], bars["close"] < bars["open"]
    r = quiet(ql.Backtest.from_signals, bars, up, down, config=ql.BacktestConfig(fees=0.0))
    assert r.raw.metrics.total_trades > 3
    assert r.raw.metrics.total_fees_paid == 0.0
    assert all(t.fee_breakdown is None for t in r.raw.trades())


def overnight_signals(df, overnight):
    """One trade per day; with ``overnight`` each is held into the next session."""
    entries = np.zeros(len(df), bool)
    exits = np.zeros(len(df), bool)
    days = df.index.normalize()
    for day in days.unique():
        rows = np.flatnonzero(days == day)
        entries[rows[2]] = True
        if overnight:
            exits[rows[1]] = True  # closes the one opened the day before
        else:
            exits[rows[10]] = True
    return entries, exits


@pytest.mark.parametrize("segment, overnight, warns", [
    ("NSE", True, True), ("nse", True, True), ("BSE", True, True), (None, True, True),
    ("NSE", False, False), (None, False, False),
    ("equity_intraday", True, False), ("NSE-INTRADAY", True, False),
    ("equity_delivery", True, False), ("NSE-DELIVERY", True, False)])
def test_the_intraday_code_on_bars_held_overnight_warns_once(segment, overnight, warns):
    df = sessions(6)
    entries, exits = overnight_signals(df, overnight)
    kw = {} if segment is None else {"fee_segment": segment}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = ql.Backtest.from_signals(df, entries, exits, **kw)
    trades = r.trades
    crossed = (trades["entry_time"].dt.normalize() != trades["exit_time"].dt.normalize()).sum()
    assert (crossed >= 4) == overnight
    texts = [str(w.message) for w in caught if "overnight" in str(w.message)]
    if warns:
        assert len(texts) == 1, texts  # once per run, however many trades crossed a night
        assert "equity_delivery" in texts[0] and f"{crossed} of {len(trades)}" in texts[0]
    else:
        assert texts == []


def test_the_overnight_warning_covers_strategies_portfolios_and_configs():
    df = sessions(4)
    entries, exits = overnight_signals(df, True)

    class Hold(ql.Strategy):
        def next(self):  # bought on the day's third bar, sold on the next day's second
            if not self.position and self.bar % 30 == 2:
                self.buy()
            elif self.position and self.bar % 30 == 1:
                self.close()

    runs = [
        lambda: ql.Backtest(df, Hold, fee_segment="NSE").run(),
        lambda: ql.Backtest.from_signals({"A": df, "B": df}, {"A": entries, "B": entries},
                                         {"A": exits, "B": exits}, fee_segment="NSE"),
        lambda: ql.Backtest.from_signals(df, entries, exits,
                                         config=ql.BacktestConfig(fee_segment="NSE")),
    ]
    for run in runs:
        with pytest.warns(UserWarning, match="equity_delivery") as caught:
            run()
        assert sum("overnight" in str(w.message) for w in caught) == 1


# ---- annualisation counts the bars a session yields --------------------------------------

@pytest.mark.parametrize("width", ["1min", "5min", "15min", "30min", "45min", "1h", "2h"])
def test_hourly_bars_are_annualised_as_6_25_a_day(width):
    # An NSE session (09:15 to 15:30) yields a bar for every window that starts in it.
    starts = pd.date_range("2024-01-01 09:15", "2024-01-01 15:30", freq=width, inclusive="left")
    spacing = pd.Timedelta(width).value
    assert bars_per_session(spacing, 375) == len(starts)
    assert periods_per_year(spacing, 375) == 252 * len(starts)


def test_daily_and_slower_bars_count_trading_days():
    assert periods_per_year(DAY, 375) == 252
    assert periods_per_year(7 * DAY, 375) == pytest.approx(252 / 5)


def test_hourly_nse_bars_run_with_the_bars_a_day_actually_has(minutes):
    hours = ql.resample(minutes, "1h", session="NSE", offset="15min")
    per_day = hours.groupby(hours.index.normalize()).size()
    assert per_day.max() == 7  # 09:15, 10:15, ... 15:15
    r = quiet(ql.Backtest.from_signals, hours, hours["close"] > hours["open"],
              hours["close"] < hours["open"])
    assert r.stats["Annualisation [periods/year]"] == 252 * per_day.max()


# ---- data that cannot be meant -------------------------------------------------------------

@pytest.mark.parametrize("column", ["Open", "High", "Low", "Close"])
@pytest.mark.parametrize("value", [0.0, -3.5])
def test_a_bar_with_a_zero_or_negative_price_is_refused(column, value):
    df = frame("RELIANCE", 60)
    df.iloc[17, df.columns.get_loc(column)] = value
    if column == "High":  # keep the bar's high above its low: the price is the fault
        df.iloc[17, df.columns.get_loc("Low")] = value - 1.0
    with pytest.raises(ql.DataError, match=f"column '{column}'.*row 17.*above zero") as err:
        ql.Backtest.from_signals(df, df["Close"] > 0, df["Close"] < 0)
    assert f"df[df['{column}'] > 0]" in str(err.value)


def test_a_run_through_a_zero_price_no_longer_reports_a_drawdown_beyond_100_pct():
    # A rising series with one bar printed at zero reported a negative equity.
    df = frame("RELIANCE", 40)
    df.iloc[20, :4] = [0.0, 0.0, 0.0, 0.0]
    entries = np.zeros(40, bool)
    entries[0] = True
    with pytest.raises(ql.DataError, match="row 20"):
        ql.Backtest.from_signals(df, entries, np.zeros(40, bool))
    with pytest.raises(ql.DataError, match="above zero"):
        ql.frames.bars_from_frame(df, allow_nan=True)


def utc_written(minutes):
    """The same bars with naive times written in UTC (the common export)."""
    out = minutes.copy()
    out.index = out.index - pd.Timedelta(hours=5, minutes=30)
    return out


def test_naive_utc_times_read_as_ist_warn_with_the_likely_offset(minutes):
    df = utc_written(minutes)
    with pytest.warns(DataWarning, match=r"look like UTC \(\+05:30") as caught:
        ql.frames.bars_from_frame(df)
    assert "tz_localize('UTC')" in str(caught[0].message)
    # The session filter of resample would otherwise keep a fraction of the bars silently.
    with pytest.warns(DataWarning, match="outside every session"):
        ql.resample(df, "5min", session="NSE")
    # Following the hint: the same instants as the IST file, and no warning.
    fixed = df.copy()
    fixed.index = fixed.index.tz_localize("UTC")
    with warnings.catch_warnings():
        warnings.simplefilter("error", DataWarning)
        assert np.array_equal(ql.frames.bars_from_frame(fixed).timestamps,
                              ql.frames.bars_from_frame(minutes).timestamps)


@pytest.mark.parametrize("case", ["ist minutes", "daily at midnight", "tz-aware utc",
                                  "few stray prints", "other zone"])
def test_bars_inside_the_sessions_do_not_warn(minutes, case):
    if case == "ist minutes":
        df, tz = minutes, "Asia/Kolkata"
    elif case == "daily at midnight":
        df, tz = frame("INFY", 300), "Asia/Kolkata"
    elif case == "tz-aware utc":
        df, tz = utc_written(minutes).tz_localize("UTC"), "Asia/Kolkata"
    elif case == "few stray prints":  # a few prints at night are data, not a wrong zone
        df = minutes.copy()
        stamps = df.index.to_numpy().copy()
        stamps[:50] = stamps[:50] - np.timedelta64(12, "h")
        df.index = pd.DatetimeIndex(stamps)
        df = df.sort_index()
        df = df[~df.index.duplicated()]
        tz = "Asia/Kolkata"
    else:  # no exchange of that zone is known: nothing to judge by
        df, tz = utc_written(minutes), "Europe/London"
    with warnings.catch_warnings():
        warnings.simplefilter("error", DataWarning)
        ql.frames.bars_from_frame(df, tz=tz)


# ---- one frame for every signal function ----------------------------------------------------

def test_sweep_optimize_and_walk_forward_hand_the_same_frame(minutes):
    # optimize passed a rebuilt frame with "Close" while sweep and walk_forward passed the
    # user's own with "close": one function could not serve all three.
    df = minutes.iloc[:1200]
    seen = []

    def cross(frame, fast, slow):
        seen.append((tuple(frame.columns), frame.index[0], len(frame)))
        close = frame["Close"]
        f, s = close.rolling(fast).mean(), close.rolling(slow).mean()
        return (f > s).to_numpy(), (f < s).to_numpy()

    grid = {"fast": [5, 10], "slow": [30, 60]}
    kw = dict(engine="serial", progress=False, fee_segment="equity_intraday")
    table = ql.sweep(cross, df, grid, **kw)
    best = ql.Backtest(df, cross, fee_segment="equity_intraday").optimize(
        grid, engine="serial", progress=False)
    wf = ql.walk_forward_optimize(cross, df, grid, train=600, test=300, **kw)
    columns = {c for c, _, _ in seen}
    assert columns == {("Open", "High", "Low", "Close", "Volume")}
    assert all(start in df.index for _, start, _ in seen)
    # The optimum is the sweep's own best row, bit for bit.
    row = table.loc[table["sharpe_ratio"].idxmax()]
    assert best.params == {"fast": row["fast"], "slow": row["slow"]}
    assert best.raw.metrics.sharpe_ratio == row["sharpe_ratio"]
    assert len(wf.params) == 2
    # The user's frame is not touched.
    assert list(df.columns) == ["open", "high", "low", "close", "volume"]


def test_the_signal_frame_renames_only_the_bar_columns():
    df = frame("INFY", 50).rename(columns={"Open": "OPEN", "Close": "close"})
    df["signal"] = 1.0
    out = ql.frames.bar_frame(df)
    assert list(out.columns) == ["Open", "High", "Low", "Close", "Volume", "signal"]
    assert out.index is df.index or out.index.equals(df.index)
    assert np.shares_memory(out["Close"].to_numpy(), df["close"].to_numpy())
    same = frame("INFY", 50)
    assert ql.frames.bar_frame(same) is same


# ---- settings named as peers name them ------------------------------------------------------

@pytest.mark.parametrize("name, hint", [("cash", "capital="), ("init_cash", "capital="),
                                        ("commission", "fees="), ("sl_stop", "stop="),
                                        ("initial_captal", "initial_capital"),
                                        ("fee_segmnt", "fee_segment")])
def test_settings_from_peers_get_a_did_you_mean_hint(name, hint):
    df = frame("INFY", 50)
    for build in (lambda: ql.make_config(**{name: 1}),
                  lambda: ql.Backtest.from_signals(df, df["Close"] > 0, df["Close"] < 0,
                                                   **{name: 1})):
        with pytest.raises(TypeError, match=f"unknown setting '{name}': did you mean") as err:
            build()
        assert hint in str(err.value)


def test_trade_on_close_is_a_setting_or_gets_a_hint():
    try:
        ql.make_config(trade_on_close=True)
    except TypeError as err:
        assert "did you mean upon_bar_close=" in str(err)


def test_a_name_like_nothing_known_says_only_that_it_is_unknown():
    with pytest.raises(TypeError) as err:
        ql.make_config(zzqx=1)
    assert str(err.value) == "unknown setting 'zzqx'"


# ---- the figures every peer shows ------------------------------------------------------------

@pytest.fixture(scope="module")
def daily_run():
    df = frame("RELIANCE", 400)
    sma = df["Close"].rolling(20).mean()
    r = ql.Backtest.from_signals(df, df["Close"] > sma, df["Close"] < sma, fees=0.0)
    return df, r


def test_stats_adds_what_every_peer_shows(daily_run):
    df, r = daily_run
    s = r.stats
    index = df.index.tz_localize("Asia/Kolkata")
    assert s["Start"] == index[0] and s["End"] == index[-1]
    assert s["Duration"] == index[-1] - index[0]
    equity = r.equity
    years = (index[-1] - index[0]).total_seconds() / (365.25 * 86400)
    assert s["CAGR [%]"] == pytest.approx(((equity.iloc[-1] / 100_000) ** (1 / years) - 1)
                                          * 100, rel=1e-12)
    vol = equity.pct_change().iloc[1:].std() * math.sqrt(252) * 100
    assert s["Volatility (ann.) [%]"] == pytest.approx(vol, rel=1e-9)
    # Without costs, holding from the first close is the closes' own return.
    held = (df["Close"].iloc[-1] / df["Close"].iloc[0] - 1) * 100
    assert s["Buy & Hold Return [%]"] == pytest.approx(held, rel=1e-10)
    trades = r.trades
    assert s["Best Trade [%]"] == pytest.approx(trades["return_pct"].max(), rel=1e-12)
    assert s["Worst Trade [%]"] == pytest.approx(trades["return_pct"].min(), rel=1e-12)
    assert s["Avg Trade Duration"] == (trades["exit_time"] - trades["entry_time"]).mean()
    exposure = (trades["exit_bar"] - trades["entry_bar"]).sum() / len(df) * 100
    assert s["Exposure Time [%]"] == pytest.approx(exposure, rel=1e-12)


def test_every_stat_states_its_unit(daily_run):
    _, r = daily_run
    s = r.stats
    bare = {"Sharpe Ratio", "Sortino Ratio", "Calmar Ratio", "Omega Ratio", "Profit Factor",
            "Payoff Ratio", "SQN", "Recovery Factor"}
    counts = {"Trades", "Closed Trades", "Open Trades", "Winning Trades", "Losing Trades",
              "Max Consecutive Wins", "Max Consecutive Losses"}
    money = {"Start Value", "End Value", "Open Trade PnL", "Expectancy", "Fees Paid",
             "Turnover"}
    for label, value in s.items():
        if label in bare or label in money:
            continue
        if label in counts:
            assert isinstance(value, (int, np.integer)), label
        elif isinstance(value, (pd.Timestamp, pd.Timedelta)):
            continue
        else:
            assert label.endswith("]"), label


def test_stats_of_a_run_without_trades_are_missing_not_wrong():
    df = frame("INFY", 30)
    r = ql.Backtest.from_signals(df, np.zeros(30, bool), np.zeros(30, bool))
    s = r.stats
    assert s["Avg Trade Duration"] is pd.NaT
    assert s["CAGR [%]"] == pytest.approx(0.0, abs=1e-12)
    assert s["Duration"] == df.index[-1] - df.index[0]
