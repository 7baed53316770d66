// Real time: the lines of a log go out when the wall clock reaches the
// firmware instant at which each became final, not earlier (the firmware
// may run up to a second ahead of the wall clock) and not at whatever
// later moment the loop next happens to wake. Virtual time: passed on as
// they come.
#pragma once

#include <deque>
#include <string>

#include "core/sim.h"
#include "outputs/text_output.h"

namespace host {

class PacedLines final : public TextOutput {
 public:
  explicit PacedLines(TextOutput& out) : out_(out) {}

  // Taken always: what the output does with it is told there.
  bool write(const char* data, size_t n) override;
  // The run is over: everything held back goes out now, and every line
  // from now on as it comes.
  void flush();

 private:
  static void release(void* ctx, uint64_t);

  TextOutput& out_;
  std::deque<std::string> held_;
  bool over_ = false;
};

}  // namespace host
