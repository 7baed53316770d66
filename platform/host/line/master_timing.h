// The master's own timing (the sketch's modbus_timing.h tab) in the line
// model's nanoseconds. The built-in slave's faults and the tty path keep to
// these limits or just past them; reading them from the sketch means a
// change there moves them too, instead of leaving a "late" reply on time.
#pragma once

#include "line/line.h"
#include "sketch/modbus_timing.h"

namespace host {

inline constexpr Time kNsPerMs = 1000000;
// How long the master waits for a reply to begin.
inline constexpr Time kResponseTimeoutNs = kResponseTimeoutMs * kNsPerMs;
// The silence between two reply bytes at which the master stops reading.
inline constexpr Time kInterCharTimeoutNs = kInterCharTimeoutMs * kNsPerMs;
// The silence the master keeps before every request.
inline constexpr Time kFrameSilenceNs = kFrameSilenceMs * kNsPerMs;

}  // namespace host
