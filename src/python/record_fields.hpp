// Field tables of the records that are stored inside other records (the stop and target
// models, the cost breakdown of a trade), and the value counts of the enumerations stored
// in states. The tables of the records behind classes live beside their bindings.
#pragma once

#include <tuple>

#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "python/fields.hpp"

namespace quillon::python {

template <>
struct EnumCount<config::StopKind> {
  static constexpr std::size_t value = 4;
};
template <>
struct EnumCount<config::TargetKind> {
  static constexpr std::size_t value = 4;
};
template <>
struct EnumCount<metrics::ExitReason> {
  static constexpr std::size_t value = metrics::exit_reason_count;
};

template <>
struct RecordFields<config::StopModel> {
  using M = config::StopModel;
  static constexpr auto fields = std::make_tuple(
      Field<&M::kind>{"kind", kStateOnly}, Field<&M::percent>{"percent", kStateOnly},
      Field<&M::multiplier>{"multiplier", kStateOnly}, Field<&M::period>{"period", kStateOnly});
};

template <>
struct RecordFields<config::TargetModel> {
  using M = config::TargetModel;
  static constexpr auto fields = std::make_tuple(
      Field<&M::kind>{"kind", kStateOnly}, Field<&M::percent>{"percent", kStateOnly},
      Field<&M::multiplier>{"multiplier", kStateOnly}, Field<&M::period>{"period", kStateOnly},
      Field<&M::ratio>{"ratio", kStateOnly});
};

template <>
struct RecordFields<config::CostBreakdown> {
  using B = config::CostBreakdown;
  static constexpr auto fields = std::make_tuple(
      Field<&B::brokerage>{"brokerage", kStateOnly}, Field<&B::stt>{"stt", kStateOnly},
      Field<&B::exchange_txn>{"exchange_txn", kStateOnly},
      Field<&B::sebi_fee>{"sebi_fee", kStateOnly},
      Field<&B::stamp_duty>{"stamp_duty", kStateOnly}, Field<&B::gst>{"gst", kStateOnly});
};

}  // namespace quillon::python
