#include "bus_checker.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace faults_test {
namespace {

// What the master promises, in its own units.
constexpr Time kMs = 1000000;
constexpr Time kResponseTimeoutNs = 100 * kMs;
constexpr Time kInterCharNs = 20 * kMs;
constexpr Time kPassDelayNs = 1000 * kMs;
constexpr Time kTickNs = 250 * kMs;  // delays end on this grid
// The silence the master keeps before each request, from the last byte on
// the line: a pass that found the line quiet starts on its tick.
constexpr Time kFrameSilenceNs = 5 * kMs;
constexpr size_t kMaxDrainBytes = 256;
// The float's bit pattern on the console: 32 digits, a space and CRLF, with
// at most two status dumps (under 140 characters each) queued ahead of it.
constexpr Time kConsoleAllowanceNs = 400 * kMs;
constexpr Time kSlackNs = 5 * kMs;
// Closer than this to a deadline, the order of events decides: open.
constexpr Time kEpsNs = 1000;
constexpr Time kDefaultCharNs = host::charNs(host::kDefaultBaud);
constexpr size_t kMaxMessages = 20;

const uint8_t kPoll[8] = {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA};
const uint8_t kWriteHead[7] = {0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04};

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
    s += buf;
  }
  return s;
}

std::string seconds(Time t) {
  char buf[32];
  snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64, t / 1000000000u, (t / 1000u) % 1000000u);
  return buf;
}

std::string millis(Time t) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(t) / 1e6);
  return buf;
}

uint32_t floatBits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

}  // namespace

bool crcOk(const uint8_t* p, size_t n) {
  if (n < 3) return false;
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i + 2 < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return p[n - 2] == (crc & 0xFF) && p[n - 1] == (crc >> 8);
}

BusChecker::BusChecker() = default;

BusChecker::Type BusChecker::Frame::type() const {
  if (bytes.size() < 2 || bytes[0] != 0x01) return Type::Unknown;
  if (bytes[1] == 0x01) return Type::Poll;
  if (bytes[1] == 0x10) return Type::Write;
  return Type::Unknown;
}

void BusChecker::violation(Time at, const std::string& what) {
  ++violations_;
  if (messages_.size() < kMaxMessages) messages_.push_back(seconds(at) + " " + what);
}

std::string BusChecker::context(Time from, Time to) const {
  std::string s;
  for (const RxByte& r : rx_) {
    if (r.land <= from || r.land > to) continue;
    char buf[48];
    snprintf(buf, sizeof buf, "%s%02X@%s%s", s.empty() ? "" : " ", r.value, seconds(r.land).c_str(), r.lineError ? "!" : "");
    s += buf;
  }
  return s.empty() ? "nothing" : s;
}

void BusChecker::onLineByte(const host::LineByte& b) {
  if (b.wire == host::Wire::BusTx) {
    txByte(b);
  } else if (b.wire == host::Wire::BusRx) {
    rx_.push_back(RxByte{b.start, b.start + b.charNs, b.value, b.lineError});
  }
}

void BusChecker::onPin(uint8_t pin, uint8_t level, Time at) {
  if (pin == 76) led_.emplace_back(at, level);
}

void BusChecker::slaveWrite(Time at, float value) { slaveWrites_.emplace_back(at, value); }

uint8_t BusChecker::ledAt(Time t) const {
  uint8_t level = 0;
  for (const auto& c : led_) {
    if (c.first >= t) break;
    level = c.second;
  }
  return level;
}

void BusChecker::prune(Time before) {
  while (!rx_.empty() && rx_.front().land < before) rx_.pop_front();
  while (led_.size() > 1 && led_[1].first < before) led_.pop_front();
}

void BusChecker::txByte(const host::LineByte& b) {
  if (haveOpen_ && b.start <= frames_.back().end) {
    frames_.back().bytes.push_back(b.value);
    frames_.back().end = b.start + b.charNs;
    return;
  }
  if (haveOpen_) {
    const Frame& closing = frames_.back();
    checkFrame(closing);
    if (frames_.size() >= 2) {
      step(frames_[frames_.size() - 2], closing.start, closing.type());
      frames_.erase(frames_.begin());
    }
  }
  Frame f;
  f.start = b.start;
  f.end = b.start + b.charNs;
  f.bytes.push_back(b.value);
  frames_.push_back(std::move(f));
  haveOpen_ = true;
}

void BusChecker::checkFrame(const Frame& f) {
  const bool poll = f.bytes.size() == 8 && memcmp(f.bytes.data(), kPoll, 8) == 0;
  const bool write = f.bytes.size() == 13 && memcmp(f.bytes.data(), kWriteHead, 7) == 0 && crcOk(f.bytes.data(), 13);
  if (!poll && !write) violation(f.start, "bus_tx frame is not one of the two requests: " + hex(f.bytes.data(), f.bytes.size()));
}

void BusChecker::finish(Time now) {
  if (!haveOpen_) {
    if (now > kResponseTimeoutNs + kConsoleAllowanceNs) violation(now, "the master never sent a request");
    return;
  }
  const Frame& last = frames_.back();
  const size_t want = last.type() == Type::Write ? 13 : 8;
  if (last.end < now || last.bytes.size() >= want) checkFrame(last);
  if (frames_.size() >= 2) step(frames_[frames_.size() - 2], last.start, last.type());
  // The last request: nothing may keep the master from the next one for
  // longer than the worst exchange, or it has stalled.
  Time bound = (last.end - last.start) + kResponseTimeoutNs + kConsoleAllowanceNs + kPassDelayNs + kTickNs + kSlackNs;
  size_t n = 0;
  for (const RxByte& r : rx_) n += r.land > last.start;
  bound += (n + 2) * (kInterCharNs + kDefaultCharNs);
  if (now - last.start > bound) {
    violation(now, "stalled: no request for " + millis(now - last.start) + " after the one at " + seconds(last.start));
  }
}

// One request and what followed it until the next one began at t.
BusChecker::Outcome BusChecker::exchange(const Frame& p, Time t, Type nextType) {
  Outcome o;
  const Time ch = p.bytes.empty() ? kDefaultCharNs : (p.end - p.start) / p.bytes.size();
  // The write returns once its last byte is handed to the transmitter, when
  // the one before it starts; the response timeout counts from there.
  const Time writeReturn = p.end - 2 * ch;
  const Time deadline = writeReturn + kResponseTimeoutNs;
  const Type type = p.type();

  std::vector<RxByte> s;  // what the port kept, in order
  size_t onLine = 0;
  bool errored = false;
  for (const RxByte& r : rx_) {
    // A byte landing as the next request starts is already in the buffer:
    // the master had it before it sent, and discards it with the rest.
    if (r.land > t) break;
    if (r.land <= p.start) continue;
    ++onLine;
    if (r.start <= p.end) o.collided = true;
    if (r.lineError) {
      errored = true;
      continue;
    }
    s.push_back(r);
  }
  counts_.rxBytes += onLine;

  // No stall.
  Time bound = (p.end - p.start) + kResponseTimeoutNs + (onLine + 2) * (kInterCharNs + ch) + kSlackNs;
  if (type == Type::Write) bound += kPassDelayNs + kTickNs;
  if (type == Type::Poll && nextType != Type::Poll) bound += kConsoleAllowanceNs;
  if (t - p.start > bound) {
    violation(t, "stalled: " + millis(t - p.start) + " from the request at " + seconds(p.start) + " to the next, bound " +
                     millis(bound));
  }
  counts_.maxGapNs = std::max(counts_.maxGapNs, t - p.end);

  // Every request begins after 3.5 characters of silence on the line, in
  // either direction: the master's own last frame, and any byte it could
  // have seen (one that landed by the time the request began).
  const Time silence = ch * 7 / 2;
  if (t + kEpsNs < p.end + silence) {
    violation(t, "request only " + millis(t - p.end) + " after the one before it");
  }
  // A character received with a line error is discarded by the port: the
  // master never learns of it. And a line that never falls quiet gets its
  // request after a frame's worth of bytes.
  const RxByte* lastSeen = nullptr;
  const RxByte* prev = nullptr;
  size_t busyRun = 0;
  for (auto r = rx_.rbegin(); r != rx_.rend(); ++r) {
    if (r->land > t || r->lineError) continue;
    if (prev && prev->land - r->land > kFrameSilenceNs + kEpsNs) break;
    if (!lastSeen) lastSeen = &*r;
    prev = &*r;
    ++busyRun;
  }
  if (lastSeen && lastSeen->land + silence > t + kEpsNs && busyRun < kMaxDrainBytes) {
    violation(t, "request only " + millis(t - lastSeen->land) + " after a byte it received: " +
                     context(lastSeen->land - silence, t));
  }
  if (type == Type::Unknown) return o;

  const uint8_t func = type == Type::Poll ? 0x01 : 0x10;
  const size_t fullLen = type == Type::Poll ? 6 : 8;
  // Every place in `v` where a well-formed Read Coils reply could have been
  // read whole: what storage1 may have taken when the order is open.
  auto possibleValues = [&](const std::vector<RxByte>& v) {
    uint8_t bits = 0;
    for (size_t i = 0; i + 6 <= v.size(); ++i) {
      bool linked = true;
      for (size_t k = 1; k < 6; ++k) linked = linked && v[i + k].land - v[i + k - 1].land <= kInterCharNs + kEpsNs;
      uint8_t r[6];
      for (size_t k = 0; k < 6; ++k) r[k] = v[i + k].value;
      if (linked && r[0] == 1 && r[1] == 1 && r[2] == 1 && crcOk(r, 6)) bits |= r[3] == 1 ? 2 : 1;
    }
    return bits;
  };
  // A reply the master's framing accepts, anywhere: it may stop reading there.
  auto containsReply = [&](const std::vector<RxByte>& v) {
    for (size_t i = 0; i < v.size(); ++i) {
      for (size_t len : {size_t{5}, fullLen}) {
        if (i + len > v.size()) continue;
        uint8_t r[8];
        for (size_t k = 0; k < len; ++k) r[k] = v[i + k].value;
        const uint8_t want = len == 5 ? static_cast<uint8_t>(func | 0x80) : func;
        if (r[0] == 1 && r[1] == want && crcOk(r, len)) return true;
      }
    }
    return false;
  };

  if (o.collided) {
    // Bytes that began while the request was going out: which of them the
    // master kept is open. It must still not talk over an unusable reply.
    ++counts_.collisions;
    o.possible = type == Type::Poll ? possibleValues(s) : 0;
    // Certain only when everything after the write returned is one chain
    // that began inside the response timeout and is still going at t.
    size_t first = 0;
    while (first < s.size() && s[first].land <= writeReturn) ++first;
    bool reading = first < s.size() && s[first].land + kEpsNs < deadline;
    for (size_t i = first + 1; reading && i < s.size(); ++i) reading = s[i].land - s[i - 1].land + kEpsNs < kInterCharNs;
    if (reading && t + kEpsNs < s.back().land + kInterCharNs && !containsReply(s) && s.size() < kMaxDrainBytes) {
      violation(t, "request sent while unusable bytes were still arriving after a collision: " + context(p.start, t));
    }
    return o;
  }

  if (s.empty() || s[0].land > deadline + kEpsNs) {
    // No reply began in time. Bytes after the timeout are discarded by the
    // next request.
    if (t + kEpsNs < deadline) {
      violation(t, "request sent " + millis(t - p.end) + " after the one before, with no reply, inside the response timeout");
    }
    if (type == Type::Poll) ++counts_.rejected;
    return o;
  }
  if (s[0].land + kEpsNs >= deadline) {
    // The first byte landed on the deadline itself.
    o.possible = type == Type::Poll ? possibleValues(s) : 0;
    if (type == Type::Poll) ++counts_.undecided;
    return o;
  }

  // The chain the master certainly read: each byte within the inter-character
  // limit of the one before.
  size_t chain = 1;
  while (chain < s.size() && s[chain].land - s[chain - 1].land + kEpsNs < kInterCharNs) ++chain;
  const bool chainOpen = chain < s.size() && s[chain].land - s[chain - 1].land <= kInterCharNs + kEpsNs;
  // The length the master reads: an exception's when the function code has
  // bit 7 set.
  const size_t aimed = (chain >= 2 && (s[1].value & 0x80)) ? 5 : fullLen;
  const Time quietFrom = s[chain - 1].land + kInterCharNs;

  if (chain >= aimed) {
    uint8_t r[8];
    for (size_t k = 0; k < aimed; ++k) r[k] = s[k].value;
    const uint8_t want = aimed == 5 ? static_cast<uint8_t>(func | 0x80) : func;
    const bool ok = r[0] == 1 && r[1] == want && crcOk(r, aimed);
    if (ok) {
      o.clean = aimed == fullLen && s.size() == aimed && !errored;
      if (o.clean) ++counts_.cleanExchanges;
      if (type == Type::Poll) {
        if (aimed == 6 && r[2] == 1) {
          o.accept = r[3] == 1 ? 1 : 0;
          ++counts_.accepted;
        } else {
          ++counts_.rejected;
        }
      }
      return o;
    }
    // Unusable: the master waits for the line to fall quiet (at most 256
    // more bytes) before it may talk.
    if (chain < aimed + kMaxDrainBytes && t + kEpsNs < quietFrom) {
      violation(t, "request sent while an unusable reply was still arriving: " + context(p.start, t));
    }
    if (type == Type::Poll) ++counts_.rejected;
    return o;
  }

  // The reply stopped short: the master's read timed out (or, on the edge,
  // went on with the next byte).
  if (t + kEpsNs < quietFrom) {
    violation(t, "request sent inside the inter-character limit of a short reply: " + context(p.start, t));
  }
  if (type == Type::Poll) {
    if (chainOpen) {
      o.possible = possibleValues(s);
      ++counts_.undecided;
    } else {
      ++counts_.rejected;
    }
  }
  return o;
}

void BusChecker::step(const Frame& f, Time nextStart, Type nextType) {
  const Outcome o = exchange(f, nextStart, nextType);
  const Type type = f.type();
  if (type == Type::Poll) {
    ++counts_.polls;
    if (o.accept >= 0) {
      allowed_ = o.accept ? 2 : 1;
    } else {
      allowed_ |= o.possible;
    }
    pollsSinceWrite_.push_back(allowed_);
    pollSinceWriteClean_ = o.clean;
    passStart_ = f.start;
  } else if (type == Type::Write) {
    ++counts_.writes;
    const uint8_t led = ledAt(nextStart);
    const char* said = led ? "on" : "off";
    if (pollsSinceWrite_.empty()) {
      violation(f.start, "value write without a coil poll before it");
    } else {
      const size_t m = pollsSinceWrite_.size();
      if (!(pollsSinceWrite_.back() & (led ? 2 : 1))) {
        violation(f.start, std::string("LED ") + said + " after the pass, but the last well-formed reply said otherwise");
      }
      if (lastDecision_ != Decision::Off && m != 1) {
        violation(f.start, "after an on-pass the next pass polls once; it polled " + std::to_string(m) + " times");
      }
      if (lastDecision_ == Decision::Off) {
        if (m < 2) {
          violation(f.start, "after an off-pass the master wrote again without waiting for the coil to read on");
        } else {
          if (!(pollsSinceWrite_[m - 2] & 2)) violation(f.start, "left the waiting loop though no reply said on");
          for (size_t i = 0; i + 2 < m; ++i) {
            if (pollsSinceWrite_[i] == 2) {
              violation(f.start, "stayed in the waiting loop after a well-formed reply said on");
              break;
            }
          }
        }
      }
    }
    // The value: the generator's next output on an on-pass, 0.0 otherwise.
    const std::vector<uint8_t>& v = f.bytes;
    if (v.size() == 13) {
      const uint32_t bits = (uint32_t{v[9]} << 24) | (uint32_t{v[10]} << 16) | (uint32_t{v[7]} << 8) | v[8];
      uint32_t expected = 0;
      if (led) {
        // Park-Miller from reset, reduced below 0xFFFF.
        generator_ = static_cast<int32_t>((int64_t{generator_} * 16807) % 2147483647);
        expected = floatBits(static_cast<float>(generator_ % 0xFFFF));
      }
      if (bits != expected) {
        char buf[96];
        snprintf(buf, sizeof buf, "%s-pass wrote bit pattern %08X, expected %08X", said, bits, expected);
        violation(f.start, buf);
      }
      if (slaveRecord_) {
        if (slaveWrites_.empty() || slaveWrites_.front().first > nextStart) {
          violation(f.start, "the slave has no record of this value write");
        } else {
          const auto w = slaveWrites_.front();
          slaveWrites_.pop_front();
          if (w.first != f.end || floatBits(w.second) != bits) {
            violation(f.start, "the slave recorded a different value or time for this write");
          }
        }
      }
    }
    // Pacing: passes start no closer than the delay allows, and a clean
    // on-pass begun on the tick grid is followed by the next one second on.
    if (!pollsSinceWrite_.empty()) {
      if (havePass_) {
        const Time gap = passStart_ - lastPassStart_;
        if (gap + kEpsNs < kPassDelayNs - kTickNs) violation(passStart_, "pass began only " + millis(gap) + " after the last");
        if (lastDecision_ == Decision::On) counts_.maxPassNs = std::max(counts_.maxPassNs, gap);
        if (lastPassCleanOn_ && lastPassStart_ % kTickNs == 0) {
          if (gap + kEpsNs < kPassDelayNs || gap > kPassDelayNs + kTickNs + kEpsNs) {
            violation(passStart_, "a clean on-pass took " + millis(gap) + ", not one second");
          }
          if (gap == kPassDelayNs) ++counts_.pacedSeconds;
        }
      }
      lastPassCleanOn_ = led && pollSinceWriteClean_ && o.clean;
      lastPassStart_ = passStart_;
      havePass_ = true;
    }
    if (led) {
      ++counts_.onPasses;
    } else {
      ++counts_.offPasses;
    }
    lastDecision_ = led ? Decision::On : Decision::Off;
    pollsSinceWrite_.clear();
  }
  if (nextStart > 2 * kDefaultCharNs) prune(nextStart - 2 * kDefaultCharNs);
}

}  // namespace faults_test
