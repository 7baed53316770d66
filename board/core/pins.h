// Pin bookkeeping shared by every board: the last mode set through the
// wiring API and the level driven, so digitalWrite knows when it must make
// the pin an output first.
#pragma once

#include <stdint.h>

namespace pins {

constexpr uint8_t kPinCount = 100;
constexpr uint8_t kNoMode = 0xFF;

uint8_t level(uint8_t pin);
uint8_t mode(uint8_t pin);
// Every pin an output driven low, as Board_init leaves them.
void reset();

}  // namespace pins
