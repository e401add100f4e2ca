// Sparse storage used inside the solver: the symmetric P by its upper triangle and the
// constraint matrix by columns and by rows, with the products the method needs.
#pragma once

#include <cstddef>
#include <vector>

#include "solver/dense.hpp"

namespace quillon::solver {

// Upper triangle of a symmetric matrix, compressed by columns.
struct SymUpper {
  std::size_t n = 0;
  std::vector<std::size_t> col_ptr, row_idx;
  std::vector<double> values;

  // A dense copy (both triangles) over the variables P touches, when P is dense enough
  // there for a vectorised product to beat the sparse one.
  std::vector<std::size_t> dense_vars;
  std::vector<double> dense;
  mutable std::vector<double> gather_, product_;

  void prepare_dense() {
    dense_vars.clear();
    dense.clear();
    std::vector<char> used(n, 0);
    std::size_t nnz = 0;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
        used[j] = used[row_idx[k]] = 1;
        nnz += row_idx[k] == j ? 1 : 2;
      }
    }
    std::vector<std::size_t> pos(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
      if (used[j]) {
        pos[j] = dense_vars.size();
        dense_vars.push_back(j);
      }
    }
    const std::size_t nv = dense_vars.size();
    if (nv < 32 || nv > 16384 || nnz < nv * nv / 4) {
      dense_vars.clear();
      return;
    }
    dense.assign(nv * nv, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
        const std::size_t a = pos[row_idx[k]], b = pos[j];
        dense[b * nv + a] += values[k];
        if (a != b) dense[a * nv + b] += values[k];
      }
    }
    gather_.resize(nv);
    product_.resize(nv);
  }

  // y = P x (both triangles).
  void multiply(const double* x, double* y) const {
    for (std::size_t i = 0; i < n; ++i) y[i] = 0.0;
    if (!dense_vars.empty()) {
      const std::size_t nv = dense_vars.size();
      for (std::size_t a = 0; a < nv; ++a) gather_[a] = x[dense_vars[a]];
      dense::symmetric_multiply(dense.data(), static_cast<std::ptrdiff_t>(nv), gather_.data(),
                                product_.data());
      for (std::size_t a = 0; a < nv; ++a) y[dense_vars[a]] = product_[a];
      return;
    }
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
        const std::size_t i = row_idx[k];
        y[i] += values[k] * x[j];
        if (i != j) y[j] += values[k] * x[i];
      }
    }
  }
};

// A matrix held both by columns and by rows (the same values twice).
struct RowMatrix {
  std::size_t rows = 0, cols = 0;
  std::vector<std::size_t> col_ptr, row_idx;  // by columns
  std::vector<double> col_val;
  std::vector<std::size_t> row_ptr, col_idx;  // by rows
  std::vector<double> row_val;

  void build_rows() {
    row_ptr.assign(rows + 1, 0);
    for (std::size_t i : row_idx) ++row_ptr[i + 1];
    for (std::size_t i = 0; i < rows; ++i) row_ptr[i + 1] += row_ptr[i];
    col_idx.assign(row_idx.size(), 0);
    row_val.assign(row_idx.size(), 0.0);
    std::vector<std::size_t> next(row_ptr.begin(), row_ptr.end() - 1);
    for (std::size_t j = 0; j < cols; ++j) {
      for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
        const std::size_t slot = next[row_idx[k]]++;
        col_idx[slot] = j;
        row_val[slot] = col_val[k];
      }
    }
  }
  // y = A x
  void multiply(const double* x, double* y) const {
    for (std::size_t i = 0; i < rows; ++i) {
      double acc = 0.0;
      for (std::size_t k = row_ptr[i]; k < row_ptr[i + 1]; ++k) acc += row_val[k] * x[col_idx[k]];
      y[i] = acc;
    }
  }
  // y = A' x
  void multiply_t(const double* x, double* y) const {
    for (std::size_t j = 0; j < cols; ++j) {
      double acc = 0.0;
      for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) acc += col_val[k] * x[row_idx[k]];
      y[j] = acc;
    }
  }
};

}  // namespace quillon::solver
