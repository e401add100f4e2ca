"""The stub generator (tools/gen_stubs.py): the committed python/_quillon.pyi is exactly what
it writes from the module as built, and it refuses to guess a type it was not given."""

import ast
import importlib.util
import inspect
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def _load():
    spec = importlib.util.spec_from_file_location("gen_stubs", ROOT / "tools" / "gen_stubs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


gen = _load()


def test_the_committed_stub_is_what_the_generator_writes():
    committed = (ROOT / "python" / "_quillon.pyi").read_bytes()
    assert gen.render().encode("utf-8") == committed, \
        "python/_quillon.pyi is stale or edited by hand: run `make stubs` and commit it"


def test_check_mode_reports_a_stale_stub(tmp_path, monkeypatch):
    stale = tmp_path / "_quillon.pyi"
    stale.write_text(gen.render() + "# edited\n", encoding="utf-8")
    monkeypatch.setattr(gen, "STUB", stale)
    assert gen.main(["--check"]) == 1
    stale.write_text(gen.render(), encoding="utf-8")
    assert gen.main(["--check"]) == 0


def test_an_untyped_parameter_stops_the_generator_with_its_name(monkeypatch, capsys):
    # `period` has no default anywhere, so nothing else could type it.
    tables = dict(gen.PARAMETERS)
    del tables["period"]
    monkeypatch.setattr(gen, "PARAMETERS", tables)
    with pytest.raises(gen.MissingType, match="parameter 'period' has no type"):
        gen.render()
    assert gen.main(["--check"]) == 2
    assert "period" in capsys.readouterr().err


@pytest.mark.parametrize("table, key", [
    ("FUNCTIONS", "sma"),
    ("MEMBERS", "Trade"),
])
def test_an_untyped_name_stops_the_generator(monkeypatch, table, key):
    tables = dict(getattr(gen, table))
    if table == "MEMBERS":
        tables[key] = {k: v for k, v in tables[key].items() if k != "pnl"}
    else:
        del tables[key]
    monkeypatch.setattr(gen, table, tables)
    with pytest.raises(gen.MissingType, match=key):
        gen.render()


@pytest.mark.parametrize("table, entry", [
    ("FUNCTIONS", {"run_gone_backtest": "BacktestResult"}),
    ("MEMBERS", {"GoneResult": {"pnl": "float"}}),
    ("SECTIONS", {"gone_function": "gone"}),
])
def test_a_type_for_a_name_the_module_lacks_stops_the_generator(monkeypatch, table, entry):
    monkeypatch.setattr(gen, table, {**getattr(gen, table), **entry})
    with pytest.raises(gen.MissingType, match="lacks"):
        gen.render()


def test_a_type_for_a_member_its_class_lacks_stops_the_generator(monkeypatch):
    members = {**gen.MEMBERS, "Trade": {**gen.MEMBERS["Trade"], "gone": "float"}}
    monkeypatch.setattr(gen, "MEMBERS", members)
    with pytest.raises(gen.MissingType, match="Trade.gone"):
        gen.render()


def _param(name, default=inspect.Parameter.empty):
    return inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default)


@pytest.mark.parametrize("param, want", [
    # A name in no table takes its type from its default; True is a bool, not an int.
    (_param("fresh_flag", True), "bool"),
    (_param("fresh_count", 3), "int"),
    (_param("fresh_rate", 0.5), "_Float"),
    (_param("fresh_name", "x"), "str"),
    # A None default makes the tabled type optional, once.
    (_param("symbol", None), "Optional[str]"),
    (_param("config", None), "Optional[BacktestConfig]"),
    # The table wins over the default's type.
    (_param("weight", 1), "_Float"),
])
def test_parameter_types(param, want):
    assert gen._parameter_type("f", param) == want


@pytest.mark.parametrize("param", [_param("fresh"), _param("fresh", None), _param("fresh", ...)])
def test_a_new_parameter_without_a_typed_default_is_refused(param):
    with pytest.raises(gen.MissingType, match="'fresh'"):
        gen._parameter_type("f", param)


@pytest.mark.parametrize("value", [None, True, False, 0, -7, 2**63 - 1, 0.0, 1e-08, 100000.0,
                                   -2.5, "UNKNOWN", 'say "hi"', "it's", ...])
def test_a_default_is_spelled_so_that_the_stub_reads_back_the_same_value(value):
    back = ast.literal_eval(gen._default(value))
    assert type(back) is type(value) and back == value


def test_the_generator_keeps_lines_within_the_width():
    long = [line for line in gen.render().splitlines() if len(line) > gen.WIDTH]
    assert not long


def test_a_comment_on_a_member_the_module_lacks_stops_the_generator(monkeypatch):
    monkeypatch.setattr(gen, "COMMENTS", {**gen.COMMENTS, "OptimizationResult.gone": ["x"]})
    with pytest.raises(gen.MissingType, match="OptimizationResult.gone"):
        gen.render()


def test_the_module_types_its_argument_tables_in_parameter_order():
    import _quillon
    types = _quillon._stub_types()
    assert {"run_single_backtest", "run_pairs_backtest", "run_options_backtest",
            "run_multi_backtest", "run_tick_backtest"} <= set(types)
    for name, params in types.items():
        assert list(params) == list(inspect.signature(getattr(_quillon, name)).parameters), name


def test_the_module_types_come_before_the_tables(monkeypatch):
    # A table entry that disagrees with a binding's row does not reach that binding's stub.
    monkeypatch.setattr(gen, "PARAMETERS", {**gen.PARAMETERS, "timestamps": "WRONG",
                                            "config": "WRONG"})
    monkeypatch.setattr(gen, "OVERRIDES", {**gen.OVERRIDES,
                                           "run_tick_backtest": {"lot_size": "WRONG"}})
    text = gen.render()
    single = text[text.index("def run_single_backtest("):]
    single = single[:single.index("\ndef ")]
    assert "WRONG" not in single and "timestamps: _I64" in single
    assert "config: Optional[BacktestConfig]" in single
    tick = text[text.index("def run_tick_backtest("):]
    assert "lot_size: int" in tick[:tick.index("\n\n")]
    # ...while a callable without a typed table still takes the table's word.
    assert "def aggregate_bars(timestamps: WRONG" in text
