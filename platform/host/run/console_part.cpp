// The console port on standard output, unless --console took it to a
// device: in real time through a writer that never blocks the run
// (outputs/stdout_writer.h), in virtual time as a plain stream.
#include <unistd.h>

#include "line/console_endpoint.h"
#include "line/firmware_host.h"
#include "outputs/event_log.h"
#include "outputs/stdout_writer.h"
#include "run/parts_impl.h"

namespace host {
namespace {

constexpr uint8_t kConsoleUart = 0;
Run* gRun = nullptr;

void consoleDropped(Time at, uint64_t count) {
  if (gRun && gRun->events) gRun->events->consoleDropped(at, count);
}

}  // namespace

void ConsolePart::setUp(Run& run) {
  if (run.consoleOnDevice) return;
  gRun = &run;
  if (run.limits.realTime) {
    writer_ = std::make_unique<StdoutWriter>();
    writer_->setDroppedHook(consoleDropped);
    writer_->setPaced(isatty(STDOUT_FILENO) == 1);
    attach(kConsoleUart, writer_.get());
    Simulation::get().addInputSource(writer_.get());
  } else {
    stream_ = std::make_unique<StreamConsole>(stdout, false);
    attach(kConsoleUart, stream_.get());
  }
}

void ConsolePart::finish(Run&) {
  if (writer_) writer_->finish();
}

}  // namespace host
