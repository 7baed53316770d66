// Host model of one UART: transmit timing as a double-buffered transmitter
// at 10 bit times per character, and reception into the portable buffer one
// character after the far end starts a byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "core/sim.h"
#include "line/line.h"

namespace host {

class Uart final : public WatchedPort {
 public:
  static constexpr uint32_t kBitsPerChar = host::kBitsPerChar;

  explicit Uart(uint8_t index) : index_(index) {}

  uint8_t index() const { return index_; }
  bool isOpen() const { return baud_ != 0; }
  uint32_t baud() const { return baud_; }
  Time charNs() const { return charNs_; }
  Wire txWire() const { return index_ == 0 ? Wire::ConsoleTx : Wire::BusTx; }
  Wire rxWire() const { return index_ == 0 ? Wire::ConsoleRx : Wire::BusRx; }

  void attach(Endpoint* endpoint) { endpoint_ = endpoint; }
  // The far end is a real device: what it delivers comes through receivedNow.
  void setFedByDevice(bool on) { fedByDevice_ = on; }
  bool fedByDevice() const { return fedByDevice_; }

  bool open(uint32_t baud);
  void startWrite(const uint8_t* buf, size_t n);

  // The far end sends a byte that begins on the line at `start` (not before
  // now); it lands in the receive buffer at the end of its stop bit.
  void sendToFirmware(uint8_t value, Time start, bool lineError = false);
  // The far end sends a burst: the bytes back to back, the first at `start`
  // (not before now). Returns the end of the last byte's stop bit. A slave
  // starts it once the line is free (rxFreeFrom); a script may have it
  // talk over bytes still arriving.
  Time sendBurst(const std::vector<uint8_t>& bytes, Time start, bool lineError = false);
  Time sendBurst(const std::vector<LineChar>& chars, Time start);
  // A byte a real device has already received: it lands now, or one
  // character after the byte before it, so a burst from one read reaches the
  // buffer at the line's pace, as it would on the board; and never before
  // the end of what the port is still sending, since a slave answers only
  // once the request is whole. Observers see it begin when it lands: when it
  // crossed the wire is not known here, and they may rely on no byte
  // starting before the clock's now. A byte that would land more than
  // kRxBacklogChars characters from now is an overrun: discarded, counted
  // and reported to the observers. False when it was discarded.
  bool receivedNow(uint8_t value, bool lineError = false);
  // A device that delivers faster than the line (a flood, a USB gadget that
  // ignores the baud rate) would otherwise queue bytes without limit, and
  // a valid reply behind them would land seconds late. 64 characters are
  // two of the port's 32-byte receive buffers and eight of the longest
  // reply this master reads; they drain in 67 ms at 9600 baud, inside the
  // 100 ms response timeout, so the first reply after a flood is read in
  // the poll that asked for it.
  static constexpr Time kRxBacklogChars = 64;
  uint64_t rxOverruns() const { return rxOverruns_; }
  // Overruns are told to the observers at most once a second of firmware
  // time, each time with every byte discarded since the last; this tells
  // what is still untold now (at the end of the run).
  void reportOverrunsNow();
  // The earliest instant the far end may begin its next byte.
  Time rxLineFree() const { return rxFreeAt_; }
  // The earliest instant at which a byte that receivedNow takes from now on
  // can land: after every byte already taken, and after the request.
  Time earliestLanding() const;
  // A device took the current write later than the model's line had it
  // (a late wake-up): its own transmitter is busy until `end`, and no reply
  // can have begun before. Landing times take it into account.
  void deviceSendingUntil(Time end) {
    if (end > deviceTxEnd_) deviceTxEnd_ = end;
  }
  // `start`, or later if a byte from the far end is still arriving then.
  Time rxFreeFrom(Time start) const { return start > rxFreeAt_ ? start : rxFreeAt_; }
  // When the write in progress is handed over whole and the port may take
  // the next; kForever if none is in progress.
  Time txHandedAt() const { return txHandingOver_ ? txHandedAt_ : kernel::kForever; }
  // Someone outside watches what this port sends (a terminal, a device).
  bool watchedOutside() const { return endpoint_ && endpoint_->seenOutside(); }
  Time watchedHandOver() const override { return watchedOutside() ? txHandedAt() : kernel::kForever; }
  // Character time the far end uses; kDefaultBaud's while the port is closed.
  Time rxCharNs() const;
  // Virtual time: a task would now wait until `deadline` for a byte. If
  // the next thing due anywhere is the next step of a burst on its way to
  // this port (a byte beginning, or landing), or the far end's own step
  // (Endpoint::stepInPlace), and it comes before then, it is taken here,
  // in the task (Simulation::takeOwnEventInPlace), and true: look at the
  // buffer again. Otherwise false: wait as usual. The task wants `wanted`
  // bytes, each after the first within gapNs of the one before: the steps
  // of the burst that its next reads would have taken in place, one by
  // one, are taken here too, at the same instants, up to that count.
  bool stepInPlace(Time deadline, size_t wanted, Time gapNs);

  void reset();

 private:
  static void transmitDone(void* ctx, uint64_t arg);
  static void byteArriving(void* ctx, uint64_t arg);
  static void byteReceived(void* ctx, uint64_t arg);
  static void byteLanded(void* ctx, uint64_t arg);
  static void overrunReport(void* ctx, uint64_t arg);

  // A burst from the far end, its characters back to back from
  // `firstStart`: one event in the queue at a time, at its next step.
  // Step s (at firstStart + s * ch) tells the observers that character s
  // begins, then lands character s - 1; with no observer to tell, the
  // steps begin at 1. So a burst costs one event a character instead of
  // a queue of them, and a task waiting for its bytes can take each step
  // itself (stepInPlace).
  struct RxRun {
    Uart* uart = nullptr;
    std::vector<LineChar> chars;
    Time firstStart = 0;
    Time ch = 0;
    size_t step = 0;  // the next step
    bool tell = false;
    bool active = false;
    Time stepAt() const { return firstStart + step * ch; }
  };
  template <typename ByteAt>
  Time startRun(size_t n, Time start, ByteAt byteAt);
  // One step of `run` at now (see RxRun): false once it was the last.
  bool takeStep(RxRun& run);
  static void runStep(void* ctx, uint64_t arg);
  // The active burst whose step is due first, or nullptr.
  RxRun* firstDue() const;
  // runStep for `run`'s steps due from now on, in the task (stepInPlace),
  // while nothing else is due and the task wants more; false, and nothing
  // changed, if the first one may not run here.
  bool landInPlace(RxRun& run, Time deadline, size_t wanted, Time gapNs);
  // landInPlace's steps, once its first one is taken; kWatched: the run
  // has observers to tell, or the simulation an advance hook.
  template <bool kWatched>
  bool landSteps(RxRun& run, Time deadline, Time until, size_t wanted, Time gapNs);

  uint8_t index_;
  uint32_t baud_ = 0;
  Time charNs_ = 0;
  Endpoint* endpoint_ = nullptr;
  bool fedByDevice_ = false;
  bool txAny_ = false;
  bool txHandingOver_ = false;  // a write's transmitDone is still to come
  Time txLastStart_ = 0;  // start of the last byte given to the line
  Time deviceTxEnd_ = 0;  // deviceSendingUntil
  Time txHandedAt_ = 0;
  Time rxFreeAt_ = 0;
  uint64_t rxOverruns_ = 0;
  uint64_t overrunUnreported_ = 0;
  bool overrunReportPending_ = false;
  bool overrunReported_ = false;
  Time overrunReportedAt_ = 0;
  // Bursts on their way; most of the time one, more while a far end talks
  // over its own bytes. Kept for their buffers once done.
  std::vector<std::unique_ptr<RxRun>> runs_;
};

Uart& uart(uint8_t index);

}  // namespace host
