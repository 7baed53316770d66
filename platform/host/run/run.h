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
class StdoutWriter;
class ModbusSlave;
class ProgressLine;

struct Run {
  Options options;
  RunLimits limits;
  // Real time: standard error never blocks (it lives as long as the process).
  StderrWriter* stderrWriter = nullptr;
  // The console on standard output, unless --console took it.
  StdoutWriter* stdoutWriter = nullptr;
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
  // Set when the run ends: until then (monotonic ns) stalled readers may
  // take what is left, all outputs together.
  int64_t finishDeadlineNs = -1;
};

// An output lost text or failed: the run's status is 1 (what and why was
// said once already).
void outputLost();

}  // namespace host
