// A private hook onto the QP solver for the test suite and the benchmarks: dense arrays
// in, a plain dict out. Not part of the public surface.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "python/toolkit.hpp"
#include "solver/qp.hpp"

namespace quillon::python {

namespace {

namespace qp = quillon::solver;

// Dense row-major to compressed columns, keeping non-zeros (and, for P, the upper triangle).
qp::CscMatrix to_csc(const Matrix& m, bool upper) {
  qp::CscMatrix out;
  out.rows = m.rows;
  out.cols = m.cols;
  out.col_ptr.assign(m.cols + 1, 0);
  for (std::size_t j = 0; j < m.cols; ++j) {
    const std::size_t last = upper ? std::min(j + 1, m.rows) : m.rows;
    for (std::size_t i = 0; i < last; ++i) {
      const double v = m(i, j);
      if (v != 0.0) {
        out.row_idx.push_back(i);
        out.values.push_back(v);
      }
    }
    out.col_ptr[j + 1] = out.row_idx.size();
  }
  return out;
}

constexpr Signature<7> sig_qp_solve{
    "_qp_solve",
    {{{"P"}, {"q"}, {"A"}, {"b"}, {"max_iter", "200"}, {"tolerance", "1e-08"},
      {"structured", "True"}}}};
PyObject* py_qp_solve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Matrix P, A;
    std::vector<double> q, b;
    std::uint32_t max_iter = 200;
    double tolerance = 1e-8;
    bool structured = true;
    if (!parse(sig_qp_solve, args, nargs, kwnames, P, q, A, b, max_iter, tolerance, structured))
      return nullptr;
    const std::size_t n = q.size(), m = b.size();
    if (P.rows != n || P.cols != n) {
      return raise_value("P must be " + std::to_string(n) + " x " + std::to_string(n) + ", got " +
                         std::to_string(P.rows) + " x " + std::to_string(P.cols));
    }
    if (A.rows != m || A.cols != n) {
      return raise_value("A must be " + std::to_string(m) + " x " + std::to_string(n) + ", got " +
                         std::to_string(A.rows) + " x " + std::to_string(A.cols));
    }
    if (!(tolerance > 0.0) || !(tolerance < 1.0)) {
      return raise_value("tolerance must be in (0, 1), got " + std::to_string(tolerance));
    }
    qp::Problem problem{to_csc(P, true), std::move(q), to_csc(A, false), std::move(b)};
    qp::Settings settings;
    settings.max_iter = max_iter;
    settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = tolerance;
    settings.exploit_structure = structured;
    auto result = qp::solve(problem, settings);
    if (!result.ok()) return raise_value("setup: " + result.error().description);
    qp::Solution& s = result.value();
    return dict_of({{"status", to_py(qp::status_name(s.status))},
                    {"x", to_numpy(std::move(s.x))},
                    {"s", to_numpy(std::move(s.s))},
                    {"z", to_numpy(std::move(s.z))},
                    {"objective", to_py(s.objective)},
                    {"iterations", to_py(s.iterations)}});
  });
}

const PrivateRegistration registration{
    function_item(sig_qp_solve.view(), py_qp_solve,
                  "Solve min 1/2 x'Px + q'x s.t. Ax <= b (dense P, upper triangle read, and A)."),
};

}  // namespace
}  // namespace quillon::python
