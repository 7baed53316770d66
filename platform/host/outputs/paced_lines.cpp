#include "outputs/paced_lines.h"

namespace host {

bool PacedLines::write(const char* data, size_t n) {
  Simulation& sim = Simulation::get();
  if (!sim.realTime() || over_) return out_.write(data, n);
  // One outside event a line: they run in the order scheduled, each when
  // the wall clock reaches the instant it was written at.
  held_.emplace_back(data, n);
  sim.scheduleOutside(sim.now(), &PacedLines::release, this);
  return true;
}

void PacedLines::release(void* ctx, uint64_t) {
  auto* self = static_cast<PacedLines*>(ctx);
  if (self->held_.empty()) return;  // flushed at the end already
  self->out_.write(self->held_.front().data(), self->held_.front().size());
  self->held_.pop_front();
}

void PacedLines::flush() {
  for (const std::string& line : held_) out_.write(line.data(), line.size());
  held_.clear();
  over_ = true;
}

}  // namespace host
