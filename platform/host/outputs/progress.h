// A progress line for long runs: firmware time, speed against the wall
// clock and, with --seconds, the time left. Drawn on standard error only
// when that is a terminal and the run has taken a couple of seconds, so
// pipes, files and short runs never see it; redrawn in place. Never where
// it could land inside console text (standard output on the same
// terminal), nor under a debugger, whose own output it would cut.
#pragma once

#include "board/core/kernel.h"

namespace host {

class ProgressLine {
 public:
  // True when the line may be drawn at all: standard error is a terminal,
  // not the one the console prints on (consoleOnStdout), and no debugger
  // traces the process.
  bool start(kernel::Time stopAt, bool realTime, bool consoleOnStdout);
  // Called as firmware time advances: cheap except when a redraw is due.
  void advance(kernel::Time now) {
    if (active_ && ++calls_ % callsPerClockRead_ == 0) maybeDraw(now);
  }
  // Takes the line away before other text goes to standard error.
  void clear();

 private:
  // In virtual time the clock advances millions of times a second: the wall
  // clock is read only now and then. In real time every advance may be
  // the last for a while.
  static constexpr unsigned kVirtualCallsPerClockRead = 1024;
  void maybeDraw(kernel::Time now);

  unsigned callsPerClockRead_ = 1;

  bool active_ = false;
  bool shown_ = false;
  unsigned calls_ = 0;
  kernel::Time stopAt_ = kernel::kForever;
  int64_t startWallNs_ = 0;
  int64_t lastDrawWallNs_ = 0;
};

}  // namespace host
