// The fault plan, its parser and the injector that sits in the built-in
// slave's reply path and on the field bus (--faults wires it: faults.cpp).
#include "peers/fault_injector.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "core/decimal.h"
#include "line/uart.h"

namespace host {
namespace {

constexpr uint8_t kFieldBusUart = 1;
constexpr Time kSecondNs = 1000000000;
constexpr double kSilencePeriodMaxS = 1e6;  // keeps the period in nanoseconds far from wrapping
// Noise lands somewhere in the next second and a bit: across request,
// reply, console output and delay alike.
constexpr Time kGarbageWindowNs = 1200000000;
constexpr size_t kGarbageMaxBytes = 8;
constexpr size_t kOverflowExtraMaxBytes = 64;
// The master's limit between two received bytes, which a gap fault
// straddles; above a frame's end, so the three limits stay apart.
constexpr Time kGapInterCharNs = kInterCharTimeoutNs;
static_assert(kGapInterCharNs > 2 * frameGapNs(charNs(kDefaultBaud)), "the gap limits overlap");
const uint8_t kExceptionCodes[] = {1, 2, 3, 4, 6};

// Function codes a slave might answer with instead (none an exception).
const uint8_t kOtherFunctions[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0F, 0x10, 0x17, 0x2B};

// The kinds that decide what becomes of one reply; only one applies.
const FaultKind kExclusive[] = {FaultKind::Drop,         FaultKind::Corrupt,  FaultKind::Exception,
                                FaultKind::Late,         FaultKind::WrongAddress, FaultKind::Truncate,
                                FaultKind::Framing,      FaultKind::Overflow, FaultKind::WrongFunction,
                                FaultKind::Gap};

bool parseNumber(const std::string& text, double* v) { return parseDecimal(text, v); }

}  // namespace

const char* faultName(FaultKind k) {
  for (const FaultKindInfo& n : kFaultKindTable) {
    if (n.kind == k) return n.name;
  }
  return "?";
}

std::string faultKindList() {
  std::string list;
  for (const FaultKindInfo& n : kFaultKindTable) list += std::string(list.empty() ? "" : ", ") + n.name;
  return list;
}

bool FaultPlan::empty() const {
  for (double p : probability) {
    if (p > 0) return false;
  }
  return silencePeriodNs == 0;
}

bool parseFaultPlan(const std::string& text, FaultPlan* plan, std::string* err) {
  *plan = FaultPlan{};
  bool given[kFaultKinds] = {};
  size_t pos = 0;
  if (text.empty()) {
    *err = "empty: give kind=probability pairs";
    return false;
  }
  while (pos <= text.size()) {
    const size_t comma = std::min(text.find(',', pos), text.size());
    const std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    const size_t eq = item.find('=');
    const std::string name = item.substr(0, eq);
    int kind = -1;
    for (const FaultKindInfo& n : kFaultKindTable) {
      if (name == n.name) kind = static_cast<int>(n.kind);
    }
    if (kind < 0) {
      *err = "unknown kind '" + name + "'; the kinds are " + faultKindList();
      return false;
    }
    if (eq == std::string::npos) {
      *err = "'" + name + "' needs a value";
      return false;
    }
    if (given[kind]) {
      *err = "'" + name + "' given twice";
      return false;
    }
    given[kind] = true;
    const std::string value = item.substr(eq + 1);
    if (static_cast<FaultKind>(kind) == FaultKind::Silence) {
      // P:D, seconds: quiet for the last D seconds of every P.
      const size_t colon = value.find(':');
      double period = 0, quiet = 0;
      if (colon == std::string::npos || !parseNumber(value.substr(0, colon), &period) ||
          !parseNumber(value.substr(colon + 1), &quiet)) {
        *err = "silence '" + value + "': give PERIOD:QUIET in seconds";
        return false;
      }
      if (period > kSilencePeriodMaxS) {
        *err = "silence '" + value + "': PERIOD is at most 1000000 seconds";
        return false;
      }
      // Judged as the injector will use them, in whole nanoseconds: 1e-9:5e-10
      // would otherwise round to a quiet as long as its period.
      const Time periodNs = period > 0 ? static_cast<Time>(period * kSecondNs + 0.5) : 0;
      const Time quietNs = quiet > 0 ? static_cast<Time>(quiet * kSecondNs + 0.5) : 0;
      if (periodNs == 0 || quietNs == 0 || quietNs >= periodNs) {
        *err = "silence '" + value + "': needs 0 < QUIET < PERIOD, each at least 1 ns";
        return false;
      }
      plan->silencePeriodNs = periodNs;
      plan->silenceNs = quietNs;
      continue;
    }
    double p = 0;
    if (!parseNumber(value, &p)) {
      *err = "'" + name + "': '" + value + "' is not a number";
      return false;
    }
    if (p < 0 || p > 1) {
      *err = "'" + name + "': probability " + value + " is outside 0..1";
      return false;
    }
    plan->probability[kind] = p;
  }
  double sum = 0;
  for (FaultKind k : kExclusive) sum += plan->p(k);
  if (sum > 1 + 1e-12) {
    *err = "the per-reply probabilities (all but garbage) add up to more than 1";
    return false;
  }
  return true;
}

uint64_t FaultRandom::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double FaultRandom::unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

uint64_t FaultRandom::below(uint64_t n) { return n ? next() % n : 0; }

FaultInjector::FaultInjector(ModbusSlave& slave, const FaultPlan& plan, uint64_t seed)
    : slave_(slave), plan_(plan), rng_(seed) {}

void FaultInjector::arm() {
  slave_.shapeReply = [this](std::vector<uint8_t>& reply, Time& start) { return shape(reply, start); };
  addObserver(this, kLineBytes);
}

std::vector<FaultInjector::Byte> FaultInjector::plain(const std::vector<uint8_t>& v) {
  std::vector<Byte> out;
  for (uint8_t b : v) out.push_back(Byte{b, false});
  return out;
}

std::vector<uint8_t> FaultInjector::randomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng_.next());
  return v;
}

void FaultInjector::send(const std::vector<Byte>& bytes, Time start) {
  Uart& u = uart(kFieldBusUart);
  u.sendBurst(bytes, u.rxFreeFrom(start));
}

void FaultInjector::garbageNow() { send(plain(randomBytes(1 + rng_.below(kGarbageMaxBytes))), 0); }

void FaultInjector::garbageEvent(void* ctx, uint64_t) { static_cast<FaultInjector*>(ctx)->garbageNow(); }

void FaultInjector::onLineByte(const LineByte& b) {
  if (b.wire != Wire::BusTx) return;
  const bool frameStart = requests_.beginsFrame(b.start);
  if (frameStart) requests_.close();
  requests_.add(b);
  if (!frameStart || !garbageOnNextRequest_) return;
  // Noise while the master is still talking: it lands in its receive buffer
  // during the request.
  garbageOnNextRequest_ = false;
  const size_t n = 1 + rng_.below(kGarbageMaxBytes);
  send(plain(randomBytes(n)), b.start + rng_.below(6 * b.charNs));
}

bool FaultInjector::shape(std::vector<uint8_t>& reply, Time& start) {
  ++replies_;
  const Time now = Simulation::get().now();
  if (plan_.silencePeriodNs && start % plan_.silencePeriodNs >= plan_.silencePeriodNs - plan_.silenceNs) {
    count(FaultKind::Silence);
    return false;
  }
  if (rng_.unit() < plan_.p(FaultKind::Garbage)) {
    count(FaultKind::Garbage);
    if (rng_.below(2)) {
      garbageOnNextRequest_ = true;
    } else {
      Simulation::get().schedule(now + rng_.below(kGarbageWindowNs), &FaultInjector::garbageEvent, this);
    }
  }
  double u = rng_.unit();
  FaultKind kind = FaultKind::None;
  for (FaultKind k : kExclusive) {
    if (u < plan_.p(k)) {
      kind = k;
      break;
    }
    u -= plan_.p(k);
  }
  if (kind == FaultKind::None || reply.size() < 2) return true;
  count(kind);
  switch (kind) {
    case FaultKind::Drop:
      return false;
    case FaultKind::Corrupt:
      // Any one byte, any bits: a burst of up to 8 bit errors, which the
      // CRC always catches.
      reply[rng_.below(reply.size())] ^= static_cast<uint8_t>(1 + rng_.below(255));
      return true;
    case FaultKind::Exception: {
      const uint8_t code = kExceptionCodes[rng_.below(sizeof kExceptionCodes)];
      reply = {reply[0], static_cast<uint8_t>(reply[1] | 0x80), code};
      appendCrc(reply);
      return true;
    }
    case FaultKind::Late:
      start += rng_.between(kLateMinNs, kLateMaxNs);
      return true;
    case FaultKind::WrongAddress:
      reply.resize(reply.size() - 2);
      reply[0] = static_cast<uint8_t>(2 + rng_.below(246));  // 2..247
      appendCrc(reply);
      return true;
    case FaultKind::Truncate:
      reply.resize(1 + rng_.below(reply.size() - 1));
      return true;
    case FaultKind::Framing: {
      std::vector<Byte> bytes = plain(reply);
      if (rng_.below(2)) {
        bytes[rng_.below(bytes.size())].lineError = true;
      } else {
        // A break: the line held low for a character, read as 00 with a
        // framing error.
        bytes.insert(bytes.begin() + static_cast<long>(rng_.below(bytes.size() + 1)), Byte{0x00, true});
      }
      send(bytes, start);
      return false;
    }
    case FaultKind::Overflow: {
      std::vector<Byte> bytes = plain(reply);
      const std::vector<Byte> burst = plain(randomBytes(kRxBufferBytes + 1 + rng_.below(kOverflowExtraMaxBytes)));
      bytes.insert(bytes.end(), burst.begin(), burst.end());
      send(bytes, start);
      return false;
    }
    case FaultKind::WrongFunction: {
      uint8_t func = reply[1];
      while (func == reply[1]) func = kOtherFunctions[rng_.below(sizeof kOtherFunctions)];
      reply.resize(reply.size() - 2);
      reply[1] = func;
      appendCrc(reply);
      return true;
    }
    case FaultKind::Gap: {
      // The reply in two parts, the silence between them on either side of
      // a limit a receiver frames by.
      const Time ch = uart(kFieldBusUart).rxCharNs();
      const size_t cut = 1 + rng_.below(reply.size() - 1);
      const Time silence = gapSilence(ch);
      const std::vector<uint8_t> head(reply.begin(), reply.begin() + static_cast<long>(cut));
      const std::vector<uint8_t> tail(reply.begin() + static_cast<long>(cut), reply.end());
      send(plain(head), start);
      send(plain(tail), uart(kFieldBusUart).rxLineFree() + silence);
      return false;
    }
    default:
      return true;
  }
}

Time FaultInjector::gapSilence(Time ch) {
  // Just under or just over: 1.5 characters (a broken frame, to the
  // standard), 3.5 (two frames), and the master's own 20 ms between the
  // ends of two bytes (one character less of silence).
  const Time limits[] = {ch * 3 / 2, ch * 7 / 2, kGapInterCharNs - ch};
  const Time limit = limits[rng_.below(3)];
  const Time off = rng_.between(ch / 20, ch / 4);
  return rng_.below(2) ? limit + off : limit - off;
}

}  // namespace host
