// A host run as the command line put it together: its settings and what
// the parts share (the event log others report into, the writers).
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "core/sim.h"
#include "run/options.h"

namespace host {

class EventLog;
class StderrWriter;
class ModbusSlave;
class ProgressLine;

struct Run {
  Options options;
  RunLimits limits;
  // Real time: standard error never blocks (it lives as long as the process).
  StderrWriter* stderrWriter = nullptr;
  // --events, when given; parts report drops and slave writes into it.
  EventLog* events = nullptr;
  bool eventsOnStderr = false;
  // --console took the console port to a device.
  bool consoleOnDevice = false;
  // The built-in slave, when it answers on the bus.
  ModbusSlave* slave = nullptr;
  // The progress line, while it may be drawn: taken away before other
  // text goes to standard error.
  ProgressLine* progress = nullptr;
};

}  // namespace host
