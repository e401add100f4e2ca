// Test driver for the header-only helpers of src/common/ and the indicator lookbacks: one
// command per input line (tab-separated), one answer per output line. Floats cross as hex
// literals and texts as hex bytes, so nothing is lost on the way.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "common/extrema.hpp"
#include "common/random.hpp"
#include "common/time.hpp"
#include "indicators/indicators.hpp"

namespace {

using namespace quillon;

// The three parsers pass no end pointer, so text that is not a number reads as its longest numeric
// prefix, or 0 when there is none, and no error reaches the caller.
std::int64_t i64(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }
std::uint64_t u64(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }
double f64(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// The "%a" form spells the double exactly in hexadecimal, so the reader can recover every bit,
// including the sign of a zero and the difference between infinities and NaN.
std::string hexfloat(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

// Takes two hex digits at a time: "4142" becomes "AB". A lone trailing digit is dropped, and a
// pair that is not hex becomes a 0 byte.
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

// Each byte is read as unsigned char, so bytes above 0x7F index the table rather than going
// negative. The high nibble comes first: a newline gives "0a".
std::string tohex(const std::string& s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// A missing period field reads as 0. The second period r is passed only to the two-period
// lookbacks. A name outside the list answers "unknown".
std::string lookback(const std::vector<std::string>& a) {
  const std::string& name = a[1];
  const std::uint64_t p = a.size() > 2 ? u64(a[2]) : 0;
  const std::uint64_t r = a.size() > 3 ? u64(a[3]) : 0;
  std::uint64_t v = 0;
  if (name == "sma") v = indicators::sma_lookback(p);
  else if (name == "ema") v = indicators::ema_lookback(p);
  else if (name == "rsi") v = indicators::rsi_lookback(p);
  else if (name == "macd_line") v = indicators::macd_line_lookback(p);
  else if (name == "macd_signal") v = indicators::macd_signal_lookback(p, r);
  else if (name == "stochastic_k") v = indicators::stochastic_k_lookback(p);
  else if (name == "stochastic_d") v = indicators::stochastic_d_lookback(p, r);
  else if (name == "atr") v = indicators::atr_lookback(p);
  else if (name == "bollinger") v = indicators::bollinger_lookback(p);
  else if (name == "adx") v = indicators::adx_lookback(p);
  else if (name == "vwap") v = indicators::vwap_lookback();
  else if (name == "supertrend") v = indicators::supertrend_lookback(p);
  else if (name == "rolling") v = indicators::rolling_lookback(p);
  else return "unknown";
  return std::to_string(v);
}

// Field 0 names the command, and each branch reads its arguments from fixed positions after it.
// Texts enter and leave as hex so that tabs, newlines and NULs inside them cannot break the
// one-line, tab-separated protocol.
std::string answer(const std::vector<std::string>& a) {
  const std::string& cmd = a[0];
  if (cmd == "lookback") return lookback(a);
  if (cmd == "splitmix") {
    common::SplitMix64 g{u64(a[1])};
    const std::uint64_t count = u64(a[2]);
    std::string out;
    for (std::uint64_t i = 0; i < count; ++i) {
      // The copy is taken before next() advances g, so uniform() on the copy works from the same
      // state step. This ties each uniform to the raw word printed beside it, and each pair is
      // written as "raw,hexfloat" with a space between pairs.
      common::SplitMix64 copy = g;
      const std::uint64_t raw = g.next();
      const double u = copy.uniform();
      out += (i ? " " : "") + std::to_string(raw) + "," + hexfloat(u);
    }
    return out;
  }
  if (cmd == "floor_div") return std::to_string(common::floor_div(i64(a[1]), i64(a[2])));
  if (cmd == "floor_div_offset") {
    return std::to_string(common::floor_div_offset(i64(a[1]), i64(a[2]), i64(a[3])));
  }
  if (cmd == "local_day") return std::to_string(common::local_day(i64(a[1]), i64(a[2])));
  if (cmd == "lower") return tohex(common::ascii_lower(unhex(a[1])));
  if (cmd == "upper") return tohex(common::ascii_upper(unhex(a[1])));
  if (cmd == "iequals") return common::ascii_iequals(unhex(a[1]), unhex(a[2])) ? "1" : "0";
  if (cmd == "max") return hexfloat(common::max_ignoring_nan(f64(a[1]), f64(a[2])));
  if (cmd == "min") return hexfloat(common::min_ignoring_nan(f64(a[1]), f64(a[2])));
  return "unknown";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t')) fields.push_back(f);
    // A trailing empty field (an empty text) is not produced by getline.
    const auto tabs = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t'));
    while (fields.size() < tabs + 1) fields.emplace_back();
    // A blank line is padded to one empty field by the loop above, so it reaches answer and gets
    // "unknown".
    std::cout << (fields.empty() ? std::string("unknown") : answer(fields)) << '\n';
  }
  return 0;
}
