// Starts the firmware in this process the way the board does: main() makes
// the two sketch tasks and hands over to the kernel, which returns at the
// run's stop time (or on a stop request) on the host.
#pragma once

#include <stdint.h>

#include "line/line.h"
#include "sketch_state.h"  // resetSketchState: each run starts from power-on state

int korvane_main();  // runtime/main.cpp's main, renamed for these tests

namespace faults_test {

// A console that listens and forgets.
class NullConsole : public host::Endpoint {
 public:
  void onByte(host::Uart&, const host::LineByte&) override {}
};

// Peak and current resident set of this process, in KiB (from /proc).
struct Memory {
  long rssKiB = 0;
  long peakKiB = 0;
};
Memory processMemory();

}  // namespace faults_test
