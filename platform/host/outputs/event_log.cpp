#include "outputs/event_log.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "board/board.h"

namespace host {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// "00" to "99", two characters each: a line's time is written two digits
// at a time (every line of the log has one).
struct DigitPairs {
  char text[200];
  constexpr DigitPairs() : text() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

void twoDigits(char* to, uint32_t v) {
  to[0] = kDigitPairs.text[2 * v];
  to[1] = kDigitPairs.text[2 * v + 1];
}

// The decimal digits of v, no leading zeros, at `to`; returns their end.
char* decimal(char* to, uint64_t v) {
  size_t n = 1;
  for (uint64_t bound = 10; n < 20 && v >= bound; bound *= 10) ++n;
  char* const end = to + n;
  char* p = end;
  while (v >= 100) {
    p -= 2;
    twoDigits(p, static_cast<uint32_t>(v % 100));
    v /= 100;
  }
  if (v >= 10) {
    twoDigits(p - 2, static_cast<uint32_t>(v));
  } else {
    p[-1] = static_cast<char>('0' + v);
  }
  return end;
}

}  // namespace

char* formatSeconds(char* to, Time t) {
  to = decimal(to, t / 1000000000u);
  *to++ = '.';
  const uint32_t us = static_cast<uint32_t>((t / 1000u) % 1000000u);
  twoDigits(to, us / 10000);
  twoDigits(to + 2, us / 100 % 100);
  twoDigits(to + 4, us % 100);
  return to + 6;
}

std::string formatSeconds(Time t) {
  char buf[kSecondsBytes];
  return std::string(buf, formatSeconds(buf, t));
}

// A stage holds at least one line of the longest kind.
EventLog::EventLog(TextOutput& out, size_t stageBytes)
    : out_(out), stage_(stageBytes == 0 ? 0 : std::max(stageBytes, kLineBytes)) {}

void EventLog::add(Time at, const char* text, size_t n) {
  if (!pending_.empty() && at < pending_.back().at) sorted_ = false;
  pending_.push_back(Entry{at, seq_++, text_.size(), n});
  dueAt_ = std::min(dueAt_, at);
  text_.insert(text_.end(), text, text + n);
}

void EventLog::addCount(Time at, const char* what, uint64_t count) {
  char text[64];
  const size_t n = strlen(what);
  memcpy(text, what, n);
  text[n] = ' ';
  add(at, text, static_cast<size_t>(decimal(text + n + 1, count) - text));
}

void EventLog::close(OpenFrame& f) {
  if (!f.frame.open()) return;
  add(f.frame.start(), f.text, f.bytes);
  f.frame.close();
  f.bytes = 2;
}

void EventLog::appendByte(OpenFrame& f, uint8_t v) {
  char* to = f.text + f.bytes;
  to[0] = ' ';
  to[1] = kHexDigits[v >> 4];
  to[2] = kHexDigits[v & 15];
  f.bytes += 3;
}

void EventLog::onLineByte(const LineByte& b) {
  if (b.wire != Wire::BusTx && b.wire != Wire::BusRx) return;
  OpenFrame& f = b.wire == Wire::BusTx ? tx_ : rx_;
  if (f.frame.open() && f.frame.beginsFrame(b.start)) close(f);
  appendByte(f, b.value);
  f.frame.add(b);
  if (f.frame.full()) {
    close(f);
    return;
  }
  if (f.frame.endsAt() < dueAt_) dueAt_ = f.frame.endsAt();
}

void EventLog::onLineRun(const LineRun& run) {
  if (run.count == 0 || (run.wire != Wire::BusTx && run.wire != Wire::BusRx)) return;
  OpenFrame& f = run.wire == Wire::BusTx ? tx_ : rx_;
  // The first byte as any other; the rest each begin as the one before
  // ends, inside the frame's silence, until the frame is full.
  onLineByte(run.at(0));
  for (size_t j = 1; j < run.count; ++j) {
    if (!f.frame.open()) {
      onLineByte(run.at(j));
      continue;
    }
    appendByte(f, run.bytes[j]);
    f.frame.add(run.startOf(j), run.charNs, false);
    if (f.frame.full()) close(f);
  }
  if (f.frame.open() && f.frame.endsAt() < dueAt_) dueAt_ = f.frame.endsAt();
}

void EventLog::onPin(uint8_t pin, uint8_t level, Time at) {
  if (pin != GREEN_LED) return;
  static const char kOn[] = "led on", kOff[] = "led off";
  if (level) {
    add(at, kOn, sizeof kOn - 1);
  } else {
    add(at, kOff, sizeof kOff - 1);
  }
}

void EventLog::onOverrun(Wire wire, Time at, uint64_t count) {
  if (wire != Wire::BusRx) return;
  addCount(at, "rx-overrun", count);
}

void EventLog::consoleDropped(Time at, uint64_t count) { addCount(at, "console-dropped", count); }

void EventLog::txDropped(Time at, uint64_t count) { addCount(at, "tx-dropped", count); }

void EventLog::stderrDropped(Time at, uint64_t count) { addCount(at, "stderr-dropped", count); }

void EventLog::held(Time at, Time heldNs) {
  char text[8 + kSecondsBytes] = "held ";
  add(at, text, static_cast<size_t>(formatSeconds(text + 5, heldNs) - text));
}

void EventLog::outputDropped(Time at, const char* what, uint64_t count) {
  char name[32];
  snprintf(name, sizeof name, "%s-dropped", what);
  addCount(at, name, count);
}

void EventLog::slaveWrite(Time at, float value) {
  static const char kPrefix[] = "slave write ";
  constexpr size_t kPrefixBytes = sizeof kPrefix - 1;
  char buf[48];
  memcpy(buf, kPrefix, kPrefixBytes);
  // A whole number of fewer than 10 digits (the firmware's writes are)
  // is what %.9g makes of it, its digits alone: written here, without a
  // trip through printf's floating point. Negative zero keeps its sign
  // there, and so takes printf's way with everything else.
  const double v = static_cast<double>(value);
  const double magnitude = fabs(v);
  if (magnitude < 1e9 && magnitude == floor(magnitude) && !(v == 0 && signbit(v))) {
    char* to = buf + kPrefixBytes;
    if (v < 0) *to++ = '-';
    to = decimal(to, static_cast<uint64_t>(magnitude));
    add(at, buf, static_cast<size_t>(to - buf));
    return;
  }
  const int n = snprintf(buf + kPrefixBytes, sizeof buf - kPrefixBytes, "%.9g", v);
  add(at, buf, kPrefixBytes + static_cast<size_t>(n));
}

void EventLog::advanceDue(Time now) {
  if (tx_.frame.endedBy(now)) close(tx_);
  if (rx_.frame.endedBy(now)) close(rx_);
  dueAt_ = kernel::kForever;
  if (tx_.frame.open()) dueAt_ = std::min(dueAt_, tx_.frame.endsAt());
  if (rx_.frame.open()) dueAt_ = std::min(dueAt_, rx_.frame.endsAt());
  if (pending_.empty()) return;
  // A frame still open will be written at its start: nothing after it may go first.
  const bool txOpen = tx_.frame.open(), rxOpen = rx_.frame.open();
  Time horizon = now;
  if (txOpen) horizon = std::min(horizon, tx_.frame.start());
  if (rxOpen) horizon = std::min(horizon, rx_.frame.start());
  if (!sorted_) {
    std::sort(pending_.begin(), pending_.end(),
              [](const Entry& a, const Entry& b) { return a.at != b.at ? a.at < b.at : a.seq < b.seq; });
    sorted_ = true;
  }
  size_t n = 0;
  while (n < pending_.size() && pending_[n].at < horizon + (txOpen || rxOpen ? 0 : 1)) writeLine(pending_[n++]);
  forget(n);
  // Lines behind an open frame wait for it to close (which adds it, at its
  // start); the others, for the clock to reach them.
  if (!pending_.empty() && !txOpen && !rxOpen) dueAt_ = std::min(dueAt_, pending_.front().at);
}

void EventLog::writeLine(const Entry& e) {
  const size_t most = kSecondsBytes + 1 + e.bytes + 1;
  char* line = line_;
  if (!stage_.empty()) {
    if (staged_ + most > stage_.size()) flushStage();
    line = stage_.data() + staged_;
  }
  char* to = formatSeconds(line, e.at);
  *to++ = ' ';
  memcpy(to, text_.data() + e.offset, e.bytes);
  to += e.bytes;
  *to++ = '\n';
  const size_t n = static_cast<size_t>(to - line);
  if (!stage_.empty()) {
    staged_ += n;
  } else {
    // One piece per line: a reader that stalls loses whole lines.
    out_.write(line, n);
  }
}

void EventLog::flushStage() {
  if (staged_ != 0) out_.write(stage_.data(), staged_);
  staged_ = 0;
}

void EventLog::forget(size_t written) {
  if (written == 0) return;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(written));
  if (pending_.empty()) {
    text_.clear();
    return;
  }
  // Lines still wait (behind a frame open on a flooded line, say): their
  // text moves to the front, so that memory stays flat however long that
  // goes on.
  spare_.clear();
  for (Entry& e : pending_) {
    const size_t at = spare_.size();
    spare_.insert(spare_.end(), text_.data() + e.offset, text_.data() + e.offset + e.bytes);
    e.offset = at;
  }
  text_.swap(spare_);
}

void EventLog::finish() {
  close(tx_);
  close(rx_);
  advanceDue(kernel::kForever - 1);
  flushStage();
}

}  // namespace host
