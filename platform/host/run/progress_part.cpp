// The progress line of a long run on a terminal (outputs/progress.h). Not
// with --events -: standard error carries the log.
#include "outputs/progress.h"
#include "run/parts_impl.h"

namespace host {
namespace {

ProgressLine gLine;
bool gActive = false;

}  // namespace

void ProgressPart::setUp(Run& run) {
  gActive = !run.eventsOnStderr && gLine.start(run.limits.stopAt, run.limits.realTime, !run.consoleOnDevice);
  if (gActive) run.progress = &gLine;
}

bool ProgressPart::wantsAdvance(const Run&) const { return gActive; }

void ProgressPart::advance(Run&, kernel::Time now) { gLine.advance(now); }

void ProgressPart::finish(Run& run) {
  gLine.clear();
  run.progress = nullptr;
}

}  // namespace host
