// The host program's entry point. It owns the run: it reads the command
// line and puts the run together (devices, built-in slave, outputs), then
// starts the firmware's own main, which is the target's, unchanged, built
// under another name (cmake/platform_host.cmake).
#include "run/command_line.h"

int korvane_main();

int main(int argc, char** argv) {
  host::configureFromCommandLine(argc, argv);
  korvane_main();
  return host::runExitStatus();
}
