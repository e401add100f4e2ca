"""The fuzz tests share one wall-clock budget, QUILLON_FUZZ_SECONDS (default 60), split
across the fuzz tests selected for this run in proportion to their `fuzz` marker weight.
A run of a single test (-k) gives it the whole budget."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

DEFAULT_SECONDS = 60.0


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "fuzz(weight=1.0): a time-bounded fuzz test; its share of "
                   "QUILLON_FUZZ_SECONDS is proportional to weight")


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    total = float(os.environ.get("QUILLON_FUZZ_SECONDS", DEFAULT_SECONDS))
    fuzz = [(item, item.get_closest_marker("fuzz")) for item in items]
    fuzz = [(item, m.kwargs.get("weight", 1.0)) for item, m in fuzz if m is not None]
    weights = sum(w for _, w in fuzz)
    for item, w in fuzz:
        item.fuzz_seconds = total * w / weights


@pytest.fixture
def fuzz_seconds(request):
    return getattr(request.node, "fuzz_seconds", 1.0)
