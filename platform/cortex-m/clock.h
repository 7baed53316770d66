// Time on the Cortex-M boards: SysTick as a one-shot alarm timer that also
// keeps the clock. It is programmed to fire at the earliest pending alarm
// (the kernel's next deadline, a board's byte pacing, the end of a bounded
// run), so deadlines are as fine as the core clock and an idle core is not
// woken by a periodic tick.
#pragma once

#include <stdint.h>

#include "board/core/kernel.h"

namespace cm {

enum AlarmSlot : uint8_t {
  kAlarmKernel,  // the kernel's earliest deadline
  kAlarmBoard0,  // free for the board
  kAlarmBoard1,
  kAlarmBoard2,
  kAlarmSlots
};

// Runs from the SysTick interrupt, with the instant the alarm was seen.
using AlarmFn = void (*)(kernel::Time now);

void clockStart();
// Nanoseconds since clockStart.
kernel::Time clockNow();
// Core cycles since clockStart: what clockNow reads, without the 64-bit
// division that makes nanoseconds of it (cyclesToNs does that, later).
uint64_t clockCycles();
kernel::Time cyclesToNs(uint64_t cycles);
// Calls fn once the clock reaches `at`; kernel::kForever cancels. An alarm
// already due fires as soon as interrupts are enabled.
void alarmSet(uint8_t slot, kernel::Time at, AlarmFn fn);

}  // namespace cm
