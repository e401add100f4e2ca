// Length relations between a caller's arrays (signals against bars, exits against
// entries, an array shorter than the bar count), checked up front as values. They are the
// caller's mistakes, so the binding raises them as ValueError; their texts keep the fixed
// assertion form so a message reads the same whichever side of the call spots it.
// InternalError is kept for what no argument can cause: a broken invariant of our own, which
// the binding raises as the module's BaseException-derived internal-error class so that
// `except Exception` does not swallow it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace quillon::common {

struct InternalError {
  std::string message;
};

// A length relation between arguments that does not hold (a ValueError for the caller).
struct LengthMismatch {
  std::string message;
};

// Equality check in the fixed multi-line form:
//   assertion `left == right` failed: <what>\n  left: <l>\n right: <r>
template <class L, class R>
std::optional<LengthMismatch> check_eq(const L& left, const R& right, std::string_view what) {
  if (left == right) return std::nullopt;
  return LengthMismatch{fill("assertion `left {} right` failed: {}\n  left: {}\n right: {}",
                             "==", what, left, right)};
}

// An array that would be read at `index` while holding only `len` elements.
inline LengthMismatch index_out_of_bounds(std::size_t index, std::size_t len) {
  return LengthMismatch{
      fill("index out of bounds: the len is {} but the index is {}", len, index)};
}

}  // namespace quillon::common
