// The inline half of the host port.
//
// A critical section is a depth counter, entered thousands of times a
// firmware second: inline, it costs an increment and a test. When the
// outermost one ends, a higher-priority task that became ready inside it
// takes over, as it would on the chip the moment interrupts come back on.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace host {

extern int gCriticalDepth;
extern bool gPreemptPending;
extern bool gInTask;  // a task, not the scheduler loop, is running
// The outermost section ended with a preemption pending: if a task is
// running (not the loop), it gives way.
void preemptAtSectionEnd();

// A real-time run reads bytes from a device into a port (sim.cpp); before
// a look at that port's buffer the loop catches up with it (board_port.cpp).
extern bool gDeviceInput;
void catchUpBeforeEmptyCheck(uint8_t uartIndex);
// The port's half of port::uartStepInPlace (board_port.cpp).
bool uartStepInPlace(uint8_t uartIndex, uint64_t deadline, size_t wanted, uint64_t gapNs);
// The port's half of port::sleepInPlace (kernel_port.cpp).
bool sleepInPlace(uint64_t deadline);

}  // namespace host

namespace port {

// Forced inline: out of line (the compiler's choice at some sites) the call
// cost more than the section itself.
__attribute__((always_inline)) inline CriticalSection::CriticalSection() : saved_(0) { ++host::gCriticalDepth; }

__attribute__((always_inline)) inline CriticalSection::~CriticalSection() {
  if (--host::gCriticalDepth == 0 && host::gPreemptPending) host::preemptAtSectionEnd();
}

// In real time the firmware's clock may be ahead of the wall clock (the
// loop's rule in sim.cpp); what a device delivered until then must be in
// the buffer before a task concludes that nothing came.
inline void uartBeforeEmptyCheck(uint8_t index) {
  if (host::gDeviceInput) host::catchUpBeforeEmptyCheck(index);
}

inline bool uartStepInPlace(uint8_t index, kernel::Time deadline, size_t wanted, kernel::Time gapNs) {
  return host::uartStepInPlace(index, deadline, wanted, gapNs);
}

inline bool sleepInPlace(kernel::Time deadline) { return host::sleepInPlace(deadline); }

}  // namespace port
