// When the built-in slave's coil 0 is on: "on", "off", "on:5,off:3" (steps in
// seconds, repeating) or "off:2.5,on" (a last step without a length holds).
#pragma once

#include <string>
#include <vector>

#include "board/core/kernel.h"

namespace host {

class CoilSchedule {
 public:
  // False, with a reason in *err, on a malformed schedule.
  bool parse(const std::string& text, std::string* err);
  bool at(kernel::Time t) const;

 private:
  struct Step {
    bool on;
    kernel::Time lengthNs;  // kForever: holds
  };
  std::vector<Step> steps_{{false, kernel::kForever}};
  kernel::Time cycleNs_ = 0;  // 0: does not repeat
};

}  // namespace host
