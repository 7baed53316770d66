// The inline half of the chip's port. A critical section is two instructions
// each way, defined out of line in kernel_port.cpp: inlined at every use they
// would cost flash.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace port {

// A received byte is in the port's buffer the moment its interrupt ran.
inline void uartBeforeEmptyCheck(uint8_t) {}

// Bytes land by interrupt, in their own time.
inline bool uartStepInPlace(uint8_t, kernel::Time, size_t, kernel::Time) { return false; }

// Sleeps end by the timer's interrupt.
inline bool sleepInPlace(kernel::Time) { return false; }

}  // namespace port
