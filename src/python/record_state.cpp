// Byte states of the two records whose layout a field table does not describe: the
// instrument record (its kind is a variant with fields of its own) and the run
// result (the metrics and trades, whose states come from their field tables, plus three
// series). The other records' states come from their field tables (python/fields.hpp).
// The size check fails the build when InstrumentSpec gains a field, so a new field
// cannot silently be dropped from its pickles.
#include "python/record_state.hpp"

#include <variant>

namespace quillon::python {
namespace {

using common::StateReader;
using common::StateWriter;
namespace cfg = config;

static_assert(sizeof(cfg::InstrumentSpec) == 200, "InstrumentSpec changed: update its state");

template <class... V>
void put_all(StateWriter& w, const V&... v) {
  (w.put(v), ...);
}
template <class... V>
bool get_all(StateReader& r, V&... v) {
  return (r.get(v) && ...);
}

}  // namespace

void encode_state(const cfg::InstrumentSpec& s, StateWriter& w) {
  put_all(w, s.activation_ns, s.expiration_ns, s.symbol);
  w.put(static_cast<std::uint8_t>(s.kind.index()));
  if (const auto* c = std::get_if<cfg::ContractKind>(&s.kind)) {
    w.put(c->underlying);
  } else if (const auto* o = std::get_if<cfg::OptionKind>(&s.kind)) {
    put_all(w, o->underlying, o->strike, o->right, o->binary);
  }
  put_all(w, s.price_increment, s.size_increment, s.lot_size, s.multiplier, s.margin_init,
          s.margin_maint, s.maker_fee, s.taker_fee, s.settlement_fee);
}
bool decode_state(StateReader& r, cfg::InstrumentSpec& s) {
  std::uint8_t kind = 0;
  if (!get_all(r, s.activation_ns, s.expiration_ns, s.symbol, kind)) return false;
  switch (kind) {
    case 0: s.kind = cfg::CashKind{}; break;
    case 1: s.kind = cfg::CurrencyPairKind{}; break;
    case 2: {
      cfg::ContractKind c;
      if (!r.get(c.underlying)) return false;
      s.kind = std::move(c);
      break;
    }
    case 3: {
      cfg::OptionKind o;
      if (!r.get(o.underlying) || !r.get(o.strike) || !r.get_enum(o.right, 2) ||
          !r.get(o.binary)) {
        return false;
      }
      s.kind = std::move(o);
      break;
    }
    case 4: s.kind = cfg::IndexKind{}; break;
    default: return false;
  }
  return get_all(r, s.price_increment, s.size_increment, s.lot_size, s.multiplier,
                 s.margin_init, s.margin_maint, s.maker_fee, s.taker_fee, s.settlement_fee);
}

void encode_state(const metrics::BacktestResult& res, StateWriter& w) {
  encode_state(res.metrics, w);
  w.put_array(res.equity.data(), res.equity.size());
  w.put_array(res.drawdown.data(), res.drawdown.size());
  w.put_array(res.returns.data(), res.returns.size());
  w.put(static_cast<std::uint64_t>(res.trades.size()));
  for (const metrics::Trade& t : res.trades) encode_state(t, w);
}
bool decode_state(StateReader& r, metrics::BacktestResult& res) {
  std::uint64_t count = 0;
  if (!decode_state(r, res.metrics) || !r.get_array(res.equity) || !r.get_array(res.drawdown) ||
      !r.get_array(res.returns) || !r.get(count)) {
    return false;
  }
  res.trades.clear();
  for (std::uint64_t k = 0; k < count; ++k) {
    metrics::Trade t;
    if (!decode_state(r, t)) return false;
    res.trades.push_back(std::move(t));
  }
  return true;
}

}  // namespace quillon::python
