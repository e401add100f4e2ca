// The shared ledger of a session over several kernels, and the protocol around every call
// that lets one of them act. No kernel owns money there: the ledger holds the pool's cash
// and, in a margin account, the initial margin locked by every open position. Before a
// kernel acts it is handed the cash it may use; afterwards its change of cash and of locked
// margin are written back, and its cash and hand-over fields are reset to 0. Written once
// here so that applying an event, adopting a position, a liquidation and the closes at the
// end all keep exactly the same arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/kernel.hpp"

namespace quillon::portfolio {

struct Ledger {
  double pool_cash = 0.0;
  double locked_total = 0.0;  // initial margin locked by all instruments (margin accounts)
};

// One call into `kernel` under the protocol. `open_positions` is the portfolio-wide count
// of open positions, handed over only when max_positions is configured.
template <class Act>
decltype(auto) under_ledger(Ledger& ledger, core::Kernel& kernel, bool margin_account,
                            std::optional<std::uint64_t> open_positions, Act&& act) {
  // Hand-over: the pool's cash, less (in a margin account) what the other instruments
  // have locked.
  const double locked_before = kernel.locked_margin();
  const double handed =
      margin_account ? ledger.pool_cash - (ledger.locked_total - locked_before) : ledger.pool_cash;
  kernel.receive_handover(handed, open_positions);
  struct WriteBack {
    Ledger& ledger;
    core::Kernel& kernel;
    double handed;
    double locked_before;
    ~WriteBack() {
      // Write-back, whatever the kernel did.
      ledger.pool_cash += kernel.cash() - handed;
      ledger.locked_total += kernel.locked_margin() - locked_before;
      kernel.clear_handover();
    }
  } write_back{ledger, kernel, handed, locked_before};
  // The kernel acts and keeps its own books.
  return std::forward<Act>(act)(kernel);
}

}  // namespace quillon::portfolio
