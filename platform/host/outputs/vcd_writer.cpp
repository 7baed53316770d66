#include "outputs/vcd_writer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "line/uart.h"

namespace host {
namespace {

constexpr char kIds[] = {'t', 'r', 'c', 'l'};  // one character per wire, in wire order
constexpr const char* kNames[] = {"bus_tx", "bus_rx", "console_tx", "led"};
constexpr uint32_t kDataBits = 8;

// Nearest microsecond of an instant given in tenths of a nanosecond: bit
// edges are computed from the byte's start each time, so the rounding of
// one never carries into the next.
uint64_t nearestUs(uint64_t tenthsNs) { return (tenthsNs + 5000) / 10000; }

}  // namespace

VcdWriter::VcdWriter(TextOutput& out, uint8_t ledLevel, Clock clock) : out_(out), clock_(clock) {
  tracks_[kLed].written = ledLevel ? 1 : 0;
  static const char kHead[] =
      "$version korvane host run $end\n"
      "$timescale 1 us $end\n"
      "$scope module korvane $end\n";
  put(kHead, sizeof kHead - 1);
  for (uint8_t w = 0; w < kWireCount; ++w) {
    char line[64];
    const int n = snprintf(line, sizeof line, "$var wire 1 %c %s $end\n", kIds[w], kNames[w]);
    put(line, static_cast<size_t>(n));
  }
  static const char kDefsEnd[] = "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  put(kDefsEnd, sizeof kDefsEnd - 1);
  for (uint8_t w = 0; w < kWireCount; ++w) {
    const char change[3] = {static_cast<char>('0' + tracks_[w].written), kIds[w], '\n'};
    put(change, sizeof change);
  }
  put("$end\n", 5);
}

void VcdWriter::onLineByte(const LineByte& b) {
  uint8_t wire;
  switch (b.wire) {
    case Wire::BusTx: wire = kBusTx; break;
    case Wire::BusRx: wire = kBusRx; break;
    case Wire::ConsoleTx: wire = kConsoleTx; break;
    default: return;  // nothing sends to the console port in these runs
  }
  flushBefore(clock_());
  Track& track = tracks_[wire];
  // Two bytes cannot share a line: one handed over before the last ended is
  // drawn right behind it, so that both stay readable.
  const Time start = std::max(b.start, track.lineFreeNs);
  track.lineFreeNs = start + b.charNs;

  const uint64_t start10 = uint64_t{start} * 10;
  addEdge(wire, nearestUs(start10), 0);  // start bit
  for (uint32_t i = 0; i < kDataBits; ++i) {
    addEdge(wire, nearestUs(start10 + (i + 1) * uint64_t{b.charNs}), (b.value >> i) & 1);
  }
  const uint64_t stop10 = start10 + (kDataBits + 1) * uint64_t{b.charNs};
  if (b.lineError) {
    // A framing error: the receiver found the stop bit low where it samples
    // it, in the middle. The line is back high for the last quarter of the
    // bit, so the next start bit still shows as an edge.
    addEdge(wire, nearestUs(stop10), 0);
    addEdge(wire, nearestUs(stop10 + uint64_t{b.charNs} * 3 / 4), 1);
  } else {
    addEdge(wire, nearestUs(stop10), 1);
  }
  endUs_ = std::max(endUs_, nearestUs(start10 + Uart::kBitsPerChar * uint64_t{b.charNs}));
}

void VcdWriter::onPin(uint8_t pin, uint8_t level, Time at) {
  if (pin != kLedPin) return;
  flushBefore(clock_());
  addEdge(kLed, nearestUs(uint64_t{at} * 10), level ? 1 : 0);
}

void VcdWriter::addEdge(uint8_t wire, uint64_t us, uint8_t level) {
  // A change at the very instant of reset is drawn a microsecond later: an
  // importer takes a wire's first value as its state before the capture,
  // and a start bit at 0 would show no falling edge.
  us = std::max<uint64_t>(us, 1);
  std::deque<Edge>& q = tracks_[wire].pending;
  if (!q.empty() && q.back().us >= us) {
    // Two changes in one microsecond: the line ends up at the later level.
    q.back().level = level;
    const uint8_t before = q.size() >= 2 ? q[q.size() - 2].level : tracks_[wire].written;
    if (before == level) q.pop_back();
    return;
  }
  const uint8_t tail = q.empty() ? tracks_[wire].written : q.back().level;
  if (tail != level) q.push_back(Edge{us, level});
}

void VcdWriter::flushBefore(Time now) {
  // Every edge still to come lies at or after now's microsecond.
  writeUpTo(nearestUs(uint64_t{now} * 10));
}

void VcdWriter::writeUpTo(uint64_t limitUs) {
  for (;;) {
    uint64_t t = limitUs;
    for (const Track& track : tracks_) {
      if (!track.pending.empty()) t = std::min(t, track.pending.front().us);
    }
    if (t >= limitUs) return;
    putTime(t);
    for (uint8_t w = 0; w < kWireCount; ++w) {
      std::deque<Edge>& q = tracks_[w].pending;
      if (q.empty() || q.front().us != t) continue;
      const char change[3] = {static_cast<char>('0' + q.front().level), kIds[w], '\n'};
      put(change, sizeof change);
      tracks_[w].written = q.front().level;
      q.pop_front();
    }
  }
}

void VcdWriter::putTime(uint64_t us) {
  lastTimeUs_ = us;
  char digits[24];
  char* p = digits + sizeof digits;
  *--p = '\n';
  do {
    *--p = static_cast<char>('0' + us % 10);
    us /= 10;
  } while (us != 0);
  *--p = '#';
  put(p, static_cast<size_t>(digits + sizeof digits - p));
}

void VcdWriter::put(const char* s, size_t n) {
  if (used_ + n > sizeof buf_) drain();
  memcpy(buf_ + used_, s, n);
  used_ += n;
}

void VcdWriter::drain() {
  if (used_ != 0 && !out_.write(buf_, used_)) failed_ = true;
  used_ = 0;
}

void VcdWriter::flushOut() { drain(); }

bool VcdWriter::finish(Time now) {
  writeUpTo(UINT64_MAX);
  const uint64_t endUs = std::max(nearestUs(uint64_t{now} * 10), endUs_);
  if (endUs > lastTimeUs_) putTime(endUs);
  drain();
  return !failed_;
}

}  // namespace host
