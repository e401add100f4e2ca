"""Walk-forward windows (rolling and anchored, uneven ends) and the walk-forward
optimization checked against the same choices and runs made by hand."""

import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import _quillon  # noqa: E402
import quillon as ql  # noqa: E402
from test_sweep import GRID, crossings, nse, sma_cross  # noqa: E402


def ranges(splits):
    return [((s.train.start, s.train.stop), (s.test.start, s.test.stop)) for s in splits]


@pytest.mark.parametrize("n, train, test, step, anchored, partial, expected", [
    # Rolling, the test windows tiling the rest exactly.
    (10, 4, 2, None, False, True, [((0, 4), (4, 6)), ((2, 6), (6, 8)), ((4, 8), (8, 10))]),
    # Anchored: every training window starts at bar 0.
    (10, 4, 2, None, True, True, [((0, 4), (4, 6)), ((0, 6), (6, 8)), ((0, 8), (8, 10))]),
    # An uneven end: the last test window is cut at the data's end ...
    (11, 4, 3, None, False, True, [((0, 4), (4, 7)), ((3, 7), (7, 10)), ((6, 10), (10, 11))]),
    (11, 4, 3, None, True, True, [((0, 4), (4, 7)), ((0, 7), (7, 10)), ((0, 10), (10, 11))]),
    # ... or dropped.
    (11, 4, 3, None, False, False, [((0, 4), (4, 7)), ((3, 7), (7, 10))]),
    # A step longer than the test window leaves untested gaps; a shorter one overlaps.
    (12, 4, 2, 3, False, True, [((0, 4), (4, 6)), ((3, 7), (7, 9)), ((6, 10), (10, 12))]),
    (8, 4, 3, 2, False, True, [((0, 4), (4, 7)), ((2, 6), (6, 8))]),
    # One bar to test after the training window is one window.
    (5, 4, 10, None, False, True, [((0, 4), (4, 5))]),
    (5, 4, 10, None, False, False, []),
])
def test_walk_forward_windows(n, train, test, step, anchored, partial, expected):
    splits = ql.walk_forward(n, train, test, step=step, anchored=anchored, partial=partial)
    assert ranges(splits) == expected


def test_windows_over_an_index_are_positions_for_iloc():
    df = nse("INFY", 30)
    splits = ql.walk_forward(df.index, 20, 4)
    assert ranges(splits) == ranges(ql.walk_forward(30, 20, 4))
    train, test = splits[-1]
    assert df.iloc[test].index[-1] == df.index[-1]
    assert df.iloc[train].index[-1] < df.iloc[test].index[0]


@pytest.mark.parametrize("args, error, message", [
    ((10, 10, 2), ValueError, "nothing to test"),
    ((10, 0, 2), ValueError, "train must be >= 1"),
    ((10, 4, 0), ValueError, "test must be >= 1"),
    ((10, 4, 2.5), TypeError, "whole number of bars"),
    ((10, True, 2), TypeError, "whole number of bars"),
])
def test_windows_that_cannot_be_made_are_refused(args, error, message):
    with pytest.raises(error, match=message):
        ql.walk_forward(*args)


# ---- optimization --------------------------------------------------------------------------

def by_hand(df, grid, train, test, anchored, maximize):
    """Each window's best parameters from direct runs on its training bars, then each test
    window's signals from them with the training bars as history."""
    settings = dict(periods=252.0, fee_segment="equity_delivery")
    chosen, entries, exits = [], [], []
    for split in ql.walk_forward(len(df), train, test, anchored=anchored):
        part = df.iloc[split.train]
        best, best_score = None, None
        for fast in grid["fast"]:
            for slow in grid["slow"]:
                e, x = crossings(part["Close"].to_numpy(), fast, slow)
                score = getattr(ql.Backtest.from_signals(part, e, x, **settings).raw.metrics,
                                maximize)
                score = -np.inf if score is None else score
                if best is None or score > best_score:
                    best, best_score = (fast, slow), score
        chosen.append({"fast": best[0], "slow": best[1]})
        history = df.iloc[split.train.start:split.test.stop]["Close"].to_numpy()
        e, x = crossings(history, *best)
        k = split.test.stop - split.test.start
        entries.append(e[-k:])
        exits.append(x[-k:])
    return chosen, np.concatenate(entries), np.concatenate(exits)


@pytest.mark.parametrize("anchored", [False, True])
def test_walk_forward_optimize_chooses_and_trades_as_by_hand(anchored):
    df = nse("TATASTEEL", 700)
    grid = {"fast": [3, 5, 8], "slow": [20, 40]}
    wf = ql.walk_forward_optimize(sma_cross, df, grid, train=250, test=100,
                                  anchored=anchored, maximize="sharpe_ratio", engine="serial")
    chosen, entries, exits = by_hand(df, grid, 250, 100, anchored, "sharpe_ratio")
    assert wf.params == chosen
    assert len(set(map(str, chosen))) > 1  # the choice does move between windows
    assert wf.windows[["fast", "slow"]].to_dict("records") == chosen
    # The stitched out-of-sample run is one engine run over bars 250..699 with the
    # windows' signals.
    oos = df.iloc[250:]
    bars = ql.frames.bars_from_frame(oos)
    cfg = ql.make_config(periods=252.0, fee_segment="equity_delivery")
    raw = _quillon.run_single_backtest(bars.timestamps, bars.open, bars.high, bars.low,
                                       bars.close, bars.volume, entries, exits,
                                       symbol="ASSET", config=cfg)
    assert wf.equity.to_numpy().tobytes() == raw.equity_curve().tobytes()
    assert wf.equity.index.equals(oos.index.tz_localize("Asia/Kolkata"))
    assert wf.result.raw.metrics.total_trades == raw.metrics.total_trades > 0
    # Per window: the window's bars, and its test window run alone from fresh capital.
    assert wf.windows["test_start"].tolist() == [df.index[i] for i in (250, 350, 450, 550,
                                                                      650)]
    assert wf.windows["test_end"].iat[-1] == df.index[-1]
    for k, split in enumerate(wf.splits):
        part = df.iloc[split.test]
        alone = ql.Backtest.from_signals(part, entries[split.test.start - 250:
                                                       split.test.stop - 250],
                                         exits[split.test.start - 250:split.test.stop - 250])
        assert wf.windows.at[k, "test_total_return_pct"] == alone.raw.metrics.total_return_pct


def test_walk_forward_optimize_is_the_same_on_a_process_pool():
    df = nse("INFY", 600)
    a = ql.walk_forward_optimize(sma_cross, df, GRID, train=200, test=150, engine="serial")
    b = ql.walk_forward_optimize(sma_cross, df, GRID, train=200, test=150,
                                 engine="processes", workers=2)
    assert a.params == b.params
    assert a.equity.to_numpy().tobytes() == b.equity.to_numpy().tobytes()
    assert a.windows.equals(b.windows)


def test_walk_forward_optimize_takes_a_signal_function():
    class S(ql.Strategy):
        n = 3

    with pytest.raises(TypeError, match="takes a signal function"):
        ql.walk_forward_optimize(S, nse("INFY", 100), {"n": [1]}, train=50, test=10)


def test_sys_exit_on_a_test_window_is_an_error_naming_it():
    # Signals of a test window are computed here, with the training window as history;
    # sys.exit() there ended the caller's program.
    def exits_out_of_sample(df, fast, slow):
        if len(df) > 200:
            sys.exit(0)
        return sma_cross(df, fast, slow)

    with pytest.raises(ql.SweepError, match=r"on the test window 0 failed: it called "
                                            r"sys.exit\(0\)") as info:
        ql.walk_forward_optimize(exits_out_of_sample, nse("INFY", 400), GRID, train=200,
                                 test=100, engine="serial")
    assert info.value.params["fast"] in GRID["fast"]
