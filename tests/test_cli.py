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
        # A traceback before.
        "header only": (tmp_path / "header.csv", "no rows"),
        # Read as one text column, its dates came out as 1970 and were "duplicated".
        "semicolons": (tmp_path / "semi.csv", "separator looks like ';': pass --sep ';'"),
        "tabs": (tmp_path / "tabs.csv", "separator looks like '\\t': pass --sep '\\t'"),
    }
    files["empty"][0].write_text("")
    files["binary"][0].write_bytes(b"\x00\xff\xfe\x01" * 10)
    df.drop(columns=["Close"]).to_csv(files["no close"][0], index=False)
    df.iloc[::-1].to_csv(files["unsorted"][0], index=False)
    pd.concat([df.iloc[:3], df.iloc[2:]]).to_csv(files["duplicated"][0], index=False)
    df.assign(High=df["Low"] - 1).to_csv(files["high below low"][0], index=False)
    df.assign(Date="someday").to_csv(files["no dates"][0], index=False)
    df.assign(Close="x").to_csv(files["text prices"][0], index=False)
    df.iloc[:0].to_csv(files["header only"][0], index=False)
    df.to_csv(files["semicolons"][0], index=False, sep=";")
    df.to_csv(files["tabs"][0], index=False, sep="\t")
    return files


@pytest.mark.slow
@pytest.mark.parametrize("case", ["missing", "directory", "empty", "binary", "no close",
                                  "unsorted", "duplicated", "high below low", "no dates",
                                  "text prices", "header only", "semicolons", "tabs"])
def test_bad_files_exit_1_with_one_line(infy_csv, tmp_path, case):
    path, message = bad_files(tmp_path, infy_csv)[case]
    out = quillon("backtest", path, "--strategy", "sma_cross")
    assert out.returncode == 1, out.stdout
    (line,) = out.stderr.splitlines()
    assert line.startswith(f"quillon: error: {path}") and message in line
    assert "Traceback" not in out.stderr


def test_a_parquet_file_without_rows_is_one_line(infy_csv, tmp_path):
    pytest.importorskip("pyarrow")
    path = tmp_path / "none.parquet"
    frame_of(infy_csv).iloc[:0].to_parquet(path)
    out = quillon("backtest", path, "--strategy", "sma_cross")
    assert out.returncode == 1
    assert out.stderr.splitlines() == [f"quillon: error: {path}: no rows: the file has "
                                       f"columns but no bars"]


@pytest.mark.parametrize("sep", [";", "\\t", "|"])
def test_sep_reads_a_file_with_another_separator(infy_csv, tmp_path, sep):
    path = tmp_path / "INFY.csv"
    pd.read_csv(infy_csv).to_csv(path, index=False, sep=sep.replace("\\t", "\t"))
    out = quillon("backtest", path, "--strategy", "sma_cross", "--sep", sep, "--trades", "0")
    want = quillon("backtest", infy_csv, "--strategy", "sma_cross", "--trades", "0")
    assert out.returncode == 0, out.stderr
    assert out.stdout == want.stdout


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
    s = _quillon.KernelSession(symbol="ASSET", config=config, instrument_config=_quillon.InstrumentConfig(lot_size=1.0))
    for i in range(len(c)):
        s.step(i, int(ts[i]), o[i], h[i], lo[i], c[i], v[i])
        action = decide(i, s.position() is not None, o, h, lo, c)
        if action == "buy":
            s.submit_order("buy", "market", i, int(ts[i]), f"buy@{i}", size_frac=1.0, tif="at_open")
        elif action == "close":
            s.submit_order("sell", "market", i, int(ts[i]), f"sell@{i}", tif="at_open")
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


# ---- chart formats, version, dates, the user's own Strategy ---------------------------------

@pytest.mark.parametrize("name, shown", [
    ("out.xyz", "unknown chart format '.xyz'"),
    ("out.gif", "unknown chart format '.gif'"),
    ("out", "no chart format given"),
])
def test_an_unknown_plot_extension_is_one_line_before_the_run(infy_csv, tmp_path, name, shown):
    # A traceback after the whole run before; an unknown suffix also had the page written
    # under the image's name.
    path = tmp_path / name
    out = quillon("backtest", infy_csv, "--strategy", "sma_cross", "--plot", path)
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr.splitlines() == [f"quillon: error: --plot {path}: {shown}; name a file "
                                       f"ending in .png, .svg, .pdf or .html"]
    assert not path.exists()


def test_plot_to_html_writes_the_interactive_chart(infy_csv, tmp_path):
    pytest.importorskip("bokeh")
    path = tmp_path / "chart.html"
    out = quillon("backtest", infy_csv, "--strategy", "sma_cross", "--plot", path,
                  "--trades", "0")
    assert out.returncode == 0, out.stderr
    assert "<html" in path.read_text().lower()


def test_version_prints_the_installed_version():
    out = quillon("--version")
    assert out.returncode == 0
    assert out.stdout == f"quillon {ql.__version__}\n"


def rewrite_dates(infy_csv, tmp_path, fmt, name="dates.csv"):
    df = pd.read_csv(infy_csv)
    df["Date"] = pd.to_datetime(df["Date"]).dt.strftime(fmt)
    path = tmp_path / name
    df.to_csv(path, index=False)
    return path


@pytest.mark.parametrize("fmt, flags", [
    ("%d/%m/%Y", ["--date-format", "%d/%m/%Y"]),
    ("%d/%m/%Y", ["--dayfirst"]),
    ("%d-%m-%Y", ["--dayfirst"]),
    ("%Y%m%d", ["--date-format", "%Y%m%d"]),
    ("%m/%d/%Y", []),
])
def test_dates_written_otherwise_give_the_same_run(infy_csv, tmp_path, fmt, flags):
    path = rewrite_dates(infy_csv, tmp_path, fmt, "INFY.csv")
    out = quillon("backtest", path, "--strategy", "sma_cross", "--trades", "3", *flags)
    want = quillon("backtest", infy_csv, "--strategy", "sma_cross", "--trades", "3")
    assert out.returncode == 0, out.stderr
    assert out.stdout == want.stdout


@pytest.mark.parametrize("fmt, flags, message", [
    # Day-first dates were read date by date, 01/10 as 10 January beside 13/10 as 13
    # October: refused now, never run on a calendar of their own.
    ("%d/%m/%Y", [], "doesn't match format \"%m/%d/%Y\"); for dates written day first "
                     "pass --dayfirst, or give their form with --date-format"),
    ("%d/%m/%Y", ["--date-format", "%Y-%m-%d"], "does not match --date-format '%Y-%m-%d'"),
    # Read as nanoseconds after 1970 before: a run on a calendar of 20 microseconds.
    ("%Y%m%d", [], "holds numbers, not dates; say how to read them with --date-format"),
])
def test_dates_that_cannot_be_read_as_given_exit_1(infy_csv, tmp_path, fmt, flags, message):
    path = rewrite_dates(infy_csv, tmp_path, fmt)
    out = quillon("backtest", path, "--strategy", "sma_cross", *flags)
    assert out.returncode == 1, out.stdout
    (line,) = out.stderr.splitlines()
    assert line.startswith(f"quillon: error: {path}") and message in line


def test_date_format_and_dayfirst_together_are_a_usage_error(infy_csv):
    out = quillon("backtest", infy_csv, "--strategy", "sma_cross", "--dayfirst",
                  "--date-format", "%d/%m/%Y")
    assert out.returncode == 2
    assert "not allowed with argument" in out.stderr


USER_STRATEGY = '''
import quillon as ql
from helper_rules import crossed  # a neighbour of this file, imported as a script would


class Crossing(ql.Strategy):
    """The built-in SMA cross written out by a user, with parameters of its own."""

    fast = 7
    slow = 30

    def init(self):
        self.f = self.I(ql.sma, self.data.Close, self.fast)
        self.s = self.I(ql.sma, self.data.Close, self.slow)

    def next(self):
        if len(self.data) < 2:
            return
        up, down = crossed(self.f, self.s)
        if up and not self.position:
            self.buy(size=1.0)
        elif down and self.position:
            self.close()
'''

HELPER = '''
import math


def crossed(f, s):
    if any(math.isnan(v) for v in (f[-2], s[-2])):
        return False, False
    return (f[-2] <= s[-2] and f[-1] > s[-1]), (f[-2] >= s[-2] and f[-1] < s[-1])
'''


@pytest.fixture
def user_dir(tmp_path):
    folder = tmp_path / "mine"
    folder.mkdir()
    (folder / "rules.py").write_text(USER_STRATEGY)
    (folder / "helper_rules.py").write_text(HELPER)
    return folder


@pytest.mark.parametrize("spec, params, header, want", [
    ("rules.py:Crossing", [], "Crossing on INFY:", dict(fast=7, slow=30)),
    ("rules.py", ["--param", "fast=12"], "Crossing fast=12 on INFY:", dict(fast=12, slow=30)),
])
def test_the_users_own_strategy_runs_from_its_file(infy_csv, user_dir, spec, params, header,
                                                   want):
    out = quillon("backtest", infy_csv, "--strategy", user_dir / spec, *params)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(header)
    ref = ql.Backtest(frame_of(infy_csv), SmaCross).run(**want)
    for label in ("Return [%]", "Sharpe Ratio", "Fees Paid", "Trades"):
        assert stat(out.stdout, label) == pytest.approx(round(ref.stats[label], 2), abs=0.006)


def test_a_parameter_the_users_strategy_lacks_is_one_line(infy_csv, user_dir):
    out = quillon("backtest", infy_csv, "--strategy", f"{user_dir / 'rules.py'}:Crossing",
                  "--param", "period=3")
    assert out.returncode == 1
    assert out.stderr.splitlines() == ["quillon: error: Crossing has no parameter 'period'; "
                                       "its parameters: fast=7, slow=30"]


BROKEN = {
    "no class": ("rules.py:Missing", None, "rules.py: no class 'Missing'; its Strategy "
                                           "classes: Crossing"),
    "not a strategy": ("rules.py:crossed", None, "rules.py: crossed is not a subclass of "
                                                 "quillon.Strategy"),
    "missing file": ("nowhere.py:X", None, "nowhere.py: no such file"),
    "syntax": ("bad.py:X", "class X(:\n", "bad.py:1: cannot load it: SyntaxError: "),
    "raises on import": ("bad.py:X", "import quillon as ql\n\nraise RuntimeError('no key')\n",
                         "bad.py:3 in <module>: cannot load it: RuntimeError: no key"),
    "two classes": ("two.py", "import quillon as ql\nclass A(ql.Strategy):\n    pass\n"
                              "class B(ql.Strategy):\n    pass\n",
                    "two.py: defines 2 Strategy classes (A, B); name one as "),
    "fails in next": ("bad.py:X", "import quillon as ql\n\nclass X(ql.Strategy):\n"
                                  "    def next(self):\n        1 / 0\n",
                      "bad.py:5 in next: ZeroDivisionError: division by zero"),
    "fails in init": ("bad.py:X", "import quillon as ql\n\nclass X(ql.Strategy):\n"
                                  "    def init(self):\n        self.nope.x\n",
                      "bad.py:5 in init: AttributeError: "),
}


@pytest.mark.parametrize("case", list(BROKEN))
def test_a_users_strategy_that_cannot_run_is_one_line(infy_csv, user_dir, case):
    spec, source, message = BROKEN[case]
    if source is not None:
        (user_dir / spec.partition(":")[0]).write_text(source)
    out = quillon("backtest", infy_csv, "--strategy", user_dir / spec)
    assert out.returncode == 1, out.stdout
    (line,) = out.stderr.splitlines()
    assert line.startswith(f"quillon: error: {user_dir}/") and message in line, line
    assert "Traceback" not in out.stderr
