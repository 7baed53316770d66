// MSP432P401R peripheral registers the board uses: eUSCI_A (UART mode),
// the digital I/O ports.
#pragma once

#include <stdint.h>

namespace msp432 {

// ---- eUSCI_A, all registers 16-bit ----
namespace eusci {
constexpr uint32_t kA0Base = 0x40001000;
constexpr uint32_t kA2Base = 0x40001800;
constexpr uint32_t kA0Irq = 16;
constexpr uint32_t kA2Irq = 18;

constexpr uint32_t kCtlw0 = 0x00;
constexpr uint32_t kBrw = 0x06;
constexpr uint32_t kMctlw = 0x08;
constexpr uint32_t kStatw = 0x0A;
constexpr uint32_t kRxbuf = 0x0C;
constexpr uint32_t kTxbuf = 0x0E;
constexpr uint32_t kIe = 0x1A;
constexpr uint32_t kIfg = 0x1C;
constexpr uint32_t kIv = 0x1E;

constexpr uint16_t kCtlw0Swrst = 1u << 0;
constexpr uint16_t kCtlw0BrkIe = 1u << 4;   // break characters set RXIFG
constexpr uint16_t kCtlw0RxeIe = 1u << 5;   // erroneous characters set RXIFG
constexpr uint16_t kCtlw0SselSmclk = 2u << 6;
// 8 data bits, no parity, 1 stop bit, LSB first, plain UART: all zero bits.

constexpr uint16_t kMctlwOs16 = 1u << 0;

constexpr uint16_t kStatwRxErr = 1u << 2;
constexpr uint16_t kStatwBrk = 1u << 3;
constexpr uint16_t kStatwPe = 1u << 4;
constexpr uint16_t kStatwOe = 1u << 5;
constexpr uint16_t kStatwFe = 1u << 6;
constexpr uint16_t kStatwLineErrors = kStatwRxErr | kStatwBrk | kStatwPe | kStatwOe | kStatwFe;

constexpr uint16_t kRxIfg = 1u << 0;  // same bit in IE (RXIE) and IFG
constexpr uint16_t kTxIfg = 1u << 1;  // same bit in IE (TXIE) and IFG
}  // namespace eusci

// ---- digital I/O, 8-bit registers, ports paired in 0x20-byte blocks ----
namespace dio {
constexpr uint32_t kBase = 0x40004C00;
constexpr uint8_t kFirstPort = 1;
constexpr uint8_t kLastPort = 10;

// Offsets for the odd port of a pair; the even port is the byte after.
constexpr uint32_t kIn = 0x00;
constexpr uint32_t kOut = 0x02;
constexpr uint32_t kDir = 0x04;
constexpr uint32_t kRen = 0x06;
constexpr uint32_t kDs = 0x08;
constexpr uint32_t kSel0 = 0x0A;
constexpr uint32_t kSel1 = 0x0C;

constexpr uint32_t reg(uint8_t port, uint32_t offset) {
  return kBase + uint32_t{(port - 1u) / 2u} * 0x20u + offset + (port % 2u == 0 ? 1u : 0u);
}
}  // namespace dio

}  // namespace msp432
