#include "board/core/pins.h"

#include "board/board.h"
#include "board/core/port.h"

namespace pins {
namespace {
uint8_t gMode[kPinCount];
uint8_t gLevel[kPinCount];
}  // namespace

uint8_t level(uint8_t pin) { return pin < kPinCount ? gLevel[pin] : 0; }
uint8_t mode(uint8_t pin) { return pin < kPinCount ? gMode[pin] : kNoMode; }

void reset() {
  for (uint8_t p = 0; p < kPinCount; ++p) {
    gMode[p] = OUTPUT;
    gLevel[p] = LOW;
  }
}

}  // namespace pins

void Board_init() {
  pins::reset();
  port::boardInit();
}

void pinMode(uint8_t pin, uint8_t mode) {
  if (pin >= pins::kPinCount || mode > INPUT_PULLDOWN) return;
  pins::gMode[pin] = mode;
  // An output starts driven low; inputs read whatever the line holds.
  pins::gLevel[pin] = LOW;
  port::pinApply(pin, mode, LOW);
}

void digitalWrite(uint8_t pin, uint8_t val) {
  if (pin >= pins::kPinCount) return;
  if (pins::gMode[pin] != OUTPUT) pinMode(pin, OUTPUT);
  const uint8_t level = val ? HIGH : LOW;
  pins::gLevel[pin] = level;
  port::pinApply(pin, OUTPUT, level);
}
