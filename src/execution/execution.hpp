// Front door of the execution algorithms: the TWAP schedule and its slicing arithmetic,
// and the depth book with its queue-position fill rule. The kernel keeps the schedules and
// turns each slice into an ordinary market order; it keeps one book and asks it about
// resting limits on trade prints.
#pragma once

#include "execution/depth.hpp"
#include "execution/depth_book.hpp"
#include "execution/twap.hpp"
