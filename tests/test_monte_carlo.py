"""simulate_portfolio_mc against a plain-Python reference written from the formulas: the
seeding mixer, xoshiro256** with its jump, Box-Muller cosine draws, the row-by-row Cholesky
factor, the chunking of paths by the worker pool's size, the path recursion and the
summary. The reference uses Python ints for the generator and math.log/cos/exp; ours uses
its own vectorised log/cos/exp, so values are compared within 1e-12 relative."""

import math
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _quillon as q
from interrupts import check_stopped_early, interrupt, sized
from reference import xoshiro

PERCENTILES = (5.0, 25.0, 50.0, 75.0, 95.0)
KEYS = ["percentile_paths", "final_values", "expected_return", "probability_of_loss",
        "var_95", "cvar_95"]


def pool_size():
    return len(os.sched_getaffinity(0))


# ---- the reference --------------------------------------------------------------------------

seeded_state = xoshiro.seeded


class Xoshiro(xoshiro.Xoshiro):
    """The generator twin; its jump is the 2^128-th power of the update's bit matrix."""

    def normal(self):
        u1 = max(self.uniform(), 1e-15)
        u2 = self.uniform()
        return math.sqrt(-2.0 * math.log(u1)) * math.cos(6.283185307179586 * u2)


def left_sum(xs):
    total = 0.0  # builtin sum() compensates; the system adds left to right
    for x in xs:
        total += x
    return total


def round_half_away(x):
    r = math.floor(x)
    return r + 1 if x - r >= 0.5 else r


def reference_mc(returns, weights, corr, initial, sims, horizon, seed, workers):
    n = len(returns)
    mu, sigma = [], []
    for r in returns:
        r = [float(x) for x in r]
        if not r:
            mu.append(0.0)
            sigma.append(0.0)
            continue
        m = left_sum(r) / len(r)
        sd = math.sqrt(left_sum((x - m) * (x - m) for x in r) / len(r))
        mu.append(m)
        sigma.append(sd if sd > 1e-10 else 1e-10)
    lower = [[0.0] * n for _ in range(n)]
    for j in range(n):
        for k in range(j + 1):
            s = left_sum(lower[j][m] * lower[k][m] for m in range(k))
            if k == j:
                lower[j][j] = math.sqrt(corr[j][j] - s)
            else:
                lower[j][k] = (corr[j][k] - s) / lower[k][k]
    size = -(-sims // workers)
    paths = []
    for b in range(workers):
        gen = Xoshiro(seeded_state(seed))
        for _ in range(b):
            gen.jump()
        for _ in range(b * size, min(sims, (b + 1) * size)):
            v = initial
            path = [v]
            for _ in range(horizon):
                z = [gen.normal() for _ in range(n)]
                g = 0.0
                for i in range(n):
                    y = 0.0
                    for k in range(i + 1):
                        y += lower[i][k] * z[k]
                    shock = sigma[i] * math.sqrt(1.0) * y + (mu[i] - 0.5 * sigma[i] ** 2) * 1.0
                    g += (math.exp(shock) - 1.0) * float(weights[i])
                v = v * (g + 1.0)
                path.append(v)
            paths.append(path)
    finals = [p[-1] for p in paths]
    ordered = sorted(finals)
    chosen = []
    for p in PERCENTILES:
        target = ordered[min(round_half_away(p / 100.0 * (sims - 1)), sims - 1)]
        best = min(range(sims), key=lambda j: (abs(finals[j] - target), j))
        chosen.append((p, paths[best]))
    k = min(round_half_away(0.05 * (sims - 1)), sims - 1)
    tail_mean = left_sum(ordered[: k + 1]) / (k + 1)
    return {
        "percentile_paths": chosen,
        "final_values": ordered,
        "expected_return": (left_sum(ordered) / sims / initial - 1.0) * 100.0,
        "probability_of_loss": sum(f < initial for f in finals) / sims,
        "var_95": max(0.0, (initial - ordered[k]) / initial * 100.0),
        "cvar_95": max(0.0, (initial - tail_mean) / initial * 100.0),
    }


def close(a, b, rel=1e-12, abs_=0.0):
    return math.isclose(a, b, rel_tol=rel, abs_tol=abs_)


def assert_matches(ours, ref, initial):
    assert list(ours) == KEYS
    assert [p for p, _ in ours["percentile_paths"]] == list(PERCENTILES)
    for (_, path), (_, want) in zip(ours["percentile_paths"], ref["percentile_paths"]):
        assert isinstance(path, list) and len(path) == len(want)
        assert all(close(a, b) for a, b in zip(path, want)), (path, want)
    finals = ours["final_values"]
    assert isinstance(finals, np.ndarray) and finals.dtype == np.float64
    assert all(close(a, b) for a, b in zip(finals.tolist(), ref["final_values"]))
    # Percent figures subtract 1 (or the initial value) from ratios near 1: a 1e-12 relative
    # difference in the finals shows as up to about 1e-10 absolute there.
    for key in ("expected_return", "var_95", "cvar_95"):
        assert close(ours[key], ref[key], abs_=1e-9), key
    assert ours["probability_of_loss"] == ref["probability_of_loss"]


def series(*values):
    return np.array(values, dtype=np.float64)


CASES = {
    "one asset": ([series(0.01, -0.02, 0.015, 0.003)], [1.0], [[1.0]], 100.0, 7, 5, 42),
    "two correlated": ([series(0.01, -0.02, 0.03), series(0.002, 0.004, -0.001, 0.0)],
                       [0.6, 0.4], [[1.0, 0.3], [0.3, 1.0]], 1000.0, 9, 4, 7),
    "three, constant and empty series": (
        [series(0.01, 0.01, 0.01), series(), series(-0.03, 0.05, 0.01, 0.02)],
        [0.2, 0.3, 0.5], [[1.0, 0.1, -0.2], [0.1, 1.0, 0.25], [-0.2, 0.25, 1.0]],
        50.0, 6, 3, 2**64 - 1),
    "one path": ([series(0.02, -0.01)], [1.0], [[1.0]], 10.0, 1, 6, 0),
    "horizon 0": ([series(0.02, -0.01), series(0.01, 0.0)], [0.5, 0.5],
                  [[1.0, 0.0], [0.0, 1.0]], 10.0, 4, 0, 3),
    "weights not summing to 1": ([series(0.05, -0.04, 0.01)], [2.5], [[1.0]], 1.0, 5, 3, 11),
}


@pytest.mark.parametrize("case", list(CASES))
def test_matches_the_reference(case):
    returns, weights, corr, initial, sims, horizon, seed = CASES[case]
    ours = q.simulate_portfolio_mc(returns, np.array(weights, dtype=np.float64),
                                   [np.array(r, dtype=np.float64) for r in corr], initial,
                                   sims, horizon, seed)
    ref = reference_mc(returns, weights, corr, initial, sims, horizon, seed, pool_size())
    assert_matches(ours, ref, initial)


CHILD = r"""
import os, sys, json
os.sched_setaffinity(0, {{{cpus}}})
import numpy as np
import _quillon as q
r = q.simulate_portfolio_mc([np.array([0.01, -0.02, 0.03]), np.array([0.0, 0.01])],
                            np.array([0.5, 0.5]), np.array([[1.0, 0.4], [0.4, 1.0]]),
                            100.0, 5, 3, 9)
print(json.dumps([r["final_values"].tolist(), [p for _, p in r["percentile_paths"]]]))
"""


def test_one_worker_pool_chunks_every_path_on_the_unjumped_stream():
    cpu = min(os.sched_getaffinity(0))
    check_child_against_the_reference([cpu])


def check_child_against_the_reference(cpus):
    import json
    out = subprocess.run([sys.executable, "-c", CHILD.format(cpus=", ".join(map(str, cpus)))],
                         capture_output=True, text=True, check=True)
    finals, paths = json.loads(out.stdout.strip().splitlines()[-1])
    ref = reference_mc([[0.01, -0.02, 0.03], [0.0, 0.01]], [0.5, 0.5], [[1.0, 0.4], [0.4, 1.0]],
                       100.0, 5, 3, 9, workers=len(cpus))
    assert len(finals) == 5
    assert all(close(a, b) for a, b in zip(finals, ref["final_values"])), (finals, ref)
    for path, (_, want) in zip(paths, ref["percentile_paths"]):
        assert all(close(a, b) for a, b in zip(path, want))


def test_wrong_jump_constant_second_chunk_starts_2_128_draws_ahead():
    # On two workers paths 3 and 4 run on the stream jumped once: a jump that is not the
    # 2^128-th power of the update puts them on a stream no other implementation draws.
    cpus = sorted(os.sched_getaffinity(0))[:2]
    if len(cpus) < 2:
        pytest.skip("needs two processors")
    check_child_against_the_reference(cpus)


# ---- the generator twin against published values ---------------------------------------------

# The outputs of the reference implementation of xoshiro256** from the state {1, 2, 3, 4}, as
# published with it and reproduced by every port's test suite.
PUBLISHED_OUTPUTS = [11520, 0, 1509978240, 1215971899390074240, 1216172134540287360,
                     607988272756665600, 16172922978634559625, 8476171486693032832,
                     10595114339597558777, 2904607092377533576]
# The published jump polynomial of xoshiro256, lowest coefficient first.
PUBLISHED_JUMP = (0x180EC6D33CFD0ABA, 0xD5A61266F0C9392C, 0xA9582618E03FC9AA,
                  0x39ABDC4529B1661C)


def polynomial_jump(state, words):
    """The published jump procedure: XOR together the states at the powers whose bit is set."""
    acc, s = [0, 0, 0, 0], list(state)
    for word in words:
        for b in range(64):
            if word >> b & 1:
                acc = [a ^ x for a, x in zip(acc, s)]
            s = xoshiro.step(s)
    return acc


def test_generator_twin_reproduces_the_published_outputs():
    g = Xoshiro([1, 2, 3, 4])
    assert [g.next() for _ in range(len(PUBLISHED_OUTPUTS))] == PUBLISHED_OUTPUTS


@pytest.mark.parametrize("e", [0, 1, 2, 5, 9])
def test_matrix_of_2_to_the_e_updates_is_2_to_the_e_steps(e):
    state = seeded_state(e + 1)
    stepped = list(state)
    for _ in range(2**e):
        stepped = xoshiro.step(stepped)
    assert xoshiro.apply(xoshiro.power_of_two_steps(e), state) == stepped


def test_published_jump_polynomial_is_the_2_128th_power_of_the_update():
    # Equal on every unit state, so equal as maps: the polynomial is x^(2^128) reduced by the
    # update's characteristic polynomial, and the matrix power is computed without it.
    jump = xoshiro.power_of_two_steps(128)
    for k in range(xoshiro.BITS):
        unit = xoshiro.unpack(1 << k)
        assert polynomial_jump(unit, PUBLISHED_JUMP) == xoshiro.apply(jump, unit), k


def test_a_slip_in_the_jump_polynomial_is_not_a_jump():
    # The constant the streams used to be cut with: bits 17 and 18 of the first word flipped.
    slipped = (PUBLISHED_JUMP[0] ^ (0b11 << 17),) + PUBLISHED_JUMP[1:]
    state = seeded_state(42)
    assert polynomial_jump(state, slipped) != xoshiro.jump(state)
    assert polynomial_jump(state, PUBLISHED_JUMP) == xoshiro.jump(state)


# ---- validation and factorisation errors ------------------------------------------------------

A = series(0.01, -0.01, 0.02)
NOT_PD = ("correlation matrix is not positive definite (non-positive pivot {} at asset {}); it "
          "cannot be decomposed, and simulating through a repaired version would report risk "
          "figures for a correlation structure you did not supply")


@pytest.mark.parametrize("returns, weights, corr, sims, message", [
    ([], [], [], 10, "returns must contain at least one asset series"),
    ([A, A, A], [0.5, 0.5], [[1, 0, 0]] * 3, 10,
     "weights has 2 entries but returns has 3 asset series; returns is a list of per-asset "
     "series, not an (n_obs, n_assets) matrix"),
    # The weights are checked before the matrix.
    ([A, A], [1.0], [[1.0]], 10,
     "weights has 1 entries but returns has 2 asset series; returns is a list of per-asset "
     "series, not an (n_obs, n_assets) matrix"),
    ([A, A], [0.5, 0.5], [[1, 0, 0], [0, 1, 0]], 10,
     "correlation_matrix must be 2x2 to match the 2 asset series"),
    ([A, A], [0.5, 0.5], [[1, 0]], 10, "correlation_matrix must be 2x2 to match the 2 asset series"),
    ([A], [1.0], [[1.0]], 0, "degenerate input: n_simulations must be >= 1"),
    ([A, A], [0.5, 0.5], [[1, 1], [1, 1]], 10, NOT_PD.format("0.000", 1)),
    ([A, A], [0.5, 0.5], [[1, 2], [2, 1]], 10, NOT_PD.format("-3.000", 1)),
    # A diagonal other than 1 is refused before the factorisation, so the singular-pivot
    # text (a pivot below 1e-15 needs a diagonal entry that far from 1) is the factor's own
    # business, tested on the C++ side.
    ([A], [1.0], [[-0.5]], 10,
     "degenerate input: correlation_matrix[0][0] is -0.5, not 1; a correlation matrix has "
     "ones on its diagonal (was a covariance matrix passed?)"),
    ([A, A], [0.5, 0.5], [[1e-32, 0], [0, 1]], 10,
     "degenerate input: correlation_matrix[0][0] is 0." + "0" * 31 + "1, not 1; a correlation "
     "matrix has ones on its diagonal (was a covariance matrix passed?)"),
])
def test_errors(returns, weights, corr, sims, message):
    with pytest.raises(ValueError) as err:
        q.simulate_portfolio_mc(returns, np.array(weights, dtype=np.float64),
                                [np.array(r, dtype=np.float64) for r in corr], 100.0, sims, 5)
    assert str(err.value) == message


def test_factorisation_error_from_another_thread_leaves_the_module_usable():
    errors = []

    def run():
        try:
            q.simulate_portfolio_mc([A, A], np.array([0.5, 0.5]), np.ones((2, 2)), 1.0, 10, 2)
        except ValueError as e:
            errors.append(str(e))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert errors == [NOT_PD.format("0.000", 1)]
    assert len(q.simulate_portfolio_mc([A], np.array([1.0]), [np.array([1.0])], 1.0, 3, 2)
               ["final_values"]) == 3


@pytest.mark.parametrize("sims, horizon", [
    (2**62, 5),             # the per-path values alone exceed the address space
    (2**64 - 1, 5),
    (3, 2**64 - 1),         # horizon + 1 wraps in 64 bits
    (3, 2**61),             # a representative path beyond the address space
    (2**40, 252),           # tens of terabytes
    (1, 2**42),
])
def test_sizes_beyond_memory_raise_memory_error(sims, horizon):
    with pytest.raises(MemoryError) as err:
        q.simulate_portfolio_mc([A], np.array([1.0]), [np.array([1.0])], 1.0, sims, horizon)
    # What was asked, what it is made of, and what stood against it.
    text = str(err.value)
    assert text.startswith("memory allocation of ")
    assert f"{sims} paths of {horizon} steps ask for {BYTES_PER_PATH} bytes per path" in text
    assert "bytes of physical memory" in text or "no single allocation can exceed" in text


# Held per path while the summary is built: the final value in path order, the generator
# state the path started from (four 64-bit words) and the final value in the sorted copy.
BYTES_PER_PATH = 8 + 4 * 8 + 8


def physical_memory():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def test_memory_guard_counted_40_bytes_a_path_while_the_run_holds_48():
    # A run that fits at 40 bytes a path but not at the 48 it holds: the guard must refuse
    # it before any work, saying what was asked and what the machine has.
    physical = physical_memory()
    sims = physical // 44
    assert sims * 40 < physical < sims * BYTES_PER_PATH
    with pytest.raises(MemoryError) as err:
        q.simulate_portfolio_mc([A], np.array([1.0]), [np.array([1.0])], 1.0, sims, 0)
    text = str(err.value)
    assert text.startswith("memory allocation of ")
    asked = int(text.split()[3])
    assert asked > sims * BYTES_PER_PATH
    assert text.endswith(f"; this machine has {physical} bytes of physical memory")
    assert f"{sims} paths of 0 steps ask for {BYTES_PER_PATH} bytes per path" in text


@pytest.mark.parametrize("kwargs, exc", [
    ({"n_simulations": -1}, OverflowError),
    ({"horizon_days": -1}, OverflowError),
    ({"seed": 2**64}, OverflowError),
    ({"returns": "abc"}, TypeError),
    ({"returns": [[0.01, 0.02]]}, TypeError),
    ({"correlation_matrix": [[1.0]]}, TypeError),
    ({"weights": [1.0]}, TypeError),
])
def test_conversion_errors(kwargs, exc):
    args = {"returns": [A], "weights": np.array([1.0]), "correlation_matrix": [np.array([1.0])],
            "initial_value": 1.0, "n_simulations": 3, "horizon_days": 2}
    args.update(kwargs)
    with pytest.raises(exc):
        q.simulate_portfolio_mc(**args)


# ---- behaviour --------------------------------------------------------------------------------

def run(**overrides):
    args = dict(returns=[series(0.01, -0.02, 0.015), series(0.002, 0.004, -0.003, 0.001)],
                weights=np.array([0.5, 0.5]), correlation_matrix=np.array([[1.0, 0.2], [0.2, 1.0]]),
                initial_value=100.0, n_simulations=40, horizon_days=6, seed=42)
    args.update(overrides)
    return q.simulate_portfolio_mc(**args)


def same(a, b):
    return (list(a) == list(b) and a["percentile_paths"] == b["percentile_paths"]
            and a["final_values"].tobytes() == b["final_values"].tobytes()
            and all(a[k] == b[k] for k in KEYS[2:]))


def test_same_seed_same_numbers_other_seed_other_numbers():
    assert same(run(), run())
    assert not np.array_equal(run()["final_values"], run(seed=43)["final_values"])


def test_identical_from_several_threads_at_once():
    expected = run(n_simulations=300, horizon_days=20)
    results = [None] * 4

    def work(i):
        results[i] = run(n_simulations=300, horizon_days=20)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(same(r, expected) for r in results)


def test_upper_triangle_is_never_read():
    lower_only = np.array([[1.0, 0.0], [0.3, 1.0]])
    garbage = np.array([[1.0, np.nan], [0.3, 1.0]])
    other = np.array([[1.0, -7.5], [0.3, 1.0]])
    base = run(correlation_matrix=lower_only)
    assert same(base, run(correlation_matrix=garbage))
    assert same(base, run(correlation_matrix=other))


def test_horizon_zero_every_path_is_the_initial_value():
    r = run(horizon_days=0, initial_value=250.0)
    assert all(path == [250.0] for _, path in r["percentile_paths"])
    assert r["final_values"].tolist() == [250.0] * 40
    assert (r["expected_return"], r["probability_of_loss"], r["var_95"], r["cvar_95"]) == (
        0.0, 0.0, 0.0, 0.0)


def test_gains_on_every_path_clamp_the_risk_figures_at_zero():
    r = run(returns=[series(0.05, 0.0500001, 0.0499999)], weights=np.array([1.0]),
            correlation_matrix=[np.array([1.0])])
    assert (r["final_values"] > 100.0).all()
    assert r["probability_of_loss"] == 0.0
    assert r["var_95"] == 0.0 and r["cvar_95"] == 0.0
    assert math.copysign(1.0, r["var_95"]) == 1.0


def test_single_path_is_every_percentile():
    r = run(n_simulations=1)
    paths = [p for _, p in r["percentile_paths"]]
    assert all(p == paths[0] for p in paths)
    f0 = r["final_values"][0]
    assert paths[0][-1] == f0
    assert r["var_95"] == max(0.0, (100.0 - f0) / 100.0 * 100.0)


def test_empty_series_asset_contributes_growth_one():
    # Weight on the empty series only: every step's growth is exactly 1.
    r = run(returns=[series(0.01, -0.02), series()], weights=np.array([0.0, 1.0]))
    assert r["final_values"].tolist() == [100.0] * 40


def test_final_values_sorted_and_owned():
    r = run()
    f = r["final_values"]
    assert (np.diff(f) >= 0).all()
    assert f.flags.writeable and f.flags.c_contiguous
    f[:] = 0.0
    assert not (run()["final_values"] == 0.0).any()


def test_pct_change_series_reported_zero_risk():
    # A series straight from pct_change() starts with NaN: every path used to end at NaN, no
    # comparison counted it as a loss, and var_95, cvar_95 and probability_of_loss came out 0.
    pd = pytest.importorskip("pandas")
    prices = pd.Series([100.0, 98.0, 99.5, 97.0, 101.0, 96.0])
    r = prices.pct_change().to_numpy()
    assert math.isnan(r[0])
    with pytest.raises(ValueError) as err:
        run(returns=[series(0.01, -0.02, 0.015), r])
    assert str(err.value) == "non-finite value at row 1, col 0"
    # The same series without its first value runs, and shows its risk.
    ok = run(returns=[r[1:]], weights=np.array([1.0]), correlation_matrix=[np.array([1.0])],
             n_simulations=400, horizon_days=20)
    assert ok["var_95"] > 0.0 and ok["cvar_95"] > ok["var_95"]
    assert 0.0 < ok["probability_of_loss"] < 1.0


@pytest.mark.parametrize("overrides, message", [
    # returns: the series (the row of the list) and the index within it.
    ({"returns": [series(np.nan, 0.01), series(0.01, 0.0)]}, "non-finite value at row 0, col 0"),
    ({"returns": [series(0.01, 0.02), series(0.01, 0.0, np.inf)]},
     "non-finite value at row 1, col 2"),
    ({"returns": [series(0.01, -np.inf), series(np.nan)]}, "non-finite value at row 0, col 1"),
    ({"weights": np.array([0.5, np.nan])},
     "degenerate input: weights[1] is NaN; every weight must be finite"),
    ({"weights": np.array([-np.inf, 0.5])},
     "degenerate input: weights[0] is -inf; every weight must be finite"),
    ({"initial_value": math.nan}, "degenerate input: initial_value must be finite, got NaN"),
    ({"initial_value": math.inf}, "degenerate input: initial_value must be finite, got inf"),
    ({"correlation_matrix": np.array([[np.nan, 0.0], [0.0, 1.0]])},
     "degenerate input: correlation_matrix has a non-finite value at row 0, col 0"),
    ({"correlation_matrix": np.array([[1.0, 0.0], [np.inf, 1.0]])},
     "degenerate input: correlation_matrix has a non-finite value at row 1, col 0"),
    # Returns are checked before the weights, the weights before the matrix.
    ({"returns": [series(np.nan), series(0.0)], "weights": np.array([np.nan, 1.0]),
      "correlation_matrix": np.array([[np.nan, 0.0], [0.0, 1.0]])},
     "non-finite value at row 0, col 0"),
    ({"weights": np.array([np.nan, 1.0]),
      "correlation_matrix": np.array([[np.nan, 0.0], [0.0, 1.0]])},
     "degenerate input: weights[0] is NaN; every weight must be finite"),
])
def test_non_finite_inputs_are_refused(overrides, message):
    with pytest.raises(ValueError) as err:
        run(**overrides)
    assert str(err.value) == message


DIAGONAL = ("degenerate input: correlation_matrix[{0}][{0}] is {1}, not 1; a correlation "
            "matrix has ones on its diagonal (was a covariance matrix passed?)")


def test_covariance_passed_as_correlation_matrix_is_refused():
    # Daily returns of about 2 % and 3 % volatility: their covariance factors as well as their
    # correlation does, and would scale every shock down by the assets' volatility.
    rng = np.random.default_rng(5)
    x = rng.multivariate_normal([0.0005, 0.0003], [[4e-4, 1.8e-4], [1.8e-4, 9e-4]], size=500)
    returns = [x[:, 0].copy(), x[:, 1].copy()]
    cov = np.cov(x, rowvar=False)
    with pytest.raises(ValueError) as err:
        run(returns=returns, correlation_matrix=cov)
    assert str(err.value) == DIAGONAL.format(0, repr(float(cov[0, 0])))
    # The correlation matrix computed from the same data (its diagonal may be off by an
    # ulp) is accepted.
    corr = np.corrcoef(x, rowvar=False)
    assert run(returns=returns, correlation_matrix=corr)["var_95"] > 0.0


@pytest.mark.parametrize("diagonal, refused_at", [
    ((1.0, 1.0 + 2e-16), None),
    ((1.0 - 1e-12, 1.0), None),
    ((1.0, 1.001), 1),
    ((0.5, 1.0), 0),
    ((1.0, 0.0), 1),
    ((-1.0, 1.0), 0),
])
def test_correlation_diagonal_must_be_one(diagonal, refused_at):
    corr = np.array([[diagonal[0], 0.0], [0.2, diagonal[1]]])
    if refused_at is None:
        assert len(run(correlation_matrix=corr)["final_values"]) == 40
        return
    with pytest.raises(ValueError) as err:
        run(correlation_matrix=corr)
    value = diagonal[refused_at]
    shown = str(int(value)) if value == int(value) else repr(value)
    assert str(err.value) == DIAGONAL.format(refused_at, shown)


def test_two_dimensional_returns_is_a_list_of_rows():
    # A (3 obs x 2 assets) matrix reads as three series; two weights do not fit three.
    with pytest.raises(ValueError, match="weights has 2 entries but returns has 3 asset series"):
        run(returns=np.zeros((3, 2)))


def test_signature_and_docstring():
    import inspect
    sig = inspect.signature(q.simulate_portfolio_mc)
    assert str(sig) == ("(returns, weights, correlation_matrix, initial_value, "
                        "n_simulations=10000, horizon_days=252, seed=42)")
    doc = q.simulate_portfolio_mc.__doc__
    assert doc.startswith("Run Monte Carlo forward simulation for a portfolio.")
    for text in ("List of per-strategy return arrays (N strategies)",
                 "Portfolio weight vector (length N, sums to 1)",
                 "N x N correlation matrix (flattened row-major as 2D list)",
                 "Starting portfolio value", "Number of simulation paths (default: 10000)",
                 "Forward simulation horizon in trading days (default: 252)",
                 "Random seed for reproducibility (default: 42)"):
        assert text in doc


# ---- Ctrl-C ------------------------------------------------------------------------------------

def mc_inputs(n=8, seed=3):
    rng = np.random.default_rng(seed)
    returns = [rng.normal(0.0004, 0.01, 300) for _ in range(n)]
    corr = [row for row in np.eye(n) * 0.7 + 0.3]
    return returns, np.full(n, 1.0 / n), corr


def test_ctrl_c_stops_simulate_portfolio_mc_between_paths():
    returns, weights, corr = mc_inputs()
    small = q.simulate_portfolio_mc(returns, weights, corr, 100.0, 40, 252, 7)

    def make(paths):
        return lambda: q.simulate_portfolio_mc(returns, weights, corr, 100.0, paths, 252, 7)

    paths, full = sized(make, 100)
    got = interrupt(make(paths), q.simulate_portfolio_mc)
    check_stopped_early(got, q.simulate_portfolio_mc, full)
    # The pool and the module carry nothing over from the stopped run.
    again = q.simulate_portfolio_mc(returns, weights, corr, 100.0, 40, 252, 7)
    assert again["final_values"].tobytes() == small["final_values"].tobytes()
    assert again["percentile_paths"] == small["percentile_paths"]


CHILD_INTERRUPTED = r"""
import sys
import numpy as np
import _quillon as q
n = 8
rng = np.random.default_rng(3)
returns = [rng.normal(0.0004, 0.01, 300) for _ in range(n)]
corr = [row for row in np.eye(n) * 0.7 + 0.3]
print("started", flush=True)
# Hours of work if nothing stops it.
q.simulate_portfolio_mc(returns, np.full(n, 1.0 / n), corr, 100.0, 2_000_000, 2520, 7)
print("finished", flush=True)
"""


def test_ctrl_c_ends_a_process_running_simulate_portfolio_mc():
    child = subprocess.Popen([sys.executable, "-c", CHILD_INTERRUPTED], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode != 0 and "finished" not in out
    assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt"
