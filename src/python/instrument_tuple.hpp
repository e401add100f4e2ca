// The instrument tuple of the universe runners: (timestamps, open, high, low, close, volume,
// entries, exits, direction, weight, symbol). A sequence of them (a str is refused) is
// converted element by element, each array copied into an owned buffer; a failure names
// the argument and says which instrument and element.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "python/python_api.hpp"
#include "runners/instrument.hpp"

namespace quillon::python {

struct InstrumentList {
  std::vector<runners::InstrumentInput> items;
  // Set before converting: a direction other than 1 or -1 ends the conversion at that
  // instrument with the direction ValueError, before later instruments and arguments are
  // converted (the basket's order). Unset, the runner checks directions itself.
  bool refuse_bad_direction = false;
};
bool convert(PyObject* obj, const char* name, InstrumentList& out);

// `None` or a dict of symbol -> InstrumentConfig.
struct InstrumentConfigMap {
  std::map<std::string, config::InstrumentConfig, std::less<>> by_symbol;
};
bool convert(PyObject* obj, const char* name, InstrumentConfigMap& out);

}  // namespace quillon::python
