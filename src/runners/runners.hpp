// Front door of the array runners: one-call backtests over whole arrays.
//   single.hpp          run_single_backtest: the kernel over one instrument's bars
//   shared_capital.hpp  run_portfolio_backtest: one kernel per instrument, one cash pool
//   basket.hpp          run_basket_backtest: members opened and closed as one unit
//   pairs.hpp           run_pairs_backtest: a hedged two-legged spread
//   options.hpp         run_options_backtest: one option series on caller-given premiums
//   spreads.hpp         run_spread_backtest and the pooled batch: multi-leg option spreads
//   signal_sets.hpp     run_multi_backtest: several signal sets over one instrument
//   tick.hpp            run_tick_backtest: one instrument tick by tick
// The shared-capital runner and the basket take instruments as InstrumentInput
// (instrument.hpp). Pure C++ over core/, signals/, indicators/, metrics/ and config/.
#pragma once

#include "runners/basket.hpp"
#include "runners/instrument.hpp"
#include "runners/options.hpp"
#include "runners/pairs.hpp"
#include "runners/shared_capital.hpp"
#include "runners/signal_sets.hpp"
#include "runners/single.hpp"
#include "runners/spreads.hpp"
#include "runners/tick.hpp"
