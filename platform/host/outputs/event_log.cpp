#include "outputs/event_log.h"

#include <inttypes.h>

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
  if (!f.open) return;
  add(f.start, std::string(dir) + f.hex);
  f = OpenFrame{};
}

void EventLog::onLineByte(const LineByte& b) {
  if (b.wire != Wire::BusTx && b.wire != Wire::BusRx) return;
  OpenFrame& f = b.wire == Wire::BusTx ? tx_ : rx_;
  if (f.open && b.start >= f.lastEnd + frameGapNs(f.charNs)) close(f, b.wire == Wire::BusTx ? "tx" : "rx");
  if (!f.open) {
    f.open = true;
    f.start = b.start;
    f.charNs = b.charNs;
  }
  char hex[4];
  snprintf(hex, sizeof hex, " %02X", b.value);
  f.hex += hex;
  f.lastEnd = b.start + b.charNs;
  if (++f.bytes == kMaxFrameBytes) close(f, b.wire == Wire::BusTx ? "tx" : "rx");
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

void EventLog::slaveWrite(Time at, float value) {
  char buf[48];
  snprintf(buf, sizeof buf, "slave write %.9g", static_cast<double>(value));
  add(at, buf);
}

void EventLog::advance(Time now) {
  if (tx_.open && now >= tx_.lastEnd + frameGapNs(tx_.charNs)) close(tx_, "tx");
  if (rx_.open && now >= rx_.lastEnd + frameGapNs(rx_.charNs)) close(rx_, "rx");
  if (pending_.empty()) return;
  // A frame still open will be written at its start: nothing after it may go first.
  Time horizon = now;
  if (tx_.open) horizon = std::min(horizon, tx_.start);
  if (rx_.open) horizon = std::min(horizon, rx_.start);
  std::sort(pending_.begin(), pending_.end(),
            [](const Entry& a, const Entry& b) { return a.at != b.at ? a.at < b.at : a.seq < b.seq; });
  size_t n = 0;
  while (n < pending_.size() && pending_[n].at < horizon + (tx_.open || rx_.open ? 0 : 1)) {
    fprintf(out_, "%s %s\n", formatSeconds(pending_[n].at).c_str(), pending_[n].text.c_str());
    ++n;
  }
  if (n == 0) return;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
  fflush(out_);
}

void EventLog::finish() {
  close(tx_, "tx");
  close(rx_, "rx");
  advance(kernel::kForever - 1);
}

}  // namespace host
