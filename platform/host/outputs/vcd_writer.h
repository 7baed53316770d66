// The lines as a logic analyser records them, as a Value Change Dump: the
// field bus both ways, the console output and the LED, one 1-bit wire each,
// the serial lines at bit level (idle high, start bit, 8 data bits least
// significant first, stop bit), in microseconds from reset.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/board.h"
#include "line/line.h"
#include "outputs/ring_queue.h"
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
  // that first. The whole trace is a few instructions a line: the busiest
  // runs write hundreds of megabytes of it.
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
  static constexpr uint64_t kTenthsPerUs = 10000;
  struct Edge {
    uint64_t us;
    uint8_t level;
  };
  // The edges of a serial wire sit at whole bit times from a byte's start.
  static constexpr uint32_t kBitEdges = 11;  // start, 8 data, stop, end of stop
  struct Track {
    RingQueue<Edge> pending;
    uint8_t written = 1;   // level after the last edge written
    Time lineFreeNs = 0;   // end of the last byte drawn (serial wires)
  };

  void addEdge(uint8_t wire, uint64_t us, uint8_t level);
  void writeUpTo(uint64_t limitUs);  // edges strictly before limitUs
  void putEdge(uint8_t wire);        // the wire's first pending edge, at its time
  // The wire's first pending edges before `beforeUs`, each at its time.
  void putRun(uint8_t wire, uint64_t beforeUs);
  void putTime(uint64_t us);
  void put(const char* s, size_t n);
  __attribute__((noinline)) void drain();

  // The piece that ends at a multiple of kCutAlignBytes into the stage's
  // text, or all of it if none does; the rest moves to the front.
  void drainAligned();
  void handOver(size_t n);  // the stage's first n bytes

  // Text goes to the output in pieces of up to kLinePieceBytes, each ending
  // with a whole line; or, to an output that takes every piece (a regular
  // file), in pieces of kStageBytes that end at multiples of kCutAlignBytes
  // into the text, lines cut where they fall: the kernel copies pieces that
  // large and that aligned into large page-cache pages, at about half the
  // system time of 16 kB pieces ending anywhere (a busy trace is hundreds
  // of megabytes). Each fits the output's ring; the stage is allocated
  // once, with the writer.
  static constexpr size_t kLinePieceBytes = 64 * 1024;
  static constexpr size_t kStageBytes = 256 * 1024;
  static constexpr size_t kCutAlignBytes = 64 * 1024;
  // A timestamp's last four digits change with every edge, the rest every
  // 10 ms.
  static constexpr uint64_t kTimeLowSpan = 10000;

  TextOutput& out_;
  Clock clock_;
  const bool cutAnywhere_;  // out_ takes every piece
  // The stage drains once text would pass this: a whole-line piece's
  // limit, or (cut anywhere) past kStageBytes, so that a full stage holds
  // a whole aligned piece.
  const size_t fillBytes_;
  uint64_t handedBytes_ = 0;  // all text handed to out_ so far
  Track tracks_[kWireCount];
  size_t pendingEdges_ = 0;  // over all tracks
  Time flushedAtNs_ = UINT64_MAX;  // the clock at the last flushBefore
  uint64_t lastTimeUs_ = 0;  // last timestamp line written
  // Timestamps only grow, most within a few milliseconds of the last: the
  // digits above the last four are kept from the last that changed them.
  struct TimeDigits {
    uint64_t highUs = 0;  // the last timestamp past 10 ms, its last four digits zero
    size_t bytes = 0;
    char text[24]{};      // '#' and the digits above the last four
  };
  // The longest line: '#', 20 digits and the newline.
  static constexpr size_t kTimeLineBytes = 22;
  // A timestamp and a change.
  static constexpr size_t kEdgeBytes = kTimeLineBytes + 3;
  TimeDigits time_;
  // A timestamp's leading digits are copied in as a block of fixed size:
  // the stage has the room beyond its end.
  char buf_[kStageBytes + kEdgeBytes + sizeof(TimeDigits::text)];
  size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace host
