"""Signals in every form pandas and NumPy hand over: a missing value is no signal whatever the
dtype, a number is a signal when it is not zero, and values that are not signals are refused
by name and row -- the same in a one-call backtest, a sweep and a walk-forward."""

import io
import re

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import quillon as ql  # noqa: E402
from quillon.datasets import load_daily  # noqa: E402

IST = 19_800_000_000_000


def frame(symbol="RELIANCE", n=400):
    b = load_daily(symbol)
    index = pd.to_datetime(b["timestamps"] + IST).tz_localize(None)
    return pd.DataFrame({"Open": b["open"], "High": b["high"], "Low": b["low"],
                         "Close": b["close"], "Volume": b["volume"]}, index=index).iloc[:n]


def crossing(df, n):
    """Close above / below its n-bar mean: False through the mean's warm-up, so a reading
    that takes a missing value for a signal enters on bar 0 instead."""
    mean = df["Close"].rolling(n).mean()
    return (df["Close"] > mean).to_numpy(), (df["Close"] < mean).to_numpy()


def _csv(cells):
    text = "row,signal\n" + "\n".join(f"{i},{c}" for i, c in enumerate(cells)) + "\n"
    return pd.read_csv(io.StringIO(text))["signal"].to_numpy()


def _csv_column(b):
    return _csv("1" if v else "" for v in b)  # read as float64, NaN in the blanks


def _csv_words(b):  # read as objects: True, False and NaN in the blanks
    return _csv("True" if v else ("False" if i % 3 else "") for i, v in enumerate(b))


# Each form turns the bool signal (and the frame's index) into what a user might pass.
FORMS = {
    "float_nan_where_unset": lambda b, ix: pd.Series(np.where(b, 1.0, np.nan), index=ix),
    "float_zero_and_nan": lambda b, ix: pd.Series(
        np.where(b, 1.0, np.where(np.arange(len(b)) % 2, 0.0, np.nan)), index=ix),
    "float_any_nonzero": lambda b, ix: pd.Series(np.where(b, -2.5, np.nan), index=ix),
    "float32_nan": lambda b, ix: pd.Series(np.where(b, 1.0, np.nan).astype(np.float32),
                                           index=ix),
    "float_array_nan": lambda b, ix: np.where(b, 1.0, np.nan),
    "csv_column_with_blanks": lambda b, ix: pd.Series(_csv_column(b), index=ix),
    "csv_words_with_blanks": lambda b, ix: pd.Series(_csv_words(b), index=ix),
    "object_true_none": lambda b, ix: pd.Series(np.where(b, True, None), index=ix,
                                                dtype=object),
    "object_true_nan": lambda b, ix: pd.Series([True if v else np.nan for v in b], index=ix,
                                               dtype=object),
    "object_numbers": lambda b, ix: pd.Series(
        [1 if v else (0.0 if i % 2 else None) for i, v in enumerate(b)], index=ix,
        dtype=object),
    "nullable_boolean_na": lambda b, ix: pd.Series(b, index=ix, dtype="boolean").where(
        pd.Series(b, index=ix), pd.NA),
    "nullable_boolean_mixed": lambda b, ix: pd.Series(
        [True if v else (False if i % 2 else pd.NA) for i, v in enumerate(b)], index=ix,
        dtype="boolean"),
    "nullable_int_na": lambda b, ix: pd.Series([1 if v else pd.NA for v in b], index=ix,
                                               dtype="Int64"),
    "int64": lambda b, ix: pd.Series(b.astype(np.int64) * 3, index=ix),
    "uint8_array": lambda b, ix: b.astype(np.uint8),
    "list_with_none": lambda b, ix: [True if v else None for v in b],
}


def in_form(form):
    def signals(df, n=20):
        e, x = crossing(df, n)
        return FORMS[form](e, df.index), FORMS[form](x, df.index)
    return signals


def as_bools(df, n=20):
    return crossing(df, n)


def same_trades(got, want):
    cols = ["entry_time", "exit_time", "size", "entry_price", "exit_price", "pnl"]
    assert len(want) > 0
    pd.testing.assert_frame_equal(got[cols], want[cols])


@pytest.mark.parametrize("form", list(FORMS))
def test_a_missing_signal_is_no_signal_in_every_dtype(form):
    df = frame()
    e, x = in_form(form)(df)
    got = ql.Backtest.from_signals(df, e, x, fees=0.001)
    want = ql.Backtest.from_signals(df, *as_bools(df), fees=0.001)
    assert got.trades["entry_bar"].iloc[0] > 0  # not entered on bar 0 by a gap
    same_trades(got.trades, want.trades)


@pytest.mark.parametrize("form", list(FORMS))
def test_sweep_reads_every_signal_dtype_as_the_bool_signal(form):
    df = frame()
    kw = dict(grid={"n": [10, 20]}, engine="serial", progress=False, results=2,
              metrics=("total_return_pct", "total_trades"), fees=0.001)
    got = ql.sweep(in_form(form), df, **kw)
    want = ql.sweep(as_bools, df, **kw)
    pd.testing.assert_frame_equal(got.drop(columns="result"), want.drop(columns="result"))
    for g, w in zip(got["result"], want["result"]):
        same_trades(g.trades, w.trades)


@pytest.mark.parametrize("form", list(FORMS))
def test_walk_forward_reads_every_signal_dtype_as_the_bool_signal(form):
    df = frame()
    kw = dict(grid={"n": [10, 20]}, train=150, test=50, engine="serial", progress=False,
              fees=0.001)
    got = ql.walk_forward_optimize(in_form(form), df, **kw)
    want = ql.walk_forward_optimize(as_bools, df, **kw)
    assert got.params == want.params
    same_trades(got.result.trades, want.result.trades)


def test_float_nan_signal_does_not_enter_on_bar_zero():
    # The reported case: entries only where the condition holds, NaN elsewhere.
    df = frame(n=120)
    cond = (df["Close"] > df["Close"].rolling(20).mean()).to_numpy()
    exits = pd.Series(False, index=df.index)
    got = ql.Backtest.from_signals(df, pd.Series(np.where(cond, 1.0, np.nan), index=df.index),
                                   exits)
    assert got.trades["entry_bar"].iloc[0] == int(np.argmax(cond))


@pytest.mark.parametrize("values, shown, row", [
    (["1", None], "'1'", 0),
    ([None, "True"], "'True'", 1),
    ([True, "yes"], "'yes'", 1),
    ([0.0, np.inf], "inf", 1),
    ([-np.inf, 1.0], "-inf", 0),
    ([1, float("inf")], "inf", 1),
    ([False, object()], "<object object", 1),
])
def test_values_that_are_not_signals_are_refused_by_name_and_row(values, shown, row):
    df = frame(n=2)
    bars = ql.frames.bars_from_frame(df)
    values = np.array(values, dtype=float if all(isinstance(v, float) for v in values)
                      else object)
    with pytest.raises(ql.DataError, match=rf"^exits has {shown}.* \(row {row}\)") as info:
        ql.frames.signal_array(pd.Series(values, index=df.index), bars, "exits")
    assert str(bars.index[row]) in str(info.value)


@pytest.mark.parametrize("values", [
    np.array(["True", "False"]),
    np.array([1 + 0j, 0j]),
    np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[ns]"),
])
def test_arrays_of_other_kinds_are_refused(values):
    df = frame(n=2)
    bars = ql.frames.bars_from_frame(df)
    with pytest.raises(ql.DataError, match="^" + re.escape(f"entries has dtype {values.dtype}:")):
        ql.frames.signal_array(values, bars, "entries")


def test_refused_signal_names_its_symbol_in_a_portfolio():
    frames = {s: frame(s, n=50) for s in ("RELIANCE", "INFY")}
    entries = {s: pd.Series(False, index=df.index) for s, df in frames.items()}
    exits = dict(entries)
    entries["INFY"] = entries["INFY"].astype(object)
    entries["INFY"].iloc[7] = "buy"
    with pytest.raises(ql.DataError, match=r"entries\['INFY'\] has 'buy' .*\(row 7\)"):
        ql.Backtest.from_signals(frames, entries, exits)
