// The kernel tick as the sketch sees it: a nominal millisecond count and
// the instants at which delays end.
//
// Until the first delay the tick is 1/1024 s, adding 1 to the count. While
// every nonzero delay has been a multiple of 250 ms it is 250 ms, adding 250,
// so a one-second delay ends exactly on a grid of quarter seconds and passes
// do not drift. A delay of any other length makes it 1/1024 s for good.
//
// The tick is modelled, not counted: the count and the next tick are derived
// from the clock, so a tickless port and the host need no periodic interrupt.
#pragma once

#include <stdint.h>

#include "board/core/kernel.h"

namespace tick {

constexpr uint32_t kCoarseTickMs = 250;
constexpr uint32_t kFineTicksPerSecond = 1024;

// Nominal milliseconds at instant now.
uint32_t count(kernel::Time now);
// Instant at which a delay of ms started at now ends; switches the tick
// according to ms. ms must be nonzero.
kernel::Time delayEnd(kernel::Time now, uint32_t ms);
// Whether the coarse tick is in force (for tests and diagnostics).
bool coarse();
void reset();

}  // namespace tick
