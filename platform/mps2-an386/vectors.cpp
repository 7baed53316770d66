// The mps2-an386's 32 device interrupts after the core vectors. Serial and
// Serial1 receive on IRQ 0 and 2; transmission is paced from SysTick, so
// no transmit interrupt is used.
#include <stdint.h>

extern "C" {
void Default_Handler();
void UART0RX_IRQHandler();
void UART1RX_IRQHandler();
}

namespace {

using Handler = void (*)();

constexpr int kDeviceIrqs = 32;
constexpr int kIrqUart0Rx = 0;
constexpr int kIrqUart1Rx = 2;

struct DeviceVectors {
  Handler handlers[kDeviceIrqs];
};

constexpr DeviceVectors makeVectors() {
  DeviceVectors v{};
  for (Handler& h : v.handlers) h = Default_Handler;
  v.handlers[kIrqUart0Rx] = UART0RX_IRQHandler;
  v.handlers[kIrqUart1Rx] = UART1RX_IRQHandler;
  return v;
}

}  // namespace

__attribute__((section(".vectors.device"), used)) const DeviceVectors gDeviceVectors = makeVectors();
