// The host program's run: reads the command line, checks every path, opens
// every file and device, then sets up each part of the run in the order of
// run/parts.cpp; the end of the run finishes them in reverse.
#include "run/command_line.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "line/firmware_host.h"
#include "outputs/event_log.h"
#include "outputs/nonblocking_output.h"
#include "outputs/progress.h"
#include "run/output_paths.h"
#include "run/parts_impl.h"

namespace host {
namespace {

Run gRun;
// The parts that asked to see every clock advance.
std::vector<Part*> gAdvancing;

void onSignal(int) { Simulation::get().requestStop(); }

void advanceHook(void*, Time now) {
  for (Part* p : gAdvancing) p->advance(gRun, now);
}

void advanceOne(void* part, Time now) { static_cast<Part*>(part)->advance(gRun, now); }

void processHeld(void*, Time at, Time heldNs) {
  // Once per hold: each is something that happened to the run (a Ctrl-Z,
  // a suspend, a breakpoint), and a user without --events learns of it here.
  if (gRun.progress) gRun.progress->clear();
  fprintf(stderr, "korvane: the process was held; firmware time paused with it for %.2f s\n", heldNs / 1e9);
  if (gRun.events) gRun.events->held(at, heldNs);
}

void runEnded() {
  // The readers that stalled share one moment to catch up, so that a stop
  // request ends the run within a second whatever they do.
  gRun.finishDeadlineNs = monotonicNowNs() + kFinishWaitNs;
  const PartList parts = runParts();
  for (size_t i = parts.count; i-- > 0;) parts.parts[i]->finish(gRun);
  fflush(stdout);
}

}  // namespace

void outputLost() {
  if (Simulation::get().exitStatus() == 0) Simulation::get().fail(1);
}

void configureFromCommandLine(int argc, char** argv) {
  gRun.options = parseOptions(argc, argv);
  const Options& o = gRun.options;
  const PartList parts = runParts();

  // Every file and device is checked, then opened, before any is truncated.
  std::vector<PathClaim> claims;
  for (size_t i = 0; i < parts.count; ++i) parts.parts[i]->claimPaths(o, &claims);
  gRun.limits.realTime = !o.fast;
  if (o.seconds >= 0) gRun.limits.stopAt = static_cast<Time>(o.seconds * 1e9 + 0.5);
  checkPaths(claims, o.consolePath.empty());
  // The clock and its descriptors first: a run that cannot have them has
  // opened no output yet.
  resetFirmware(gRun.limits);
  for (size_t i = 0; i < parts.count; ++i) parts.parts[i]->open(gRun);
  commitOutputs();

  for (size_t i = 0; i < parts.count; ++i) parts.parts[i]->setUp(gRun);
  // Every advance also checks the outputs: a write error stops the run at
  // once. A run with none of them has nothing to do there, millions of
  // times a firmware hour.
  for (size_t i = 0; i < parts.count; ++i) {
    if (parts.parts[i]->wantsAdvance(gRun)) gAdvancing.push_back(parts.parts[i]);
  }
  // A single part that keeps its next due instant is called only then.
  if (gAdvancing.size() == 1 && gAdvancing[0]->advanceDueAt()) {
    Simulation::get().setAdvanceHook(advanceOne, gAdvancing[0], gAdvancing[0]->advanceDueAt());
  } else if (!gAdvancing.empty()) {
    Simulation::get().setAdvanceHook(advanceHook, nullptr);
  }
  setRunEndHook(runEnded);
  Simulation::get().setHoldHook(processHeld, nullptr);

  // A closed terminal ends a run as Ctrl-C does: files complete, exit 0.
  // Unless the hangup or the interrupt came in ignored: that is what nohup,
  // or a shell starting a job in the background, asked for.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sig != SIGTERM && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  // A reader that went away shows as EPIPE on the write, reported there.
  signal(SIGPIPE, SIG_IGN);
}

int runExitStatus() { return Simulation::get().exitStatus(); }

}  // namespace host
