// One instrument of the array runners that trade a universe in one call (the shared-capital
// portfolio and the basket): its owned bar arrays, raw signals, direction, weight and
// symbol, as the caller's 11-element tuple gives them. Pure C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/buffer.hpp"

namespace quillon::runners {

struct InstrumentInput {
  common::Buffer<std::int64_t> timestamps;
  common::Buffer<double> open, high, low, close, volume;
  std::vector<std::uint8_t> entries, exits;  // raw signals, exactly 0 or 1
  std::int32_t direction = 1;
  double weight = 1.0;
  std::string symbol;
};

}  // namespace quillon::runners
