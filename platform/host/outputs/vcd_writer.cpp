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

// Nearest microsecond of an instant given in tenths of a nanosecond.
uint64_t nearestUs(uint64_t tenthsNs) { return (tenthsNs + 5000) / 10000; }

// Two digits a step, from a table: a trace is mostly timestamps.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of v ending just before `end`; returns where they begin.
char* digitsBefore(char* end, uint64_t v) {
  char* p = end;
  while (v >= 100) {
    const char* pair = kPairs + 2 * (v % 100);
    v /= 100;
    *--p = pair[1];
    *--p = pair[0];
  }
  if (v >= 10) {
    *--p = kPairs[2 * v + 1];
    *--p = kPairs[2 * v];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

}  // namespace

namespace {

// "#<us>\n" at `to`, from the digits kept when they cover `us`, formatted
// whole (and kept) otherwise; returns its end. Restricted pointers: the
// text written never changes the digits, so they stay in registers.
template <typename Digits>
__attribute__((noinline)) char* timeLineAnew(char* __restrict to, uint64_t us, Digits* __restrict t, uint64_t lowSpan) {
  char line[32];
  char* end = line + sizeof line;
  char* p = digitsBefore(end, us);
  *--p = '#';
  const size_t n = static_cast<size_t>(end - p);
  memcpy(to, p, n);
  to[n] = '\n';
  t->highUs = us / lowSpan * lowSpan;
  if (t->highUs != 0) {
    t->bytes = n - 4;
    memcpy(t->text, p, t->bytes);
  }
  return to + n + 1;
}

template <typename Digits>
inline char* timeLine(char* __restrict to, uint64_t us, Digits* __restrict t, uint64_t lowSpan) {
  if (us - t->highUs >= lowSpan || t->highUs == 0) return timeLineAnew(to, us, t, lowSpan);
  const uint32_t low = static_cast<uint32_t>(us - t->highUs);
  memcpy(to, t->text, sizeof t->text);
  to += t->bytes;
  memcpy(to, kPairs + 2 * (low / 100), 2);
  memcpy(to + 2, kPairs + 2 * (low % 100), 2);
  to[4] = '\n';
  return to + 5;
}

// One wire's edges e[0..n) while they lie before `beforeUs`, each with its
// timestamp, at *to; returns how many. The kept digits are copied in for
// the run and again only when an edge formats them anew; an edge within
// them is the digits' block, then its last four digits, the newline and
// its change as one 8-byte word.
template <typename Edge, typename Digits>
size_t runLines(char* __restrict* to, const Edge* __restrict e, size_t n, uint64_t beforeUs, char id,
                Digits* __restrict t, uint64_t lowSpan) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word's first byte is its lowest");
  // Bytes 4 to 7 of the word: "\n<level><id>\n", the level added per edge.
  const uint64_t change = (uint64_t{'\n'} | uint64_t{'0'} << 8 | uint64_t{static_cast<uint8_t>(id)} << 16 |
                           uint64_t{'\n'} << 24)
                          << 32;
  // The kept digits, as one word while they fit in one ('#' and up to 7
  // digits: timestamps under 10^11 us, 27 hours), else as the block.
  char high[sizeof t->text];
  uint64_t highWord = 0;
  uint64_t highUs = 0, span = 0;  // span 0: no digits kept, every edge anew
  size_t highBytes = 0;
  bool wide = false;
  const auto keep = [&] {
    highUs = t->highUs;
    span = highUs == 0 ? 0 : lowSpan;
    highBytes = t->bytes;
    wide = highBytes > sizeof highWord;
    memcpy(&highWord, t->text, sizeof highWord);
    if (wide) memcpy(high, t->text, sizeof high);
  };
  keep();
  char* out = *to;
  const Edge* p = e;
  const Edge* const end = e + n;
  for (; p != end && p->us < beforeUs; ++p) {
    const uint64_t us = p->us;
    if (us - highUs >= span) {
      out = timeLineAnew(out, us, t, lowSpan);
      out[0] = static_cast<char>('0' + p->level);
      out[1] = id;
      out[2] = '\n';
      out += 3;
      keep();
      continue;
    }
    const uint32_t low = static_cast<uint32_t>(us - highUs);
    uint16_t hi, lo;
    memcpy(&hi, kPairs + 2 * (low / 100), 2);
    memcpy(&lo, kPairs + 2 * (low % 100), 2);
    const uint64_t word = hi | uint64_t{lo} << 16 | change | uint64_t{p->level} << 40;
    if (wide) {
      memcpy(out, high, sizeof high);
    } else {
      memcpy(out, &highWord, sizeof highWord);
    }
    out += highBytes;
    memcpy(out, &word, sizeof word);
    out += sizeof word;
  }
  *to = out;
  return static_cast<size_t>(p - e);
}

}  // namespace

VcdWriter::VcdWriter(TextOutput& out, uint8_t ledLevel, Clock clock)
    : out_(out),
      clock_(clock),
      cutAnywhere_(out.takesEveryPiece()),
      fillBytes_(cutAnywhere_ ? kStageBytes + kEdgeBytes : kLinePieceBytes) {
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

  // A character's time in nanoseconds is one bit's in tenths of one. Edge
  // k lies k bit times after the start, drawn at its nearest microsecond
  // (half of one added before the division): a multiplication and a
  // division by a constant, which the compiler makes a multiplication too.
  const uint64_t bit10 = b.charNs;
  const uint64_t start10 = uint64_t{start} * 10;
  const uint64_t half = start10 + kTenthsPerUs / 2;
  const uint64_t startUs = half / kTenthsPerUs;
  const auto edgeUs = [half, bit10](uint32_t k) { return (half + k * bit10) / kTenthsPerUs; };

  // The levels of the start bit, the data bits and the stop bit, bit k for
  // edge k; a framing error leaves the stop bit low.
  const uint32_t levels = (uint32_t{b.value} | (b.lineError ? 0u : 1u << kDataBits)) << 1;
  constexpr uint32_t kStopEdge = kDataBits + 1;
  RingQueue<Edge>& q = track.pending;
  if (bit10 < kTenthsPerUs || startUs == 0 || (!q.empty() && q.back().us >= startUs)) {
    // Edges that may share a microsecond (bits shorter than one; a byte at
    // reset, whose start bit addEdge moves; a start bit on the byte
    // before's last edge): each merged as addEdge does.
    for (uint32_t k = 0; k <= kStopEdge; ++k) addEdge(wire, edgeUs(k), (levels >> k) & 1);
  } else {
    // Bits of a microsecond or longer share none: an edge wherever the
    // level changes, the start bit's against the wire's level so far.
    const uint32_t before = q.empty() ? track.written : q.back().level;
    q.makeRoom(kStopEdge + 1);
    for (uint32_t changes = (levels ^ (levels << 1 | before)) & ((2u << kStopEdge) - 1); changes != 0;
         changes &= changes - 1) {
      const uint32_t k = static_cast<uint32_t>(__builtin_ctz(changes));
      q.pushInRoom(Edge{edgeUs(k), static_cast<uint8_t>((levels >> k) & 1)});
      ++pendingEdges_;
    }
  }
  if (b.lineError) {
    // A framing error: the receiver found the stop bit low where it samples
    // it, in the middle. The line is back high for the last quarter of the
    // bit, so the next start bit still shows as an edge.
    addEdge(wire, nearestUs(start10 + kStopEdge * bit10 + bit10 * 3 / 4), 1);
  }
  static_assert(Uart::kBitsPerChar + 1 == kBitEdges, "a start bit, the data bits, one stop bit");
  // Where the byte ends, edgeUs(kBitsPerChar), is its lineFreeNs's nearest
  // microsecond: finish() takes the last one of each wire.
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
  RingQueue<Edge>& q = tracks_[wire].pending;
  if (!q.empty() && q.back().us >= us) {
    // Two changes in one microsecond: the line ends up at the later level.
    q.back().level = level;
    const uint8_t before = q.size() >= 2 ? q[q.size() - 2].level : tracks_[wire].written;
    if (before == level) {
      q.pop_back();
      --pendingEdges_;
    }
    return;
  }
  const uint8_t tail = q.empty() ? tracks_[wire].written : q.back().level;
  if (tail != level) {
    q.push_back(Edge{us, level});
    ++pendingEdges_;
  }
}

void VcdWriter::flushBefore(Time now) {
  // Every edge still to come lies at or after now's microsecond; so does
  // every edge added since the clock was last at `now` (a write call's
  // bytes are told one after another at one instant).
  if (pendingEdges_ == 0 || now == flushedAtNs_) return;
  flushedAtNs_ = now;
  writeUpTo(nearestUs(uint64_t{now} * 10));
}

void VcdWriter::writeUpTo(uint64_t limitUs) {
  while (pendingEdges_ != 0) {
    // The earliest edge's wire, and when any other wire's first edge is.
    uint8_t first = kWireCount;
    uint64_t t = limitUs, other = limitUs;
    for (uint8_t w = 0; w < kWireCount; ++w) {
      const RingQueue<Edge>& q = tracks_[w].pending;
      if (q.empty()) continue;
      const uint64_t us = q.front().us;
      if (us < t) {
        other = t;
        t = us;
        first = w;
      } else if (us < other) {
        other = us;
      }
    }
    if (first == kWireCount) return;
    if (other == t) {
      // Several wires change at one instant: one timestamp, in wire order.
      putTime(t);
      for (uint8_t w = first; w < kWireCount; ++w) {
        const RingQueue<Edge>& q = tracks_[w].pending;
        if (!q.empty() && q.front().us == t) putEdge(w);
      }
      continue;
    }
    putRun(first, other);
    // No other wire had an edge before the limit: none is left to write.
    if (other == limitUs) return;
  }
}

void VcdWriter::putRun(uint8_t wire, uint64_t beforeUs) {
  // Most often one wire alone changes for a while: its edges up to the next
  // of another wire go in one loop, without looking at the others.
  Track& track = tracks_[wire];
  RingQueue<Edge>& q = track.pending;
  while (!q.empty() && q.front().us < beforeUs) {
    if (used_ + kEdgeBytes > fillBytes_) drain();
    const size_t fit = (fillBytes_ - used_) / kEdgeBytes;
    const Edge* e = &q.front();
    char* to = buf_ + used_;
    const size_t n = runLines(&to, e, std::min(q.frontRun(), fit), beforeUs, kIds[wire], &time_, kTimeLowSpan);
    used_ = static_cast<size_t>(to - buf_);
    lastTimeUs_ = e[n - 1].us;
    track.written = e[n - 1].level;
    q.popFront(n);
    pendingEdges_ -= n;
  }
}

void VcdWriter::putEdge(uint8_t wire) {
  Track& track = tracks_[wire];
  const uint8_t level = track.pending.front().level;
  track.pending.pop_front();
  --pendingEdges_;
  track.written = level;
  if (used_ + 3 > fillBytes_) drain();
  char* to = buf_ + used_;
  to[0] = static_cast<char>('0' + level);
  to[1] = kIds[wire];
  to[2] = '\n';
  used_ += 3;
}

void VcdWriter::putTime(uint64_t us) {
  lastTimeUs_ = us;
  if (used_ + kTimeLineBytes > fillBytes_) drain();
  used_ = static_cast<size_t>(timeLine(buf_ + used_, us, &time_, kTimeLowSpan) - buf_);
}

void VcdWriter::put(const char* s, size_t n) {
  if (used_ + n > fillBytes_) drain();
  memcpy(buf_ + used_, s, n);
  used_ += n;
}

void VcdWriter::drain() {
  if (cutAnywhere_) {
    drainAligned();
  } else {
    handOver(used_);
  }
}

void VcdWriter::drainAligned() {
  // No further than kStageBytes, so that the piece fits the output's ring
  // (after a flushOut the text so far ends anywhere).
  const uint64_t reach = handedBytes_ + std::min(used_, kStageBytes);
  const uint64_t end = reach / kCutAlignBytes * kCutAlignBytes;
  handOver(end > handedBytes_ ? static_cast<size_t>(end - handedBytes_) : used_);
}

void VcdWriter::handOver(size_t n) {
  if (n != 0 && !out_.write(buf_, n)) failed_ = true;
  handedBytes_ += n;
  used_ -= n;
  // What is left of a cut line (less than an edge's text, at a full stage).
  if (used_ != 0) memmove(buf_, buf_ + n, used_);
}

void VcdWriter::flushOut() { handOver(used_); }

bool VcdWriter::finish(Time now) {
  writeUpTo(UINT64_MAX);
  // The end of the last byte drawn on each wire (none on the LED's).
  uint64_t endUs = nearestUs(uint64_t{now} * 10);
  for (const Track& track : tracks_) endUs = std::max(endUs, nearestUs(uint64_t{track.lineFreeNs} * 10));
  if (endUs > lastTimeUs_) putTime(endUs);
  handOver(used_);
  return !failed_;
}

}  // namespace host
