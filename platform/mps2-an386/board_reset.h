// Nothing must precede start-up here: the board's watchdog is off at reset.
#pragma once

namespace bsp {

inline void resetEarly() {}

}  // namespace bsp
