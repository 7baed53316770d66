// Standard error: from here on nothing written there may hold up the run
// in real time, nor keep a stop request from ending it in virtual time
// (outputs/stderr_writer.h). First in, last out: every other part's last
// words still go through it.
#include "run/parts_impl.h"

#include <unistd.h>

#include "core/sim.h"
#include "outputs/event_log.h"
#include "outputs/stderr_writer.h"
#include "outputs/stdout_writer.h"

namespace host {
namespace {

void stderrDropped(Time at, uint64_t count);
Run* gRunForDrops = nullptr;

void stderrDropped(Time at, uint64_t count) {
  if (gRunForDrops && gRunForDrops->events) gRunForDrops->events->stderrDropped(at, count);
}

// Standard error is gone: said on standard output, on a line of its own
// after the console text already there.
void sayOnStdout(const char* line) {
  if (gRunForDrops && gRunForDrops->stdoutWriter) {
    gRunForDrops->stdoutWriter->sayLine(line);
  } else {
    writeLineNow(STDOUT_FILENO, line);
  }
}

}  // namespace

void StderrPart::setUp(Run& run) {
  gRunForDrops = &run;
  run.stderrWriter = StderrWriter::install(!run.limits.realTime);
  run.stderrWriter->setDroppedHook(stderrDropped);
  run.stderrWriter->setSayElsewhere(sayOnStdout);
  if (run.limits.realTime) Simulation::get().addInputSource(run.stderrWriter);
}

void StderrPart::finish(Run& run) {
  if (run.stderrWriter && !run.stderrWriter->finish(run.finishDeadlineNs)) outputLost();
}

}  // namespace host
