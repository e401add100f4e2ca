"""quillon.resample against pandas' own resample on real NSE one-minute bars (with their
pre-open and post-close prints): the same windows, labels and values, minus pandas' empty
windows."""

from pathlib import Path

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import quillon as ql  # noqa: E402

AGG = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"}


@pytest.fixture(scope="module")
def minutes():
    df = pd.read_csv(Path(__file__).parent / "data" / "reliance_1m.csv",
                     parse_dates=["datetime"], index_col="datetime")
    return df.drop(columns="symbol")


def pandas_bars(df, rule, session=False, offset=None):
    if session:  # NSE's continuous session: bars starting 09:15 .. 15:29
        df = df.between_time("09:15", "15:29")
    return df.resample(rule, offset=offset).agg(AGG).dropna()


@pytest.mark.parametrize("rule, session, offset", [
    ("15min", None, None),
    ("15min", "NSE", None),
    ("5min", "nse", None),
    ("1h", "NSE", "15min"),  # NSE hours: 09:15, 10:15, ...
    ("1h", None, None),
    ("7min", None, None),  # a width that does not divide the hour
    ("90s", None, None),
    ("1D", "NSE", None),
    ("2D", None, None),
])
def test_the_same_bars_as_pandas_resample(minutes, rule, session, offset):
    ours = ql.resample(minutes, rule, session=session, offset=offset)
    want = pandas_bars(minutes, rule, session is not None, offset)
    assert ours.index.equals(want.index)
    assert list(ours.columns) == list(want.columns)
    assert ours.to_numpy().tobytes() == want.to_numpy().tobytes()


# Weeks around each daylight-saving change of 2024: spring forward, then fall back.
DST_WEEKS = [("America/New_York", "2024-03-07"), ("America/New_York", "2024-10-31"),
             ("Europe/London", "2024-03-28"), ("Europe/London", "2024-10-24")]


def round_the_clock(zone, start, minutes=20, days=6):
    """Bars every ``minutes`` day and night from local midnight of ``start``, tz-aware:
    the nights hold the change itself. Whole volumes, so sums are exact in any order."""
    index = pd.date_range(pd.Timestamp(start, tz=zone), periods=days * 24 * 60 // minutes,
                          freq=f"{minutes}min")
    rng = np.random.default_rng(11)
    close = 100.0 + rng.standard_normal(len(index)).cumsum()
    spread = rng.random(len(index))
    return pd.DataFrame({"open": close + spread - 0.5, "high": close + spread,
                         "low": close - spread, "close": close,
                         "volume": rng.integers(1, 1000, len(index)).astype(float)},
                        index=index)


@pytest.mark.parametrize("zone, start", DST_WEEKS)
@pytest.mark.parametrize("rule, offset", [
    ("1D", None),  # the day after a change was put into the wrong day (New York, 10 March)
    ("2D", None),
    ("1h", None),
    ("2h", None),
    ("7h", None),
    ("45min", "15min"),
])
def test_days_across_daylight_saving_changes_are_pandas_days(zone, start, rule, offset):
    df = round_the_clock(zone, start)
    ours = ql.resample(df, rule, offset=offset)
    want = pandas_bars(df, rule, offset=offset)
    assert ours.index.equals(want.index), (ours.index, want.index)
    assert str(ours.index.tz) == zone
    assert ours.to_numpy().tobytes() == want.to_numpy().tobytes()


@pytest.mark.parametrize("zone, start", [w for w in DST_WEEKS if w[1][5:7] == "03"])
@pytest.mark.parametrize("rule, offset", [("1D", None), ("1D", "9h30min"), ("2h", None),
                                          ("7h", None)])
def test_a_naive_index_is_binned_on_its_wall_clock_as_pandas_does(zone, start, rule, offset):
    # Naive local times skip the hour the clocks jump (they repeat one in autumn, which a
    # naive index cannot tell apart, so only spring is here).
    df = round_the_clock(zone, start).tz_localize(None)
    ours = ql.resample(df, rule, tz=zone, offset=offset)
    want = pandas_bars(df, rule, offset=offset)
    assert ours.index.equals(want.index) and ours.index.tz is None
    assert ours.to_numpy().tobytes() == want.to_numpy().tobytes()


def test_the_session_drops_pre_open_and_post_close_prints(minutes):
    times = minutes.index.strftime("%H:%M")
    assert {"09:07", "09:08", "15:40"} <= set(times)  # the file has them
    ours = ql.resample(minutes, "15min", session="NSE")
    assert ours.index.strftime("%H:%M").min() == "09:15"
    assert ours.index.strftime("%H:%M").max() == "15:15"
    every = ql.resample(minutes, "15min")
    assert "09:00" in set(every.index.strftime("%H:%M"))  # the pre-open bar


def test_a_tz_aware_frame_keeps_its_zone_and_any_column_case(minutes):
    aware = minutes.tz_localize("Asia/Kolkata").tz_convert("UTC")
    aware.columns = ["Open", "HIGH", "low", "Close", "Volume"]
    ours = ql.resample(aware, "15min", session="NSE")
    assert str(ours.index.tz) == "UTC" and list(ours.columns) == list(aware.columns)
    naive = ql.resample(minutes, "15min", session="NSE")
    assert ours.index.equals(naive.index.tz_localize("Asia/Kolkata").tz_convert("UTC"))
    assert ours.to_numpy().tobytes() == naive.to_numpy().tobytes()


def test_resampled_bars_backtest_like_any_frame(minutes):
    bars = ql.resample(minutes, "15min", session="NSE")
    r = ql.Backtest.from_signals(bars, bars["close"] > bars["open"], bars["close"] < bars["open"])
    assert len(r.equity) == len(bars)
    # Intraday bars are annualised by bars per NSE session: 375 / 15 = 25 a day.
    assert r.stats["Annualisation [periods/year]"] == 252 * 25


@pytest.mark.parametrize("rule, session, error, message", [
    ("1ME", None, ValueError, "no fixed width"),
    ("W", None, ValueError, "no fixed width"),
    ("often", None, ValueError, "cannot read the rule"),
    ("15min", "NYSE", ValueError, "unknown session 'NYSE'"),
    ("1us", None, ValueError, "whole number of milliseconds"),
])
def test_rules_and_sessions_that_do_not_exist_are_refused(minutes, rule, session, error,
                                                          message):
    with pytest.raises(error, match=message):
        ql.resample(minutes, rule, session=session)


def test_bad_bars_are_refused_as_anywhere_else(minutes):
    with pytest.raises(ql.DataError, match="not sorted"):
        ql.resample(minutes.iloc[::-1], "15min")
    with pytest.raises(ql.DataError, match="missing column 'close'"):
        ql.resample(minutes.drop(columns="close"), "15min")


def test_no_bars_in_no_bars_out(minutes):
    empty = ql.resample(minutes.iloc[:0], "15min")
    assert len(empty) == 0 and list(empty.columns) == list(minutes.columns)
    night = ql.resample(minutes[minutes.index.hour >= 16], "15min", session="NSE")
    assert len(night) == 0
    assert np.isnan(empty.to_numpy()).sum() == 0


@pytest.mark.parametrize("exchange, constant", [
    ("NSE", "SESSION_NSE"), ("MCX", "SESSION_MCX"), ("CDS", "SESSION_CDS")])
def test_session_hours_last_as_long_as_the_session_that_annualises(exchange, constant):
    # The hours resample keeps and the session length intraday bars are annualised by are
    # written in two places; a change to one alone would count bars against the wrong day.
    from quillon.resample import SESSIONS
    start, end, _ = SESSIONS[exchange]
    assert end - start == getattr(ql, constant)
