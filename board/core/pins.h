// Pin bookkeeping shared by every board: the last mode set through the
// wiring API, so digitalWrite knows when it must make the pin an output
// first.
#pragma once

#include <stdint.h>

namespace pins {

constexpr uint8_t kPinCount = 100;
// Every pin an output driven low, as Board_init leaves them.
void reset();

}  // namespace pins
