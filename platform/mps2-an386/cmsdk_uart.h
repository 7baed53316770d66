// The CMSDK APB UARTs of the emulated board: UART0 for Serial, UART1 for
// Serial1, UART2 as a plain text channel for observations (pin changes).
//
// QEMU hands a byte written to DATA to its character device at once and
// ignores BAUDDIV, so this driver paces transmission itself: it models a
// double-buffered transmitter at 10 bit times a character, as a real UART
// would send them, from the SysTick alarm clock.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mps2 {

constexpr uint8_t kUartCount = 2;

bool uartOpen(uint8_t index, uint32_t baud);
void uartStartWrite(uint8_t index, const uint8_t* buf, size_t n);
// Writes to UART2 at once, unpaced.
void observe(const char* text);

}  // namespace mps2
