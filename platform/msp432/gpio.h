// The LaunchPad's pins as the wiring API numbers them, on the MSP432's
// digital I/O ports.
#pragma once

#include <stdint.h>

namespace msp432 {

struct PinLocation {
  uint8_t port;  // 1 to 10
  uint8_t mask;  // one bit
};

// False for a pin number with no port pin behind it.
bool pinLocation(uint8_t pin, PinLocation* where);
// Mode as the wiring API has it (0 input, 1 output, 2 pull-up, 3 pull-down).
void gpioApply(uint8_t pin, uint8_t mode, uint8_t level);
// Every pin of P1 to P10 an output driven low.
void gpioInitAllLow();

}  // namespace msp432
