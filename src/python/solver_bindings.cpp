// A private hook onto the QP solver for the test suite and the benchmarks: dense arrays
// in, a plain dict out. Not part of the public surface.
#include <algorithm>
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
  // col_ptr has one more entry than there are columns; entry j+1 holds the count of stored values
  // after column j, so column j spans [col_ptr[j], col_ptr[j+1]).
  out.col_ptr.assign(m.cols + 1, 0);
  for (std::size_t j = 0; j < m.cols; ++j) {
    // With upper set, column j reads rows 0..j, clipped to the row count: in a 3x3 P, column 0
    // reads row 0 and column 2 reads rows 0 to 2, so the lower triangle is never read.
    const std::size_t last = upper ? std::min(j + 1, m.rows) : m.rows;
    for (std::size_t i = 0; i < last; ++i) {
      const double v = m(i, j);
      // Exact zeros are dropped: dense [[1,0],[0,2]] gives values {1,2}, row_idx {0,1} and col_ptr
      // {0,1,2}.
      if (v != 0.0) {
        out.row_idx.push_back(i);
        out.values.push_back(v);
      }
    }
    out.col_ptr[j + 1] = out.row_idx.size();
  }
  return out;
}

// A constraint matrix given densely (2-D float64) or as compressed columns: the tuple
// (data, indices, indptr) of float64, int64, int64 arrays, its row count taken from b.
struct MatrixArg {
  // Selects which members hold the argument: dense when false, data, indices and indptr when true.
  bool sparse = false;
  Matrix dense;
  std::vector<double> data;
  std::vector<std::int64_t> indices, indptr;
};

bool convert(PyObject* obj, const char* name, MatrixArg& out) {
  // Any tuple is taken as the sparse form, and anything else is converted as a dense matrix.
  if (PyTuple_Check(obj)) {
    if (PyTuple_GET_SIZE(obj) != 3) {
      return argument_error(name, "a sparse matrix is the tuple (data, indices, indptr)");
    }
    out.sparse = true;
    // The three parts are converted in order and stop at the first failure; sparse is already true
    // even if one of them fails.
    return python::convert(PyTuple_GET_ITEM(obj, 0), name, out.data) &&
           python::convert(PyTuple_GET_ITEM(obj, 1), name, out.indices) &&
           python::convert(PyTuple_GET_ITEM(obj, 2), name, out.indptr);
  }
  return python::convert(obj, name, out.dense);
}

// Compressed columns as given; the solver's setup checks every index. Negative ones are
// refused here, where they are still signed.
bool to_csc(const MatrixArg& in, std::size_t rows, std::size_t cols, qp::CscMatrix& out,
            std::string& error) {
  out.rows = rows;
  // The column count is the indptr length minus one, so an empty indptr means zero columns, which
  // matches only when q is empty.
  out.cols = in.indptr.empty() ? 0 : in.indptr.size() - 1;
  if (out.cols != cols) {
    error = "indptr has " + std::to_string(in.indptr.size()) + " entries for " +
            std::to_string(cols) + " columns";
    return false;
  }
  // A negative entry cast to size_t would become a huge index; -1, for instance, becomes the
  // largest size_t.
  for (std::int64_t v : in.indptr) {
    if (v < 0) {
      error = "negative entry in indptr";
      return false;
    }
    out.col_ptr.push_back(static_cast<std::size_t>(v));
  }
  for (std::int64_t v : in.indices) {
    if (v < 0) {
      error = "negative row index";
      return false;
    }
    out.row_idx.push_back(static_cast<std::size_t>(v));
  }
  // data is copied as given; its length is not compared with indices here.
  out.values = in.data;
  return true;
}

// Eight parameters; the defaults for max_iter, tolerance, structured and verbose match the initial
// values of the locals in py_qp_solve.
constexpr Signature<8> sig_qp_solve{
    "_qp_solve",
    {{{"P"}, {"q"}, {"A"}, {"b"}, {"max_iter", 200}, {"tolerance", 1e-08},
      {"structured", true}, {"verbose", false}}}};
PyObject* py_qp_solve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Matrix P;
    MatrixArg A;
    std::vector<double> q, b;
    std::uint32_t max_iter = 200;
    double tolerance = 1e-8;
    bool structured = true;
    bool verbose = false;
    if (!parse(sig_qp_solve, args, nargs, kwnames, P, q, A, b, max_iter, tolerance, structured,
               verbose))
      return nullptr;
    // n, the variable count, comes from q, and m, the constraint count, from b; P and A are
    // checked against these.
    const std::size_t n = q.size(), m = b.size();
    if (P.rows != n || P.cols != n) {
      return raise_value("P must be " + std::to_string(n) + " x " + std::to_string(n) + ", got " +
                         std::to_string(P.rows) + " x " + std::to_string(P.cols));
    }
    qp::CscMatrix a;
    if (A.sparse) {
      std::string error;
      // In the sparse path, rows are taken as m and indptr must describe exactly n columns.
      if (!to_csc(A, m, n, a, error)) return raise_value("A: " + error);
    } else {
      if (A.dense.rows != m || A.dense.cols != n) {
        return raise_value("A must be " + std::to_string(m) + " x " + std::to_string(n) +
                           ", got " + std::to_string(A.dense.rows) + " x " +
                           std::to_string(A.dense.cols));
      }
      // A dense A keeps every non-zero; only P is cut down to its upper triangle.
      a = to_csc(A.dense, false);
    }
    // The negated comparisons also refuse NaN, since NaN > 0.0 is false. This check runs only
    // after A has been converted.
    if (!(tolerance > 0.0) || !(tolerance < 1.0)) {
      return raise_value("tolerance must be in (0, 1), got " + std::to_string(tolerance));
    }
    qp::Problem problem{to_csc(P, true), std::move(q), std::move(a), std::move(b)};
    qp::Settings settings;
    settings.max_iter = max_iter;
    // One tolerance sets the absolute gap, the relative gap and the feasibility tolerances alike.
    settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = tolerance;
    settings.exploit_structure = structured;
    settings.verbose = verbose;
    auto result = qp::solve(problem, settings);
    // A failed result is raised through raise_value, with "setup: " put before the solver's
    // description.
    if (!result.ok()) return raise_value("setup: " + result.error().description);
    qp::Solution& s = result.value();
    // The solution vectors are moved into arrays, and the status is returned as its name string.
    return dict_of({{"status", to_py(qp::status_name(s.status))},
                    {"x", to_numpy(std::move(s.x))},
                    {"s", to_numpy(std::move(s.s))},
                    {"z", to_numpy(std::move(s.z))},
                    {"objective", to_py(s.objective)},
                    {"iterations", to_py(s.iterations)}});
  });
}

// Uses PrivateRegistration rather than Registration, under the name _qp_solve.
const PrivateRegistration registration{
    function_item(sig_qp_solve.view(), py_qp_solve,
                  "Solve min 1/2 x'Px + q'x s.t. Ax <= b. P dense (its upper triangle is read); A dense or "
                  "the compressed-column tuple (data, indices, indptr)."),
};

}  // namespace
}  // namespace quillon::python
