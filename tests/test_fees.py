"""The indian_cost_schedule export. The fee model of one leg (fee_segment resolution, the
itemised and flat leg cost, the worked examples) is tested on the core in tests/cpp/."""

import pytest

import quillon as q
from reference import fees as ref

UNKNOWN_SEGMENT = (
    "unknown segment '{}'; expected one of equity_delivery, equity_intraday, futures_nfo, "
    "options_nfo, futures_mcx, options_mcx, futures_cds, options_cds"
)


# ---- indian_cost_schedule ----------------------------------------------------------------

@pytest.mark.parametrize("segment", ref.SEGMENTS)
def test_cost_schedule_rows(segment):
    got = q.indian_cost_schedule(segment)
    assert type(got) is dict
    assert got == ref.schedule(segment)
    assert all(type(v) is float for v in got.values())


@pytest.mark.parametrize("name, segment", [
    ("Options_NFO", "options_nfo"), ("EQUITY_DELIVERY", "equity_delivery"),
    ("futures_CDS", "futures_cds"),
])
def test_cost_schedule_name_is_case_insensitive(name, segment):
    assert q.indian_cost_schedule(name) == ref.schedule(segment)


def test_cost_schedule_keyword_argument():
    assert q.indian_cost_schedule(segment="options_mcx") == ref.schedule("options_mcx")


def test_cost_schedule_returns_a_new_dict_each_call():
    first = q.indian_cost_schedule("equity_intraday")
    first["gst_rate"] = 99.0
    assert q.indian_cost_schedule("equity_intraday")["gst_rate"] == 0.18


@pytest.mark.parametrize("name, shown", [
    ("nse", "nse"),
    ("NSE", "nse"),            # lower-cased in the message
    ("NFO-OPT", "nfo-opt"),    # exchange codes are not segment names
    ("", ""),
    (" equity_intraday", " equity_intraday"),
    ("ÉQUITY", "Équity"),      # only ASCII letters are lower-cased
])
def test_cost_schedule_unknown_segment(name, shown):
    with pytest.raises(ValueError) as info:
        q.indian_cost_schedule(name)
    assert str(info.value) == UNKNOWN_SEGMENT.format(shown)


@pytest.mark.parametrize("bad", [None, 1, b"nse", ["nse"]])
def test_cost_schedule_refuses_non_strings_naming_the_argument(bad):
    with pytest.raises(TypeError) as info:
        q.indian_cost_schedule(bad)
    assert str(info.value).startswith("argument 'segment': ")


def test_cost_schedule_docstring():
    doc = q.indian_cost_schedule.__doc__
    assert doc.startswith("Export a segment's cost schedule, including the DP sell charge.")
    assert q.indian_cost_schedule.__text_signature__ == "(segment)"
