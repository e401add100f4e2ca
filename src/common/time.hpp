// Integer time arithmetic on nanosecond timestamps: floor division (also for instants
// before the epoch) and the local calendar day of a UTC instant. Local time is UTC plus a
// session offset; the sum is formed in 128 bits whenever it could leave the 64-bit range,
// so offsets near the ends of the range land on the right day instead of wrapping.
#pragma once

#include <cstdint>

namespace quillon::common {

__extension__ typedef __int128 i128;

inline constexpr std::int64_t kNsPerDay = 86'400'000'000'000;

// floor(a / b) for b > 0: C++ division truncates towards zero, which puts an instant just
// before a boundary into the window after it when a is negative.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}
constexpr i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

// floor((timestamp + offset) / width) for width > 0, exact for every 64-bit input. The sum
// goes to 128 bits only when it would overflow 64, which keeps the common path cheap.
constexpr std::int64_t floor_div_offset(std::int64_t timestamp, std::int64_t offset,
                                        std::int64_t width) {
  std::int64_t local;
  if (!__builtin_add_overflow(timestamp, offset, &local)) return floor_div(local, width);
  return static_cast<std::int64_t>(floor_div(static_cast<i128>(timestamp) + offset, i128{width}));
}

// The local calendar date of a UTC instant, as days since 1970-01-01.
constexpr std::int64_t local_day(std::int64_t timestamp_ns, std::int64_t offset_ns) {
  return floor_div_offset(timestamp_ns, offset_ns, kNsPerDay);
}

}  // namespace quillon::common
