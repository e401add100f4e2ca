// The portfolio analytics error family: nine templates, each text produced here and nowhere
// else. The factor panels and the rebalance simulation use it; so will the risk model,
// optimizer and risk contributions. A few messages of those routines stand outside the nine
// templates (a shape check worded for its own arguments, say): they are built here too, as
// `plain`, so every text of the family still lives in one file. Pure C++; the binding raises
// each as ValueError with `message` unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/text.hpp"

namespace quillon::portfolio {

struct AnalyticsError {
  std::string message;  // final text, exactly as the caller reads it

  static AnalyticsError non_finite(std::size_t row, std::size_t col) {
    return {common::fill("non-finite value at row {}, col {}", row, col)};
  }
  static AnalyticsError shape_mismatch(std::string_view detail) {
    return {common::fill("shape mismatch: {}", detail)};
  }
  static AnalyticsError asset_ids_mismatch(std::string_view detail) {
    return {common::fill("asset ids mismatch: {}", detail)};
  }
  static AnalyticsError zero_variance(std::size_t index) {
    return {common::fill("zero-variance asset at index {}", index)};
  }
  static AnalyticsError not_positive_definite(std::string_view detail) {
    return {common::fill("covariance not positive definite: {}", detail)};
  }
  static AnalyticsError infeasible(std::string_view detail) {
    return {common::fill("infeasible constraints: {}", detail)};
  }
  static AnalyticsError solver_failed(std::string_view detail) {
    return {common::fill("solver failed: {}", detail)};
  }
  static AnalyticsError cross_section_too_small(std::size_t got, std::size_t min_names) {
    return {common::fill("cross-section too small: {} < min_names {}", got, min_names)};
  }
  static AnalyticsError degenerate(std::string_view detail) {
    return {common::fill("degenerate input: {}", detail)};
  }
  // A text outside the nine templates, used as given.
  static AnalyticsError plain(std::string text) { return {std::move(text)}; }
};

template <class T>
using AnalyticsResult = common::Result<T, AnalyticsError>;

}  // namespace quillon::portfolio
