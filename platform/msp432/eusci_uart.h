// eUSCI_A in UART mode: Serial on eUSCI_A0 (P1.2 RXD, P1.3 TXD, the
// LaunchPad's USB back-channel) and Serial1 on eUSCI_A2 (P3.2 RXD, P3.3 TXD).
// 8N1 from SMCLK at 3 MHz; reception and transmission by interrupt.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/core/kernel.h"

namespace msp432 {

constexpr uint8_t kUartCount = 2;

// False for a rate the divisors cannot produce; the port stays as it was.
bool uartOpen(uint8_t index, uint32_t baud);
bool uartIsOpen(uint8_t index);
// Sends n bytes from buf by interrupt; uartTransmitDone follows once the
// last of them is in TXBUF, with a port::Stamp of that moment and how long
// the line stays busy after it at most.
void uartStartWrite(uint8_t index, const uint8_t* buf, size_t n);
// The eUSCI interrupt of UART `index`.
void uartInterrupt(uint8_t index);
// Busy-waits a message out, interrupts off (last words before a halt).
void uartWritePolled(uint8_t index, const char* text);

// Where the driver delivers; the board connects these to HardwareSerial.
// uartReceived runs in the receive interrupt, which RXIFG raises as the
// stop bit is sampled, half a bit before its end.
void uartReceived(uint8_t index, uint8_t byte, bool lineError);
void uartTransmitDone(uint8_t index, uint64_t since, kernel::Time lineBusyNs);

}  // namespace msp432
