// The lines as a logic analyser records them, as a Value Change Dump: the
// field bus both ways, the console output and the LED, one 1-bit wire each,
// the serial lines at bit level (idle high, start bit, 8 data bits least
// significant first, stop bit), in microseconds from reset.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>

#include "board/board.h"
#include "line/line.h"
#include "outputs/text_output.h"

namespace host {

class VcdWriter final : public LineObserver {
 public:
  static constexpr uint8_t kLedPin = GREEN_LED;

  // The event loop's clock: no notification comes earlier than its now.
  using Clock = Time (*)();

  // Writes the header and every wire's level at #0 to `out`.
  VcdWriter(TextOutput& out, uint8_t ledLevel, Clock clock);

  // A byte's edges reach up to a character into the future, while other
  // wires may change before they are due: edges wait in per-wire queues
  // and are written once no notification can come before them, that is
  // when they are earlier than the clock's now. Each notification does
  // that first.
  void onLineByte(const LineByte& b) override;
  void onPin(uint8_t pin, uint8_t level, Time at) override;
  void flushBefore(Time now);

  // End of run at `now`: writes every edge, then one last timestamp so
  // that a viewer shows the final stop bits whole. False if the output did
  // not take all of it.
  bool finish(Time now);
  // Hands what is buffered to the output now (a real-time run does this
  // every second, so that the trace is never far behind).
  void flushOut();
  bool failed() const { return failed_; }

 private:
  enum : uint8_t { kBusTx, kBusRx, kConsoleTx, kLed, kWireCount };
  struct Edge {
    uint64_t us;
    uint8_t level;
  };
  struct Track {
    std::deque<Edge> pending;
    uint8_t written = 1;   // level after the last edge written
    Time lineFreeNs = 0;   // end of the last byte drawn (serial wires)
  };

  void addEdge(uint8_t wire, uint64_t us, uint8_t level);
  void writeUpTo(uint64_t limitUs);  // edges strictly before limitUs
  void put(const char* s, size_t n);
  void putTime(uint64_t us);
  void drain();

  // Text goes to the output in pieces of up to this, each ending with a
  // whole line. Small: the output has a ring of its own, and a run under a
  // tight memory limit must still start.
  static constexpr size_t kStageBytes = 16 * 1024;

  TextOutput& out_;
  Clock clock_;
  Track tracks_[kWireCount];
  uint64_t lastTimeUs_ = 0;  // last timestamp line written
  uint64_t endUs_ = 0;       // where the last byte drawn ends
  char buf_[kStageBytes];
  size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace host
