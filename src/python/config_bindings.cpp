// Bindings of the configuration records: BacktestConfig, InstrumentConfig, StopConfig,
// TargetConfig, resolve_atr_period and indian_cost_schedule. Each class mirrors its core
// record field for field; runs read the record, never the Python object, after their start.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "python/fields.hpp"
#include "python/record_fields.hpp"
#include "python/record_state.hpp"
#include "python/toolkit.hpp"

namespace quillon::python {
namespace {

namespace cfg = quillon::config;

// ---- the six stop/target setters, shared by BacktestConfig and InstrumentConfig ----------

// BacktestConfig holds the global models; InstrumentConfig the per-instrument overrides.
void assign_model(cfg::BacktestConfig& c, const cfg::StopModel& m) { c.stop = m; }
void assign_model(cfg::BacktestConfig& c, const cfg::TargetModel& m) { c.target = m; }
// On an InstrumentConfig the same two model types land in the override fields instead, and the
// resolve_atr_period doc states that these overrides take precedence over the global models.
// Overloading on both the record type and the model type lets set_model_1 and set_model_atr stay
// generic.
void assign_model(cfg::InstrumentConfig& c, const cfg::StopModel& m) { c.stop_override = m; }
void assign_model(cfg::InstrumentConfig& c, const cfg::TargetModel& m) { c.target_override = m; }

// percent / ratio: stored as given, no range check.
template <class T, const auto& Sig, auto Make>
PyObject* set_model_1(T& record, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The value starts at 0.0 only so that it is initialized. A failed parse returns nullptr, which
  // tells the interpreter an exception is pending. The record is left unchanged in that case,
  // because assign_model runs only after a successful parse.
  double value = 0.0;
  if (!parse(Sig, args, nargs, kwnames, value)) return nullptr;
  // Make is a factory fixed at compile time, such as cfg::StopModel::fixed. Its model is assigned
  // over the stored one, so calling set_atr_stop and then set_fixed_stop leaves only the fixed
  // stop in place.
  assign_model(record, Make(value));
  Py_RETURN_NONE;
}

// (multiplier, period) of the ATR models.
template <class T, const auto& Sig, auto Make>
PyObject* set_model_atr(T& record, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  double multiplier = 0.0;
  std::uint64_t period = 0;
  // Arguments are read in the order of Sig's names, multiplier first and then period. The period
  // goes into an unsigned 64-bit value, so a call such as set_atr_stop(2.0, 14) stores the pair
  // (2.0, 14).
  if (!parse(Sig, args, nargs, kwnames, multiplier, period)) return nullptr;
  assign_model(record, Make(multiplier, period));
  Py_RETURN_NONE;
}

// The six setter signatures of one class, named "<Class>.<method>" for the messages.
template <const char* Class>
struct SetterSignatures;

// A string literal cannot be a template argument, so these named arrays exist to give
// SetterSignatures an address with linkage to be keyed on.
constexpr char backtest_config_name[] = "BacktestConfig";
constexpr char instrument_config_name[] = "InstrumentConfig";

// One specialization is stamped out per class. CLASS is a literal concatenated with each method
// name at compile time, so "BacktestConfig" ".set_fixed_stop" becomes
// "BacktestConfig.set_fixed_stop". The parameter names listed here must follow the argument order
// that set_model_1 and set_model_atr pass to parse.
#define QN_SETTER_SIGNATURES(CLASS, NAME)                                                     \
  template <>                                                                                 \
  struct SetterSignatures<NAME> {                                                             \
    static constexpr Signature<1> fixed_stop{CLASS ".set_fixed_stop", {{{"percent"}}}};       \
    static constexpr Signature<2> atr_stop{CLASS ".set_atr_stop",                             \
                                           {{{"multiplier"}, {"period"}}}};                   \
    static constexpr Signature<1> trailing_stop{CLASS ".set_trailing_stop", {{{"percent"}}}}; \
    static constexpr Signature<1> fixed_target{CLASS ".set_fixed_target", {{{"percent"}}}};   \
    static constexpr Signature<2> atr_target{CLASS ".set_atr_target",                         \
                                             {{{"multiplier"}, {"period"}}}};                 \
    static constexpr Signature<1> risk_reward_target{CLASS ".set_risk_reward_target",         \
                                                     {{{"ratio"}}}};                          \
  };
// The first argument is the message text and the second selects the specialization. If the two
// disagreed, a class would report another class's method names.
QN_SETTER_SIGNATURES("BacktestConfig", backtest_config_name)
QN_SETTER_SIGNATURES("InstrumentConfig", instrument_config_name)
#undef QN_SETTER_SIGNATURES

struct SetterDocs {
  // The docstrings are filled positionally by braced lists at the call sites. The order of these
  // fields must therefore match the order of the strings there.
  const char* fixed_stop;
  const char* atr_stop;
  const char* trailing_stop;
  const char* fixed_target;
  const char* atr_target;
  const char* risk_reward_target;
};

// Registers six methods on def and returns def so the calls can chain. Each method pairs one
// signature from SetterSignatures<Class> with one core factory: fixed, atr and trailing for stops,
// and fixed, atr and risk_reward for targets.
template <class T, const char* Class>
ClassDef<T>& add_model_setters(ClassDef<T>& def, const SetterDocs& docs) {
  using S = SetterSignatures<Class>;
  // `.template` is required because def's type depends on T, which makes method a dependent member
  // template. Each view() supplies the Python-visible name and parameters.
  return def
      .template method<set_model_1<T, S::fixed_stop, cfg::StopModel::fixed>>(S::fixed_stop.view(),
                                                                              docs.fixed_stop)
      .template method<set_model_atr<T, S::atr_stop, cfg::StopModel::atr>>(S::atr_stop.view(),
                                                                            docs.atr_stop)
      .template method<set_model_1<T, S::trailing_stop, cfg::StopModel::trailing>>(
          S::trailing_stop.view(), docs.trailing_stop)
      .template method<set_model_1<T, S::fixed_target, cfg::TargetModel::fixed>>(
          S::fixed_target.view(), docs.fixed_target)
      .template method<set_model_atr<T, S::atr_target, cfg::TargetModel::atr>>(
          S::atr_target.view(), docs.atr_target)
      .template method<set_model_1<T, S::risk_reward_target, cfg::TargetModel::risk_reward>>(
          S::risk_reward_target.view(), docs.risk_reward_target);
}

// ---- BacktestConfig ----------------------------------------------------------------------

// The "HH:MM" text of the constructor, kept as minutes after local midnight.
bool convert_squareoff_time(PyObject* obj, const char* name,
                            std::optional<std::uint32_t>& minutes) {
  // The text is optional. An empty result from convert clears the minutes, which the field doc
  // describes as disabling squareoff.
  std::optional<std::string> text;
  if (!convert(obj, name, text)) return false;
  if (!text) {
    minutes.reset();
    return true;
  }
  // parse_squareoff_time reports success through ok(). On failure its error is raised as the
  // Python exception, and false aborts the constructor. Given the minutes-after-midnight rule,
  // "15:20" is held as 15*60+20 = 920.
  auto parsed = cfg::parse_squareoff_time(*text);
  if (!parsed.ok()) {
    raise(parsed.error());
    return false;
  }
  // The minutes are assigned only after a successful parse, so a rejected string never leaves a
  // half-written value.
  minutes = parsed.value();
  return true;
}

}  // namespace

// The record's own defaults are the ones the signature shows.
template <>
struct RecordFields<cfg::BacktestConfig> {
  using C = cfg::BacktestConfig;
  // Each Field names a member together with its Python name, flags, default and optional
  // docstring. squareoff_time_minutes is bound twice. The kParam entry takes the "HH:MM"
  // constructor argument through convert_squareoff_time. The kRead | kState entry exposes the
  // stored minutes read-only and keeps them in the encoded state.
  static constexpr auto fields = std::make_tuple(
      Field<&C::initial_capital>{"initial_capital", kConfigField, 100000.0},
      Field<&C::fees>{"fees", kConfigField, 0.001},
      Field<&C::slippage>{"slippage", kConfigField, 0.0},
      Field<&C::upon_bar_close>{"upon_bar_close", kConfigField, true},
      Field<&C::apply_slippage>{
          "apply_slippage", kConfigField, true,
          "Whether `slippage` is applied to fills. Ignored entirely before 0.5.0."},
      Field<&C::periods_per_year>{
          "periods_per_year", kConfigField, none,
          "Explicit annualization factor; `None` infers it from bar spacing."},
      Field<&C::risk_free_rate>{"risk_free_rate", kConfigField, 0.0,
                                "Annual risk-free rate as a fraction."},
      Field<&C::session_minutes>{"session_minutes", kConfigField, none,
                                 "Trading minutes per session for intraday annualization.\n\n"
                                 "NSE equity 375, MCX 870, CDS 480. `0` marks a 24x7 market.\n"
                                 "`None` defaults to NSE."},
      Field<&C::fee_segment>{
          "fee_segment", kConfigField, none,
          "Itemized Indian cost segment, e.g. \"NSE\", \"NFO-OPT\", \"MCX-FUT\".\n\n"
          "When set, the engine charges the real regulatory schedule instead of\n"
          "the flat `fees` fraction, and reports the breakdown per trade."},
      Field<&C::max_positions>{"max_positions", kConfigField, none,
                               "Maximum concurrent open positions. `None` is unlimited."},
      Field<&C::max_drawdown_pct>{"max_drawdown_pct", kConfigField, none,
                                  "Drawdown percent that halts new entries. `None` disables."},
      Field<&C::legacy_annualization>{"legacy_annualization", kConfigField, false,
                                      "Reproduce pre-0.5.0 annualization constants."},
      Field<&C::fill_prob_limit>{
          "fill_prob_limit", kConfigField, 1.0,
          "Probability a marketable resting limit order fills (1.0 = always)."},
      Field<&C::fill_prob_slippage>{
          "fill_prob_slippage", kConfigField, 0.0,
          "Probability a stop/market fill slips one tick against the trader."},
      Field<&C::fill_seed>{"fill_seed", kConfigField, 0, "Seed for the stochastic-fill RNG."},
      Field<&C::bar_path_adaptive>{
          "bar_path_adaptive", kConfigField, false,
          "Infer intra-bar high/low order from candle geometry on stop/target\n"
          "conflicts; false keeps the legacy stop-first assumption."},
      Field<&C::queue_fill_model>{
          "queue_fill_model", kConfigField, false,
          "Fill resting limits from observed queue position (needs depth data)."},
      Field<&C::session_tz_offset_ns>{
          "session_tz_offset_ns", kConfigField, 0,
          "Offset for the trading date DAY orders expire on (0 = UTC)."},
      Field<&C::limit_slippage>{
          "limit_slippage", kConfigField, 0.0,
          "Adverse adjustment on limit fills, as a fraction of the limit price."},
      Field<&C::liquidate_on_margin_call>{
          "liquidate_on_margin_call", kConfigField, false,
          "Force-close positions on a margin call instead of only halting entries."},
      Field<&C::squareoff_time_minutes, nullptr, convert_squareoff_time>{"squareoff_time",
                                                                        kParam, none},
      Field<&C::squareoff_time_minutes>{
          "squareoff_time_minutes", kRead | kState, nullptr,
          "Squareoff time as minutes from local midnight; `None` disables.\n\n"
          "Set through the `squareoff_time` \"HH:MM\" argument, not directly."},
      // The global models, set only through the six setter methods.
      Field<&C::stop>{"stop", kStateOnly}, Field<&C::target>{"target", kStateOnly});
};

template <>
struct RecordFields<cfg::InstrumentConfig> {
  using C = cfg::InstrumentConfig;
  // All four constructor fields default to None. An InstrumentConfig built with no arguments
  // therefore carries neither sizing values nor model overrides.
  static constexpr auto fields = std::make_tuple(
      Field<&C::lot_size>{"lot_size", kConfigField, none},
      Field<&C::alloted_capital>{"alloted_capital", kConfigField, none},
      Field<&C::existing_qty>{"existing_qty", kConfigField, none},
      Field<&C::avg_price>{"avg_price", kConfigField, none},
      // The per-instrument overrides, set only through the six setter methods.
      Field<&C::stop_override>{"stop_override", kStateOnly},
      Field<&C::target_override>{"target_override", kStateOnly});
};

template <>
struct RecordFields<cfg::StopConfig> {
  using C = cfg::StopConfig;
  // Unlike the two config records, these fields carry kWrite | kState rather than kConfigField.
  // The factories below are the other way to fill them.
  static constexpr auto fields = std::make_tuple(
      Field<&C::stop_type>{"stop_type", kWrite | kState},
      Field<&C::percent>{"percent", kWrite | kState},
      Field<&C::multiplier>{"multiplier", kWrite | kState},
      Field<&C::period>{"period", kWrite | kState});
};

template <>
struct RecordFields<cfg::TargetConfig> {
  using C = cfg::TargetConfig;
  // This has the same layout as StopConfig plus ratio, which only the risk-reward factory uses.
  static constexpr auto fields = std::make_tuple(
      Field<&C::target_type>{"target_type", kWrite | kState},
      Field<&C::percent>{"percent", kWrite | kState},
      Field<&C::multiplier>{"multiplier", kWrite | kState},
      Field<&C::period>{"period", kWrite | kState}, Field<&C::ratio>{"ratio", kWrite | kState});
};

// The encoder<C> and decoder<C> installed by picklable use these overloads. Each one walks the
// record's field table, and a decode returns false when the state does not match that table.
void encode_state(const cfg::BacktestConfig& v, common::StateWriter& w) { encode_fields(v, w); }
bool decode_state(common::StateReader& r, cfg::BacktestConfig& v) { return decode_fields(r, v); }
void encode_state(const cfg::InstrumentConfig& v, common::StateWriter& w) { encode_fields(v, w); }
bool decode_state(common::StateReader& r, cfg::InstrumentConfig& v) {
  return decode_fields(r, v);
}
void encode_state(const cfg::StopConfig& v, common::StateWriter& w) { encode_fields(v, w); }
bool decode_state(common::StateReader& r, cfg::StopConfig& v) { return decode_fields(r, v); }
void encode_state(const cfg::TargetConfig& v, common::StateWriter& w) { encode_fields(v, w); }
bool decode_state(common::StateReader& r, cfg::TargetConfig& v) { return decode_fields(r, v); }

namespace {

// The signature is derived from the field table at compile time. It serves as both the
// constructor's parse signature and its Python-visible view, so the two cannot disagree.
constexpr auto sig_BacktestConfig = field_signature<cfg::BacktestConfig>("BacktestConfig");

PyTypeObject* build_backtest_config() {
  using C = cfg::BacktestConfig;
  // def is function-static, so it lives for the rest of the program and its constructor runs only
  // on the first call.
  static ClassDef<C> def("BacktestConfig", "Python-exposed backtest configuration.");
  def.constructor<construct_from_fields<C, sig_BacktestConfig>>(sig_BacktestConfig.view());
  add_field_properties(def);
  // The six strings follow SetterDocs order: the three stops first, then the three targets.
  add_model_setters<C, backtest_config_name>(
      def, {"Set fixed percentage stop-loss.", "Set ATR-based stop-loss.",
            "Set trailing stop-loss.", "Set fixed percentage take-profit.",
            "Set ATR-based take-profit.", "Set risk-reward based take-profit."});
  // Pickling goes through encoder<C> and decoder<C>, which reach encode_state and decode_state
  // above. build returns the finished type object for the registration.
  return def.picklable<encoder<C>, decoder<C>>().build();
}

// ---- InstrumentConfig --------------------------------------------------------------------

constexpr auto sig_InstrumentConfig = field_signature<cfg::InstrumentConfig>("InstrumentConfig");

PyTypeObject* build_instrument_config() {
  using C = cfg::InstrumentConfig;
  static ClassDef<C> def("InstrumentConfig", "Python-exposed per-instrument configuration.");
  // Only InstrumentConfig installs a repr here, taken from cfg::instrument_config_repr.
  def.constructor<construct_from_fields<C, sig_InstrumentConfig>>(sig_InstrumentConfig.view())
      .repr<cfg::instrument_config_repr>();
  add_field_properties(def);
  // These are the same six setters as BacktestConfig. assign_model routes them to stop_override
  // and target_override, and instrument_config_name makes their messages read
  // "InstrumentConfig.<method>".
  add_model_setters<C, instrument_config_name>(
      def, {"Set fixed percentage stop-loss override.", "Set ATR-based stop-loss override.",
            "Set trailing stop-loss override.", "Set fixed percentage take-profit override.",
            "Set ATR-based take-profit override.",
            "Set risk-reward based take-profit override."});
  return def.picklable<encoder<C>, decoder<C>>().build();
}

// ---- StopConfig / TargetConfig -----------------------------------------------------------

constexpr auto sig_StopConfig = field_signature<cfg::StopConfig>("StopConfig");
constexpr auto sig_TargetConfig = field_signature<cfg::TargetConfig>("TargetConfig");

// Static constructors: one float, or (multiplier, period).
template <const auto& Sig, auto Make>
PyObject* make_1(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Unlike set_model_1, which writes into an existing record, this builds a fresh config from the
  // factory and wraps it as a new Python object. Errors follow the same rule: nullptr after a
  // failed parse.
  double value = 0.0;
  if (!parse(Sig, args, nargs, kwnames, value)) return nullptr;
  return wrap(Make(value));
}
template <const auto& Sig, auto Make>
PyObject* make_atr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // This is the two-argument form for the atr factories, with period again read as unsigned.
  double multiplier = 0.0;
  std::uint64_t period = 0;
  if (!parse(Sig, args, nargs, kwnames, multiplier, period)) return nullptr;
  return wrap(Make(multiplier, period));
}

// These are the static-constructor signatures, and their names are the prefixes shown in argument
// errors.
constexpr Signature<1> sig_stop_fixed{"StopConfig.fixed", {{{"percent"}}}};
constexpr Signature<2> sig_stop_atr{"StopConfig.atr", {{{"multiplier"}, {"period"}}}};
constexpr Signature<1> sig_stop_trailing{"StopConfig.trailing", {{{"percent"}}}};
constexpr Signature<1> sig_target_fixed{"TargetConfig.fixed", {{{"percent"}}}};
constexpr Signature<2> sig_target_atr{"TargetConfig.atr", {{{"multiplier"}, {"period"}}}};
constexpr Signature<1> sig_target_risk_reward{"TargetConfig.risk_reward", {{{"ratio"}}}};

// StopConfig gets fixed, atr and trailing. TargetConfig gets fixed, atr and risk_reward, matching
// the factories each core type provides. Their docstrings are left empty.
PyTypeObject* build_stop_config() {
  using C = cfg::StopConfig;
  static ClassDef<C> def("StopConfig", "Python-exposed stop configuration.");
  def.constructor<construct_from_fields<C, sig_StopConfig>>(sig_StopConfig.view());
  return add_field_properties(def)
      .static_method<make_1<sig_stop_fixed, C::fixed>>(sig_stop_fixed.view(), "")
      .static_method<make_atr<sig_stop_atr, C::atr>>(sig_stop_atr.view(), "")
      .static_method<make_1<sig_stop_trailing, C::trailing>>(sig_stop_trailing.view(), "")
      .picklable<encoder<C>, decoder<C>>()
      .build();
}

PyTypeObject* build_target_config() {
  using C = cfg::TargetConfig;
  static ClassDef<C> def("TargetConfig", "Python-exposed target configuration.");
  def.constructor<construct_from_fields<C, sig_TargetConfig>>(sig_TargetConfig.view());
  return add_field_properties(def)
      .static_method<make_1<sig_target_fixed, C::fixed>>(sig_target_fixed.view(), "")
      .static_method<make_atr<sig_target_atr, C::atr>>(sig_target_atr.view(), "")
      .static_method<make_1<sig_target_risk_reward, C::risk_reward>>(
          sig_target_risk_reward.view(), "")
      .picklable<encoder<C>, decoder<C>>()
      .build();
}

// ---- functions ---------------------------------------------------------------------------

constexpr Signature<2> sig_resolve_atr_period{
    "resolve_atr_period", {{{"config", none}, {"instrument_config", none}}}};
constexpr char doc_resolve_atr_period[] =
    "Resolve the ATR period a backtest would use for stop/target computation.\n\n"
    "Mirrors the batch engine's resolution: per-instrument stop/target override\n"
    "the global config; the stop's period wins over the target's; `None` when\n"
    "neither is ATR-based. The Python strategy runner uses this to precompute\n"
    "the same ATR series the array path would.";

// The first parameter is the module object and is unused. The body runs inside guarded, which
// returns the lambda's result.
PyObject* py_resolve_atr_period(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Both parameters default to None, and an omitted or None argument leaves its optional empty.
    // resolve_atr_period() therefore passes two null pointers to the core function, which the doc
    // says yields None.
    std::optional<Ref<cfg::BacktestConfig>> config;
    std::optional<Ref<cfg::InstrumentConfig>> instrument_config;
    if (!parse(sig_resolve_atr_period, args, nargs, kwnames, config, instrument_config))
      return nullptr;
    // &**config unwraps the optional and then the Ref, giving the core function a pointer to the
    // record itself.
    return to_py(cfg::resolve_atr_period(config ? &**config : nullptr,
                                         instrument_config ? &**instrument_config : nullptr));
  });
}

constexpr Signature<1> sig_indian_cost_schedule{"indian_cost_schedule", {{{"segment"}}}};
constexpr char doc_indian_cost_schedule[] =
    "Export a segment's cost schedule, including the DP sell charge.\n\n"
    "This is the single numeric source of truth for cost-parity tests between\n"
    "this library and your own cost model: read the rates from here instead of\n"
    "copying them, so the two can never drift apart.\n\n"
    "`segment` is one of equity_intraday, equity_delivery, futures_nfo,\n"
    "options_nfo, futures_mcx, options_mcx, futures_cds, options_cds (any case).\n"
    "Returns a new dict of floats: brokerage_flat, brokerage_rate, stt_rate,\n"
    "exchange_txn_rate, stamp_duty_rate, sebi_turnover_rate, gst_rate and\n"
    "dp_sell_charge_per_isin_per_day. An unknown name raises ValueError.";

PyObject* py_indian_cost_schedule(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::string segment;
    // The segment must be a str. Per the doc, its case is ignored by the core lookup.
    if (!parse(sig_indian_cost_schedule, args, nargs, kwnames, segment)) return nullptr;
    // reply passes the schedule to the lambda only when indian_cost_schedule succeeded. The doc
    // documents a ValueError for an unknown segment name.
    return reply(cfg::indian_cost_schedule(segment), [](const cfg::CostSchedule& s) {
      // dict_of owns every to_py result handed to it. If any is null it builds no dict, releases
      // all values and returns nullptr, so a failed conversion cannot leak the others.
      return dict_of({
          {"brokerage_flat", to_py(s.brokerage_flat)},
          {"brokerage_rate", to_py(s.brokerage_rate)},
          {"stt_rate", to_py(s.stt_rate)},
          {"exchange_txn_rate", to_py(s.exchange_txn_rate)},
          {"stamp_duty_rate", to_py(s.stamp_duty_rate)},
          {"sebi_turnover_rate", to_py(s.sebi_turnover_rate)},
          {"gst_rate", to_py(s.gst_rate)},
          {"dp_sell_charge_per_isin_per_day", to_py(s.dp_sell_charge_per_isin_per_day)},
      });
    });
  });
}

// A namespace-scope object listing four classes and two functions. Class items pair a Python name
// with the builder that produces the type, and function items reuse each signature's view() as the
// name and parameter list.
const Registration registration{
    class_item("BacktestConfig", build_backtest_config),
    class_item("InstrumentConfig", build_instrument_config),
    class_item("StopConfig", build_stop_config),
    class_item("TargetConfig", build_target_config),
    function_item(sig_resolve_atr_period.view(), py_resolve_atr_period, doc_resolve_atr_period),
    function_item(sig_indian_cost_schedule.view(), py_indian_cost_schedule,
                  doc_indian_cost_schedule),
};

}  // namespace
}  // namespace quillon::python
