// One bar: a timestamp and the five values every bar array carries. The record the bar
// builders emit; the kernel steps over the same shape.
#pragma once

#include <cstdint>

namespace quillon::common {

struct Bar {
  std::int64_t timestamp = 0;  // ns since the Unix epoch (UTC)
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
};

}  // namespace quillon::common
