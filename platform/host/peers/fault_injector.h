// Fault injection in the built-in slave: a field bus that lies. Each reply
// may be dropped, damaged, delayed or replaced; the line may carry noise,
// characters with framing errors and bursts longer than the master's receive
// buffer. Everything is drawn from one seeded generator, so a plan and a seed
// give the same run every time.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "board/serial.h"
#include "line/frame_assembler.h"
#include "line/line.h"
#include "line/master_timing.h"
#include "peers/modbus_slave.h"

namespace host {

enum class FaultKind : uint8_t {
  Drop,          // no reply
  Corrupt,       // one byte of the reply damaged (the CRC no longer matches)
  Exception,     // an exception reply instead of the answer
  Late,          // the reply begins after the master's response timeout
  WrongAddress,  // a well-formed reply from another slave address
  Truncate,      // the reply stops short
  Framing,       // a character received with a framing error, or a break
  Overflow,      // the reply followed by a burst longer than the receive buffer
  Garbage,       // random bytes at a random time, also during a request
  Silence,       // the slave is quiet for D seconds every P seconds
  WrongFunction, // a well-formed reply from slave 1 for another function
  Gap,           // a silence inside the reply, around the framing limits
  None,          // no fault: the reply goes out as it is (not a kind of the plan)
};
constexpr int kFaultKinds = 12;  // the plan's kinds: all but None
static_assert(static_cast<int>(FaultKind::None) == kFaultKinds, "None follows the plan's kinds");
// The plan's kinds, one row each: the name a plan gives it and a value for
// an example plan (a probability per reply; PERIOD:QUIET seconds for silence).
struct FaultKindInfo {
  FaultKind kind;
  const char* name;
  const char* example;
};
// In FaultKind's order: the parser, --help's example plan, the end-of-run
// counts and docs/faults.md all follow this table.
inline constexpr FaultKindInfo kFaultKindTable[kFaultKinds] = {
    {FaultKind::Drop, "drop", "0.02"},
    {FaultKind::Corrupt, "corrupt", "0.02"},
    {FaultKind::Exception, "exception", "0.01"},
    {FaultKind::Late, "late", "0.01"},
    {FaultKind::WrongAddress, "wrong-address", "0.01"},
    {FaultKind::Truncate, "truncate", "0.01"},
    {FaultKind::Framing, "framing", "0.01"},
    {FaultKind::Overflow, "overflow", "0.001"},
    {FaultKind::Garbage, "garbage", "0.01"},
    {FaultKind::Silence, "silence", "30:5"},
    {FaultKind::WrongFunction, "wrong-function", "0.01"},
    {FaultKind::Gap, "gap", "0.01"},
};
constexpr bool faultKindTableInOrder() {
  for (int k = 0; k < kFaultKinds; ++k) {
    if (static_cast<int>(kFaultKindTable[k].kind) != k) return false;
  }
  return true;
}
static_assert(faultKindTableInOrder(), "kFaultKindTable's rows follow FaultKind, one row each");
const char* faultName(FaultKind k);
// Every kind's name, comma-separated, in the plan's order.
std::string faultKindList();

struct FaultPlan {
  // Per reply. All but garbage exclude one another: at most one per reply.
  double probability[kFaultKinds] = {};
  Time silencePeriodNs = 0;  // 0: never quiet
  Time silenceNs = 0;

  bool empty() const;
  double p(FaultKind k) const { return probability[static_cast<int>(k)]; }
};

// Parses a --faults text such as "drop=0.02,late=0.01,silence=30:5". False,
// with one line in *err, on an unknown kind, a value that is not a number,
// a probability outside 0..1 or exclusive probabilities adding up past 1.
bool parseFaultPlan(const std::string& text, FaultPlan* plan, std::string* err);

// Deterministic generator (splitmix64): the same seed, the same faults.
class FaultRandom {
 public:
  explicit FaultRandom(uint64_t seed) : state_(seed) {}
  uint64_t next();
  double unit();                                 // [0, 1)
  uint64_t below(uint64_t n);                    // [0, n)
  Time between(Time lo, Time hi) { return lo + below(hi - lo + 1); }  // [lo, hi]

 private:
  uint64_t state_;
};

class FaultInjector final : public LineObserver {
 public:
  // A reply begins this long after the request's end at the earliest when
  // it is late: past the master's response timeout (100 ms), however its
  // millisecond clock is counted, so 2 ms more.
  static constexpr Time kLateMinNs = kResponseTimeoutNs + 2 * kNsPerMs;
  static constexpr Time kLateMaxNs = 300000000;
  static constexpr size_t kRxBufferBytes = HardwareSerial::kRxBufferBytes;  // the master's receive buffer

  FaultInjector(ModbusSlave& slave, const FaultPlan& plan, uint64_t seed);

  // Takes over the slave's reply hook and watches the field bus.
  void arm();

  uint64_t injected(FaultKind k) const { return injected_[static_cast<int>(k)]; }
  uint64_t repliesSeen() const { return replies_; }

  void onLineByte(const LineByte& b) override;
  void onPin(uint8_t, uint8_t, Time) override {}

 private:
  using Byte = LineChar;
  bool shape(std::vector<uint8_t>& reply, Time& start);
  void send(const std::vector<Byte>& bytes, Time start);
  Time gapSilence(Time ch);
  void garbageNow();
  static void garbageEvent(void* ctx, uint64_t arg);
  std::vector<uint8_t> randomBytes(size_t n);
  static std::vector<Byte> plain(const std::vector<uint8_t>& v);
  void count(FaultKind k) { ++injected_[static_cast<int>(k)]; }

  ModbusSlave& slave_;
  FaultPlan plan_;
  FaultRandom rng_;
  uint64_t injected_[kFaultKinds] = {};
  uint64_t replies_ = 0;
  bool garbageOnNextRequest_ = false;
  // The master writes a request in one call, its bytes back to back: a
  // byte after any silence at all begins the next one.
  static constexpr FrameRule kRequests{{0, false}, {0, false}, 0};
  FrameAssembler requests_{kRequests};
};

static_assert(FaultInjector::kLateMinNs > kResponseTimeoutNs + kNsPerMs,
              "a late reply must begin after the master's response timeout, even on a clock a tick behind");
static_assert(FaultInjector::kLateMaxNs > FaultInjector::kLateMinNs, "the late window is empty");

}  // namespace host
