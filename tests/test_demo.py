"""`make demo` (examples/demo.py): its sections run the same rules and say so. Before, the
array run paid the intraday schedule and filled at the signal bar's close while the Strategy
section paid delivery costs and filled a bar later, and the same rules returned -12.82 % in
one section and -21.93 % in the next without a word why."""

import importlib.util
import re
from pathlib import Path

import pytest

pytest.importorskip("pandas")
pytest.importorskip("matplotlib")

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("quillon_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("symbol", ["RELIANCE", "INFY", "TATASTEEL"])
def test_the_array_run_and_the_strategy_class_make_the_same_trades(demo, symbol):
    _, arrays = demo.backtest(symbol)
    strategy = demo.strategy_run(symbol)
    same_trades, _ = demo.compare(arrays, strategy)
    assert same_trades and len(strategy.trades) > 5
    assert strategy.stats["Return [%]"] == pytest.approx(arrays.metrics.total_return_pct,
                                                         abs=0.05)
    assert strategy.stats["Annualisation [periods/year]"] == 252.0


def test_a_strategy_held_for_weeks_pays_the_delivery_schedule(demo):
    _, arrays = demo.backtest("RELIANCE")
    trade = arrays.trades()[0]
    notional = trade.size * (trade.entry_price + trade.exit_price)
    # Delivery: STT of 0.1 % on both legs (intraday charges 0.025 % on the sell alone).
    assert trade.fee_breakdown["stt"] == pytest.approx(0.001 * notional, rel=1e-3)
    assert arrays.metrics.total_return_pct == pytest.approx(
        100.0 * (arrays.equity_curve()[-1] / 1_000_000.0 - 1.0))


def test_the_demo_runs_and_explains_its_sections(demo, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("MPLBACKEND", "Agg")
    monkeypatch.setattr(demo, "OUTPUT", tmp_path)
    assert demo.main() == 0
    out = capsys.readouterr().out
    assert "The same rules as a Strategy class" in out
    assert re.search(r"the same \d+ trades on the same bars at the same prices as the array "
                     r"run above|the same trades, sizes and return", out)
    assert (tmp_path / "backtest_RELIANCE.png").exists()
