// The host program's start-up (run/main.cpp): the command line is read and
// the run put together before the firmware's main starts. A test puts its
// own run together with resetFirmware instead.
#pragma once

namespace host {

// Parses the command line (one line and exit 2 on a bad one) and wires the
// ports to what it names: devices, the built-in slave, the outputs.
void configureFromCommandLine(int argc, char** argv);
// What the process exits with once the run has ended (--help lists them).
int runExitStatus();

}  // namespace host
