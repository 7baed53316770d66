// The host program's entry point. It owns the run: it reads the command
// line and puts the run together (devices, built-in slave, outputs), then
// starts the firmware's own main, which is the target's, unchanged, built
// under another name (cmake/platform_host.cmake).
#include <stdlib.h>

#include <exception>
#include <new>

#include "outputs/stderr_writer.h"
#include "run/command_line.h"

int korvane_main();

namespace {

constexpr char kOutOfMemory[] = "korvane: out of memory (is a limit such as ulimit -v set too low?)\n";

// Memory can run out where no handler is: in a task, on its own stack. One
// line then, and status 1, not an abort's core dump.
[[noreturn]] void onTerminate() {
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      host::writeLineNow(2, kOutOfMemory);
      _Exit(1);
    } catch (...) {
    }
  }
  abort();
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(onTerminate);
  try {
    host::configureFromCommandLine(argc, argv);
  } catch (const std::bad_alloc&) {
    host::writeLineNow(2, kOutOfMemory);
    return 1;
  }
  korvane_main();
  return host::runExitStatus();
}
