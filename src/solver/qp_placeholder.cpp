// Stand-in until the interior-point solver lands on this branch: every problem is refused
// at setup, so the optimizer's callers see a clean "solver failed" instead of a link error.
// Removed when the solver is merged.
#include "solver/qp.hpp"

namespace quillon::solver {

std::string_view status_name(Status status) noexcept {
  switch (status) {
    case Status::Solved: return "Solved";
    case Status::AlmostSolved: return "AlmostSolved";
    case Status::PrimalInfeasible: return "PrimalInfeasible";
    case Status::AlmostPrimalInfeasible: return "AlmostPrimalInfeasible";
    case Status::DualInfeasible: return "DualInfeasible";
    case Status::AlmostDualInfeasible: return "AlmostDualInfeasible";
    case Status::MaxIterations: return "MaxIterations";
    case Status::MaxTime: return "MaxTime";
    case Status::NumericalError: return "NumericalError";
    case Status::InsufficientProgress: return "InsufficientProgress";
  }
  return "NumericalError";
}

common::Result<Solution, SetupError> solve(const Problem&, const Settings&) {
  return common::Err(SetupError{"no solver in this build"});
}

}  // namespace quillon::solver
