// The host program's command line.
#pragma once

#include <stdint.h>

#include <string>

#include "peers/coil_schedule.h"

namespace host {

struct Options {
  bool fast = false;            // virtual time, as fast as the host allows
  double seconds = -1;          // firmware seconds to run; < 0 runs until stopped
  CoilSchedule coil;            // the built-in slave's coil 0 (parseOptions: on:5,off:3 unless --coil)
  bool noSlave = false;
  double turnaroundMs = 3.0;    // built-in slave's reply delay
  std::string eventsPath;       // "" none, "-" standard error
  std::string vcdPath;
  std::string busPath;          // "" built-in slave, "pty", or a tty device
  bool busEcho = false;         // the bus device echoes what is sent (2-wire RS-485)
  std::string consolePath;      // "" standard output
  std::string faults;           // fault-injection plan of the built-in slave
  uint64_t seed = 1;
};

// Parses argv. On --help prints usage and exits 0; on a bad option or value
// prints one line naming it and exits 2.
Options parseOptions(int argc, char** argv);

}  // namespace host
