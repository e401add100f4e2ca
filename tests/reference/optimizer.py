"""Plain-Python twin of the optimizer's checks and of what it does with a solved point:
validation in its order with the exact texts, then rounding, snapping, the re-checks after
snapping and the result fields. The solver itself is not twinned: the tests hand this the
point an independent solver found for the same problem. Sums are explicit loops from 0.0
in index order. Failures raise ValueError with the exact texts."""

import math

from reference.risk import fixed, plain


def _sum(values):
    acc = 0.0
    for v in values:
        acc += v
    return acc


def _f4(x):
    return fixed(x, 4)


def _f6(x):
    return fixed(x, 6)


def validate(model_ids, alpha, w_current, cfg, asset_ids=None):
    """`cfg` is a dict of OptimizerConfig fields. Raises the first failure."""
    n = len(model_ids)
    if asset_ids is not None:
        if len(asset_ids) != n:
            raise ValueError(f"asset ids mismatch: model has {n} assets, caller supplied "
                             f"{len(asset_ids)}")
        for k, (a, b) in enumerate(zip(model_ids, asset_ids)):
            if a != b:
                raise ValueError(f"asset ids mismatch: position {k}: model '{a}' vs caller '{b}'")
    if len(alpha) != n or len(w_current) != n:
        raise ValueError(f"shape mismatch: model has {n} assets; alpha has {len(alpha)}, "
                         f"w_current has {len(w_current)}")
    for k, v in enumerate(alpha):
        if not math.isfinite(v):
            raise ValueError(f"non-finite value at row 0, col {k}")
    shorts = cfg["short_cap"] > 0.0
    for k, v in enumerate(w_current):
        if not math.isfinite(v):
            raise ValueError(f"non-finite value at row 1, col {k}")
        if not shorts and v < -1e-12:
            raise ValueError(f"degenerate input: w_current[{k}] = {plain(v)} is negative; this "
                             "optimizer is long-only unless short_cap > 0")
    total = _sum(w_current)
    if not shorts and total > 1.000001:
        raise ValueError(f"degenerate input: w_current sums to {_f6(total)}, which exceeds 1")
    c = cfg
    if not (0.0 <= c["short_cap"] <= 1.0):
        raise ValueError(f"degenerate input: short_cap must be in [0, 1], got {plain(c['short_cap'])}")
    if shorts:
        if not (c["gross_max"] > 0.0 and math.isfinite(c["gross_max"])):
            raise ValueError("degenerate input: gross_max must be > 0 in long/short mode, got "
                             f"{plain(c['gross_max'])}")
        if not (math.isfinite(c["net_min"]) and math.isfinite(c["net_max"])
                and c["net_min"] <= c["net_max"]):
            raise ValueError("degenerate input: net bounds must be finite with net_min <= "
                             f"net_max, got [{plain(c['net_min'])}, {plain(c['net_max'])}]")
        if c["net_min"] > c["gross_max"] + 1e-12 or c["net_max"] < -c["gross_max"] - 1e-12:
            raise ValueError(f"infeasible constraints: net bounds [{plain(c['net_min'])}, "
                             f"{plain(c['net_max'])}] lie outside the gross budget "
                             f"{plain(c['gross_max'])}")
    if not (c["risk_aversion"] > 0.0 and math.isfinite(c["risk_aversion"])):
        raise ValueError(f"degenerate input: risk_aversion must be > 0, got {plain(c['risk_aversion'])}")
    if not (c["turnover_penalty"] >= 0.0 and math.isfinite(c["turnover_penalty"])):
        raise ValueError("degenerate input: turnover_penalty must be >= 0, got "
                         f"{plain(c['turnover_penalty'])}")
    if not (0.0 < c["position_cap"] <= 1.0):
        raise ValueError(f"degenerate input: position_cap must be in (0, 1], got {plain(c['position_cap'])}")
    if not (0.0 <= c["cash_max"] < 1.0):
        raise ValueError(f"degenerate input: cash_max must be in [0, 1), got {plain(c['cash_max'])}")
    if not (c["no_trade_band"] >= 0.0) or not (c["min_trade_value"] >= 0.0):
        raise ValueError("degenerate input: no_trade_band and min_trade_value must be >= 0")
    if c["min_trade_value"] > 0.0 and not (c["portfolio_value"] > 0.0
                                           and math.isfinite(c["portfolio_value"])):
        raise ValueError("degenerate input: min_trade_value set but portfolio_value is "
                         f"{plain(c['portfolio_value'])}")
    ids, caps = c["sector_ids"], c["sector_caps"]
    if len(ids) != n:
        raise ValueError(f"shape mismatch: {len(ids)} sector_ids for {n} assets")
    for k, s in enumerate(ids):
        if s >= len(caps):
            raise ValueError(f"shape mismatch: sector_ids[{k}] = {s} out of range for "
                             f"{len(caps)} sector_caps")
    for s, cap in enumerate(caps):
        if not (cap > 0.0 and math.isfinite(cap)):
            raise ValueError(f"degenerate input: sector_caps[{s}] must be > 0, got {plain(cap)}")
    required = c["net_min"] if shorts else 1.0 - c["cash_max"]
    reach = float(n) * c["position_cap"]
    if required > 1e-12 + reach:
        raise ValueError(f"infeasible constraints: position_cap {plain(c['position_cap'])} x {n} "
                         f"assets = {_f4(reach)} cannot reach required investment {_f4(required)}")
    capacity = 0.0
    for s, cap in enumerate(caps):
        capacity += min(cap, float(sum(1 for i in ids if i == s)) * c["position_cap"])
    if required > capacity + 1e-12:
        raise ValueError(f"infeasible constraints: sector caps admit at most {_f4(capacity)} "
                         f"invested, below required {_f4(required)}")


def _fits_limits(w, cfg, slack):
    shorts = cfg["short_cap"] > 0.0
    if any(v > cfg["position_cap"] + slack or v < -cfg["short_cap"] - slack for v in w):
        return False
    exposure = [0.0] * len(cfg["sector_caps"])
    for i, v in enumerate(w):
        exposure[cfg["sector_ids"][i]] += abs(v) if shorts else v
    if any(e > cap + slack for e, cap in zip(exposure, cfg["sector_caps"])):
        return False
    net = _sum(w)
    if shorts:
        return (_sum(abs(v) for v in w) <= cfg["gross_max"] + slack
                and cfg["net_min"] - slack <= net <= cfg["net_max"] + slack)
    return -slack <= 1.0 - net <= cfg["cash_max"] + slack


def finish(x, objective, w_current, cfg, cov, periods_per_year):
    """The result fields for a solved point x (its first n entries are the weights)."""
    n = len(w_current)
    shorts = cfg["short_cap"] > 0.0
    w = [0.0 if -1e-9 < v < 0.0 else v for v in x[:n]]
    slack = max(10.0 * cfg["tolerance"], 1e-9)
    # Judged on the solver's point: snapping back to the holdings is not being optimal.
    moved = any(abs(w[i] - w_current[i]) >= slack for i in range(n))
    snapped = [False] * n
    for i in range(n):
        d = w[i] - w_current[i]
        if d != 0.0 and (abs(d) < cfg["no_trade_band"] or (
                cfg["min_trade_value"] > 0.0
                and abs(d) * cfg["portfolio_value"] < cfg["min_trade_value"])):
            w[i] = w_current[i]
            snapped[i] = True
    cash = 1.0 - _sum(w)
    # The holdings are reproduced only when they are inside every limit themselves.
    if not moved and not _fits_limits(w_current, cfg, slack):
        moved = True
    if not moved:
        w = list(w_current)
        cash = 1.0 - _sum(w)
        if not shorts:
            cash = min(max(cash, 0.0), 1.0)
    else:
        for i in range(n):
            if not snapped[i]:
                continue
            if w[i] > cfg["position_cap"] + slack:
                raise ValueError(
                    f"infeasible constraints: post-snap weight {_f6(w[i])} on asset {i} exceeds "
                    f"position_cap {_f6(cfg['position_cap'])}; the no-trade band snapped a trade "
                    "that was reducing it -- lower the band, raise the cap, or accept the trades")
            if shorts and w[i] < -cfg["short_cap"] - slack:
                raise ValueError(
                    f"infeasible constraints: post-snap weight {_f6(w[i])} on asset {i} breaches "
                    f"short_cap -{_f6(cfg['short_cap'])}; the no-trade band snapped a covering "
                    "trade -- lower the band, raise the cap, or accept the trades")
        if any(snapped):
            exposure = [0.0] * len(cfg["sector_caps"])
            for i in range(n):
                exposure[cfg["sector_ids"][i]] += abs(w[i]) if shorts else w[i]
            for s, e in enumerate(exposure):
                if e > cfg["sector_caps"][s] + slack:
                    raise ValueError(
                        f"infeasible constraints: post-snap sector {s} exposure {_f6(e)} exceeds "
                        f"its cap {_f6(cfg['sector_caps'][s])}; snapping stranded weight in the "
                        "sector -- lower the band, raise the cap, or accept the trades")
            if shorts:
                gross = _sum(abs(v) for v in w)
                if gross > cfg["gross_max"] + slack:
                    raise ValueError(
                        f"infeasible constraints: post-snap gross exposure {_f6(gross)} exceeds "
                        f"gross_max {_f6(cfg['gross_max'])}; snapping stranded weight -- lower "
                        "the band, raise the budget, or accept the trades")
        net = _sum(w)
        if shorts:
            if net < cfg["net_min"] - slack or net > cfg["net_max"] + slack:
                raise ValueError(
                    f"infeasible constraints: post-snap net exposure {_f6(net)} outside "
                    f"[{_f6(cfg['net_min'])}, {_f6(cfg['net_max'])}]; snapping stranded weight "
                    "-- widen the net bounds, lower the band, or accept the trades")
        else:
            if cash < -slack or cash > cfg["cash_max"] + slack:
                stranded = cash if cash < 0.0 else cash - cfg["cash_max"]
                raise ValueError(
                    f"infeasible constraints: post-snap cash {_f6(cash)} outside "
                    f"[0, {_f6(cfg['cash_max'])}]; snapping stranded {_f6(stranded)} of weight "
                    "-- widen cash_max, lower the band, or accept the trades")
            cash = min(max(cash, 0.0), cfg["cash_max"])
    trades = [w[i] - w_current[i] for i in range(n)]
    var = 0.0
    for i in range(n):
        row = 0.0
        for k in range(n):
            row += cov[i][k] * w[k]
        var += w[i] * row
    return {
        "weights": w, "trades": trades, "snapped": snapped, "cash": cash,
        "gross_exposure": _sum(abs(v) for v in w), "net_exposure": _sum(w),
        "turnover": 0.5 * _sum(abs(t) for t in trades), "objective": objective,
        "vol_annualized": math.sqrt(periods_per_year) * math.sqrt(max(var, 0.0)),
    }
