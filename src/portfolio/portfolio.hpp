// Front door of the multi-instrument session: PortfolioSession (one kernel per instrument,
// portfolio-wide rules, the result), the shared ledger that hands each kernel the pool's
// cash and writes its changes back (ledger.hpp), and the deterministic event schedule with
// its live tail (schedule.hpp). Pure C++ over core/, config/ and metrics/; no Python.
#pragma once

#include "portfolio/ledger.hpp"
#include "portfolio/schedule.hpp"
#include "portfolio/session.hpp"
