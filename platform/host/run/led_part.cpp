// LED changes on standard error: what a person at the board watches.
// Not with --events -: the log there has them already.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "board/board.h"
#include "line/firmware_host.h"
#include "outputs/event_log.h"
#include "outputs/progress.h"
#include "run/parts_impl.h"

namespace host {
namespace {

class LedReporter : public LineObserver {
 public:
  explicit LedReporter(const Run*& run) : run_(run) {}
  void onLineByte(const LineByte&) override {}
  void onPin(uint8_t pin, uint8_t level, Time at) override {
    if (pin != GREEN_LED || dead_) return;
    Simulation& sim = Simulation::get();
    // In real time the line goes out when the wall clock reaches the change.
    if (sim.realTime()) {
      sim.scheduleOutside(at, &LedReporter::show, this, (at << 1) | level);
    } else {
      print(level, at);
    }
  }

 private:
  static void show(void* ctx, uint64_t arg) { static_cast<LedReporter*>(ctx)->print(arg & 1, arg >> 1); }
  void print(uint8_t level, Time at) {
    if (dead_) return;
    if (run_ && run_->progress) run_->progress->clear();
    if (fprintf(stderr, "%s LED %s\n", formatSeconds(at).c_str(), level ? "on" : "off") < 0) {
      // Standard error is gone: say so where it can still be read.
      dead_ = true;
      const int err = errno;
      fprintf(stdout, "korvane: standard error: %s\n", err == EPIPE ? "closed by its reader (broken pipe)" : strerror(err));
      fflush(stdout);
      Simulation::get().fail(1);
    }
  }

  const Run*& run_;
  bool dead_ = false;
};

const Run* gRun = nullptr;
LedReporter gLed(gRun);

}  // namespace

void LedPart::setUp(Run& run) {
  gRun = &run;
  if (!run.eventsOnStderr) addObserver(&gLed, kPins);
}

}  // namespace host
