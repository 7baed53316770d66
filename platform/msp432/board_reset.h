// First thing after reset, before RAM is set up: hold the watchdog. From
// reset it runs at SMCLK / 2^15, about 11 ms, shorter than the start-up.
#pragma once

#include <stdint.h>

namespace bsp {

constexpr uint32_t kWdtCtlAddress = 0x4000480C;  // WDT_A base 0x40004800 + WDTCTL 0x0C, 16-bit
constexpr uint16_t kWdtPassword = 0x5A00;
constexpr uint16_t kWdtHold = 0x0080;

inline void resetEarly() { *reinterpret_cast<volatile uint16_t*>(kWdtCtlAddress) = kWdtPassword | kWdtHold; }

}  // namespace bsp
