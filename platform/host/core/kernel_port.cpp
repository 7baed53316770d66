// The host half of the scheduler: task stacks, the switch into the loop
// (sim.cpp), the simulated clock and the halt. The scheduling rules
// themselves are board/core/kernel.cpp, shared with the Cortex-M port.
#include "board/core/port.h"

#include <stdio.h>
#include <unistd.h>

#include "core/context.h"
#include "core/sim.h"

namespace host {
namespace {

// Host code and sanitizers need far more than the target's 2048 bytes.
constexpr size_t kHostStackBytes = 512 * 1024;
alignas(64) uint8_t gStacks[kernel::kMaxTasks][kHostStackBytes];

void taskBody(void* arg) {
  contextStarted();
  auto* t = static_cast<kernel::Task*>(arg);
  t->entry(t->arg0, t->arg1);
  port::halt("a task returned from its entry function");
}

}  // namespace

// A sleep that nothing else would interrupt: the loop would expire it
// straight away and dispatch the same task again (Simulation::advanceInPlace).
bool sleepInPlace(uint64_t deadline) { return Simulation::get().advanceInPlace(deadline); }

}  // namespace host

namespace port {

kernel::Time now() { return host::Simulation::get().now(); }

// The host's clock costs nothing to read: a stamp is the instant itself.
Stamp stamp() { return host::Simulation::get().now(); }
kernel::Time stampTime(Stamp s) { return s; }

bool initTask(kernel::Task& task, void* stack, size_t stackSize) {
  // The record's size is the target's figure; the host always uses its own.
  (void)stack;
  (void)stackSize;
  const int slot = kernel::taskCount();
  if (slot >= kernel::kMaxTasks) return false;
  task.context.stackBase = host::gStacks[slot];
  task.context.stackBytes = host::kHostStackBytes;
  task.context.sp = host::contextCreate(host::gStacks[slot], host::kHostStackBytes, host::taskBody, &task);
  return true;
}

void reschedule() { host::leaveTask(); }

void requestPreemption() {
  if (host::gInTask) host::gPreemptPending = true;
}

void deadlineChanged(kernel::Time) {}

void startScheduler() {
  host::Simulation::get().run();
  host::Simulation::get().endRun();
}

void halt(const char* why) {
  fflush(stdout);
  fprintf(stderr, "korvane: halted: %s\n", why);
  // The trace and the event log of a run that halted are the ones worth
  // reading: write out what they hold.
  host::Simulation::get().endRun();
  _exit(3);
}

}  // namespace port
