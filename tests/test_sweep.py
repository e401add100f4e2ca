"""Parameter sweeps: the grid, each row against the same run made directly, the three
engines and any chunking giving the same table bit for bit, failures named by their
parameters, dead workers reported, Ctrl-C stopping the pool, the progress bar only on a
terminal."""

import io
import multiprocessing
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import _quillon  # noqa: E402
import quillon as ql  # noqa: E402
from quillon import sweeps as sweep_module  # noqa: E402

DATA = os.path.join(os.path.dirname(__file__), "data", "nse_daily")


def nse(symbol, n=400):
    df = pd.read_csv(os.path.join(DATA, f"{symbol}.csv"))
    index = pd.DatetimeIndex(pd.to_datetime(df["timestamp"].str[:19]))
    frame = pd.DataFrame({"Open": df["open"].to_numpy(), "High": df["high"].to_numpy(),
                          "Low": df["low"].to_numpy(), "Close": df["close"].to_numpy(),
                          "Volume": df["volume"].to_numpy(float)}, index=index)
    return frame.iloc[:n]


def crossings(close, fast, slow):
    f, s = _quillon.sma(close, fast), _quillon.sma(close, slow)
    above = f > s
    before = np.r_[False, above[:-1]]
    return above & ~before, ~above & before


def sma_cross(df, fast, slow):
    return crossings(df["Close"].to_numpy(), fast, slow)


def sma_cross_series(df, fast, slow):
    entries, exits = sma_cross(df, fast, slow)
    return pd.Series(entries, index=df.index), pd.Series(exits, index=df.index)


def fails_on_fast_7(df, fast, slow):
    if fast == 7:
        raise ZeroDivisionError("fast of 7 is unlucky")
    return sma_cross(df, fast, slow)


def dies_on_fast_7(df, fast, slow):
    if fast == 7 and slow == 20:
        os._exit(3)
    return sma_cross(df, fast, slow)


def interrupts_parent(df, fast, slow, parent, marks):
    # The parent's process id comes in as a parameter: under a fork server the worker's
    # own parent is the server, not the sweep. Each combination that starts leaves a mark.
    open(os.path.join(marks, f"{df['Close'].iat[0]}-{fast}-{slow}"), "w").close()
    if fast == 7:
        os.kill(parent, signal.SIGINT)
    time.sleep(0.3)
    return sma_cross(df, fast, slow)


def raises_interrupt(df, fast, slow):
    if fast == 7:
        raise KeyboardInterrupt
    return sma_cross(df, fast, slow)


def exits_on_fast_7(df, fast, slow):
    if fast == 7:
        sys.exit(0)
    return sma_cross(df, fast, slow)


def wrong_shape(df, fast, slow):
    return sma_cross(df, fast, slow)[0]


class SmaStrategy(ql.Strategy):
    fast, slow = 10, 30

    def init(self):
        self.f = self.I(_quillon.sma, self.data.Close, self.fast)
        self.s = self.I(_quillon.sma, self.data.Close, self.slow)

    def next(self):
        if np.isnan(self.s[-1]):
            return
        if not self.position and self.f[-1] > self.s[-1]:
            self.buy(size=0.5)
        elif self.position and self.f[-1] < self.s[-1]:
            self.close()


class ExitingStrategy(SmaStrategy):
    def next(self):
        if self.fast == 7 and self.bar == 50:
            sys.exit(3)
        super().next()


GRID = {"fast": [3, 5, 7], "slow": [20, 40]}
METRICS = ("total_return_pct", "sharpe_ratio", "sortino_ratio", "max_drawdown_pct",
           "total_trades", "profit_factor", "total_fees_paid")


@pytest.fixture(scope="module")
def two_symbols():
    return {"INFY": nse("INFY"), "TATASTEEL": nse("TATASTEEL")}


def metric_bits(table, metrics=METRICS):
    return table[list(metrics)].to_numpy(dtype=float).tobytes()


def running_children():
    """Processes descended from this one and still running, aside from multiprocessing's
    own helpers, which live as long as this process by design (the fork server, kept for
    the next sweep, and the resource tracker)."""
    psutil = pytest.importorskip("psutil")
    from multiprocessing import forkserver, resource_tracker
    helpers = {getattr(forkserver._forkserver, "_forkserver_pid", None),
               getattr(resource_tracker._resource_tracker, "_pid", None)}
    out = set()
    for p in psutil.Process().children(recursive=True):
        try:
            if p.pid not in helpers and p.status() != psutil.STATUS_ZOMBIE:
                out.add(p.pid)
        except psutil.NoSuchProcess:
            pass
    return out


@pytest.fixture
def no_new_processes():
    """Checks, when called at the end of a test, that the test left no process running
    (those of a cluster shared by several tests were there before it)."""
    before_mp = set(multiprocessing.active_children())
    before = running_children()

    def check():
        assert set(multiprocessing.active_children()) <= before_mp
        deadline = time.monotonic() + 5
        while (running_children() - before) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert running_children() - before == set()

    return check


# ---- the grid ------------------------------------------------------------------------------

@pytest.mark.parametrize("grid, constraint, expected", [
    ({"a": [1, 2], "b": [10, 20, 30]}, None,
     [{"a": 1, "b": 10}, {"a": 1, "b": 20}, {"a": 1, "b": 30},
      {"a": 2, "b": 10}, {"a": 2, "b": 20}, {"a": 2, "b": 30}]),
    ({"a": range(1, 3), "b": 5, "c": (True,)}, None,
     [{"a": 1, "b": 5, "c": True}, {"a": 2, "b": 5, "c": True}]),
    ({"fast": [5, 10, 20], "slow": [10, 20]}, lambda p: p["fast"] < p["slow"],
     [{"fast": 5, "slow": 10}, {"fast": 5, "slow": 20}, {"fast": 10, "slow": 20}]),
    ([{"a": 2}, {"a": 1, "b": 3}], None, [{"a": 2}, {"a": 1, "b": 3}]),
    ({}, None, [{}]),
    ({"a": np.array([0.5, 0.25])}, None, [{"a": 0.5}, {"a": 0.25}]),
])
def test_grid_is_crossed_in_key_order_with_the_last_key_fastest(grid, constraint, expected):
    assert sweep_module.build_grid(grid, constraint) == expected


@pytest.mark.parametrize("grid, error, message", [
    ({"a": []}, ValueError, "'a' has no values"),
    ([{"a": 1}, (1, 2)], TypeError, "grid entry 1"),
    ("fast=5", TypeError, "dict of value lists"),
])
def test_grids_that_cannot_be_swept_are_refused(grid, error, message):
    with pytest.raises(error, match=message):
        sweep_module.build_grid(grid)


@pytest.mark.parametrize("kw, error, message", [
    (dict(metrics=("sharpe",)), ValueError, "unknown metric"),
    (dict(engine="threads"), ValueError, "engine must be one of"),
    (dict(errors="ignore"), ValueError, "errors must be"),
    (dict(chunk_size=0), ValueError, "chunk_size must be >= 1"),
])
def test_sweep_options_are_checked(kw, error, message):
    kw = {"engine": "serial", **kw}
    with pytest.raises(error, match=message):
        ql.sweep(sma_cross, nse("INFY", 60), GRID, **kw)


def test_a_grid_the_constraint_empties_gives_an_empty_table():
    table = ql.sweep(sma_cross, nse("INFY", 60), GRID, engine="processes",
                     constraint=lambda p: p["fast"] > p["slow"], metrics=("sharpe_ratio",))
    assert len(table) == 0
    assert list(table.columns) == ["symbol", "fast", "slow", "sharpe_ratio"]
    with pytest.raises(ValueError, match="no combinations"):
        ql.Backtest(nse("INFY", 60), sma_cross).optimize(
            GRID, constraint=lambda p: p["fast"] > p["slow"], engine="serial")


def test_a_strategy_class_is_checked_for_its_parameters():
    with pytest.raises(TypeError, match="no parameter 'fastest'"):
        ql.sweep(SmaStrategy, nse("INFY", 60), {"fastest": [3]}, engine="serial")


# ---- each row is the direct run --------------------------------------------------------------

@pytest.mark.parametrize("fn", [sma_cross, sma_cross_series])
def test_each_row_is_the_direct_run_with_those_parameters(two_symbols, fn):
    settings = dict(capital=250_000, stop=0.04)
    table = ql.sweep(fn, two_symbols, GRID, metrics=sweep_module.METRICS, engine="serial",
                     **settings)
    assert list(table.columns[:3]) == ["symbol", "fast", "slow"]
    assert table[["symbol", "fast", "slow"]].values.tolist() == [
        [s, f, w] for s in ("INFY", "TATASTEEL") for f in (3, 5, 7) for w in (20, 40)]
    for _, row in table.iterrows():
        df = two_symbols[row["symbol"]]
        # Independently: the signals by hand, the engine called directly.
        entries, exits = crossings(df["Close"].to_numpy(), row["fast"], row["slow"])
        cfg = ql.make_config(capital=250_000, stop=0.04, periods=252.0,
                             fee_segment="equity_delivery")
        bars = ql.frames.bars_from_frame(df)
        raw = _quillon.run_single_backtest(bars.timestamps, bars.open, bars.high, bars.low,
                                           bars.close, bars.volume, entries, exits,
                                           symbol=row["symbol"], config=cfg).metrics
        for name in sweep_module.METRICS:
            want = getattr(raw, name)
            want = np.nan if want is None else float(want)
            assert np.array([row[name]], float).tobytes() == np.array([want]).tobytes(), name
    assert table["total_trades"].min() > 0


def test_a_strategy_class_row_is_its_backtest_run():
    df = nse("INFY", 300)
    table = ql.sweep(SmaStrategy, df, {"fast": [5, 8], "slow": [25]}, engine="serial",
                     metrics=METRICS, symbol="INFY")
    for _, row in table.iterrows():
        r = ql.Backtest(df, SmaStrategy, symbol="INFY").run(fast=row["fast"], slow=row["slow"])
        want = [getattr(r.raw.metrics, m) for m in METRICS]
        want = np.array([np.nan if v is None else v for v in want], float)
        assert row[list(METRICS)].to_numpy(float).tobytes() == want.tobytes()
    assert table["total_trades"].min() > 0


def test_a_single_frame_is_one_symbol_and_direction_reaches_the_engine():
    df = nse("INFY", 300)
    short = ql.sweep(sma_cross, df, GRID, engine="serial", direction=-1, symbol="X")
    assert set(short["symbol"]) == {"X"}
    entries, exits = sma_cross(df, 3, 20)
    want = ql.Backtest.from_signals(df, entries, exits, direction=-1).raw.metrics
    assert short["total_return_pct"].iat[0] == want.total_return_pct


def test_a_signal_function_must_return_entries_and_exits():
    with pytest.raises(ql.SweepError, match=r"returns \(entries, exits\)"):
        ql.sweep(wrong_shape, nse("INFY", 80), GRID, engine="serial")


# ---- the engines agree ---------------------------------------------------------------------

ENGINE_CASES = [
    dict(engine="serial"),
    dict(engine="serial", chunk_size=5),
    dict(engine="processes", workers=2),
    dict(engine="processes", workers=2, chunk_size=1),
    pytest.param(dict(engine="processes", workers=2, chunk_size=7, start_method="spawn"),
                 marks=pytest.mark.slow),
    pytest.param(dict(engine="processes", workers=2, chunk_size=3, start_method="forkserver"),
                 marks=[pytest.mark.slow,
                        pytest.mark.skipif("forkserver" not in
                                           multiprocessing.get_all_start_methods(),
                                           reason="needs a fork server")]),
    pytest.param(dict(engine="processes", workers=2, start_method="fork"),
                 marks=pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")),
]


@pytest.fixture(scope="module")
def serial_table(two_symbols):
    return ql.sweep(sma_cross, two_symbols, GRID, metrics=METRICS, engine="serial")


@pytest.mark.parametrize("options", ENGINE_CASES)
def test_engines_and_chunkings_give_the_same_table_bit_for_bit(two_symbols, serial_table,
                                                               options):
    table = ql.sweep(sma_cross, two_symbols, GRID, metrics=METRICS, **options)
    assert table.drop(columns=list(METRICS)).equals(serial_table.drop(columns=list(METRICS)))
    assert metric_bits(table) == metric_bits(serial_table)
    assert multiprocessing.active_children() == []


@pytest.mark.parametrize("options", [dict(engine="processes", workers=2, chunk_size=1),
                                     pytest.param(dict(engine="processes", workers=2,
                                                       start_method="spawn"),
                                                  marks=pytest.mark.slow)])
def test_a_strategy_class_sweeps_the_same_on_a_process_pool(two_symbols, options):
    grid = {"fast": [5, 8], "slow": [25, 30]}
    data = {k: v.iloc[:250] for k, v in two_symbols.items()}
    serial = ql.sweep(SmaStrategy, data, grid, metrics=METRICS, engine="serial")
    table = ql.sweep(SmaStrategy, data, grid, metrics=METRICS, **options)
    assert table.drop(columns=list(METRICS)).equals(serial.drop(columns=list(METRICS)))
    assert metric_bits(table) == metric_bits(serial)


def test_a_lambda_reaches_worker_processes(two_symbols, serial_table):
    pytest.importorskip("cloudpickle")
    table = ql.sweep(lambda df, fast, slow: sma_cross(df, fast, slow), two_symbols, GRID,
                     metrics=METRICS, engine="processes", workers=2)
    assert metric_bits(table) == metric_bits(serial_table)


# What a notebook kernel runs: code without a file, executed in __main__, with idle threads
# of its own alive (its heartbeat and output pumps), so sweeps start workers from a fork
# server. A function or class defined there used to be unknown to the workers ("Can't get
# attribute 'sma_cross' on <module '__main__'>"); fed on stdin (__file__ "<stdin>"), every
# worker died trying to run "<stdin>" as the main script (WorkerDied).
NOTEBOOK = """
import sys, threading
if BLOCK_CLOUDPICKLE:
    sys.modules["cloudpickle"] = None  # as if it were not installed
import numpy as np
import pandas as pd
import _quillon
import quillon as ql
import __main__

assert getattr(__main__, "__file__", None) in (None, "<stdin>"), __main__.__file__
stop = threading.Event()
for _ in range(2):
    threading.Thread(target=stop.wait, daemon=True).start()

def crossings(close, fast, slow):
    f, s = _quillon.sma(close, fast), _quillon.sma(close, slow)
    above = f > s
    before = np.r_[False, above[:-1]]
    return above & ~before, ~above & before

def sma_cross(df, fast, slow):
    return crossings(df["Close"].to_numpy(), fast, slow)

class Sma(ql.Strategy):
    fast, slow = 10, 30
    def init(self):
        self.f = self.I(_quillon.sma, self.data.Close, self.fast)
        self.s = self.I(_quillon.sma, self.data.Close, self.slow)
    def next(self):
        if not np.isnan(self.s[-1]) and not self.position and self.f[-1] > self.s[-1]:
            self.buy(size=0.5)
        elif self.position and self.f[-1] < self.s[-1]:
            self.close()

def bars(path):
    df = pd.read_csv(path).iloc[:300]
    return pd.DataFrame({"Open": df["open"].to_numpy(), "High": df["high"].to_numpy(),
                         "Low": df["low"].to_numpy(), "Close": df["close"].to_numpy()},
                        index=pd.DatetimeIndex(pd.to_datetime(df["timestamp"].str[:19])))

data = {name: bars(path) for name, path in PATHS.items()}
grid = {"fast": [3, 5], "slow": [20, 40]}
metrics = ("total_return_pct", "sharpe_ratio", "max_drawdown_pct", "total_trades")
print("start method", OPTIONS.get("start_method") or ql.sweeps.default_start_method())
for target in (sma_cross, Sma):
    serial = ql.sweep(target, data, grid, metrics=metrics, engine="serial")
    try:
        pooled = ql.sweep(target, data, grid, metrics=metrics, **OPTIONS)
    except ql.SweepError as e:
        print(f"{type(e).__name__}: {str(e).splitlines()[0]}")
        continue
    assert pooled.drop(columns=list(metrics)).equals(serial.drop(columns=list(metrics)))
    assert pooled[list(metrics)].to_numpy(float).tobytes() == \
        serial[list(metrics)].to_numpy(float).tobytes()
    print("same as serial", target.__name__)
"""


def run_notebook(how, options, block_cloudpickle=False):
    paths = {s: os.path.join(DATA, f"{s}.csv") for s in ("INFY", "TATASTEEL")}
    code = (f"PATHS = {paths!r}\nOPTIONS = {options!r}\n"
            f"BLOCK_CLOUDPICKLE = {block_cloudpickle!r}\n" + NOTEBOOK)
    argv = {"stdin": [sys.executable, "-"],
            "exec": [sys.executable, "-c", "import sys; exec(sys.stdin.read())"]}[how]
    out = subprocess.run(argv, input=code, capture_output=True, text=True, timeout=300,
                         cwd=os.path.dirname(DATA))
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


POOL = {"engine": "processes", "workers": 2}


@pytest.mark.parametrize("how, options", [
    ("stdin", POOL), ("exec", POOL), ("exec", {**POOL, "start_method": "spawn"}),
    # Dask's own local cluster starts its workers as spawn does: "<stdin>" killed them too.
    ("stdin", {"engine": "dask"}),
])
def test_a_sweep_from_a_notebook_runs_its_functions_and_classes_in_workers(how, options):
    pytest.importorskip("cloudpickle")
    if options["engine"] == "dask":
        pytest.importorskip("distributed")
    if "forkserver" not in multiprocessing.get_all_start_methods():
        pytest.skip("no fork server here")
    lines = run_notebook(how, options)
    assert lines == [f"start method {options.get('start_method', 'forkserver')}",
                     "same as serial sma_cross", "same as serial Sma"]


def test_without_cloudpickle_a_notebook_function_is_reported_as_not_loadable():
    # Not a dead worker: the workers start and say what they could not load.
    if "forkserver" not in multiprocessing.get_all_start_methods():
        pytest.skip("no fork server here")
    lines = run_notebook("stdin", POOL, block_cloudpickle=True)
    assert lines[0] == "start method forkserver"
    assert len(lines) == 3
    for line in lines[1:]:
        assert line.startswith("SweepError: a worker process could not load the strategy"), line
        assert "install cloudpickle" in line


@pytest.mark.slow
def test_the_native_worker_pool_works_in_sweep_workers(two_symbols):
    # A combination that uses the module's shared worker pool inside a worker process,
    # under every start method: a forked child must rebuild the pool, not inherit it busy.
    for method in multiprocessing.get_all_start_methods():
        table = ql.sweep(pool_user, two_symbols["INFY"], {"k": [1, 2]}, engine="processes",
                         workers=2, start_method=method, metrics=("total_trades",))
        assert table["total_trades"].tolist() == [pool_user_trades(1), pool_user_trades(2)]


def test_fork_is_chosen_only_while_no_other_thread_runs(monkeypatch):
    import threading
    methods = multiprocessing.get_all_start_methods()
    stop = threading.Event()
    t = threading.Thread(target=stop.wait)
    t.start()
    try:
        assert sweep_module.default_start_method() in ("forkserver", "spawn")
    finally:
        stop.set()
        t.join()
    monkeypatch.setattr(threading, "active_count", lambda: 1)
    assert sweep_module.default_start_method() == ("fork" if "fork" in methods else
                                                   "forkserver" if "forkserver" in methods
                                                   else "spawn")


def pool_user(df, k):
    # batch_spread_backtest runs its items on the module's worker pool.
    n = len(df)
    close = df["Close"].to_numpy()
    ts = ql.frames.bars_from_frame(df).timestamps
    straddle = [("CE", 100.0, -1, 50), ("PE", 100.0, -1, 50)]
    entry = np.zeros(n, bool)
    entry[0] = True
    items = [_quillon.BatchSpreadItem(f"s{i}", [close / (10 + i), close / (20 + i)], straddle,
                                      entry, np.zeros(n, bool)) for i in range(8)]
    out = _quillon.batch_spread_backtest(ts, close, items)
    if [sid for sid, _ in out] != [f"s{i}" for i in range(8)]:
        raise AssertionError("the pool lost items")
    rng = np.random.default_rng(k)
    return rng.random(n) < 0.05, rng.random(n) < 0.05


def pool_user_trades(k):
    df = nse("INFY")
    e, x = pool_user(df, k)
    return ql.Backtest.from_signals(df, e, x).raw.metrics.total_trades


# ---- Dask ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0", death_timeout=60)
    client = distributed.Client(cluster, timeout=60)
    try:
        yield client
    finally:
        client.close(timeout=30)
        cluster.close(timeout=30)


@pytest.mark.slow
@pytest.mark.parametrize("chunk_size", [None, 1, 5])
def test_dask_gives_the_same_table_bit_for_bit(dask_client, two_symbols, serial_table,
                                               chunk_size):
    table = ql.sweep(sma_cross, two_symbols, GRID, metrics=METRICS, engine="dask",
                     client=dask_client, chunk_size=chunk_size)
    assert table.drop(columns=list(METRICS)).equals(serial_table.drop(columns=list(METRICS)))
    assert metric_bits(table) == metric_bits(serial_table)


@pytest.mark.slow
def test_dask_reports_a_failing_combination(dask_client, two_symbols):
    with pytest.raises(ql.SweepError, match="'fast': 7") as info:
        ql.sweep(fails_on_fast_7, two_symbols, GRID, engine="dask", client=dask_client)
    assert info.value.params["fast"] == 7
    # The client is still usable afterwards.
    assert dask_client.submit(abs, -3).result(timeout=30) == 3


@pytest.mark.slow
def test_dask_without_a_client_starts_and_closes_its_own_cluster(serial_table, two_symbols,
                                                                 no_new_processes):
    pytest.importorskip("distributed")
    table = ql.sweep(sma_cross, two_symbols, GRID, metrics=METRICS, engine="dask")
    assert metric_bits(table) == metric_bits(serial_table)
    no_new_processes()


@pytest.mark.slow
def test_a_dask_worker_that_dies_is_reported(two_symbols, no_new_processes):
    distributed = pytest.importorskip("distributed")
    import dask
    # No retries on another worker: the first death is the answer. The one worker held the
    # shipped data, so the cluster drops the rest of the work with it.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                           dashboard_address=":0")
    try:
        with distributed.Client(cluster, timeout=60) as client:
            with pytest.raises(ql.WorkerDied, match="Dask"):
                ql.sweep(dies_on_fast_7, two_symbols["INFY"], GRID, engine="dask",
                         client=client, chunk_size=1)
            # Closing while the nanny restarts its worker would wait for it anyway.
            client.wait_for_workers(1, timeout=60)
    finally:
        cluster.close(timeout=30)
    no_new_processes()


# ---- failures ------------------------------------------------------------------------------

@pytest.mark.parametrize("engine", ["serial", "processes"])
def test_a_failing_combination_is_raised_with_its_parameters(two_symbols, engine,
                                                             no_new_processes):
    with pytest.raises(ql.SweepError, match=r"\{'fast': 7, 'slow': 20\} on INFY failed: "
                                            r"ZeroDivisionError: fast of 7 is unlucky") as info:
        ql.sweep(fails_on_fast_7, two_symbols, GRID, engine=engine, workers=2)
    assert info.value.symbol == "INFY" and info.value.params == {"fast": 7, "slow": 20}
    assert isinstance(info.value.__cause__, ZeroDivisionError)
    no_new_processes()


@pytest.mark.parametrize("engine", ["serial", "processes"])
def test_collected_failures_are_rows_with_the_error_text(two_symbols, serial_table, engine):
    table = ql.sweep(fails_on_fast_7, two_symbols, GRID, metrics=METRICS, engine=engine,
                     errors="collect", workers=2)
    bad = table["fast"] == 7
    assert table.loc[bad, "error"].str.contains("ZeroDivisionError: fast of 7").all()
    assert table.loc[bad, list(METRICS)].isna().all().all()
    assert table.loc[~bad, "error"].isna().all()
    assert metric_bits(table[~bad]) == metric_bits(serial_table[~bad])


@pytest.mark.parametrize("engine", ["serial", "processes"])
@pytest.mark.parametrize("errors", ["raise", "collect"])
@pytest.mark.parametrize("strategy, code", [(exits_on_fast_7, 0), (ExitingStrategy, 3)])
def test_sys_exit_in_a_combination_is_an_error_naming_it_not_the_callers_exit(
        two_symbols, engine, errors, strategy, code, no_new_processes):
    # It ended the caller's program with the user's status and no word (from a worker, the
    # pool hands the SystemExit back to the caller). It stops the sweep whatever errors=.
    with pytest.raises(ql.SweepError, match=rf"combination \{{'fast': 7, 'slow': (20|40)\}} on "
                                            rf"INFY failed: it called sys.exit\({code}\)") as info:
        ql.sweep(strategy, {"INFY": two_symbols["INFY"]}, GRID, engine=engine, workers=2,
                 errors=errors)
    assert info.value.symbol == "INFY" and info.value.params["fast"] == 7
    assert not isinstance(info.value, ql.WorkerDied)
    no_new_processes()


def test_sys_exit_when_a_best_row_is_rerun_is_an_error_naming_it(two_symbols):
    calls = []

    def exits_when_rerun(df, fast, slow):
        calls.append((fast, slow))
        if calls.count((fast, slow)) > 1:
            sys.exit(0)
        return sma_cross(df, fast, slow)

    with pytest.raises(ql.SweepError, match=r"on INFY failed: it called sys.exit\(0\)"):
        ql.sweep(exits_when_rerun, two_symbols["INFY"], GRID, engine="serial", results=1,
                 symbol="INFY")


@pytest.mark.parametrize("workers, chunk_size", [(1, 1), (2, 1), (2, 4)])
def test_a_worker_that_dies_is_reported_not_waited_for(two_symbols, workers, chunk_size,
                                                       no_new_processes):
    with pytest.raises(ql.WorkerDied, match=r"exit code 3 while running \{'fast': 7, "
                                            r"'slow': 20\} on INFY") as info:
        ql.sweep(dies_on_fast_7, two_symbols["INFY"], GRID, engine="processes",
                 workers=workers, chunk_size=chunk_size, symbol="INFY")
    assert (info.value.symbol, info.value.params) == ("INFY", {"fast": 7, "slow": 20})
    no_new_processes()


def refuse_to_load():
    raise ImportError("no module named 'elsewhere'")


class Unloadable:
    """A signal function that pickles but cannot be loaded again, as one defined in a
    script the workers cannot import."""

    def __call__(self, df, fast, slow):
        return sma_cross(df, fast, slow)

    def __reduce__(self):
        return refuse_to_load, ()


@pytest.mark.slow
@pytest.mark.parametrize("start_method", ["spawn", "forkserver"])
def test_a_strategy_workers_cannot_load_is_reported_as_such(two_symbols, start_method,
                                                            no_new_processes):
    if start_method not in multiprocessing.get_all_start_methods():
        pytest.skip(f"no {start_method} here")
    with pytest.raises(ql.SweepError, match="could not load the strategy.*no module named "
                                            "'elsewhere'"):
        ql.sweep(Unloadable(), two_symbols, GRID, engine="processes", workers=2,
                 start_method=start_method)
    # The same object runs where nothing has to be loaded: here, and in forked workers,
    # which inherit it.
    assert len(ql.sweep(Unloadable(), two_symbols, GRID, engine="serial")) == 12
    if "fork" in multiprocessing.get_all_start_methods():
        assert len(ql.sweep(Unloadable(), two_symbols, GRID, engine="processes", workers=2,
                            start_method="fork")) == 12
    no_new_processes()


# ---- Ctrl-C --------------------------------------------------------------------------------

@pytest.mark.slow
@pytest.mark.parametrize("start_method", multiprocessing.get_all_start_methods())
def test_ctrl_c_stops_a_process_sweep_and_leaves_no_process(two_symbols, tmp_path,
                                                            start_method, no_new_processes):
    grid = {"fast": [3, 5, 7, 9, 11, 13], "slow": [20, 40], "parent": [os.getpid()],
            "marks": [str(tmp_path)]}
    with pytest.raises(KeyboardInterrupt):
        ql.sweep(interrupts_parent, two_symbols, grid, engine="processes", workers=2,
                 chunk_size=1, start_method=start_method)
    no_new_processes()
    # The combinations after the interrupt were never started, and none starts later.
    started = len(os.listdir(tmp_path))
    assert 0 < started < 24
    time.sleep(0.5)
    assert len(os.listdir(tmp_path)) == started


@pytest.mark.parametrize("engine", ["serial", "processes"])
def test_an_interrupt_inside_a_combination_cancels_the_sweep(two_symbols, engine,
                                                            no_new_processes):
    with pytest.raises(KeyboardInterrupt):
        ql.sweep(raises_interrupt, two_symbols, GRID, engine=engine, workers=2)
    no_new_processes()


# ---- progress ------------------------------------------------------------------------------

class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, progress, drawn", [
    (io.StringIO, True, False),   # not a terminal (a pipe, a file, CI's log)
    (Terminal, False, False),     # a terminal, but asked not to
    (Terminal, True, True),
])
def test_the_progress_bar_is_drawn_only_on_a_terminal(monkeypatch, stream, progress, drawn):
    pytest.importorskip("tqdm")
    err = stream()
    monkeypatch.setattr(sys, "stderr", err)
    monkeypatch.setattr(sweep_module, "PROGRESS_DELAY", 0.0)
    ql.sweep(sma_cross, nse("INFY", 120), GRID, engine="serial", progress=progress)
    assert ("sweep: 100%" in err.getvalue() and "6/6" in err.getvalue()) is drawn
    assert (err.getvalue() != "") is drawn


def test_progress_stays_off_when_stderr_is_not_a_terminal(capfd):
    ql.sweep(sma_cross, nse("INFY", 120), GRID, engine="processes", workers=2)
    # Only the bar is looked for: a cluster another test keeps may log to the same stream.
    err = capfd.readouterr().err
    assert "sweep:" not in err and "run/s" not in err


# ---- best rows and optimize ----------------------------------------------------------------

def test_results_are_rerun_for_the_best_rows_per_symbol(two_symbols, serial_table):
    table = ql.sweep(sma_cross, two_symbols, GRID, metrics=METRICS, engine="processes",
                     workers=2, results=2, maximize="sharpe_ratio")
    assert metric_bits(table) == metric_bits(serial_table)
    for sym, rows in table.groupby("symbol", sort=False):
        top = rows["sharpe_ratio"].sort_values(ascending=False, kind="stable").index[:2]
        assert set(rows.index[rows["result"].notna()]) == set(top)
        for i in top:
            r = table.at[i, "result"]
            e, x = sma_cross(two_symbols[sym], table.at[i, "fast"], table.at[i, "slow"])
            want = ql.Backtest.from_signals(two_symbols[sym], e, x, symbol=sym)
            assert r.raw.equity_curve().tobytes() == want.raw.equity_curve().tobytes()
            assert r.symbol == sym


@pytest.mark.parametrize("strategy", [sma_cross, SmaStrategy])
def test_optimize_returns_the_best_run_with_its_parameters(strategy):
    df = nse("TATASTEEL", 500)
    grid = {"fast": [3, 5, 8, 13], "slow": [10, 20, 40]}
    best = ql.Backtest(df, strategy, capital=200_000).optimize(
        grid, maximize="total_return_pct", constraint=lambda p: p["fast"] < p["slow"],
        engine="serial")
    # Independently: every allowed combination run directly, the best taken by hand.
    runs = {}
    for fast in grid["fast"]:
        for slow in grid["slow"]:
            if fast < slow:
                if strategy is SmaStrategy:
                    r = ql.Backtest(df, SmaStrategy, capital=200_000).run(fast=fast, slow=slow)
                else:
                    r = ql.Backtest.from_signals(df, *sma_cross(df, fast, slow),
                                                 capital=200_000)
                runs[(fast, slow)] = r
    want = max(runs, key=lambda k: runs[k].raw.metrics.total_return_pct)
    assert best.params == {"fast": want[0], "slow": want[1]}
    assert best.raw.equity_curve().tobytes() == runs[want].raw.equity_curve().tobytes()
    assert len(best.table) == len(runs)
    assert (best.table["fast"] < best.table["slow"]).all()


def test_optimize_by_a_function_of_the_row():
    df = nse("INFY", 400)
    score = lambda row: row["total_return_pct"] - 2.0 * row["max_drawdown_pct"]  # noqa: E731
    best = ql.Backtest(df, sma_cross).optimize(GRID, maximize=score, engine="serial")
    table = best.table
    i = table.apply(score, axis=1).astype(float).idxmax()
    assert best.params == {"fast": table.at[i, "fast"], "slow": table.at[i, "slow"]}


# ---- heatmap -------------------------------------------------------------------------------

def test_heatmap_shows_the_metric_per_cell(serial_table):
    pytest.importorskip("matplotlib")
    one = serial_table[serial_table["symbol"] == "INFY"]
    fig = ql.plot_heatmap(one, "fast", "slow", "sharpe_ratio", static=True)
    image = fig.axes[0].images[0].get_array()
    want = one.pivot(index="slow", columns="fast", values="sharpe_ratio").to_numpy()
    assert np.array_equal(np.ma.filled(image, np.nan), want, equal_nan=True)
    assert [t.get_text() for t in fig.axes[0].get_xticklabels()] == ["3", "5", "7"]
    with pytest.raises(ValueError, match="share an"):
        ql.plot_heatmap(serial_table, "fast", "slow", "sharpe_ratio")
    fig = ql.plot_heatmap(serial_table, "fast", "slow", "sharpe_ratio", agg="max", static=True)
    assert np.array_equal(np.ma.filled(fig.axes[0].images[0].get_array(), np.nan),
                          serial_table.pivot_table(index="slow", columns="fast",
                                                   values="sharpe_ratio",
                                                   aggfunc="max").to_numpy(), equal_nan=True)


def test_interactive_heatmap_holds_every_cell_with_whole_labels(serial_table):
    pytest.importorskip("bokeh")
    one = serial_table[serial_table["symbol"] == "INFY"]
    chart = ql.plot_heatmap(one, "fast", "slow", "sharpe_ratio")
    src = chart.layout.select_one({"name": "heatmap"})
    got = {(x, y): v for x, y, v in zip(src.data["x"], src.data["y"], src.data["value"])}
    want = {(str(r.fast), str(r.slow)): r.sharpe_ratio for r in one.itertuples()
            if np.isfinite(r.sharpe_ratio)}
    assert got == want
    # Parameter values are categories: each is a whole label on its axis.
    assert list(chart.layout.x_range.factors) == [str(v) for v in sorted(one["fast"].unique())]
    assert "<html" in chart.to_html()


def test_static_heatmap_labels_are_not_clipped(tmp_path):
    """Long parameter values and metric names used to run off the figure's edges."""
    pytest.importorskip("matplotlib")
    rows = [{"lookback_window_bars": f"window-{a:04d}", "entry_threshold_sigma": b / 7,
             "annualised_sharpe_ratio_after_costs": a * b}
            for a in (5, 10, 20) for b in (1, 2, 3)]
    table = pd.DataFrame(rows)
    fig = ql.plot_heatmap(table, "entry_threshold_sigma", "lookback_window_bars",
                          "annualised_sharpe_ratio_after_costs", static=True,
                          path=tmp_path / "h.png")
    renderer = fig.canvas.get_renderer()
    page = fig.bbox
    for ax in fig.axes:
        for text in [*ax.get_xticklabels(), *ax.get_yticklabels(), ax.xaxis.label,
                     ax.yaxis.label, ax.title]:
            if not text.get_text():
                continue
            box = text.get_window_extent(renderer)
            assert box.x0 >= page.x0 - 0.5 and box.x1 <= page.x1 + 0.5, text.get_text()
            assert box.y0 >= page.y0 - 0.5 and box.y1 <= page.y1 + 0.5, text.get_text()
    assert (tmp_path / "h.png").read_bytes().startswith(b"\x89PNG")
