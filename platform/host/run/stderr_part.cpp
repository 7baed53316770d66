// Standard error in real time: from here on nothing written there may hold
// up the run (outputs/stderr_writer.h). First in, last out: every other
// part's last words still go through it.
#include "run/parts_impl.h"

#include "core/sim.h"
#include "outputs/event_log.h"
#include "outputs/stderr_writer.h"

namespace host {
namespace {

void stderrDropped(Time at, uint64_t count);
Run* gRunForDrops = nullptr;

void stderrDropped(Time at, uint64_t count) {
  if (gRunForDrops && gRunForDrops->events) gRunForDrops->events->stderrDropped(at, count);
}

}  // namespace

void StderrPart::setUp(Run& run) {
  if (!run.limits.realTime) return;
  gRunForDrops = &run;
  run.stderrWriter = StderrWriter::install();
  run.stderrWriter->setDroppedHook(stderrDropped);
  Simulation::get().addInputSource(run.stderrWriter);
}

void StderrPart::finish(Run& run) {
  if (run.stderrWriter) run.stderrWriter->finish();
}

}  // namespace host
