#include "core/sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "board/core/port.h"
#include "core/context.h"

namespace host {

// First of all static objects, so that any constructor may use it.
__attribute__((init_priority(101))) Simulation gSimulation;

int gCriticalDepth = 0;
bool gPreemptPending = false;
bool gInTask = false;
bool gDeviceInput = false;

namespace {

void* gSchedulerSp = nullptr;

// Real time: how far the firmware's clock may run ahead of the wall clock
// through what nobody outside sees. It bounds how much console text a stop
// request finds already written, and it is a wake-up per lead.
constexpr Time kMaxLeadNs = 1000000000;
// Timer slack: how late the kernel may wake us to batch wake-ups.
constexpr unsigned long kTimerSlackNs = 1000;
// Real time: a look at the clock this much later than the loop was due
// (the end of the sleep it asked for, or its last look while it ran) means
// that the process could not run: stopped (SIGSTOP, Ctrl-Z), the machine
// suspended, a debugger at a breakpoint. Firmware time then pauses for the
// whole lateness instead of catching up, which would put every request
// missed meanwhile on the bus back to back, their timeouts long expired.
// 50 ms is twice the latest wake-up seen with a CPU hog on every core
// (22.7 ms), so load alone is not taken for a hold. Below it, catching up
// is harmless: two requests with no reply between them are a response
// timeout (100 ms) and a frame silence (5 ms) apart in firmware time, so a
// lateness under 50 ms still leaves more than 50 ms between them on the
// wire, far above the 3.5 characters (3.65 ms at 9600 baud) that a slave
// needs to tell them apart.
constexpr Time kHeldMinNs = 50000000;

std::atomic<bool> gStop{false};
int gWakePipe[2] = {-1, -1};
int gTimerFd = -1;  // the real-time sleeps' absolute deadline
int gEpollFd = -1;  // the real-time sleeps' descriptors (Simulation::interest_)
// epoll_event keys: the stop pipe, the timer, then source i as kFirstSourceKey + i.
constexpr uint64_t kStopPipeKey = 0;
constexpr uint64_t kTimerKey = 1;
constexpr uint64_t kFirstSourceKey = 2;
// Ready descriptors taken from one epoll_wait: the pipe, the timer and the
// sources, which are a handful; more stay ready for the next wait.
constexpr int kEpollBatch = 16;

// The boot-time clock goes on while the machine is suspended, where the
// monotonic one stops: a suspend shows as a hold like any other, and is
// logged, rather than passing unseen.
constexpr clockid_t kWallClock = CLOCK_BOOTTIME;

int64_t wallNs() {
  timespec ts;
  clock_gettime(kWallClock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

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

short InputSource::pollEvents() const { return POLLIN; }

void preemptAtSectionEnd() {
  if (!gInTask) return;
  gPreemptPending = false;
  kernel::preempted(kernel::current());
  leaveTask();
}

void Simulation::reset(const RunLimits& limits) {
  limits_ = limits;
  now_ = 0;
  queue_.clear();
  outside_.clear();
  sources_.clear();
  interestStale_ = true;
  ready_.clear();
  readyAt_ = kernel::kForever;
  gDeviceInput = false;
  exitStatus_ = 0;
  failed_ = false;
  advanceHook_ = nullptr;
  advanceCtx_ = nullptr;
  advanceDueAt_ = &kAdvanceAlways;
  switches_ = 0;
  runEnd_ = nullptr;
  dueBy_ = 0;
  holdHook_ = nullptr;
  holdCtx_ = nullptr;
  outsideTaskCount_ = 0;
  timerArmedAt_ = kernel::kForever;
  timerFired_ = false;
  gStop = false;
  gInTask = false;
  gCriticalDepth = 0;
  gPreemptPending = false;
  if (gWakePipe[0] < 0 && pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("korvane: pipe");
    exit(1);
  }
  // Taken now, with the pipe, so that a run short of descriptors fails
  // before its outputs are opened, not once it has truncated them.
  if (limits.realTime && gTimerFd < 0) {
    gTimerFd = timerfd_create(kWallClock, TFD_CLOEXEC | TFD_NONBLOCK);
    if (gTimerFd < 0) {
      perror("korvane: timerfd_create");
      exit(1);
    }
  }
}

void Simulation::addInputSource(InputSource* source) {
  sources_.push_back(source);
  interestStale_ = true;  // the next sleep watches the new set
  gDeviceInput = gDeviceInput || (limits_.realTime && source->deliversInput());
}

void Simulation::removeInputSource(InputSource* source) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
  interestStale_ = true;
  ready_.erase(std::remove_if(ready_.begin(), ready_.end(), [source](const Ready& r) { return r.source == source; }),
               ready_.end());
  gDeviceInput = limits_.realTime && std::any_of(sources_.begin(), sources_.end(),
                                                 [](const InputSource* s) { return s->deliversInput(); });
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

int Simulation::stopFd() const { return gWakePipe[0]; }

Time Simulation::sinceStart() const {
  const int64_t d = wallNs() - startNs_;
  return d > 0 ? static_cast<Time>(d) : 0;
}

Time Simulation::wallClock() {
  Time wall = sinceStart();
  if (dueBy_ != kernel::kForever && wall > dueBy_ + kHeldMinNs) {
    // When the hold began is not known, only that the process should have
    // run again by dueBy_: the firmware's clock resumes there. A wait with
    // nothing due (dueBy_ kForever) misses nothing, whatever its length.
    const Time held = wall - dueBy_;
    startNs_ += static_cast<int64_t>(held);
    wall = dueBy_;
    if (holdHook_) holdHook_(holdCtx_, std::max(now_, wall), held);
  }
  dueBy_ = wall;
  return wall;
}

void Simulation::advanceTo(Time t) {
  if (t > now_) now_ = t;
  kernel::expireDeadlines(now_);
  runDueEvents();
  tellAdvance();
}

// What the loop would do for a task that blocks until `t` with nothing
// else to run meanwhile: expire no deadline, run no event but the one due
// at `t` (runOwnEventInPlace), dispatch the same task again. Only the
// state it leaves matters, and that is the clock at `t` and the advance
// hook told.
bool Simulation::inPlaceAllowed(Time t) const {
  return !limits_.realTime && t >= now_ && t < limits_.stopAt && !kernel::anyReady() &&
         kernel::nextDeadline() > t && !stopRequested();
}

bool Simulation::advanceInPlace(Time t) {
  if (!inPlaceAllowed(t) || queue_.nextAt() <= t) return false;
  now_ = t;
  tellAdvance();
  return true;
}

bool Simulation::runOwnEventInPlace(Time t, EventFn fn, const void* ctx) {
  if (!inPlaceAllowed(t) || !queue_.onlyDueIs(t, fn, ctx)) return false;
  now_ = t;
  const EventQueue::Event e = queue_.pop();
  e.fn(e.ctx, e.arg);
  tellAdvance();
  return true;
}

bool Simulation::takeOwnEventInPlace(Time t, EventFn fn, const void* ctx, Time* until) {
  if (!inPlaceAllowed(t) || !queue_.onlyDueIs(t, fn, ctx)) return false;
  now_ = t;
  queue_.pop();
  *until = std::min(std::min(queue_.nextAt(), limits_.stopAt), kernel::nextDeadline());
  return true;
}

void Simulation::runDueEvents() {
  while (!queue_.empty() && queue_.nextAt() <= now_) {
    // A copy: the event may schedule others, which can move the array.
    const EventQueue::Event e = queue_.pop();
    e.fn(e.ctx, e.arg);
  }
}

// ---- real time ------------------------------------------------------------
//
// The rule of the real-time loop. The firmware's clock goes from event to
// event as in virtual time, in the same order and at the same instants. The
// wall clock holds it back only where the world outside can see or change
// what happens, and the process sleeps only for that:
//
//  - An event the outside sees (scheduleOutside: bus bytes to the device,
//    console bytes to a device or a terminal, an LED line on standard
//    error) runs when the wall clock reaches its instant, and the firmware
//    goes no further than it before then.
//  - While a task is blocked waiting for bytes from a device, what comes in
//    decides what happens next: the firmware goes no further than the wall
//    clock. Except that the bytes already read may land ahead of it, and
//    whatever comes before them: a byte read later lands after them anyway
//    (earliestLanding).
//  - A task that looks whether a byte has come in, without waiting for one,
//    first lets the wall clock catch up and lands what came meanwhile
//    (catchUpWithDevices), as the interrupt would have on the chip; unless
//    a byte read now could only land later than the look anyway (while the
//    request is still on the line, say).
//  - The end of the run waits for the wall clock.
//  - While a device is attached, a task that looks at what it sent or
//    writes where someone watches (every task, until one has) wakes from
//    a sleep no earlier than the wall clock reaches its deadline: a byte
//    that comes while it sleeps is then stamped when it came (the same
//    rule as above, applied to a task that will look once awake).
//    Meanwhile the firmware's clock stays behind the wall clock: what the
//    other tasks do (the console's dump to a pipe or a file) runs at the
//    next wake-up, at its own instants, and wakes the process only where
//    the world outside sees it.
//  - Everything else runs ahead of the wall clock, by at most kMaxLeadNs:
//    console write completions when the console is standard output on a
//    pipe or a file, the built-in slave, task switches between them.
//  - A process that could not run for longer than kHeldMinNs past the
//    instant it was due (stopped, suspended, in a debugger) finds the
//    firmware's clock paused with it: the wall clock, as the firmware
//    reads it, moves back by the hold (wallClock). Nothing missed is
//    replayed; the next request follows the last one as it would have.
//
// Bytes from a device are stamped with the moment they are read, on the
// firmware's clock: the wall clock's, unless the firmware is ahead of it, in
// which case nothing it did since could have seen them anyway. So the
// firmware sees what it would see in virtual time, and with the built-in
// slave a real-time run gives the --fast run's output byte for byte. The
// sleeps are to absolute instants on the boot-time clock (a timerfd), so a
// long one neither overshoots by a share of its length nor needs resuming.

void Simulation::scheduleOutside(Time at, EventFn fn, void* ctx, uint64_t arg) {
  if (!limits_.realTime) {
    schedule(at, fn, ctx, arg);
    return;
  }
  outside_.push(at > now_ ? at : now_, fn, ctx, arg);
}

bool Simulation::runOutsideDue(Time wall) {
  bool ran = false;
  while (outside_.nextAt() <= wall && !failed_) {
    const EventQueue::Event e = outside_.pop();
    e.fn(e.ctx, e.arg);
    ran = true;
  }
  return ran;
}

void Simulation::noteOutsideTask() {
  const kernel::Task* self = kernel::current();
  if (!self) return;
  for (int i = 0; i < outsideTaskCount_; ++i) {
    if (outsideTasks_[i] == self) return;
  }
  if (outsideTaskCount_ < kernel::kMaxTasks) outsideTasks_[outsideTaskCount_++] = self;
}

Time Simulation::outsideTaskDeadline() const {
  if (outsideTaskCount_ == 0) return kernel::nextDeadline();
  Time at = kernel::kForever;
  for (int i = 0; i < outsideTaskCount_; ++i) {
    const kernel::Task* t = outsideTasks_[i];
    if (t->state == kernel::TaskState::Blocked) at = std::min(at, t->deadline);
  }
  return at;
}

bool Simulation::outsideTaskSleeps() const {
  for (int i = 0; i < outsideTaskCount_; ++i) {
    const kernel::Task* t = outsideTasks_[i];
    if (t->state == kernel::TaskState::Blocked && !t->waitingOn && t->deadline != kernel::kForever) return true;
  }
  return false;
}

bool Simulation::inputDecides(Time next) const {
  for (const InputSource* s : sources_) {
    if (s->deliversInput() && s->inputAwaited() && next >= s->earliestLanding()) return true;
  }
  return false;
}

Time Simulation::watchedPortFree() const {
  Time at = kernel::kForever;
  for (const WatchedPort* p : watched_) at = std::min(at, p->watchedHandOver());
  return at;
}

void Simulation::setWatchedPorts(const WatchedPort* const* ports, size_t count) {
  watched_.assign(ports, ports + count);
}

void Simulation::endRun() {
  RunEndHook hook = runEnd_;
  runEnd_ = nullptr;
  if (hook) hook();
}

Time Simulation::gate(Time next, Time wall, Time* wakeAt) const {
  const Time outside = outside_.nextAt();
  if (next >= limits_.stopAt) {
    *wakeAt = std::min(limits_.stopAt, outside);
    return limits_.stopAt;
  }
  if (next <= wall) return next;
  if (next > outside) {
    *wakeAt = outside;
    return next;
  }
  if (inputDecides(next)) {
    // Held at the wall clock. Events nobody outside sees need no wake-up of
    // their own, though: they run when the process next wakes (for input,
    // a deadline of a task that looks, an outside event or the end), each
    // at its own instant and before any input seen then.
    // Except a port whose far end someone watches (a terminal, a device):
    // its next write comes when the one before is handed over.
    *wakeAt = std::min({outsideTaskDeadline(), limits_.stopAt, outside, watchedPortFree()});
    return next;
  }
  if (gDeviceInput) {
    const Time readerAt = outsideTaskDeadline();
    if (readerAt <= next) {
      // A task wakes by time, and may then look at what a device sent: it
      // wakes when the wall clock gets there, so that a byte read while it
      // slept (in a pass's delay, say) is stamped when it came, not at the
      // end of the sleep.
      *wakeAt = std::min({next, limits_.stopAt, outside});
      return next;
    }
    if (outsideTaskSleeps()) {
      // It sleeps, and will look once awake: for a byte that comes
      // meanwhile to be stamped when it came, the firmware's clock stays
      // behind the wall clock. What the other tasks do meanwhile (the
      // console's dump) nobody outside sees: it runs when the process next
      // wakes, each event at its own instant, with no wake-up of its own.
      *wakeAt = std::min({readerAt, limits_.stopAt, outside, watchedPortFree()});
      return next;
    }
    // Otherwise those tasks wait on events (a write's hand-over, the
    // console's lock): those run ahead.
  }
  if (next > wall + kMaxLeadNs) {
    // Far enough ahead: wait until the wall clock has caught up with the
    // firmware's, rather than waking for each event as it comes into reach.
    *wakeAt = std::max(now_, next - kMaxLeadNs);
    return *wakeAt;
  }
  return 0;
}

bool Simulation::realTimeTurn(Time next) {
  const Time wall = wallClock();
  if (runOutsideDue(wall)) return true;
  if (!ready_.empty() && (readyAt_ == kernel::kForever || (readyAt_ < next && readyAt_ < limits_.stopAt))) {
    // What fell due before the input was seen has run, at its own instants.
    deliverReady(std::max(now_, readyAt_));
    return true;
  }
  Time wakeAt = kernel::kForever;
  if (gate(next, wall, &wakeAt) > wall) {
    waitRealTime(wakeAt);
    return true;
  }
  if (next >= limits_.stopAt) {
    now_ = std::max(now_, limits_.stopAt);
    return false;
  }
  advanceTo(next);
  return true;
}

bool Simulation::armTimer(Time wakeAt) {
  // A hold moves startNs_, and with it the boot-time instant of wakeAt.
  const Time armedFor = wakeAt == kernel::kForever ? wakeAt : wakeAt + static_cast<Time>(startNs_);
  if (armedFor == timerArmedAt_ && !timerFired_) return true;
  itimerspec due{};
  if (wakeAt != kernel::kForever) {
    due.it_value.tv_sec = static_cast<time_t>(armedFor / 1000000000u);
    // All zero would disarm the timer rather than fire it.
    due.it_value.tv_nsec = std::max(static_cast<long>(armedFor % 1000000000u), 1L);
  }
  // Setting the timer also clears its count of expirations, and with it
  // the readiness of one that fired: it is never read.
  if (timerfd_settime(gTimerFd, TFD_TIMER_ABSTIME, &due, nullptr) != 0) {
    perror("korvane: timerfd_settime");
    fail(1);
    return false;
  }
  timerArmedAt_ = armedFor;
  timerFired_ = false;
  return true;
}

void Simulation::waitRealTime(Time wakeAt) {
  if (!ready_.empty()) return;
  // What the firmware printed goes out before the process sleeps.
  if (__fpending(stdout)) fflush(stdout);
  for (size_t i = 0; i < sources_.size(); ++i) sources_[i]->beforeSleep();
  if (stopRequested()) return;
  // Woken later than this, the process was held (wallClock).
  dueBy_ = wakeAt == kernel::kForever ? kernel::kForever : std::max(dueBy_, wakeAt);
  if (!armTimer(wakeAt)) return;
  bool stopPipe = false;
  bool timer = false;
  Slept slept = sleepEpoll(&stopPipe, &timer);
  if (slept == Slept::Failed) slept = sleepPolled(&stopPipe, &timer);
  if (slept != Slept::Yes) return;
  if (stopPipe) {
    char buf[16];
    while (::read(gWakePipe[0], buf, sizeof buf) > 0) {
    }
  }
  if (timer) timerFired_ = true;
  const Time seen = wallClock();
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (!revents_[i]) continue;
    InputSource* src = sources_[i];
    ready_.push_back(Ready{src, revents_[i]});
    if (src->deliversInput()) readyAt_ = std::min(readyAt_, seen);
  }
}

Simulation::Slept Simulation::sleepPolled(bool* stopPipe, bool* timer) {
  fds_.clear();
  fds_.push_back(pollfd{gWakePipe[0], POLLIN, 0});
  fds_.push_back(pollfd{gTimerFd, POLLIN, 0});
  for (InputSource* s : sources_) fds_.push_back(pollfd{s->fd(), s->pollEvents(), 0});
  if (::ppoll(fds_.data(), fds_.size(), nullptr, nullptr) < 0) {
    if (errno == EINTR) return Slept::Interrupted;
    perror("korvane: poll");
    fail(1);
    return Slept::Failed;
  }
  *stopPipe = fds_[0].revents != 0;
  *timer = fds_[1].revents != 0;
  revents_.assign(sources_.size(), 0);
  for (size_t i = 0; i < sources_.size(); ++i) revents_[i] = fds_[i + 2].revents;
  return Slept::Yes;
}

bool Simulation::rebuildInterest() {
  interest_.clear();
  interestStale_ = false;
  interestRefused_ = false;
  if (gEpollFd >= 0) ::close(gEpollFd);
  gEpollFd = epoll_create1(EPOLL_CLOEXEC);
  bool ok = gEpollFd >= 0;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kStopPipeKey;
  ok = ok && epoll_ctl(gEpollFd, EPOLL_CTL_ADD, gWakePipe[0], &e) == 0;
  e.data.u64 = kTimerKey;
  ok = ok && epoll_ctl(gEpollFd, EPOLL_CTL_ADD, gTimerFd, &e) == 0;
  for (size_t i = 0; ok && i < sources_.size(); ++i) {
    const InputSource* s = sources_[i];
    Interest in{s, s->fd(), s->pollEvents(), false};
    e.events = static_cast<uint32_t>(in.events);
    e.data.u64 = kFirstSourceKey + i;
    if (in.fd >= 0 && epoll_ctl(gEpollFd, EPOLL_CTL_ADD, in.fd, &e) == 0) {
      in.watched = true;
    } else if (in.fd >= 0 && !(errno == EPERM && in.events == 0)) {
      ok = false;  // one descriptor twice, or out of memory: ppoll
    }
    interest_.push_back(in);
  }
  interestRefused_ = !ok;
  return ok;
}

bool Simulation::syncInterest() {
  // A new set of sources: a new instance, so that nothing registered for
  // one gone (its descriptor closed, or still open elsewhere) can report.
  if (interestStale_) return rebuildInterest();
  // Until the set changes (ppoll sees a descriptor that changed itself).
  if (interestRefused_) return false;
  bool same = interest_.size() == sources_.size();
  for (size_t i = 0; same && i < sources_.size(); ++i) {
    same = interest_[i].source == sources_[i] && interest_[i].fd == sources_[i]->fd();
  }
  if (!same) return rebuildInterest();
  for (size_t i = 0; i < interest_.size(); ++i) {
    Interest& in = interest_[i];
    const short events = in.source->pollEvents();
    if (events == in.events) continue;
    if (!in.watched && in.fd >= 0 && events != 0) {
      // A regular file that asks for readiness, which poll finds at once:
      // the rebuild refuses the set, and ppoll waits for it.
      interestStale_ = true;
      return false;
    }
    in.events = events;
    if (!in.watched) continue;
    epoll_event e{};
    e.events = static_cast<uint32_t>(events);
    e.data.u64 = kFirstSourceKey + i;
    if (epoll_ctl(gEpollFd, EPOLL_CTL_MOD, in.fd, &e) != 0) {
      interestStale_ = true;  // rebuilt at the next sleep
      return false;
    }
  }
  return true;
}

Simulation::Slept Simulation::sleepEpoll(bool* stopPipe, bool* timer) {
  if (!syncInterest()) return Slept::Failed;
  epoll_event ready[kEpollBatch];
  const int n = epoll_wait(gEpollFd, ready, kEpollBatch, -1);
  if (n < 0) {
    // A signal (a stop request) ends the sleep as it ends ppoll's.
    if (errno == EINTR) return Slept::Interrupted;
    interestStale_ = true;
    return Slept::Failed;
  }
  revents_.assign(sources_.size(), 0);
  for (int k = 0; k < n; ++k) {
    const uint64_t key = ready[k].data.u64;
    // poll's and epoll's bits for IN, OUT, ERR and HUP are the same.
    const short revents = static_cast<short>(ready[k].events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP));
    if (key == kStopPipeKey) {
      *stopPipe = true;
    } else if (key == kTimerKey) {
      *timer = true;
    } else if (key - kFirstSourceKey < sources_.size()) {
      revents_[key - kFirstSourceKey] = revents;
    }
  }
  return Slept::Yes;
}

void Simulation::deliverReady(Time at) {
  if (readyAt_ != kernel::kForever) now_ = std::max(now_, at);
  readyAt_ = kernel::kForever;
  delivering_.swap(ready_);
  for (const Ready& r : delivering_) {
    // One that failed on the way has left the list.
    if (std::find(sources_.begin(), sources_.end(), r.source) != sources_.end()) r.source->onReady(r.revents);
  }
  delivering_.clear();
}

void Simulation::catchUpWithDevices() {
  if (!limits_.realTime || now_ <= wallClock()) return;
  // A task is running, not the loop: nothing here may switch tasks.
  const bool inTask = gInTask;
  gInTask = false;
  for (;;) {
    const Time wall = wallClock();
    runOutsideDue(wall);
    if (stopRequested() || wall >= now_) break;
    waitRealTime(std::min(now_, outside_.nextAt()));
    // What came meanwhile is stamped now, before the task looks: it lands
    // now, or after what is still landing.
    if (!ready_.empty()) deliverReady(now_);
  }
  runDueEvents();
  gInTask = inTask;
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
      if (!realTimeTurn(next)) return nullptr;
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
  if (limits_.realTime) {
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    if (gTimerFd < 0) gTimerFd = timerfd_create(kWallClock, TFD_CLOEXEC | TFD_NONBLOCK);
    if (gTimerFd < 0) {
      perror("korvane: timerfd_create");
      fail(1);
      return;
    }
  }
  startNs_ = wallNs();
  dueBy_ = 0;
  // From the first task on, tasks hand the processor to one another
  // (leaveTask); the last one comes back here when the run ends.
  if (kernel::Task* t = nextTask()) {
    gInTask = true;
    contextSwitch(&gSchedulerSp, t->context.sp, t->context.stackBase, t->context.stackBytes);
    gInTask = false;
  }
  // What the firmware did before the run ended is shown, whether or not
  // the wall clock got there (a stop request while it ran ahead).
  runOutsideDue(now_);
  tellAdvance();
}

}  // namespace host

