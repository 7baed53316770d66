#include "peers/coil_schedule.h"

#include "core/decimal.h"

#include <stdlib.h>

#include <cmath>

namespace host {

bool CoilSchedule::parse(const std::string& text, std::string* err) {
  std::vector<Step> steps;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t comma = text.find(',', pos);
    const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    const size_t colon = item.find(':');
    const std::string state = item.substr(0, colon);
    Step s{};
    if (state == "on") {
      s.on = true;
    } else if (state == "off") {
      s.on = false;
    } else {
      *err = "each step is on or off, optionally with :SECONDS";
      return false;
    }
    if (!steps.empty() && steps.back().lengthNs == kernel::kForever) {
      *err = "only the last step may go without a length";
      return false;
    }
    if (colon == std::string::npos) {
      s.lengthNs = kernel::kForever;
    } else {
      const std::string num = item.substr(colon + 1);
      double seconds = 0;
      if (!parseDecimal(num, &seconds) || seconds <= 0 || seconds > 1e9) {
        *err = "a step's length is a positive number of seconds";
        return false;
      }
      s.lengthNs = static_cast<kernel::Time>(std::llround(seconds * 1e9));
      if (s.lengthNs == 0) {
        *err = "a step's length is a positive number of seconds";
        return false;
      }
    }
    steps.push_back(s);
  }
  kernel::Time cycle = 0;
  for (const Step& s : steps) {
    if (s.lengthNs == kernel::kForever) {
      cycle = 0;
      break;
    }
    // The clock counts 2^64 ns (about 584 years): a longer cycle would
    // wrap round and switch the coil at the wrong times.
    if (s.lengthNs >= kernel::kForever - cycle) {
      *err = "the steps add up to more than 2^64 ns (about 584 years)";
      return false;
    }
    cycle += s.lengthNs;
  }
  steps_ = steps;
  cycleNs_ = cycle;
  return true;
}

bool CoilSchedule::at(kernel::Time t) const {
  if (cycleNs_) t %= cycleNs_;
  for (const Step& s : steps_) {
    if (s.lengthNs == kernel::kForever || t < s.lengthNs) return s.on;
    t -= s.lengthNs;
  }
  return steps_.back().on;
}

}  // namespace host
