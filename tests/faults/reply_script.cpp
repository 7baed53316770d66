#include "reply_script.h"

#include <algorithm>

#include "line/firmware_host.h"
#include "firmware_run.h"
#include "core/sim.h"
#include "line/uart.h"

namespace faults_test {
namespace {

constexpr uint8_t kFieldBusUart = 1;
constexpr size_t kMaxRecords = 512;
constexpr Time kMs = 1000000;
constexpr Time kAfterLastNs = 3000 * kMs;
// A master that still waits for a request after this long has stalled; the
// checker reports it, the run just must not go on for ever.
constexpr Time kRunCapNs = 900000 * kMs;

struct Record {
  Time gapNs;
  bool spontaneous;
  bool lineError;
  std::vector<uint8_t> bytes;
};

std::vector<Record> parse(const uint8_t* data, size_t size) {
  std::vector<Record> out;
  size_t i = 0;
  while (i + 2 <= size && out.size() < kMaxRecords) {
    const uint8_t gap = data[i], head = data[i + 1];
    i += 2;
    Record r;
    r.gapNs = gap < 0x80 ? gap * kMs / 4 : (gap - 0x80) * 2 * kMs;
    r.spontaneous = (head & 0x80) != 0;
    r.lineError = (head & 0x40) != 0;
    const size_t n = std::min<size_t>(head & 0x3F, size - i);
    r.bytes.assign(data + i, data + i + n);
    i += n;
    out.push_back(std::move(r));
  }
  return out;
}

class ScriptedReplies : public host::Endpoint {
 public:
  explicit ScriptedReplies(std::vector<Record> records) : records_(std::move(records)) {}

  void start() { advance(); }

  void onByte(host::Uart&, const host::LineByte& b) override {
    txEnd_ = b.start + b.charNs;
    ++txBytes_;
    // The request has ended if no byte follows this one back to back.
    host::Simulation::get().schedule(txEnd_, &ScriptedReplies::endCheck, this, txBytes_);
  }

 private:
  static void endCheck(void* ctx, uint64_t seen) {
    auto* self = static_cast<ScriptedReplies*>(ctx);
    if (seen != self->txBytes_ || !self->waiting_ || self->txEnd_ < self->waitFrom_) return;
    self->waiting_ = false;
    self->emit(self->records_[self->next_++], self->txEnd_);
    self->advance();
  }

  static void stop(void*, uint64_t) { host::Simulation::get().requestStop(); }

  void emit(const Record& r, Time from) {
    host::Uart& u = host::uart(kFieldBusUart);
    const Time t = u.sendBurst(r.bytes, u.rxFreeFrom(from + r.gapNs), r.lineError);
    cursor_ = std::max(cursor_, t);
    if (r.bytes.empty()) cursor_ = std::max(cursor_, from + r.gapNs);
  }

  void advance() {
    while (next_ < records_.size()) {
      if (!records_[next_].spontaneous) {
        waiting_ = true;
        waitFrom_ = cursor_;
        return;
      }
      emit(records_[next_++], cursor_);
    }
    host::Simulation::get().schedule(std::max(cursor_, host::Simulation::get().now()) + kAfterLastNs,
                                     &ScriptedReplies::stop, this);
  }

  std::vector<Record> records_;
  size_t next_ = 0;
  bool waiting_ = false;
  Time waitFrom_ = 0;
  Time cursor_ = 0;
  Time txEnd_ = 0;
  uint64_t txBytes_ = 0;
};

}  // namespace

ScriptResult runReplyScript(const uint8_t* data, size_t size) {
  resetSketchState();
  host::RunLimits limits;
  limits.stopAt = kRunCapNs;
  host::resetFirmware(limits);

  NullConsole console;
  ScriptedReplies bus(parse(data, size));
  BusChecker checker;
  host::attach(0, &console);
  host::attach(1, &bus);
  host::addObserver(&checker);
  bus.start();
  korvane_main();
  const Time end = host::Simulation::get().now();
  checker.finish(end);

  ScriptResult r;
  r.counts = checker.counts();
  r.violations = checker.violationCount();
  r.messages = checker.violations();
  r.simulatedNs = end;
  // Nothing of this run may outlive it: the next reset forgets the events.
  host::resetFirmware(host::RunLimits{});
  return r;
}

}  // namespace faults_test
