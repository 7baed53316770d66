#include "outputs/event_log.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>

#include "board/board.h"

namespace host {

std::string formatSeconds(Time t) {
  char buf[32];
  snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64, t / 1000000000u, (t / 1000u) % 1000000u);
  return buf;
}

void EventLog::add(Time at, std::string text) { pending_.push_back(Entry{at, seq_++, std::move(text)}); }

void EventLog::close(OpenFrame& f, const char* dir) {
  if (!f.frame.open()) return;
  add(f.frame.start(), std::string(dir) + f.hex);
  f.frame.close();
  f.hex.clear();
}

void EventLog::onLineByte(const LineByte& b) {
  if (b.wire != Wire::BusTx && b.wire != Wire::BusRx) return;
  OpenFrame& f = b.wire == Wire::BusTx ? tx_ : rx_;
  const char* dir = b.wire == Wire::BusTx ? "tx" : "rx";
  if (f.frame.open() && f.frame.beginsFrame(b.start)) close(f, dir);
  char hex[4];
  snprintf(hex, sizeof hex, " %02X", b.value);
  f.hex += hex;
  f.frame.add(b);
  if (f.frame.full()) close(f, dir);
}

void EventLog::onPin(uint8_t pin, uint8_t level, Time at) {
  if (pin != GREEN_LED) return;
  add(at, level ? "led on" : "led off");
}

void EventLog::onOverrun(Wire wire, Time at, uint64_t count) {
  if (wire != Wire::BusRx) return;
  add(at, "rx-overrun " + std::to_string(count));
}

void EventLog::consoleDropped(Time at, uint64_t count) { add(at, "console-dropped " + std::to_string(count)); }

void EventLog::txDropped(Time at, uint64_t count) { add(at, "tx-dropped " + std::to_string(count)); }

void EventLog::stderrDropped(Time at, uint64_t count) { add(at, "stderr-dropped " + std::to_string(count)); }

void EventLog::held(Time at, Time heldNs) { add(at, "held " + formatSeconds(heldNs)); }

void EventLog::outputDropped(Time at, const char* what, uint64_t count) {
  add(at, std::string(what) + "-dropped " + std::to_string(count));
}

void EventLog::slaveWrite(Time at, float value) {
  char buf[48];
  snprintf(buf, sizeof buf, "slave write %.9g", static_cast<double>(value));
  add(at, buf);
}

void EventLog::advance(Time now) {
  if (tx_.frame.endedBy(now)) close(tx_, "tx");
  if (rx_.frame.endedBy(now)) close(rx_, "rx");
  if (pending_.empty()) return;
  // A frame still open will be written at its start: nothing after it may go first.
  const bool txOpen = tx_.frame.open(), rxOpen = rx_.frame.open();
  Time horizon = now;
  if (txOpen) horizon = std::min(horizon, tx_.frame.start());
  if (rxOpen) horizon = std::min(horizon, rx_.frame.start());
  std::sort(pending_.begin(), pending_.end(),
            [](const Entry& a, const Entry& b) { return a.at != b.at ? a.at < b.at : a.seq < b.seq; });
  size_t n = 0;
  std::string line;
  while (n < pending_.size() && pending_[n].at < horizon + (txOpen || rxOpen ? 0 : 1)) {
    // One piece per line: a reader that stalls loses whole lines.
    line = formatSeconds(pending_[n].at);
    line += ' ';
    line += pending_[n].text;
    line += '\n';
    out_.write(line.data(), line.size());
    ++n;
  }
  if (n == 0) return;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
}

void EventLog::finish() {
  close(tx_, "tx");
  close(rx_, "rx");
  advance(kernel::kForever - 1);
}

}  // namespace host
