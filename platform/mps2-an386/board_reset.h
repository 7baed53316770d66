// Nothing must precede start-up here: the board's watchdog is off at reset.
#pragma once

namespace board {

inline void resetEarly() {}

}  // namespace board
