// The mps2-an386's 32 device interrupts after the core vectors. Serial and
// Serial1 receive on UART0's and UART1's receive interrupts; transmission
// is paced from SysTick, so no transmit interrupt is used.
#include <stdint.h>

#include "cmsdk_uart.h"

extern "C" {
void Default_Handler();
void UART0RX_IRQHandler();
void UART1RX_IRQHandler();
}

namespace {

using Handler = void (*)();

constexpr int kDeviceIrqs = 32;

struct DeviceVectors {
  Handler handlers[kDeviceIrqs];
};

constexpr DeviceVectors makeVectors() {
  DeviceVectors v{};
  for (Handler& h : v.handlers) h = Default_Handler;
  v.handlers[mps2::kUart0RxIrq] = UART0RX_IRQHandler;
  v.handlers[mps2::kUart1RxIrq] = UART1RX_IRQHandler;
  return v;
}

}  // namespace

__attribute__((section(".vectors.device"), used)) const DeviceVectors gDeviceVectors = makeVectors();
