// A minimal test harness for the C++ unit tests: TEST registers a case, CHECK and CHECK_EQ
// record a failure and carry on (so one run reports every broken check), and main (in
// check_main.cpp) runs the cases and prints the counts. Doubles compare bit for bit:
// results are meant to be reproducible to the last bit, so 0.1 + 0.2 is not 0.3, -0.0 is
// not 0.0, and a NaN equals a NaN (any payload) but nothing else.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace qtest {

struct Case {
  const char* name;
  void (*run)();
};

std::vector<Case>& cases();

struct Registrar {
  Registrar(const char* name, void (*run)()) { cases().push_back({name, run}); }
};

// Counts of the current run; the failing case is reported by main.
struct Tally {
  long checks = 0;
  long failures = 0;
};
Tally& tally();

void fail(const char* file, int line, const std::string& what);

// Lines naming what is being checked (a table row, say), printed with any failure inside
// their scope.
std::vector<std::string>& context_stack();
struct Context {
  template <class... T>
  explicit Context(const T&... parts) {
    std::ostringstream out;
    ((out << parts), ...);
    context_stack().push_back(out.str());
  }
  ~Context() { context_stack().pop_back(); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

template <class T>
std::string show(const T& x);
template <class T>
std::string show(const std::optional<T>& x);

inline std::string show(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g (%a)", x, x);
  return buf;
}
inline std::string show(const std::string& s) { return '"' + s + '"'; }
inline std::string show(const char* s) { return show(std::string(s)); }
inline std::string show(bool b) { return b ? "true" : "false"; }
template <class T>
std::string show(const std::optional<T>& x) {
  return x ? show(*x) : std::string("none");
}
template <class T>
std::string show(const T& x) {
  if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(x));
  } else {
    std::ostringstream out;
    out << x;
    return out.str();
  }
}

// Bit-exact for doubles, NaN payload-agnostic; == for everything else.
inline bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
template <class A, class B>
bool same(const A& a, const B& b) {
  return a == b;
}
template <class A, class B>
bool same(const std::optional<A>& a, const std::optional<B>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same(*a, *b);
}

template <class A, class B>
bool check_eq(const A& a, const B& b, const char* ta, const char* tb, const char* file,
              int line) {
  ++tally().checks;
  if (same(a, b)) return true;
  fail(file, line, std::string(ta) + " == " + tb + "\n    left:  " + show(a) +
                       "\n    right: " + show(b));
  return false;
}

inline bool check(bool ok, const char* text, const char* file, int line) {
  ++tally().checks;
  if (!ok) fail(file, line, text);
  return ok;
}

inline bool check_near(double a, double b, double tolerance, const char* ta, const char* tb,
                       const char* file, int line) {
  ++tally().checks;
  if (std::fabs(a - b) <= tolerance) return true;
  fail(file, line, std::string(ta) + " ~= " + tb + " within " + show(tolerance) +
                       "\n    left:  " + show(a) + "\n    right: " + show(b));
  return false;
}

}  // namespace qtest

#define QTEST_CAT2(a, b) a##b
#define QTEST_CAT(a, b) QTEST_CAT2(a, b)

#define TEST(name)                                                            \
  static void name();                                                         \
  static const ::qtest::Registrar QTEST_CAT(qtest_registrar_, name)(#name, name); \
  static void name()

#define CHECK(cond) ::qtest::check(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
#define CHECK_EQ(a, b) ::qtest::check_eq((a), (b), #a, #b, __FILE__, __LINE__)
#define CHECK_NEAR(a, b, tolerance) \
  ::qtest::check_near((a), (b), (tolerance), #a, #b, __FILE__, __LINE__)
#define CONTEXT(...) ::qtest::Context QTEST_CAT(qtest_context_, __LINE__)(__VA_ARGS__)
