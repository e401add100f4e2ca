"""Plain-Python twins of the cross-sectional factor panel transforms and of rank IC, written
from the formulas: a panel is a list of rows (dates) of floats (assets), NaN marks a missing
value. Sums run left to right in column (or date) order with the same operations as the
engine, so results compare bit for bit."""

import math

NAN = float("nan")


class PanelError(ValueError):
    pass


def _scan(panel):
    for r, row in enumerate(panel):
        for c, x in enumerate(row):
            if math.isinf(x):
                raise PanelError(f"non-finite value at row {r}, col {c}")


def _shape(panel):
    return len(panel), (len(panel[0]) if panel else 0)


def _check_min_names(min_names):
    if min_names < 2:
        raise PanelError(f"degenerate input: min_names must be >= 2, got {min_names}")


def average_positions(values):
    """0-based ascending positions, a run of ties at positions a..b sharing (a + b) * 0.5;
    returned in the order of `values`."""
    order = sorted(range(len(values)), key=lambda i: values[i])
    out = [0.0] * len(values)
    a = 0
    while a < len(order):
        b = a
        while b + 1 < len(order) and values[order[b + 1]] == values[order[a]]:
            b += 1
        pos = (float(a) + float(b)) * 0.5
        for i in range(a, b + 1):
            out[order[i]] = pos
        a = b + 1
    return out


def winsorize(panel, pct):
    _scan(panel)
    if not (0.0 <= pct < 0.5):
        raise PanelError(f"degenerate input: winsorize pct must be in [0, 0.5), got {pct!r}")
    out = [list(row) for row in panel]
    for row in out:
        valid = sorted(x for x in row if not math.isnan(x))
        n = len(valid)
        if n <= 1:
            continue
        k = int(math.floor(n * pct))
        lo, hi = valid[k], valid[n - 1 - k]
        for j, x in enumerate(row):
            if math.isnan(x):
                continue
            if x < lo:
                row[j] = lo
            elif x > hi:
                row[j] = hi
    return out


def zscore(panel, min_names):
    _scan(panel)
    _check_min_names(min_names)
    rows, cols = _shape(panel)
    out = [[NAN] * cols for _ in range(rows)]
    for t, row in enumerate(panel):
        valid = [(j, x) for j, x in enumerate(row) if not math.isnan(x)]
        n = len(valid)
        if n < min_names:
            continue
        s = 0.0
        for _, x in valid:
            s += x
        mean = s / n
        ss = 0.0
        for _, x in valid:
            ss += (x - mean) * (x - mean)
        var = ss / n
        if not var > 0.0:
            continue
        sd = math.sqrt(var)
        for j, x in valid:
            out[t][j] = (x - mean) / sd
    return out


def rank(panel, min_names):
    _scan(panel)
    _check_min_names(min_names)
    rows, cols = _shape(panel)
    out = [[NAN] * cols for _ in range(rows)]
    for t, row in enumerate(panel):
        valid = [(j, x) for j, x in enumerate(row) if not math.isnan(x)]
        n = len(valid)
        if n < min_names:
            continue
        positions = average_positions([x for _, x in valid])
        for (j, _), pos in zip(valid, positions):
            out[t][j] = pos / float(n - 1)
    return out


def _usable(x):
    return x > 0.0 and math.isfinite(x)


def momentum(prices, lookback, skip):
    _scan(prices)
    if skip >= lookback:
        raise PanelError(
            f"degenerate input: need 0 <= skip < lookback, got lookback={lookback} skip={skip}")
    rows, cols = _shape(prices)
    out = [[NAN] * cols for _ in range(rows)]
    for t in range(lookback, rows):
        for j in range(cols):
            v, w = prices[t - skip][j], prices[t - lookback][j]
            if _usable(v) and _usable(w):
                out[t][j] = v / w - 1.0
    return out


def composite(panels, weights):
    if not panels:
        raise PanelError("no factor panels supplied")
    r0, c0 = _shape(panels[0])
    for f, p in enumerate(panels[1:], start=1):
        r, c = _shape(p)
        if (r, c) != (r0, c0):
            raise PanelError(f"factor {f} shape {r}x{c} differs from factor 0 shape {r0}x{c0}")
    if len(weights) != len(panels):
        raise PanelError(f"shape mismatch: {len(weights)} weights for {len(panels)} factors")
    for p in panels:
        _scan(p)
    total = 0.0
    for w in weights:
        total += w
    if (any(not math.isfinite(w) or w < 0.0 for w in weights) or not total > 0.0
            or not math.isfinite(total)):
        shown = ", ".join(repr(float(w)) for w in weights)
        raise PanelError("degenerate input: factor weights must be non-negative and sum to a "
                         f"positive number, got [{shown}]")
    norm = [w / total for w in weights]
    out = [[0.0] * c0 for _ in range(r0)]
    for t in range(r0):
        for j in range(c0):
            acc = 0.0
            missing = False
            for p, w in zip(panels, norm):
                x = p[t][j]
                if math.isnan(x):
                    missing = True
                acc += x * w
            out[t][j] = NAN if missing else acc
    return out


def rank_ic(factor, prices, horizon, min_names):
    """(daily_ic, stats dict) as the engine defines them."""
    if _shape(factor) != _shape(prices):
        (a, b), (c, d) = _shape(factor), _shape(prices)
        raise PanelError(f"factor is {a}x{b} but prices is {c}x{d}")
    _scan(factor)
    _scan(prices)
    if horizon < 1:
        raise PanelError("degenerate input: horizon must be >= 1")
    _check_min_names(min_names)
    rows, cols = _shape(factor)
    daily = [NAN] * rows
    ics, names = [], 0
    for t in range(0, rows - horizon):
        fac, fwd = [], []
        for j in range(cols):
            p0, p1, f = prices[t][j], prices[t + horizon][j], factor[t][j]
            if _usable(p0) and _usable(p1) and math.isfinite(f):
                fac.append(f)
                fwd.append(p1 / p0 - 1.0)
        k = len(fac)
        if k < min_names:
            continue
        ra, rb = average_positions(fac), average_positions(fwd)
        sa = sb = 0.0
        for x, y in zip(ra, rb):
            sa += x
            sb += y
        ma, mb = sa / k, sb / k
        cov = va = vb = 0.0
        for x, y in zip(ra, rb):
            cov += (x - ma) * (y - mb)
            va += (x - ma) * (x - ma)
            vb += (y - mb) * (y - mb)
        if va <= 0.0 or vb <= 0.0:
            continue
        ic = cov / math.sqrt(va * vb)
        daily[t] = ic
        ics.append(ic)
        names += k
    q = len(ics)
    stats = {"n_dates_scored": q, "n_independent": q / horizon, "overlap_days": horizon}
    if q == 0:
        stats.update(mean_ic=NAN, stdev_ic=NAN, t_stat=NAN, t_stat_deflated=NAN, mean_names=NAN)
        return daily, stats
    s = 0.0
    for ic in ics:
        s += ic
    mean = s / q
    if q == 1:
        sd = NAN
    else:
        ss = 0.0
        for ic in ics:
            ss += (ic - mean) * (ic - mean)
        sd = math.sqrt(ss / (q - 1))
    positive_normal = math.isfinite(sd) and sd >= 2.2250738585072014e-308
    t = mean / (sd / math.sqrt(q)) if positive_normal else NAN
    stats.update(mean_ic=mean, stdev_ic=sd, t_stat=t, t_stat_deflated=t / math.sqrt(horizon),
                 mean_names=names / q)
    return daily, stats
