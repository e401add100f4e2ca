// Session-time utilities shared by the kernel, the runners and the sessions: the local
// trading date of a UTC timestamp, from the one definition in common/. Pure C++; no Python.
#pragma once

#include "common/time.hpp"

namespace quillon::core {

using common::kNsPerDay;
using common::local_day;

}  // namespace quillon::core
