// Max and min ignoring NaN, with one rule for values that compare equal. Every path that
// takes a running high or low (the batch window folds, the streaming indicators, the bar
// builders' high/low merge, the true range) goes through these or states that it selects
// the same element, so the same inputs give the same bits wherever they are folded.
//
// The rule: of two values the non-NaN one wins, NaN only when both are; between values that
// compare equal (+0.0 and -0.0 are the only equal values with different bits) the FIRST
// argument is kept. Folded left to right with the running value first,
// acc = max_ignoring_nan(acc, x), the earliest of equal values in a window is the one that
// survives: [0.0, -0.0] has maximum and minimum 0.0, [-0.0, 0.0] has -0.0 for both.
#pragma once

#include <cmath>

namespace quillon::common {

// Written as a plain "b > a ? b : a" (one max instruction) and a separate NaN select: a
// combined condition makes compilers emit a branch that price noise renders unpredictable.
inline double max_ignoring_nan(double a, double b) {
  const double m = b > a ? b : a;
  return std::isnan(a) ? b : m;
}

inline double min_ignoring_nan(double a, double b) {
  const double m = b < a ? b : a;
  return std::isnan(a) ? b : m;
}

}  // namespace quillon::common
