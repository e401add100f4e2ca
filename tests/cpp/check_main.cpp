// Runs every registered case (or those whose names are given as arguments) and reports the
// counts; the exit status is non-zero when any check failed or a name matched no case.
#include <cstring>
#include <exception>

#include "check.hpp"

namespace qtest {

// Function-local statics are built on first use, so Registrar objects in other translation units
// can add cases during static initialisation whatever order those units start in.
std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

Tally& tally() {
  static Tally t;
  return t;
}

std::vector<std::string>& context_stack() {
  static std::vector<std::string> stack;
  return stack;
}

namespace {
// Read by fail to name the case in each report. It is empty until the first case starts.
const char* current_case = "";
}

void fail(const char* file, int line, const std::string& what) {
  ++tally().failures;
  std::fprintf(stderr, "FAIL %s (%s:%d)\n", current_case, file, line);
  for (const auto& c : context_stack()) std::fprintf(stderr, "    in %s\n", c.c_str());
  std::fprintf(stderr, "    %s\n", what.c_str());
}

}  // namespace qtest

int main(int argc, char** argv) {
  using namespace qtest;
  long ran = 0;
  long failed_cases = 0;
  // All names are checked before any case runs, so one misspelt name exits with 2 and nothing
  // runs.
  for (int a = 1; a < argc; ++a) {
    bool known = false;
    for (const auto& c : cases()) known = known || std::strcmp(c.name, argv[a]) == 0;
    if (!known) {
      std::fprintf(stderr, "no test case named %s\n", argv[a]);
      return 2;
    }
  }
  for (const auto& c : cases()) {
    if (argc > 1) {
      bool chosen = false;
      for (int a = 1; a < argc; ++a) chosen = chosen || std::strcmp(c.name, argv[a]) == 0;
      if (!chosen) continue;
    }
    current_case = c.name;
    const long before = tally().failures;
    // An escaping exception ends only its own case, counts as a single failure, and the loop goes
    // on to the next case.
    try {
      c.run();
    } catch (const std::exception& e) {
      fail("", 0, std::string("uncaught exception: ") + e.what());
    } catch (...) {
      fail("", 0, "uncaught exception");
    }
    ++ran;
    if (tally().failures != before) ++failed_cases;
  }
  std::printf("%ld cases, %ld checks, %ld failed checks in %ld cases\n", ran, tally().checks,
              tally().failures, failed_cases);
  // The status is also 1 when no case ran at all.
  return tally().failures == 0 && ran > 0 ? 0 : 1;
}
