// The host program's command line: the settings of a run, and the rows of
// the option tables each part of the run owns (run/part.h).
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

// One option: its long name, the name of its value (nullptr for a flag),
// its lines in --help, and how its value is taken (one line and exit 2 on
// a bad one).
struct OptionSpec {
  const char* name;
  const char* value;
  const char* help;
  void (*take)(Options& o, const char* value);
};

// One line on standard error naming the option, and exit 2.
[[noreturn]] void usageError(const char* option, const char* value, const char* why);
// A plain decimal number within [min, max]; a bad one is a usage error
// that states the range.
double numberOption(const char* option, const char* text, double min, double max);

// Parses argv against the run's own options and every part's. On --help
// prints usage and exits 0; on a bad option or value prints one line
// naming it and exits 2. Then each part checks the rules between options.
Options parseOptions(int argc, char** argv);

}  // namespace host
