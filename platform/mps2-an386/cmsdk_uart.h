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

#include "board/core/kernel.h"

namespace mps2 {

constexpr uint8_t kUartCount = 2;
// Receive interrupts of UART0 and UART1 (the transmitter is paced from
// SysTick and needs none).
constexpr uint32_t kUart0RxIrq = 0;
constexpr uint32_t kUart1RxIrq = 2;

bool uartOpen(uint8_t index, uint32_t baud);
// Sends n bytes from buf at the line's pace; uartTransmitDone follows once
// the last of them is in the (modelled) holding register, with when the
// model has that byte leave the line (as a port::Stamp and a time after it).
void uartStartWrite(uint8_t index, const uint8_t* buf, size_t n);
// The receive interrupt of UART `index`.
void uartRxInterrupt(uint8_t index);
// Writes to UART2 at once, unpaced.
void observe(const char* text);

// Where the driver delivers; the board connects these to HardwareSerial.
void uartReceived(uint8_t index, uint8_t byte, bool lineError);
void uartTransmitDone(uint8_t index, uint64_t since, kernel::Time lineBusyNs);

}  // namespace mps2
