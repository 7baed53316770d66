#include "board/core/tick.h"

namespace tick {
namespace {

enum class Mode : uint8_t { FineUntilFirstDelay, Coarse, FineForGood };

constexpr kernel::Time kCoarsePeriodNs = kernel::msToNs(kCoarseTickMs);

Mode gMode = Mode::FineUntilFirstDelay;
// The tick grid: tick k falls at anchorNs + period * k with count anchorCount + step * k.
kernel::Time gAnchorNs = 0;
uint32_t gAnchorCount = 0;

bool fine() { return gMode != Mode::Coarse; }

// 1/1024 s is 976562.5 ns: compute the instant of tick k exactly.
kernel::Time tickTime(uint64_t k) {
  return fine() ? gAnchorNs + (k * 1000000000u) / kFineTicksPerSecond : gAnchorNs + k * kCoarsePeriodNs;
}

uint64_t ticksAt(kernel::Time now) {
  const kernel::Time since = now - gAnchorNs;
  return fine() ? (since * kFineTicksPerSecond) / 1000000000u : since / kCoarsePeriodNs;
}

uint32_t step() { return fine() ? 1 : kCoarseTickMs; }

// Moves the grid so that the current tick becomes tick 0 of the new mode.
void switchTo(Mode mode, kernel::Time now) {
  const uint64_t k = ticksAt(now);
  gAnchorCount = static_cast<uint32_t>(gAnchorCount + k * step());
  gAnchorNs = tickTime(k);
  gMode = mode;
  if (mode == Mode::Coarse) {
    // The coarse grid stays on whole quarter seconds of the clock.
    gAnchorNs -= gAnchorNs % kCoarsePeriodNs;
  }
}

}  // namespace

uint32_t count(kernel::Time now) {
  return static_cast<uint32_t>(gAnchorCount + ticksAt(now) * step());
}

kernel::Time delayEnd(kernel::Time now, uint32_t ms) {
  const bool multiple = ms % kCoarseTickMs == 0;
  if (gMode == Mode::FineUntilFirstDelay && multiple) switchTo(Mode::Coarse, now);
  if (gMode == Mode::Coarse && !multiple) switchTo(Mode::FineForGood, now);
  // The delay ends at the tick that brings the count to its value now plus ms.
  const uint64_t k = ticksAt(now);
  const uint64_t ticks = (ms + step() - 1) / step();
  return tickTime(k + ticks);
}

bool coarse() { return gMode == Mode::Coarse; }

void reset() {
  gMode = Mode::FineUntilFirstDelay;
  gAnchorNs = 0;
  gAnchorCount = 0;
}

}  // namespace tick
