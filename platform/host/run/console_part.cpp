// The console port on standard output, unless --console took it to a
// device: through a writer that never blocks the run in real time, and in
// virtual time waits for the reader until a stop request
// (outputs/stdout_writer.h).
#include <unistd.h>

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
  writer_ = std::make_unique<StdoutWriter>();
  writer_->setDroppedHook(consoleDropped);
  writer_->setPaced(run.limits.realTime && isatty(STDOUT_FILENO) == 1);
  writer_->setWaitForReader(!run.limits.realTime);
  attach(kConsoleUart, writer_.get());
  if (run.limits.realTime) Simulation::get().addInputSource(writer_.get());
  run.stdoutWriter = writer_.get();
}

void ConsolePart::finish(Run& run) {
  if (writer_ && !writer_->finish(run.finishDeadlineNs)) outputLost();
}

}  // namespace host
