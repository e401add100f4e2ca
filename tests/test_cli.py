"""The quillon command end to end, as a user runs it: a subprocess over real NSE daily bars,
its printed figures against the same run made in Python, and every refusal as one line on
stderr with exit status 1 (2 for a command line that cannot be read), never a traceback."""

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import _quillon  # noqa: E402
import quillon as ql  # noqa: E402
from quillon.examples import STRATEGIES, DonchianBreakout, RsiReversion, SmaCross  # noqa: E402

NSE = Path(__file__).parent / "data" / "nse_daily"


def quillon(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "quillon", *map(str, args)],
                          capture_output=True, text=True, timeout=300, cwd=cwd)


def stat(stdout, label):
    m = re.search(rf"^\s+{re.escape(label)}\s+(\S+)\s*$", stdout, re.M)
    assert m, f"{label!r} not printed:\n{stdout}"
    return float(m.group(1).replace(",", ""))


@pytest.fixture(scope="module")
def infy_csv(tmp_path_factory):
    """INFY's daily bars as a user would have them: a naive Date column, capitalised
    columns, an extra column the bars do not use."""
    src = pd.read_csv(NSE / "INFY.csv")
    stamps = pd.to_datetime(src["timestamp"]).dt.tz_localize(None)
    df = pd.DataFrame({"Date": stamps.dt.strftime("%Y-%m-%d"), "Open": src["open"],
                       "High": src["high"], "Low": src["low"], "Close": src["close"],
                       "Volume": src["volume"], "OI": src["oi"]})
    path = tmp_path_factory.mktemp("bars") / "INFY.csv"
    df.to_csv(path, index=False)
    return path


def frame_of(path):
    df = pd.read_csv(path, parse_dates=["Date"], index_col="Date")
    return df


@pytest.mark.slow
def test_backtest_prints_the_run_made_in_python(infy_csv, tmp_path):
    out = quillon("backtest", infy_csv, "--strategy", "sma_cross", "--param", "fast=10",
                  "--param", "slow=40", "--fee-segment", "equity_delivery", "--stop-atr", "2",
                  "--plot", tmp_path / "out.png", "--report", tmp_path / "out.html")
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    want = ql.Backtest(frame_of(infy_csv), SmaCross, fee_segment="equity_delivery",
                       stop_atr=2).run(fast=10, slow=40)
    s = want.stats
    for label in ("Return [%]", "Sharpe Ratio", "Max Drawdown [%]", "Fees Paid"):
        assert stat(out.stdout, label) == pytest.approx(round(s[label], 2), abs=0.006)
    assert stat(out.stdout, "Trades") == s["Trades"] > 3
    assert stat(out.stdout, "Annualisation [periods/year]") == 252.0
    assert "StopLoss" in set(want.trades["exit_reason"])
    assert (tmp_path / "out.png").read_bytes().startswith(b"\x89PNG")
    assert "<table" in (tmp_path / "out.html").read_text()


@pytest.mark.slow
def test_the_original_file_with_its_offsets_runs_too():
    out = quillon("backtest", NSE / "TATASTEEL.csv", "--strategy", "donchian_breakout",
                  "--param", "period=30", "--trades", "0")
    assert out.returncode == 0, out.stderr
    assert "donchian_breakout period=30 on TATASTEEL" in out.stdout
    assert "Last" not in out.stdout


@pytest.mark.slow
def test_the_console_script_is_installed():
    script = Path(sys.executable).parent / "quillon"
    if not script.exists():
        pytest.skip("package installed without its console script")
    out = subprocess.run([str(script), "strategies"], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0
    assert [line.split()[0] for line in out.stdout.splitlines() if line[:1].strip()] == \
        list(STRATEGIES)


@pytest.mark.slow
def test_parquet_reads_like_csv(infy_csv, tmp_path):
    df = frame_of(infy_csv)
    path = tmp_path / "INFY.parquet"
    try:
        df.to_parquet(path)
    except ImportError:
        out = quillon("backtest", path.with_suffix(".pq"), "--strategy", "sma_cross")
        assert out.returncode == 1
        pytest.skip("pyarrow is not installed")
    a = quillon("backtest", path, "--strategy", "rsi_reversion", "--symbol", "INFY")
    b = quillon("backtest", infy_csv, "--strategy", "rsi_reversion")
    assert a.returncode == 0, a.stderr
    assert a.stdout == b.stdout


@pytest.mark.slow
def test_without_pyarrow_parquet_is_refused_in_one_line(infy_csv, tmp_path):
    path = tmp_path / "bars.parquet"
    path.write_bytes(b"PAR1")
    code = ("import sys, importlib.util as u; real = u.find_spec; "
            "u.find_spec = lambda n, *a: None if n in ('pyarrow', 'fastparquet') else real(n, *a); "
            "from quillon.cli import main; sys.exit(main(sys.argv[1:]))")
    out = subprocess.run([sys.executable, "-c", code, "backtest", str(path), "--strategy",
                          "sma_cross"], capture_output=True, text=True, timeout=300)
    assert out.returncode == 1
    assert out.stderr.strip() == f"quillon: error: {path}: reading Parquet needs pyarrow " \
                                 f"(pip install pyarrow); or save the bars as CSV"


@pytest.mark.slow
@pytest.mark.parametrize("args, message", [
    (["--param", "fst=10"], "sma_cross has no parameter 'fst'; its parameters: fast=10, "
                            "slow=40, size=1.0"),
    (["--param", "fast=ten"], "--param fast: expected a whole number, got 'ten'"),
    (["--param", "fast"], "--param 'fast': write it as NAME=VALUE, e.g. --param fast=10"),
    (["--param", "fast=50"], "sma_cross needs 0 < fast < slow, got fast=50, slow=40"),
    (["--fee-segment", "nyse"], "unknown fee segment 'nyse'"),
    (["--stop", "5"], "stop=5.0 means 500 %"),
    (["--capital", "0"], "capital must be > 0"),
    (["--fees", "1"], "fees must be a fraction"),
])
def test_bad_parameters_and_settings_exit_1_with_one_line(infy_csv, args, message):
    out = quillon("backtest", infy_csv, "--strategy", "sma_cross", *args)
    assert out.returncode == 1
    assert out.stdout == ""
    (line,) = out.stderr.splitlines()
    assert line.startswith("quillon: error: ") and message in line


def bad_files(tmp_path, infy_csv):
    df = pd.read_csv(infy_csv)
    files = {
        "missing": (tmp_path / "nope.csv", "no such file"),
        "directory": (tmp_path, "is a directory"),
        "empty": (tmp_path / "empty.csv", "cannot read it as CSV"),
        "binary": (tmp_path / "binary.csv", "cannot read it as CSV"),
        "no close": (tmp_path / "noclose.csv", "missing column 'close'"),
        "unsorted": (tmp_path / "unsorted.csv", "not sorted"),
        "duplicated": (tmp_path / "dup.csv", "duplicated timestamp"),
        "high below low": (tmp_path / "hl.csv", "high is below low"),
        "no dates": (tmp_path / "nodates.csv", "does not hold dates"),
        "text prices": (tmp_path / "text.csv", "is not numeric"),
    }
    files["empty"][0].write_text("")
    files["binary"][0].write_bytes(b"\x00\xff\xfe\x01" * 10)
    df.drop(columns=["Close"]).to_csv(files["no close"][0], index=False)
    df.iloc[::-1].to_csv(files["unsorted"][0], index=False)
    pd.concat([df.iloc[:3], df.iloc[2:]]).to_csv(files["duplicated"][0], index=False)
    df.assign(High=df["Low"] - 1).to_csv(files["high below low"][0], index=False)
    df.assign(Date="someday").to_csv(files["no dates"][0], index=False)
    df.assign(Close="x").to_csv(files["text prices"][0], index=False)
    return files


@pytest.mark.slow
@pytest.mark.parametrize("case", ["missing", "directory", "empty", "binary", "no close",
                                  "unsorted", "duplicated", "high below low", "no dates",
                                  "text prices"])
def test_bad_files_exit_1_with_one_line(infy_csv, tmp_path, case):
    path, message = bad_files(tmp_path, infy_csv)[case]
    out = quillon("backtest", path, "--strategy", "sma_cross")
    assert out.returncode == 1, out.stdout
    (line,) = out.stderr.splitlines()
    assert line.startswith(f"quillon: error: {path}") and message in line
    assert "Traceback" not in out.stderr


@pytest.mark.slow
@pytest.mark.parametrize("args", [
    [],
    ["backtest"],
    ["backtest", "x.csv"],
    ["backtest", "x.csv", "--strategy", "macd_magic"],
    ["backtest", "x.csv", "--strategy", "sma_cross", "--stop", "five"],
    ["frobnicate"],
])
def test_usage_errors_exit_2(args):
    out = quillon(*args)
    assert out.returncode == 2
    assert "usage: quillon" in out.stderr and "Traceback" not in out.stderr


@pytest.mark.slow
def test_an_unwritable_chart_path_is_one_line(infy_csv, tmp_path):
    out = quillon("backtest", infy_csv, "--strategy", "sma_cross", "--plot",
                  tmp_path / "no" / "such" / "dir.png")
    assert out.returncode == 1
    assert out.stderr.startswith("quillon: error: ") and len(out.stderr.splitlines()) == 1


# ---- the built-in strategies against the same rules on the session ------------------------

def by_hand(df, config, decide, *series):
    """Drive a KernelSession over ``df``; ``decide(i, in_position)`` gives "buy", "close"
    or None from the series computed up front."""
    ts = (df.index.tz_localize("Asia/Kolkata").as_unit("ns").asi8).astype(np.int64)
    o, h, lo, c, v = (np.ascontiguousarray(df[k].to_numpy(), dtype=np.float64)
                      for k in ("Open", "High", "Low", "Close", "Volume"))
    s = _quillon.KernelSession(symbol="ASSET", config=config)
    for i in range(len(c)):
        s.step(i, int(ts[i]), o[i], h[i], lo[i], c[i], v[i])
        action = decide(i, s.position() is not None, o, h, lo, c)
        if action == "buy":
            s.submit_order("buy", "market", i + 1, int(ts[i]), f"buy@{i}", size_frac=1.0)
        elif action == "close":
            s.submit_order("sell", "market", i + 1, int(ts[i]), f"sell@{i}")
    return s.finish()


def sma_rules(fast, slow):
    def decide(i, held, o, h, lo, c):
        f, s = ql.sma(c, fast), ql.sma(c, slow)
        if i < 1 or np.isnan(s[i - 1]) or np.isnan(f[i - 1]):
            return None
        if f[i - 1] <= s[i - 1] and f[i] > s[i] and not held:
            return "buy"
        if f[i - 1] >= s[i - 1] and f[i] < s[i] and held:
            return "close"
        return None
    return decide


def rsi_rules(period, lower, upper):
    def decide(i, held, o, h, lo, c):
        r = ql.rsi(c, period)[i]
        if np.isnan(r):
            return None
        return "buy" if not held and r < lower else "close" if held and r > upper else None
    return decide


def donchian_rules(period, exit_period):
    def decide(i, held, o, h, lo, c):
        if i < 1:
            return None
        up, down = ql.rolling_max(h, period)[i - 1], ql.rolling_min(lo, exit_period)[i - 1]
        if not held and not np.isnan(up) and c[i] > up:
            return "buy"
        if held and not np.isnan(down) and c[i] < down:
            return "close"
        return None
    return decide


@pytest.mark.parametrize("strategy, params, rules", [
    (SmaCross, dict(fast=5, slow=20), sma_rules(5, 20)),
    (RsiReversion, dict(period=10, lower=35.0, upper=65.0), rsi_rules(10, 35.0, 65.0)),
    (DonchianBreakout, dict(period=15, exit_period=8), donchian_rules(15, 8)),
])
def test_built_in_strategies_trade_their_rules(infy_csv, strategy, params, rules):
    df = frame_of(infy_csv).iloc[:400]
    bt = ql.Backtest(df, strategy)
    r = bt.run(**params)
    want = by_hand(df, bt.config, rules)
    assert r.raw.equity_curve().tobytes() == want.equity_curve().tobytes()
    assert len(r.trades) > 2


@pytest.mark.slow
def test_environment_is_not_needed():
    """The command runs with an empty environment but for PATH (no HOME, no display)."""
    out = subprocess.run([sys.executable, "-m", "quillon", "strategies"], capture_output=True,
                         text=True, timeout=300, env={"PATH": os.environ.get("PATH", "")})
    assert out.returncode == 0 and "sma_cross" in out.stdout
