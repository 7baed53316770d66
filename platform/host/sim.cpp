#include "sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "board/core/port.h"
#include "context.h"
#include "firmware_host.h"

namespace host {

// First of all static objects, so that any constructor may use it.
__attribute__((init_priority(101))) Simulation gSimulation;

int gCriticalDepth = 0;
bool gPreemptPending = false;
bool gInTask = false;

namespace {

// Host code and sanitizers need far more than the target's 2048 bytes.
constexpr size_t kHostStackBytes = 512 * 1024;
alignas(64) uint8_t gStacks[kernel::kMaxTasks][kHostStackBytes];

void* gSchedulerSp = nullptr;

// Real time: sleeps longer than this end early by a part of their length.
constexpr Time kShortSleepNs = 2000000;
constexpr Time kLongSleepMarginDivisor = 128;
// Timer slack: how late the kernel may wake us to batch wake-ups.
constexpr unsigned long kTimerSlackNs = 1000;

std::atomic<bool> gStop{false};
int gWakePipe[2] = {-1, -1};

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void taskBody(void* arg) {
  contextStarted();
  auto* t = static_cast<kernel::Task*>(arg);
  t->entry(t->arg0, t->arg1);
  port::halt("a task returned from its entry function");
}

// The running task gave up the processor. The loop that decides what runs
// next runs right here, on the task's own stack: most of the time the task
// that just blocked (on a byte, say) is the next one to run, and then no
// switch is needed at all. Otherwise it switches straight to the next task,
// or back to run() when the run ends.
void leaveTask() {
  kernel::Task* self = kernel::current();
  gInTask = false;
  kernel::Task* next = Simulation::get().nextTask();
  if (next == self) {
    gInTask = true;
    return;
  }
  gInTask = next != nullptr;
  if (next) {
    contextSwitch(&self->context.sp, next->context.sp, next->context.stackBase, next->context.stackBytes);
  } else {
    contextSwitch(&self->context.sp, gSchedulerSp, nullptr, 0);
  }
  // Another task's leaveTask switched back here.
  gInTask = true;
}

}  // namespace

short InputSource::pollEvents() const { return POLLIN; }

void preemptAtSectionEnd() {
  gPreemptPending = false;
  kernel::preempted(kernel::current());
  leaveTask();
}

void Simulation::reset(const RunLimits& limits) {
  limits_ = limits;
  now_ = 0;
  queue_.clear();
  sources_.clear();
  exitStatus_ = 0;
  failed_ = false;
  advanceHook_ = nullptr;
  advanceCtx_ = nullptr;
  eventsRun_ = 0;
  switches_ = 0;
  gStop = false;
  gInTask = false;
  gCriticalDepth = 0;
  gPreemptPending = false;
  if (gWakePipe[0] < 0 && pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("korvane: pipe");
    exit(1);
  }
}

void Simulation::addInputSource(InputSource* source) { sources_.push_back(source); }

void Simulation::removeInputSource(InputSource* source) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

void Simulation::requestStop() {
  gStop = true;
  if (gWakePipe[1] >= 0) {
    const char c = 0;
    ssize_t ignored = ::write(gWakePipe[1], &c, 1);
    (void)ignored;
  }
}

void Simulation::fail(int exitStatus) {
  failed_ = true;
  exitStatus_ = exitStatus;
}

bool Simulation::stopRequested() const { return gStop.load(std::memory_order_relaxed) || failed_; }

Time Simulation::monotonicSinceStart() const {
  const int64_t d = monotonicNs() - startNs_;
  return d > 0 ? static_cast<Time>(d) : 0;
}

void Simulation::advanceTo(Time t) {
  if (t > now_) now_ = t;
  kernel::expireDeadlines(now_);
  runDueEvents();
  if (advanceHook_) advanceHook_(advanceCtx_, now_);
}

void Simulation::runDueEvents() {
  while (!queue_.empty() && queue_.nextAt() <= now_) {
    // A copy: the event may schedule others, which can move the array.
    const EventQueue::Event e = queue_.pop();
    ++eventsRun_;
    e.fn(e.ctx, e.arg);
  }
}

void Simulation::waitRealTime(Time until) {
  // What the firmware printed goes out before the process sleeps.
  fflush(stdout);
  for (size_t i = 0; i < sources_.size(); ++i) sources_[i]->beforeSleep();
  if (stopRequested()) return;
  std::vector<pollfd> fds;
  fds.push_back(pollfd{gWakePipe[0], POLLIN, 0});
  for (InputSource* s : sources_) fds.push_back(pollfd{s->fd(), s->pollEvents(), 0});
  const Time elapsed = monotonicSinceStart();
  // To the nanosecond: a timeout in whole milliseconds would end every
  // delay up to a millisecond after its tick.
  timespec timeout{};
  const timespec* timeoutPtr = nullptr;
  if (until != kernel::kForever) {
    Time left = until <= elapsed ? 0 : until - elapsed;
    // On some hosts (virtual machines) a timer overshoots in proportion to
    // its length, by a millisecond a second: a long sleep ends a little
    // early and the loop sleeps again for the short rest.
    if (left > kShortSleepNs) left -= std::max(left / kLongSleepMarginDivisor, kShortSleepNs / 2);
    timeout.tv_sec = static_cast<time_t>(left / 1000000000u);
    timeout.tv_nsec = static_cast<long>(left % 1000000000u);
    timeoutPtr = &timeout;
  }
  const int n = ::ppoll(fds.data(), fds.size(), timeoutPtr, nullptr);
  if (n < 0) {
    if (errno == EINTR) return;
    perror("korvane: poll");
    fail(1);
    return;
  }
  // Nothing happens after the stop time: the run ends there.
  const Time arrived = std::min(std::max(now_, monotonicSinceStart()), std::max(now_, limits_.stopAt));
  if (fds[0].revents) {
    char buf[16];
    while (::read(gWakePipe[0], buf, sizeof buf) > 0) {
    }
  }
  // Bytes from outside are stamped with the moment they were seen.
  now_ = arrived;
  std::vector<InputSource*> ready;
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents) ready.push_back(sources_[i - 1]);
  }
  for (InputSource* s : ready) s->onReadable();
}

kernel::Task* Simulation::nextTask() {
  for (;;) {
    if (stopRequested()) return nullptr;
    if (kernel::Task* t = kernel::dispatchNext()) {
      ++switches_;
      return t;
    }
    const Time next = std::min(kernel::nextDeadline(), nextEventTime());
    if (limits_.realTime) {
      const Time until = std::min(next, limits_.stopAt);
      if (monotonicSinceStart() < until || until == kernel::kForever) {
        waitRealTime(until);
        if (stopRequested()) return nullptr;
      }
      const Time elapsed = std::min(monotonicSinceStart(), limits_.stopAt);
      if (elapsed >= limits_.stopAt && next > limits_.stopAt) {
        now_ = limits_.stopAt;
        return nullptr;
      }
      // The clock goes no further than the next event: a late wake-up runs
      // what was due in order, each at its own instant.
      advanceTo(std::min(elapsed, next));
      continue;
    }
    if (next == kernel::kForever || next >= limits_.stopAt) {
      if (limits_.stopAt != kernel::kForever) now_ = limits_.stopAt;
      return nullptr;
    }
    advanceTo(next);
  }
}

void Simulation::run() {
  // A pass that starts late by the kernel's default slack (50 us) is no
  // disaster, but there is no reason to give it away.
  if (limits_.realTime) prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
  startNs_ = monotonicNs();
  // From the first task on, tasks hand the processor to one another
  // (leaveTask); the last one comes back here when the run ends.
  if (kernel::Task* t = nextTask()) {
    gInTask = true;
    contextSwitch(&gSchedulerSp, t->context.sp, t->context.stackBase, t->context.stackBytes);
    gInTask = false;
  }
  if (advanceHook_) advanceHook_(advanceCtx_, now_);
}

}  // namespace host

// ---- the port's scheduling half ------------------------------------------

namespace port {

kernel::Time now() { return host::Simulation::get().now(); }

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

void halt(const char* why) {
  fflush(stdout);
  fprintf(stderr, "korvane: halted: %s\n", why);
  // The trace and the event log of a run that halted are the ones worth
  // reading: write out what they hold.
  host::flushOutputsOnHalt();
  _exit(3);
}

}  // namespace port
