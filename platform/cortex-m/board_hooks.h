// What each Cortex-M board adds to the shared Cortex-M layer.
#pragma once

namespace board {

// The last board step before the first task runs (interrupts are still
// off for the kernel; the clock is running).
void schedulerStarting();
// Last words of a halted firmware, with interrupts masked. May not return
// (an emulator run ends here).
void haltReport(const char* why);

}  // namespace board
