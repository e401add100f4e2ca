// Rows found before iterating, which the interior-point method would otherwise have to
// discover the hard way.
//
// Implied rows. A row that another row implies adds nothing to the feasible set but can
// wreck the iterations: the optimizer's one-sector book (a sector row over every asset capped
// at 1) writes the budget row  sum w <= 1  twice, and with cash_max = 0 the budget is an
// equality. The copy's slack is then zero at every solution while its multiplier can take any
// share of the equality's; its weight z/s grows without bound along a row the equality
// already pins, the condensed matrix loses the digits that carry the rest of the problem, and
// the last iterations lose accuracy instead of gaining it. Rows are therefore compared before
// iterating, and a row is dropped when another row of the same direction implies it:
// a_r = alpha a_k with alpha > 0 and alpha b_k <= b_r. The comparison of the bounds is exact
// (of the parallel rows the tightest is kept, the lowest index among equals), so no row that
// could cut off a point is ever dropped; a dropped row gets z = 0 and its slack b_r - a_r x.
// Rows without a non-zero entry and b >= 0 are dropped alike (0 <= b holds everywhere).
//
// Equality pairs. A row and its negation with negated bounds pin a_i x = b_i. Their two
// slacks would both go to zero and their weights z/s to infinity, and the condensed matrix
// would lose the digits that carry the rest of the problem; the method instead treats the
// pair as one equality row with a free dual (ipm.hpp). A pair whose bounds leave a range of
// (relative) width below pinned_range_tol is one too: with both slacks within rounding of
// zero it has no strictly interior point either, and the method stalls on it; its bounds
// are rewritten in b to pin the range's midpoint, which satisfies both rows exactly.
#pragma once

#include <cstddef>
#include <vector>

#include "solver/qp.hpp"
#include "solver/sparse.hpp"

namespace quillon::solver {

// One flag per row: 1 when another row implies it. Empty when no row is implied.
std::vector<char> implied_rows(const Problem& p, double parallel_tol);

// The problem without the flagged rows.
Problem without_rows(const Problem& p, const std::vector<char>& drop);

// The reduced problem's slacks and duals spread back over every row of the original.
Solution with_rows(const Problem& p, const std::vector<char>& dropped, Solution sol);

// The role of each row of the (scaled) constraint matrix.
enum RowKind : char { kInequality = 0, kEquality = 1, kPartner = 2 };

struct EqualityPairs {
  std::vector<char> kind;              // RowKind per row
  std::vector<std::size_t> rows;       // the first row of each pair (kEquality)
  std::vector<std::size_t> partners;   // its negation (kPartner)
};

EqualityPairs find_equality_pairs(const RowMatrix& A, std::vector<double>& b,
                                  double parallel_tol, double pinned_range_tol);

}  // namespace quillon::solver
