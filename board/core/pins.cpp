#include "board/core/pins.h"

#include "board/board.h"
#include "board/core/port.h"

namespace pins {
namespace {
uint8_t gMode[kPinCount];
}  // namespace

void reset() {
  for (uint8_t& m : gMode) m = OUTPUT;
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
  port::pinApply(pin, mode, LOW);
}

void digitalWrite(uint8_t pin, uint8_t val) {
  if (pin >= pins::kPinCount) return;
  if (pins::gMode[pin] != OUTPUT) pinMode(pin, OUTPUT);
  port::pinApply(pin, OUTPUT, val ? HIGH : LOW);
}
