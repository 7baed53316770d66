// The host program's start-up. The firmware's main is the target's,
// unchanged, and takes no arguments: glibc hands them to an .init_array
// entry in command_line.cpp before main runs. main's Board_init
// (port::boardInit, board_port.cpp) then calls configureFromCommandLine,
// unless a test has put the run together itself with resetFirmware.
#pragma once

namespace host {

// Parses the command line (one line and exit 2 on a bad one) and wires the
// ports to what it names: devices, the built-in slave, the outputs.
void configureFromCommandLine();

}  // namespace host
