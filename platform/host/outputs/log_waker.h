// Real time: the event log is written when the clock advances, but the
// instants that make its lines final need not be ones the clock stops at:
// a frame ends 3.5 characters after its last byte, and an LED change is
// logged when a task sets the pin, after that instant's advance. The next
// advance may be a poll period away. So the clock stops at each bus
// byte's possible frame end (an event that does nothing), and the log is
// brought up to date when a pin changes.
#pragma once

#include "core/sim.h"
#include "line/line.h"
#include "outputs/event_log.h"

namespace host {

class LogWaker final : public LineObserver {
 public:
  explicit LogWaker(EventLog& log) : log_(log) {}
  void onLineByte(const LineByte& b) override {
    if (b.wire != Wire::BusTx && b.wire != Wire::BusRx) return;
    Simulation::get().schedule(b.start + b.charNs + frameGapNs(b.charNs), &LogWaker::nothing, this);
  }
  void onPin(uint8_t, uint8_t, Time) override { log_.advance(Simulation::get().now()); }

 private:
  static void nothing(void*, uint64_t) {}
  EventLog& log_;
};

}  // namespace host
