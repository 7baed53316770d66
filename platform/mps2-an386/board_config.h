// The emulated board: QEMU's mps2-an386, a Cortex-M4F with the CMSDK APB
// UARTs, run at its 25 MHz system clock.
#pragma once

#include <stdint.h>

namespace bsp {

constexpr uint32_t kCoreClockHz = 25000000;

}  // namespace bsp
