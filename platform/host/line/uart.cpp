#include "line/uart.h"

#include <algorithm>
#include <vector>

#include "board/core/port.h"
#include "board/serial.h"

namespace host {
namespace {

Uart gUarts[2] = {Uart(0), Uart(1)};
// By wire, in the order they were added.
constexpr size_t kWires = 4;
std::vector<LineObserver*> gByteObservers[kWires];
std::vector<LineObserver*> gPinObservers;

std::vector<LineObserver*>& observersOf(Wire w) { return gByteObservers[static_cast<size_t>(w) % kWires]; }

// A byte's value and its line-error flag travel in one event argument.
uint64_t pack(uint8_t value, bool error) { return (uint64_t{error} << 8) | value; }

}  // namespace

void addObserver(LineObserver* o, uint8_t interest) {
  for (Wire w : {Wire::ConsoleTx, Wire::ConsoleRx, Wire::BusTx, Wire::BusRx}) {
    const bool bus = w == Wire::BusTx || w == Wire::BusRx;
    if ((interest & kLineBytes) || (bus && (interest & kBusBytes))) observersOf(w).push_back(o);
  }
  if (interest & kPins) gPinObservers.push_back(o);
}
void clearObservers() {
  for (std::vector<LineObserver*>& v : gByteObservers) v.clear();
  gPinObservers.clear();
}
bool observed(Wire wire) { return !observersOf(wire).empty(); }
void notifyByte(const LineByte& b) {
  for (LineObserver* o : observersOf(b.wire)) o->onLineByte(b);
}
namespace {
// A write's bytes to the observers, each at its start, observer by
// observer (none acts on what another is told). Out of line: the write
// with nobody watching keeps its registers (inlined, its every call saved
// more of them).
__attribute__((noinline)) void notifyRun(const LineRun& run) {
  for (LineObserver* o : observersOf(run.wire)) o->onLineRun(run);
}
}  // namespace
void notifyPin(uint8_t pin, uint8_t level, Time at) {
  for (LineObserver* o : gPinObservers) o->onPin(pin, level, at);
}
void notifyOverrun(Wire wire, Time at, uint64_t count) {
  for (LineObserver* o : observersOf(wire)) o->onOverrun(wire, at, count);
}

Uart& uart(uint8_t index) { return gUarts[index & 1]; }

bool Uart::open(uint32_t baud) {
  if (baud != 9600 && baud != 115200) return false;
  baud_ = baud;
  charNs_ = host::charNs(baud);
  if (endpoint_) endpoint_->onOpen(*this);
  return true;
}

void Uart::startWrite(const uint8_t* buf, size_t n) {
  // One transfer at a time, as on the chip, where a second one would take
  // over the driver's pointer and lose the rest of the first. This model
  // could queue both whole, and would hide a writer that skipped the lock.
  if (txHandingOver_) port::halt("a write reached a UART that was still taking the last one");
  Simulation& sim = Simulation::get();
  // In real time, a writer someone outside watches wakes the loop when its
  // sleeps end (sim.cpp); one writing to a pipe or a file need not.
  if (sim.realTime() && watchedOutside()) sim.noteOutsideTask();
  const Time t = sim.now();
  // A byte is handed over when the holding register is free, i.e. once the
  // byte before it has started; it starts when the line is free. So the
  // first waits for the last byte of the write before, if that has not
  // begun yet, and begins as it ends; the others follow back to back, each
  // handed over as the one before it begins.
  const bool busy = txAny_ && txLastStart_ + charNs_ > t;
  const Time first = busy ? txLastStart_ + charNs_ : t;
  const Time handed = n >= 2 ? first + (n - 2) * charNs_ : (n == 1 && busy ? std::max(t, txLastStart_) : t);
  // Observers and the far end learn of the bytes now, with their starts on
  // the line: they are already decided, and one event per byte would be
  // the simulation's largest cost.
  const LineRun run{txWire(), buf, n, first, charNs_, baud_};
  const bool tell = observed(txWire()) && !(endpoint_ && endpoint_->tellsObserversOfTx());
  // The observers hear of each byte at its own start; the far end then
  // takes the write whole, as it does untraced (the slave queues one frame
  // check where the request ends, not one inside it at every byte).
  if (tell) notifyRun(run);
  if (endpoint_) endpoint_->onBytes(*this, run);
  if (n > 0) txLastStart_ = run.startOf(n - 1);
  txAny_ = true;
  // Handed over at once, or later with nothing else to happen meanwhile:
  // the write ends here, at the instant the loop would have ended it.
  if (handed <= t || sim.advanceInPlace(handed)) {
    serialPort(index_)->onTransmitDone(0, txLastStart_ + charNs_);
  } else {
    txHandingOver_ = true;
    txHandedAt_ = handed;
    sim.schedule(handed, &Uart::transmitDone, this);
  }
}

void Uart::transmitDone(void* ctx, uint64_t) {
  auto* self = static_cast<Uart*>(ctx);
  self->txHandingOver_ = false;
  // The model knows each byte's start: the last one ends a character on.
  serialPort(self->index_)->onTransmitDone(0, self->txLastStart_ + self->charNs_);
}

void Uart::sendToFirmware(uint8_t value, Time start, bool lineError) {
  Simulation& sim = Simulation::get();
  start = std::max(start, sim.now());
  rxFreeAt_ = start + rxCharNs();
  // With nobody to tell of its start, the byte needs only its landing: one
  // event instead of two for every byte the built-in slave sends. Queued
  // now rather than at the byte's start, it could take another place among
  // events due at the very same nanosecond; the hour digest test checks
  // that a run without observers prints what a run with them does.
  if (!observed(rxWire())) {
    sim.schedule(rxFreeAt_, &Uart::byteReceived, this, pack(value, lineError));
    return;
  }
  sim.schedule(start, &Uart::byteArriving, this, pack(value, lineError));
}

Time Uart::earliestLanding() const {
  const Time txEnd = std::max(txAny_ ? txLastStart_ + charNs_ : 0, deviceTxEnd_);
  return std::max(rxFreeAt_ + rxCharNs(), txEnd);
}

template <typename ByteAt>
Time Uart::startRun(size_t n, Time start, ByteAt byteAt) {
  Simulation& sim = Simulation::get();
  const Time first = std::max(start, sim.now());
  const Time ch = rxCharNs();
  if (n == 0) return first;
  RxRun* run = nullptr;
  for (const std::unique_ptr<RxRun>& r : runs_) {
    if (!r->active) {
      run = r.get();
      break;
    }
  }
  if (!run) {
    runs_.push_back(std::make_unique<RxRun>());
    run = runs_.back().get();
    run->uart = this;
  }
  run->chars.resize(n);
  for (size_t i = 0; i < n; ++i) run->chars[i] = byteAt(i);
  run->firstStart = first;
  run->ch = ch;
  // Nobody to tell of a start: only the landings are steps. The hour
  // digest test checks that a run without observers prints what a run
  // with them does.
  run->tell = observed(rxWire());
  run->step = run->tell ? 0 : 1;
  run->active = true;
  const Time end = first + n * ch;
  rxFreeAt_ = end;
  sim.schedule(run->stepAt(), &Uart::runStep, run);
  return end;
}

// Forced inline: a reply burst steps through it in the task as well as in
// the loop, and out of line its call cost a fiftieth of a coil-off run.
__attribute__((always_inline)) inline bool Uart::takeStep(RxRun& run) {
  const size_t s = run.step++;
  const size_t n = run.chars.size();
  const bool more = s < n;
  // Character s begins as s - 1 lands, and was queued to begin before it
  // was queued to land: the observers hear of it first.
  if (run.tell && more) {
    const LineChar c = run.chars[s];
    notifyByte(LineByte{rxWire(), c.value, c.lineError, Simulation::get().now(), run.ch, baud_ ? baud_ : kDefaultBaud});
  }
  if (!more) run.active = false;
  if (s >= 1) {
    const LineChar c = run.chars[s - 1];
    serialPort(index_)->onReceive(c.value, c.lineError);
  }
  return more;
}

void Uart::runStep(void* ctx, uint64_t) {
  auto* run = static_cast<RxRun*>(ctx);
  if (run->uart->takeStep(*run)) Simulation::get().schedule(run->stepAt(), &Uart::runStep, run);
}

Uart::RxRun* Uart::firstDue() const {
  RxRun* first = nullptr;
  Time firstAt = kernel::kForever;
  for (const std::unique_ptr<RxRun>& r : runs_) {
    if (!r->active) continue;
    const Time at = r->stepAt();
    if (at < firstAt) {
      first = r.get();
      firstAt = at;
    }
  }
  return first;
}

bool Uart::stepInPlace(Time deadline, size_t wanted, Time gapNs) {
  // The burst whose step is due first; the queue's order says whether it
  // is the next thing due at all.
  RxRun* first = firstDue();
  if (first && first->stepAt() < deadline && landInPlace(*first, deadline, wanted, gapNs)) return true;
  // Or the far end's own step comes first: a slave that answers only once
  // the request's frame has ended.
  return endpoint_ && endpoint_->stepInPlace(deadline);
}

bool Uart::landInPlace(RxRun& run, Time deadline, size_t wanted, Time gapNs) {
  Simulation& sim = Simulation::get();
  Time until = 0;
  if (!sim.takeOwnEventInPlace(run.stepAt(), &Uart::runStep, &run, &until)) return false;
  // A run nobody watches (no observer, no advance hook) steps without the
  // tests a watched one needs at every step.
  if (run.tell || sim.hasAdvanceHook()) return landSteps<true>(run, deadline, until, wanted, gapNs);
  return landSteps<false>(run, deadline, until, wanted, gapNs);
}

template <bool kWatched>
bool Uart::landSteps(RxRun& run, Time deadline, Time until, size_t wanted, Time gapNs) {
  // takeStep, step after step, at the instants the loop would have run
  // it: the observers hear of each character as it begins and the advance
  // hook of each instant, the task would take each byte as it lands and
  // wait for the next one from then on, with nothing else due meanwhile
  // (before `until`, looked at again after the observers were told: they
  // may queue something). A step that lands no byte (one with a line
  // error) leaves the task's wait as it was; once a byte has landed here,
  // such a step is put back: the task would have taken that byte and begun
  // its next wait at its landing, and that wait's deadline must not start
  // from a later clock. The buffer holds what the task would have taken
  // already, so it stops short of filling up: a byte the task would have
  // taken could otherwise be dropped.
  Simulation& sim = Simulation::get();
  HardwareSerial& port = *serialPort(index_);
  const size_t limit = std::min<size_t>(wanted, HardwareSerial::kRxBufferBytes - 1);
  const size_t before = port.buffered();
  size_t landed = before;
  for (;;) {
    const bool more = takeStep(run);
    if (kWatched) sim.stepDone();
    if (!more) return true;
    const size_t now = port.buffered();
    if (now != landed) {
      landed = now;
      deadline = sim.now() + gapNs;
    }
    const Time next = run.stepAt();
    if (kWatched) until = std::min(until, sim.nextEventAt());
    const bool nextLandsNothing = run.chars[run.step - 1].lineError;
    if (landed >= limit || next >= deadline || next >= until || (nextLandsNothing && landed != before)) {
      sim.scheduleFirst(next, &Uart::runStep, &run);
      return true;
    }
    sim.stepInPlaceTo(next);
  }
}

Time Uart::sendBurst(const std::vector<uint8_t>& bytes, Time start, bool lineError) {
  return startRun(bytes.size(), start, [&](size_t i) { return LineChar{bytes[i], lineError}; });
}

Time Uart::sendBurst(const std::vector<LineChar>& chars, Time start) {
  return startRun(chars.size(), start, [&](size_t i) { return chars[i]; });
}

bool Uart::receivedNow(uint8_t value, bool lineError) {
  Simulation& sim = Simulation::get();
  const Time ch = rxCharNs();
  const Time land = std::max(sim.now(), earliestLanding());
  if (land > sim.now() + kRxBacklogChars * ch) {
    ++rxOverruns_;
    ++overrunUnreported_;
    if (!overrunReportPending_) {
      overrunReportPending_ = true;
      sim.schedule(rxFreeAt_, &Uart::overrunReport, this);
    }
    return false;
  }
  rxFreeAt_ = land;
  sim.schedule(land, &Uart::byteLanded, this, pack(value, lineError));
  return true;
}

namespace {
// While a flood goes on, one report a second is plenty.
constexpr Time kOverrunReportIntervalNs = 1000000000;
}  // namespace

void Uart::overrunReport(void* ctx, uint64_t) {
  // Runs when the backlog should have drained, or when the next line is
  // allowed. Discarded bytes do not extend the backlog, so during a flood
  // it drains every 67 ms and fills again at once: that alone must not
  // make a line.
  auto* self = static_cast<Uart*>(ctx);
  Simulation& sim = Simulation::get();
  const bool allowed = !self->overrunReported_ || sim.now() >= self->overrunReportedAt_ + kOverrunReportIntervalNs;
  if (self->overrunUnreported_ && allowed) self->reportOverrunsNow();
  const bool over = self->rxFreeAt_ <= sim.now();
  if (!self->overrunUnreported_ && over) {
    self->overrunReportPending_ = false;
    return;
  }
  // Bytes discarded since the last line wait for the next one; otherwise
  // look again when the backlog drains.
  const Time next = self->overrunUnreported_ ? self->overrunReportedAt_ + kOverrunReportIntervalNs : self->rxFreeAt_;
  sim.schedule(std::max(next, sim.now() + 1), &Uart::overrunReport, self);
}

void Uart::reportOverrunsNow() {
  if (!overrunUnreported_) return;
  Simulation& sim = Simulation::get();
  notifyOverrun(rxWire(), sim.now(), overrunUnreported_);
  overrunUnreported_ = 0;
  overrunReported_ = true;
  overrunReportedAt_ = sim.now();
}

void Uart::byteLanded(void* ctx, uint64_t arg) {
  auto* self = static_cast<Uart*>(ctx);
  notifyByte(LineByte{self->rxWire(), static_cast<uint8_t>(arg & 0xFF), ((arg >> 8) & 1) != 0,
                      Simulation::get().now(), self->rxCharNs(), self->baud_ ? self->baud_ : kDefaultBaud});
  byteReceived(ctx, arg);
}

Time Uart::rxCharNs() const { return charNs_ ? charNs_ : host::charNs(kDefaultBaud); }

void Uart::byteArriving(void* ctx, uint64_t arg) {
  auto* self = static_cast<Uart*>(ctx);
  Simulation& sim = Simulation::get();
  const Time ch = self->rxCharNs();
  notifyByte(LineByte{self->rxWire(), static_cast<uint8_t>(arg & 0xFF), ((arg >> 8) & 1) != 0, sim.now(), ch,
                      self->baud_ ? self->baud_ : kDefaultBaud});
  sim.schedule(sim.now() + ch, &Uart::byteReceived, self, arg);
}

void Uart::byteReceived(void* ctx, uint64_t arg) {
  auto* self = static_cast<Uart*>(ctx);
  serialPort(self->index_)->onReceive(static_cast<uint8_t>(arg & 0xFF), (arg >> 8) & 1);
}

void Uart::reset() {
  baud_ = 0;
  charNs_ = 0;
  endpoint_ = nullptr;
  fedByDevice_ = false;
  txAny_ = false;
  txHandingOver_ = false;
  txLastStart_ = 0;
  deviceTxEnd_ = 0;
  rxFreeAt_ = 0;
  for (const std::unique_ptr<RxRun>& r : runs_) r->active = false;
  rxOverruns_ = 0;
  overrunUnreported_ = 0;
  overrunReportPending_ = false;
  overrunReported_ = false;
  overrunReportedAt_ = 0;
}

}  // namespace host
