// How a host run of the firmware is put together: which devices sit at the
// far ends of the ports, who watches the lines, when the run stops.
#pragma once

#include "line.h"
#include "sim.h"

namespace host {

// Puts the firmware back in its reset state: kernel, tick, random numbers,
// serial ports, pins, observers and the clock. A test calls this, attaches
// its own endpoints, and the next Board_init leaves its choices alone.
void resetFirmware(const RunLimits& limits);
void attach(uint8_t uartIndex, Endpoint* endpoint);

// Pin level as the host last saw it.
uint8_t pinLevel(uint8_t pin);

// Called when the scheduler's run ends, before BIOS_start returns.
using RunEndHook = void (*)();
void setRunEndHook(RunEndHook hook);

// Runs the run-end hook: at the end of the scheduler's run (endRun), or
// once, for a run that halts instead of ending (flushOutputsOnHalt).
void endRun();
void flushOutputsOnHalt();

}  // namespace host
