"""What a Strategy run leaves for its report besides the engine's result: the strategy's
name, the parameters it ran with, and the indicators it declared with ``self.I``, as plain
values (the result pickles, and a report drawn later needs no strategy object)."""

from __future__ import annotations

import numpy as np

from .strategy import Strategy, indicator_label

__all__ = ["indicator_label", "strategy_params", "run_info"]


def strategy_params(strategy):
    """The parameters a strategy instance ran with: its class's public plain attributes
    (numbers, text, flags), overrides included."""
    out: dict = {}
    for klass in reversed(type(strategy).__mro__):
        if klass is object or klass is Strategy or not issubclass(klass, Strategy):
            continue
        for name, value in vars(klass).items():
            if name.startswith("_") or callable(value) or isinstance(value, (property,
                                                                            classmethod,
                                                                            staticmethod)):
                continue
            out[name] = None
    for name in out:
        value = getattr(strategy, name, None)
        if isinstance(value, (np.generic,)):
            value = value.item()
        out[name] = value if isinstance(value, (bool, int, float, str, type(None))) \
            else repr(value)
    return out


def _series(values, n):
    try:
        a = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        return None
    return a if a.ndim == 1 and len(a) == n else None


def run_info(strategy):
    """{"strategy": class name, "params": {...}, "indicators": [{"name", "symbol",
    "values"}]}: each indicator's values over all of its symbol's bars, one record per
    output of a multi-output one; an output that is no numeric series of that length
    (a streaming indicator with tuple values, say) is left out of the chart, not the run."""
    indicators = []
    for label, feed, out in getattr(strategy, "_plotted", ()):
        n = len(feed.bars)
        if hasattr(out, "_seen"):  # a streaming Indicator: what it produced, bar by bar
            seen = [np.nan if v is None else v for v in out._seen]
            outputs = [seen]
        elif isinstance(out, tuple):
            outputs = [o._full for o in out]
        else:
            outputs = [out._full]
        for k, values in enumerate(outputs):
            a = _series(values, n)
            if a is None:
                continue
            name = label if len(outputs) == 1 else f"{label}[{k}]"
            indicators.append({"name": name, "symbol": feed.symbol, "values": a})
    return {"strategy": type(strategy).__name__, "params": strategy_params(strategy),
            "indicators": indicators}
