// The portfolio analytics error family: every failure text of the risk model, the
// optimizer, the risk decomposition, the factor panels and the rebalance simulation is
// produced here and nowhere else, so the nine templates cannot drift apart between them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/text.hpp"

namespace quillon::analytics {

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
  // A text outside the nine templates (a shape check worded for its own arguments, say),
  // used as given, so every text of the family still comes from this one place.
  static AnalyticsError plain(std::string text) { return {std::move(text)}; }
};

template <class T>
using AnalyticsResult = common::Result<T, AnalyticsError>;

}  // namespace quillon::analytics
