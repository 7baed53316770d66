// How a host run of the firmware is put together: which devices sit at the
// far ends of the ports, who watches the lines, when the run stops.
#pragma once

#include "line/line.h"
#include "core/sim.h"

namespace host {

// Puts the firmware back in its reset state: kernel, tick, random numbers,
// serial ports, pins, observers and the clock. A test calls this, attaches
// its own endpoints, then starts the firmware.
void resetFirmware(const RunLimits& limits);
void attach(uint8_t uartIndex, Endpoint* endpoint);

// Pin level as the host last saw it.
uint8_t pinLevel(uint8_t pin);

// Called once when the scheduler's run ends (before BIOS_start returns)
// or the firmware halts.
inline void setRunEndHook(Simulation::RunEndHook hook) { Simulation::get().setRunEndHook(hook); }

}  // namespace host
