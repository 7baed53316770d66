// The MSP432P401R's 41 device interrupts (IRQ 0 to 40), after the core
// vectors. Only the two UARTs are used; anything else that fires halts.
#include <stdint.h>

#include "msp432_registers.h"

extern "C" {
void Default_Handler();
void EUSCIA0_IRQHandler();
void EUSCIA2_IRQHandler();
}

namespace {

using Handler = void (*)();

constexpr int kDeviceIrqs = 41;

struct DeviceVectors {
  Handler handlers[kDeviceIrqs];
};

constexpr DeviceVectors makeVectors() {
  DeviceVectors v{};
  for (Handler& h : v.handlers) h = Default_Handler;
  v.handlers[msp432::eusci::kA0Irq] = EUSCIA0_IRQHandler;
  v.handlers[msp432::eusci::kA2Irq] = EUSCIA2_IRQHandler;
  return v;
}

}  // namespace

__attribute__((section(".vectors.device"), used)) const DeviceVectors gDeviceVectors = makeVectors();
