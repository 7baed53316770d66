// What each Cortex-M board adds to the shared Cortex-M layer. A board's
// hooks and facts live in namespace bsp (board support), so that they are
// not mistaken for board/, the services the sketch sees.
#pragma once

namespace bsp {

// The last board step before the first task runs (interrupts are still
// off for the kernel; the clock is running).
void schedulerStarting();
// Last words of a halted firmware, with interrupts masked. May not return
// (an emulator run ends here).
void haltReport(const char* why);

}  // namespace bsp
