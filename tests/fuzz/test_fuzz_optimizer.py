"""Random books through optimize_portfolio against Clarabel on the same quadratic program
(tests/random_books.py): no refusal where Clarabel finds the optimum, and the same
objective. Opt-in while books the solver does not yet solve reliably remain: set
QUILLON_OPTIMIZER_FUZZ to "1" for the ordinary books (10 to 300 assets), and add "hard"
(currency-sized alphas, books without a strictly feasible point) or "large" (up to 3,000
assets) to the value, e.g. QUILLON_OPTIMIZER_FUZZ=hard,large. The run takes this test's
share of QUILLON_FUZZ_SECONDS; each case is named by its number, which reproduces it."""

import os
import time

import numpy as np
import pytest

import _quillon as q

pytest.importorskip("clarabel")
pytest.importorskip("scipy")
import random_books as B  # noqa: E402  (needs scipy)

MODE = os.environ.get("QUILLON_OPTIMIZER_FUZZ", "")
pytestmark = pytest.mark.skipif(not MODE, reason="opt-in: set QUILLON_OPTIMIZER_FUZZ")

SOLVER_REFUSALS = ("solver failed:", "infeasible constraints: solver certified")


def run_case(k, hard, n_hi):
    rng = np.random.default_rng([20260101, k])
    model, alpha, w, cfg = B.draw_book(rng, 10, n_hi, hard=hard)
    try:
        result = q.optimize_portfolio(model, alpha, w, model.asset_ids, q.OptimizerConfig(**cfg))
        error = None
    except ValueError as e:
        result, error = None, str(e)
    if error is not None and not error.startswith(SOLVER_REFUSALS):
        return None  # a post-snap refusal depends on snapping, not on the solver
    P, qv, A, b = B.problem(model, alpha, w, cfg)
    status, x, value = B.clarabel_solve(P, qv, A, b)
    if status != "Solved":
        return None
    if error is not None:
        return f"case {k} (n={len(alpha)}): refused with {error!r}"
    gap = abs(result.objective - value) / B.objective_scale(P, qv, x)
    if gap > max(1e-8, 10.0 * cfg["tolerance"]):
        return f"case {k} (n={len(alpha)}): objective {result.objective!r} vs {value!r}"
    return None


@pytest.mark.fuzz(weight=2.0)
def test_random_books_are_solved_like_clarabel(fuzz_seconds):
    hard, n_hi = "hard" in MODE, 3000 if "large" in MODE else 300
    deadline = time.monotonic() + fuzz_seconds
    failures, k = [], 0
    while time.monotonic() < deadline:
        failure = run_case(k, hard, n_hi)
        if failure:
            failures.append(failure)
        k += 1
    assert failures == [], f"{len(failures)} of {k} books:\n" + "\n".join(failures[:20])
