"""The market-data catalog: ingest and read round trips against the CSVs parsed by hand,
idempotent and all-or-nothing ingests (a writer killed mid-write changes nothing), clear
errors for what is missing or damaged, and sweeps whose workers read their own symbols giving
the in-memory sweep's table bit for bit."""

import os
import pickle
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

import _quillon  # noqa: E402
import quillon as ql  # noqa: E402
from quillon import catalog as catalog_module  # noqa: E402
from quillon import sweeps as sweep_module  # noqa: E402

HERE = os.path.dirname(__file__)
DAILY = os.path.join(HERE, "data", "nse_daily")
MINUTE_CSV = os.path.join(HERE, "data", "reliance_1m.csv")
SYMBOLS = ["INFY", "JIOFIN", "TATASTEEL"]
IST_NS = (5 * 3600 + 30 * 60) * 1_000_000_000


def daily_by_hand(symbol):
    """The daily CSV parsed without the catalog: local time minus its written offset."""
    df = pd.read_csv(os.path.join(DAILY, f"{symbol}.csv"))
    local = pd.to_datetime(df["timestamp"].str[:19]).to_numpy().astype("M8[ns]").view("i8")
    assert (df["timestamp"].str[19:] == "+05:30").all()
    out = {"timestamps": local - IST_NS}
    for c in ("open", "high", "low", "close", "volume"):
        out[c] = df[c].to_numpy(dtype=np.float64)
    return out


def frame_by_hand(symbol):
    """What a user loads by hand: naive exchange-local index, Open..Volume columns."""
    df = pd.read_csv(os.path.join(DAILY, f"{symbol}.csv"))
    index = pd.DatetimeIndex(pd.to_datetime(df["timestamp"].str[:19]))
    return pd.DataFrame({"Open": df["open"].to_numpy(), "High": df["high"].to_numpy(),
                         "Low": df["low"].to_numpy(), "Close": df["close"].to_numpy(),
                         "Volume": df["volume"].to_numpy(float)}, index=index)


def minute_by_hand():
    df = pd.read_csv(MINUTE_CSV)
    local = pd.to_datetime(df["datetime"]).to_numpy().astype("M8[ns]").view("i8")
    out = {"timestamps": local - IST_NS}
    for c in ("open", "high", "low", "close", "volume"):
        out[c] = df[c].to_numpy(dtype=np.float64)
    return out


def snapshot(root):
    """Every file under the catalog's root with its bytes."""
    out = {}
    for folder, _, files in os.walk(root):
        for f in files:
            path = os.path.join(folder, f)
            with open(path, "rb") as fh:
                out[os.path.relpath(path, root)] = fh.read()
    return out


def contents(cat):
    """What a reader sees: every symbol's arrays, by kind."""
    out = {}
    for kind in cat.kinds():
        for s in cat.symbols(kind):
            a = cat.read_arrays(s, kind=kind)
            out[kind, s] = {k: v.tobytes() if isinstance(v, np.ndarray) else v
                            for k, v in a.items()}
    return out


@pytest.fixture(scope="module")
def minute_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("minute")
    shutil.copy(MINUTE_CSV, folder / "RELIANCE.csv")
    return str(folder)


@pytest.fixture(scope="module")
def built(tmp_path_factory, minute_folder):
    root = tmp_path_factory.mktemp("catalog")
    cat = ql.Catalog(root)
    cat.ingest_csv(DAILY, kind="daily", symbols=SYMBOLS)
    cat.ingest_csv(minute_folder, kind="minute")
    return cat


@pytest.fixture
def cat(built, tmp_path):
    """A private copy of the built catalog, for tests that change or damage it."""
    root = tmp_path / "copy"
    shutil.copytree(built.root, root)
    return ql.Catalog(root)


# ---- round trips ---------------------------------------------------------------------------

@pytest.mark.parametrize("symbol", SYMBOLS)
def test_daily_bars_read_back_exactly_as_the_csv_says(built, symbol):
    want = daily_by_hand(symbol)
    got = built.read_arrays(symbol, kind="daily")
    assert got["timestamps"].dtype == np.int64
    for k, v in want.items():
        assert got[k].dtype == v.dtype and got[k].flags.c_contiguous
        assert got[k].tobytes() == v.tobytes(), k
    bars = built.read(symbol)
    frame = built.read_frame(symbol)
    assert str(frame.index.tz) in ("UTC+05:30", "+05:30")
    assert (frame.index == frame_by_hand(symbol).index.tz_localize("Asia/Kolkata")).all()
    assert bars.local_offset_ns() == IST_NS


def test_minute_bars_are_local_time_and_keep_the_prints_outside_the_session(built):
    want = minute_by_hand()
    got = built.read_arrays("RELIANCE", kind="minute")
    for k, v in want.items():
        assert got[k].tobytes() == v.tobytes(), k
    frame = built.read_frame("RELIANCE", kind="minute")
    assert str(frame.index.tz) == "Asia/Kolkata"
    assert list(frame.columns) == ["Open", "High", "Low", "Close", "Volume"]


def test_symbols_and_ranges_are_listed(built):
    assert built.kinds() == ["daily", "minute"]
    assert built.symbols("daily") == SYMBOLS
    assert built.symbols() == sorted(SYMBOLS + ["RELIANCE"])
    table = built.ranges()
    for symbol in SYMBOLS:
        row = table[(table.kind == "daily") & (table.symbol == symbol)].iloc[0]
        want = daily_by_hand(symbol)["timestamps"]
        assert row.bars == len(want)
        assert row.start.value == want[0] and row.end.value == want[-1]


@pytest.mark.parametrize("start, end", [
    ("2021-01-01", "2022-01-01"),             # exactly one year's file
    ("2021-06-15", "2023-03-10 12:00"),       # cuts through three files
    (None, "2021-03-01"),
    ("2025-09-01", None),
    (pd.Timestamp("2022-05-02", tz="Asia/Kolkata"), pd.Timestamp("2022-05-04", tz="UTC")),
])
def test_a_time_range_is_the_half_open_slice_of_the_whole(built, start, end):
    whole = daily_by_hand("INFY")
    ts = whole["timestamps"]
    lo = -2**63 if start is None else pd.Timestamp(start).tz_localize("Asia/Kolkata").value \
        if pd.Timestamp(start).tzinfo is None else pd.Timestamp(start).value
    hi = 2**63 - 1 if end is None else pd.Timestamp(end).tz_localize("Asia/Kolkata").value \
        if pd.Timestamp(end).tzinfo is None else pd.Timestamp(end).value
    keep = (ts >= lo) & (ts < hi)
    got = built.read_arrays("INFY", start=start, end=end, columns=["close", "Volume"])
    assert set(got) == {"tz", "timestamps", "close", "volume"}
    assert got["timestamps"].tobytes() == ts[keep].tobytes()
    assert got["close"].tobytes() == whole["close"][keep].tobytes()
    assert got["volume"].tobytes() == whole["volume"][keep].tobytes()


def test_one_file_per_kind_symbol_and_year_of_the_local_calendar(built):
    import pyarrow.parquet as pq
    folder = os.path.join(built.root, "daily", "INFY")
    files = sorted(os.listdir(folder))
    assert [f[:4] for f in files] == [str(y) for y in range(2020, 2026)]
    for f in files:  # a bar at local midnight of 1 January is the previous day in UTC
        ts = pq.read_table(os.path.join(folder, f)).column("timestamp").to_pandas()
        local = pd.DatetimeIndex(ts).tz_convert("Asia/Kolkata")
        assert set(local.year) == {int(f[:4])}


def test_the_same_rows_in_another_zone_add_nothing(cat):
    before = snapshot(cat.root)
    frame = frame_by_hand("INFY")
    frame.index = frame.index.tz_localize("Asia/Kolkata").tz_convert("America/New_York")
    assert cat.ingest(frame, symbol="INFY") == 0
    assert snapshot(cat.root) == before


@pytest.mark.parametrize("address", ["memory://quillon-test-catalog", "file://{tmp}"])
def test_an_fsspec_address_works_the_same(address, tmp_path):
    cat = ql.Catalog(address.format(tmp=tmp_path / "f"))
    frame = frame_by_hand("INFY").iloc[:300]
    assert cat.ingest(frame, symbol="INFY") == 300
    assert cat.ingest(frame, symbol="INFY") == 0
    got = cat.read_arrays("INFY", start="2021-01-01")
    want = daily_by_hand("INFY")
    keep = want["timestamps"][:300] >= pd.Timestamp("2021-01-01", tz="Asia/Kolkata").value
    assert got["close"].tobytes() == want["close"][:300][keep].tobytes()
    again = pickle.loads(pickle.dumps(cat))
    assert again == cat and again.symbols() == ["INFY"]
    assert cat.vacuum() == [] and again.read_arrays("INFY")["close"].tobytes() == \
        want["close"][:300].tobytes()


# ---- idempotence and conflicts -------------------------------------------------------------

def test_ingesting_the_same_rows_again_adds_nothing_and_touches_nothing(cat, minute_folder):
    before = snapshot(cat.root)
    assert cat.ingest_csv(DAILY, kind="daily", symbols=SYMBOLS) == 0
    assert cat.ingest_csv(minute_folder, kind="minute") == 0
    assert snapshot(cat.root) == before


def test_overlapping_rows_add_only_the_new_ones(tmp_path):
    cat = ql.Catalog(tmp_path / "c")
    frame = frame_by_hand("TATASTEEL")
    assert cat.ingest(frame.iloc[:500], symbol="TATASTEEL") == 500
    assert cat.ingest(frame.iloc[300:900], symbol="TATASTEEL") == 400
    every_7th = np.arange(0, len(frame), 7)
    rows = np.r_[np.arange(900), every_7th[every_7th >= 900]]
    assert cat.ingest(frame.iloc[::7], symbol="TATASTEEL") == len(rows) - 900
    got = cat.read_arrays("TATASTEEL")
    want = daily_by_hand("TATASTEEL")
    assert len(got["timestamps"]) == len(rows)
    for k in ("timestamps", "close", "volume"):
        assert got[k].tobytes() == want[k][rows].tobytes()
    # Only the files that are referenced are left: superseded ones are removed.
    held = set(os.listdir(os.path.join(cat.root, "daily", "TATASTEEL")))
    assert len(held) == len(set(want["timestamps"][rows].astype("M8[ns]").astype("M8[Y]")))


@pytest.mark.parametrize("column, value", [("Close", 1.0), ("Volume", 0.0),
                                           ("Open", 1435.0000000000002)])  # one ulp off
def test_a_held_row_given_with_other_values_is_refused_naming_it(cat, column, value):
    before = snapshot(cat.root)
    frame = frame_by_hand("INFY").iloc[400:420].copy()
    frame.iloc[:5, frame.columns.get_loc("Open")] = frame["Open"].iloc[:5] * 1.0
    frame.loc[frame.index[7], column] = value
    new = frame_by_hand("INFY").iloc[:3].copy()
    new.index = new.index - pd.Timedelta(days=3650)  # new rows, in another year: not written
    with pytest.raises(ql.DataError) as e:
        cat.ingest({"AAA": new, "INFY": frame})
    text = str(e.value)
    assert "'INFY'" in text and column.lower() in text
    assert str(frame.index[7].date()) in text and repr(value) in text
    assert snapshot(cat.root) == before


@pytest.mark.parametrize("mutate, message", [
    (lambda df: df.iloc[::-1], "not sorted"),
    (lambda df: pd.concat([df.iloc[:3], df.iloc[2:5]]), "duplicated timestamp"),
    (lambda df: df.assign(Close=np.where(np.arange(len(df)) == 4, np.nan, df["Close"])),
     "NaN"),
    (lambda df: df.assign(High=df["Low"] - 1), "high is below low"),
    (lambda df: df.drop(columns=["Low"]), "missing column 'low'"),
])
def test_frames_that_break_the_index_rules_are_refused_and_nothing_is_written(
        cat, mutate, message):
    before = snapshot(cat.root)
    good = frame_by_hand("INFY").iloc[-10:]
    good.index = good.index + pd.Timedelta(days=400)
    bad = mutate(frame_by_hand("TATASTEEL").iloc[:10])
    with pytest.raises(ql.DataError, match=message) as e:
        cat.ingest({"NEW": good, "TATASTEEL": bad})
    assert "'TATASTEEL'" in str(e.value)
    assert snapshot(cat.root) == before


@pytest.mark.parametrize("name", ["", "../x", "a/b", ".hidden", "_catalog", "x:y"])
def test_symbols_that_cannot_be_a_folder_are_refused(tmp_path, name):
    cat = ql.Catalog(tmp_path / "c")
    with pytest.raises(ql.CatalogError, match="cannot name a folder"):
        cat.ingest(frame_by_hand("INFY").iloc[:5], symbol=name)
    assert cat.symbols() == []


# ---- crashes -------------------------------------------------------------------------------

WRITER = textwrap.dedent("""
    import os, sys, time
    import pandas as pd
    import quillon as ql
    from quillon import catalog
    sys.path.insert(0, {tests!r})
    from test_catalog import frame_by_hand
    if {pause}:
        def pause():
            print("written", flush=True)
            time.sleep(120)
        catalog._before_commit = pause
    cat = ql.Catalog({root!r})
    frame = frame_by_hand("TATASTEEL")
    k = 0
    while True:
        # Each ingest replaces held files (rows added to every year) and adds a symbol.
        shifted = frame.iloc[::5].copy()
        shifted.index = shifted.index + pd.Timedelta(hours=1 + k % 20, minutes=k // 20)
        cat.ingest({{"TATASTEEL": shifted, f"NEW{{os.getpid()}}x{{k}}": frame.iloc[:50]}})
        print("committed", flush=True)
        k += 1
""")


def writer(root, pause):
    script = WRITER.format(tests=HERE, root=str(root), pause=pause)
    return subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)


def test_a_writer_killed_between_writing_and_committing_changes_nothing(cat):
    before = contents(cat)
    proc = writer(cat.root, pause=True)
    try:
        assert proc.stdout.readline().strip() == "written"
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    assert contents(ql.Catalog(cat.root)) == before
    files = snapshot(cat.root)
    left = cat.vacuum()
    assert left and all(p.endswith(".parquet") for p in left)  # what the writer had written
    assert contents(cat) == before
    assert set(snapshot(cat.root)) == set(files) - {os.path.relpath(p, cat.root) for p in left}
    assert cat.vacuum() == []
    # The files it wrote are unnamed by the index: the next ingest works as if none were.
    assert cat.ingest(frame_by_hand("INFY").iloc[:10], symbol="LATER") == 10
    assert contents(cat) == {**before, **{k: v for k, v in contents(cat).items()
                                          if k[1] == "LATER"}}


def test_a_writer_killed_at_any_moment_leaves_a_committed_state(cat):
    seconds = float(os.environ.get("QUILLON_FUZZ_SECONDS", "3"))
    deadline = time.monotonic() + seconds
    rng = np.random.default_rng(7)
    rounds = 0
    while time.monotonic() < deadline or rounds < 2:
        before = contents(cat)
        proc = writer(cat.root, pause=False)
        time.sleep(rng.uniform(0.3, 1.5))
        proc.send_signal(signal.SIGKILL)
        out = proc.communicate()[0]
        after = contents(ql.Catalog(cat.root))
        committed = out.count("committed")
        new = [k for k in after if k not in before]
        # Each commit is whole: its symbol reads in full (one more than reported may have
        # committed just before the kill), and nothing of a commit that did not happen.
        assert len(new) in (committed, committed + 1)
        for key in new:
            assert len(np.frombuffer(after[key]["close"])) == 50
        if not new:
            assert after == before
        rounds += 1


# ---- what is missing or damaged ------------------------------------------------------------

def test_a_missing_symbol_is_named_with_what_is_held(built):
    with pytest.raises(ql.CatalogError, match="no 'daily' data for symbol 'WIPRO'.*INFY"):
        built.read("WIPRO")
    with pytest.raises(ql.CatalogError, match="held as 'minute' data"):
        built.read("RELIANCE", kind="daily")
    with pytest.raises(ql.CatalogError, match="'WIPRO'"):
        built.select(["INFY", "WIPRO"])


@pytest.mark.parametrize("start, end", [("2030-01-01", None), (None, "2001-01-01"),
                                        ("2021-01-02 10:00", "2021-01-02 11:00")])
def test_a_range_without_data_is_an_error_naming_what_is_held(built, start, end):
    with pytest.raises(ql.CatalogError, match=r"no 'daily' bars of 'INFY'.*holds 2020-10-01"):
        built.read("INFY", start=start, end=end)


def flip_bits(path):
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(size // 3)
        byte = f.read(1)
        f.seek(size // 3)
        f.write(bytes([byte[0] ^ 0x10]))


def truncate(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def empty(path):
    open(path, "wb").close()


@pytest.mark.parametrize("damage", [flip_bits, truncate, empty])
def test_a_corrupted_file_is_named_and_nothing_else_is_lost(cat, damage):
    folder = os.path.join(cat.root, "daily", "INFY")
    victim = sorted(os.listdir(folder))[2]  # 2022
    damage(os.path.join(folder, victim))
    with pytest.raises(ql.CatalogError) as e:
        cat.read("INFY")
    assert "'INFY'" in str(e.value) and victim in str(e.value)
    # Other years of the symbol, other symbols and other kinds still read.
    assert len(cat.read("INFY", start="2023-01-01")) > 0
    assert len(cat.read("INFY", end="2022-01-01")) > 0
    assert cat.read_arrays("TATASTEEL")["close"].tobytes() == \
        daily_by_hand("TATASTEEL")["close"].tobytes()
    # An ingest that would merge into the damaged file says so and writes nothing.
    before = snapshot(cat.root)
    with pytest.raises(ql.CatalogError, match=victim):
        cat.ingest(frame_by_hand("INFY").iloc[::3], symbol="INFY")
    assert snapshot(cat.root) == before


def test_a_damaged_index_is_reported(cat):
    with open(os.path.join(cat.root, "_catalog.json"), "w") as f:
        f.write("{not json")
    with pytest.raises(ql.CatalogError, match="_catalog.json"):
        cat.symbols()


# ---- sweeps, backtests and walk-forward from the catalog -----------------------------------

def crossings(close, fast, slow):
    f, s = _quillon.sma(close, fast), _quillon.sma(close, slow)
    above = f > s
    before = np.r_[False, above[:-1]]
    return above & ~before, ~above & before


def sma_cross(df, fast, slow):
    return crossings(df["Close"].to_numpy(), fast, slow)


class SmaStrategy(ql.Strategy):
    fast = 5
    slow = 20

    def init(self):
        self.f = self.I(_quillon.sma, self.data.Close, self.fast)
        self.s = self.I(_quillon.sma, self.data.Close, self.slow)

    def next(self):
        if not self.position and self.f[-1] > self.s[-1]:
            self.buy(size=0.5)
        elif self.position and self.f[-1] < self.s[-1]:
            self.close()


GRID = {"fast": [3, 7], "slow": [20, 40]}
METRICS = ("total_return_pct", "sharpe_ratio", "max_drawdown_pct", "total_trades",
           "total_fees_paid", "sortino_ratio")
START, END = "2021-01-01", "2025-03-01"


def in_memory(symbols=SYMBOLS, start=START, end=END):
    out = {}
    for s in symbols:
        f = frame_by_hand(s)
        out[s] = f[(f.index >= start) & (f.index < end)]
    return out


@pytest.fixture(scope="module")
def serial_table():
    return ql.sweep(sma_cross, in_memory(), GRID, metrics=METRICS, engine="serial")


def bits(table):
    return table[list(METRICS)].to_numpy(dtype=float).tobytes()


@pytest.mark.parametrize("engine", ["serial", "processes"])
def test_a_sweep_over_catalog_symbols_is_the_in_memory_sweep(built, serial_table, engine):
    sel = built.select(SYMBOLS, start=START, end=END)
    table = ql.sweep(sma_cross, sel, GRID, metrics=METRICS, engine=engine, workers=2)
    assert table.drop(columns=list(METRICS)).equals(serial_table.drop(columns=list(METRICS)))
    assert bits(table) == bits(serial_table)
    assert sweep_module._LOADED == {}


def test_a_strategy_class_sweeps_the_same_from_the_catalog(built):
    sel = built.select(["INFY", "JIOFIN"], start=START, end=END)
    table = ql.sweep(SmaStrategy, sel, GRID, metrics=METRICS, engine="serial", results=1)
    want = ql.sweep(SmaStrategy, in_memory(["INFY", "JIOFIN"]), GRID, metrics=METRICS,
                    engine="serial", results=1)
    assert bits(table) == bits(want)
    best = [r for r in table["result"] if r is not None]
    want_best = [r for r in want["result"] if r is not None]
    assert len(best) == 2
    for a, b in zip(best, want_best):
        assert a.equity.to_numpy().tobytes() == b.equity.to_numpy().tobytes()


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


@pytest.mark.parametrize("chunk_size", [None, 1])
def test_a_dask_sweep_reads_each_symbol_on_its_worker_and_matches_memory(
        built, serial_table, dask_client, chunk_size):
    sel = built.select(SYMBOLS, start=START, end=END)
    table = ql.sweep(sma_cross, sel, GRID, metrics=METRICS, engine="dask",
                     client=dask_client, chunk_size=chunk_size)
    assert table.drop(columns=list(METRICS)).equals(serial_table.drop(columns=list(METRICS)))
    assert bits(table) == bits(serial_table)
    # What was sent holds the catalog's address, not its bars.
    job = sweep_module._Job(sma_cross, sweep_module._symbols(sma_cross, sel, None, None, {}),
                            METRICS, 1)
    assert len(pickle.dumps(job)) < 4000
    assert all(s.frame is None and s.setup is None for s in job.symbols)


def test_a_dask_sweep_names_a_symbol_its_worker_cannot_read(cat, dask_client):
    sel = cat.select(["INFY", "TATASTEEL"], start=START, end=END)
    folder = os.path.join(cat.root, "daily", "TATASTEEL")
    for f in os.listdir(folder):
        with open(os.path.join(folder, f), "wb") as fh:
            fh.write(b"garbage")
    table = ql.sweep(sma_cross, sel, GRID, metrics=METRICS, engine="dask",
                     client=dask_client, errors="collect")
    assert table["error"].iloc[:4].isna().all()
    assert table["error"].iloc[4:].str.contains("'TATASTEEL'.*parquet").all()


def test_a_backtest_takes_catalog_symbols(built):
    sel = built.select("INFY", start=START, end=END)
    frame = in_memory(["INFY"])["INFY"]
    e, x = sma_cross(frame, 5, 20)
    got = ql.Backtest.from_signals(sel, e, x)
    want = ql.Backtest.from_signals(frame, e, x, symbol="INFY")
    assert got.raw.metrics.sharpe_ratio == want.raw.metrics.sharpe_ratio
    assert got.equity.to_numpy().tobytes() == want.equity.to_numpy().tobytes()
    assert ql.Backtest(sel, SmaStrategy).run().equity.to_numpy().tobytes() == \
        ql.Backtest(frame, SmaStrategy).run().equity.to_numpy().tobytes()


@pytest.mark.parametrize("engine", ["serial", "dask"])
def test_walk_forward_from_the_catalog_is_the_in_memory_one(built, engine, dask_client):
    sel = built.select("TATASTEEL", start=START, end=END)
    frame = in_memory(["TATASTEEL"])["TATASTEEL"]
    kw = dict(train=200, test=60, metrics=METRICS, maximize="sharpe_ratio")
    got = ql.walk_forward_optimize(sma_cross, sel, GRID, engine=engine,
                                   client=dask_client if engine == "dask" else None, **kw)
    want = ql.walk_forward_optimize(sma_cross, frame, GRID, engine="serial", **kw)
    assert got.params == want.params
    assert bits(got.table) == bits(want.table)
    assert got.equity.to_numpy().tobytes() == want.equity.to_numpy().tobytes()


def test_a_sweep_names_the_symbol_without_data_in_its_range(built):
    sel = built.select(["INFY", "JIOFIN"], start="2021-01-01", end="2022-01-01")
    with pytest.raises(ql.SweepError, match=r"on JIOFIN failed.*no 'daily' bars of 'JIOFIN'"):
        ql.sweep(sma_cross, sel, GRID, engine="serial")
    assert sweep_module._LOADED == {}
