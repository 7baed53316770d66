// MSP432P401R on the MSP-EXP432P401R LaunchPad, at its reset clocks: the DCO
// at 3 MHz drives MCLK and SMCLK, so no clock, power or flash-wait set-up is
// needed and the UART divisors in eusci_uart.cpp are exact for 9600 baud.
#pragma once

#include <stdint.h>

namespace bsp {

constexpr uint32_t kCoreClockHz = 3000000;  // MCLK, and SysTick's clock
constexpr uint32_t kSmclkHz = 3000000;      // the eUSCI baud clock

}  // namespace bsp
