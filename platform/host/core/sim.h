// The host's discrete-event core: one clock, one queue of timed events and
// the loop that runs the kernel's tasks between them. While every task is
// blocked the clock jumps to the next event (virtual time) or the process
// sleeps until it is due (real time); it never spins.
#pragma once

#include <poll.h>
#include <stdint.h>

#include <vector>

#include "board/core/kernel.h"
#include "core/event_queue.h"

namespace host {

using kernel::Time;

// Something outside the process that can wake the loop in real time.
class InputSource {
 public:
  virtual int fd() const = 0;
  // What to wait for on it (POLLIN, POLLOUT, or 0 for errors only).
  virtual short pollEvents() const;
  // The descriptor is ready, or hung up.
  virtual void onReadable() = 0;
  // As onReadable, with what the wait reported on the descriptor (POLLIN,
  // POLLOUT, POLLHUP...): a source that can act on it saves a system call.
  virtual void onReady(short revents) {
    (void)revents;
    onReadable();
  }
  // The loop is about to sleep.
  virtual void beforeSleep() {}
  // Real time: what it delivers is firmware input (bytes from a device),
  // stamped with the moment it is read; not, say, room to write.
  virtual bool deliversInput() const { return false; }
  // Real time: a task is blocked until a byte from it lands.
  virtual bool inputAwaited() const { return false; }
  // The earliest instant at which a byte read from it now could land.
  virtual Time earliestLanding() const { return 0; }

 protected:
  ~InputSource() = default;
};

// A port whose far end someone outside watches (a terminal, a device): in
// real time its next write comes when the one before is handed over, so
// the loop wakes for that. The line model registers its ports here.
class WatchedPort {
 public:
  // When the write in progress is handed over, if someone watches; else
  // kForever.
  virtual Time watchedHandOver() const = 0;

 protected:
  ~WatchedPort() = default;
};

struct RunLimits {
  bool realTime = false;
  Time stopAt = kernel::kForever;  // firmware time at which the run ends
};

class Simulation {
 public:
  // Inline and without a guard: every byte on a line asks for it.
  static Simulation& get();

  // Forgets every event and source, sets the clock to 0.
  void reset(const RunLimits& limits);

  Time now() const { return now_; }
  bool realTime() const { return limits_.realTime; }

  // Runs fn(ctx, arg) at `at` (not before now); events at the same instant
  // run in the order they were scheduled.
  void schedule(Time at, EventFn fn, void* ctx, uint64_t arg = 0) {
    queue_.push(at > now_ ? at : now_, fn, ctx, arg);
  }
  // An event the world outside sees: bytes to a device or a terminal, an
  // LED line. It may only write out what the firmware has already decided,
  // never change the firmware's state. In virtual time it is an ordinary
  // event; in real time it runs once the wall clock reaches `at`, and holds
  // the firmware back until then (the loop's rule, in sim.cpp).
  void scheduleOutside(Time at, EventFn fn, void* ctx, uint64_t arg = 0);
  // A task is about to look, without waiting, whether a device has sent a
  // byte: in real time, lets the wall clock catch up with the firmware's
  // and lands what came meanwhile.
  void catchUpWithDevices();
  // The running task looks at what a device sent, or writes to a port
  // someone outside watches: from now on, while it sleeps, the loop wakes
  // when the wall clock reaches its deadline (the loop's rule, in
  // sim.cpp). The other tasks' deadlines need no wake-up of their own.
  void noteOutsideTask();

  // Virtual time, from the running task, which would now wait until `t`
  // and then be the one to run: no other task is ready, and no deadline,
  // event, end of run or stop request comes by then (one due at `t` itself
  // would run first). The clock moves to `t` here, as the loop would have
  // moved it, and the task carries on without a trip through the event
  // queue and the scheduler. False, and nothing changed, otherwise.
  bool advanceInPlace(Time t);
  // As advanceInPlace, where the one thing due by `t` is the caller's own
  // event fn(ctx) at `t`: it runs here, as the loop would have run it.
  bool runOwnEventInPlace(Time t, EventFn fn, const void* ctx);
  // As runOwnEventInPlace, for an event whose work the caller does itself,
  // step after step (a burst's bytes): takes fn(ctx) off the queue and
  // moves the clock to `t`. *until is then the first instant that the task
  // may not step on to in place (stepInPlaceTo): the next other event, a
  // deadline, the end of the run. Whatever is left of the work, the caller
  // schedules again. After each step's work the caller calls stepDone,
  // and before stepping on it looks at nextEventAt again: what it told an
  // observer may have queued something.
  bool takeOwnEventInPlace(Time t, EventFn fn, const void* ctx, Time* until);
  void stepInPlaceTo(Time t) { now_ = t; }
  // The caller's step at now is done: the advance hook hears of the
  // instant, as it does after each instant's events in the loop.
  void stepDone() { tellAdvance(); }
  bool hasAdvanceHook() const { return advanceHook_ != nullptr; }
  Time nextEventAt() const { return queue_.nextAt(); }
  // As schedule; for an event due before everything queued (what is left
  // of a burst the task stepped through), without moving the others.
  void scheduleFirst(Time at, EventFn fn, void* ctx) {
    if (at >= now_ && at < queue_.nextAt()) {
      queue_.pushFront(at, fn, ctx, 0);
    } else {
      schedule(at, fn, ctx);
    }
  }

  void addInputSource(InputSource* source);
  void removeInputSource(InputSource* source);

  // The kernel start: runs tasks and events until the stop time, a stop
  // request or a fatal error.
  void run();
  // Runs events (and in real time waits for them) until a task is ready and
  // returns it, taken off the ready queue; nullptr when the run is over.
  kernel::Task* nextTask();

  // Safe from a signal handler.
  void requestStop();
  // A stop was requested, or the run failed. An output waiting for its
  // reader polls stopFd() too: it becomes readable when a stop is requested.
  bool stopRequested() const;
  int stopFd() const;
  // Ends the run with an error (a device vanished): run() returns and
  // exitStatus() tells the reason's status.
  void fail(int exitStatus);
  int exitStatus() const { return exitStatus_; }

  // Real time: the wall clock on the firmware's clock. It is the boot-time
  // clock since the start, less every hold: a read that finds the process
  // far later than it was due (it was stopped, the machine suspended, a
  // debugger held it) pauses the firmware's clock for as long (sim.cpp).
  Time wallClock();

  // Real time: the process was held, and firmware time paused for
  // `heldNs`; `at` is the firmware's instant at which that was noticed.
  using HoldHook = void (*)(void* ctx, Time at, Time heldNs);
  void setHoldHook(HoldHook hook, void* ctx) { holdHook_ = hook; holdCtx_ = ctx; }

  // Called on every clock advance, before tasks run (event log flushing).
  // With dueAt, only on those that reach *dueAt, which the hook's owner
  // keeps as the first instant at which an advance has anything to do: the
  // event log's next frame end or line, where nearly every advance (tens
  // of thousands a firmware minute) finds nothing due, and a call each
  // was a visible share of a traced run.
  using AdvanceHook = void (*)(void* ctx, Time now);
  void setAdvanceHook(AdvanceHook hook, void* ctx, const Time* dueAt = nullptr) {
    advanceHook_ = hook;
    advanceCtx_ = ctx;
    advanceDueAt_ = dueAt ? dueAt : &kAdvanceAlways;
  }

  // The ports the loop watches (watchedHandOver); reset() keeps them.
  void setWatchedPorts(const WatchedPort* const* ports, size_t count);

  // Called once when the run ends or the firmware halts, before the
  // process goes on or exits: the outputs' last flush. reset() clears it.
  using RunEndHook = void (*)();
  void setRunEndHook(RunEndHook hook) { runEnd_ = hook; }
  // Runs the hook once; a halt inside it does not come back here.
  void endRun();

  // Tasks the loop has handed the processor to since the reset.
  uint64_t switches() const { return switches_; }

 private:
  void advanceTo(Time t);
  void tellAdvance() {
    if (advanceHook_ && now_ >= *advanceDueAt_) advanceHook_(advanceCtx_, now_);
  }
  // The running task may move the clock to `t` itself (advanceInPlace).
  bool inPlaceAllowed(Time t) const;
  void runDueEvents();
  Time nextEventTime() const { return queue_.nextAt(); }
  // One turn of the real-time loop with `next` the firmware's next
  // instant; false when the run is over.
  bool realTimeTurn(Time next);
  // The wall-clock instant before which `next` may not run, and when to
  // wake at the latest to run it (or what holds it back).
  Time gate(Time next, Time wall, Time* wakeAt) const;
  bool inputDecides(Time next) const;
  // The earliest deadline of a task the outside world deals with (it looks
  // at a device's bytes, or writes where someone watches); every task's
  // while no task has yet.
  Time outsideTaskDeadline() const;
  // Such a task sleeps until a deadline.
  bool outsideTaskSleeps() const;
  Time watchedPortFree() const;
  // Arms the sleeps' timer for wakeAt (kForever: disarmed); false when
  // that failed, and the run with it.
  bool armTimer(Time wakeAt);
  // Sleeps until the wall clock reaches wakeAt, a descriptor is ready or a
  // stop is requested; the ready sources are noted, not yet handled.
  void waitRealTime(Time wakeAt);
  // The sleep itself, on the epoll instance or with ppoll. Each sets
  // revents_ for the sources, in sources_' order, and says whether the
  // stop pipe or the timer woke it.
  enum class Slept { Yes, Interrupted, Failed };
  // Failed: the instance cannot watch this set of sources; ppoll does.
  Slept sleepEpoll(bool* stopPipe, bool* timer);
  Slept sleepPolled(bool* stopPipe, bool* timer);
  // The epoll instance watches the sources as they are now; false when it
  // cannot (a regular file that asks for readiness, one descriptor twice).
  bool syncInterest();
  bool rebuildInterest();
  // Hands the noted sources their descriptors; input is stamped `at`.
  void deliverReady(Time at);
  bool runOutsideDue(Time wall);
  Time sinceStart() const;

  RunLimits limits_{};
  Time now_ = 0;
  EventQueue queue_;
  EventQueue outside_;  // real time: events the world outside sees
  std::vector<InputSource*> sources_;
  struct Ready {
    InputSource* source;
    short revents;
  };
  std::vector<Ready> ready_;  // woke the loop, not yet handled
  std::vector<Ready> delivering_;
  const kernel::Task* outsideTasks_[kernel::kMaxTasks] = {};
  int outsideTaskCount_ = 0;
  // The instant the timer is armed for (kForever: disarmed), and whether
  // it fired since: re-arming is a system call, needed only for a new
  // instant or to clear a fired timer's readiness.
  Time timerArmedAt_ = kernel::kForever;
  bool timerFired_ = false;
  Time readyAt_ = kernel::kForever;  // when the first input among them was seen
  std::vector<pollfd> fds_;
  // What the epoll instance watches, in sources_' order: registered once
  // instead of handed to the kernel on every sleep (ppoll sets up and tears
  // down a wait on each descriptor every time). A regular file cannot be
  // watched, and needs not be while it asks for nothing (poll would report
  // nothing for it either).
  struct Interest {
    const InputSource* source;
    int fd;
    short events;
    bool watched;
  };
  std::vector<Interest> interest_;
  bool interestStale_ = true;     // the set of sources changed since
  bool interestRefused_ = false;  // this set of sources: ppoll
  std::vector<short> revents_;
  int64_t startNs_ = 0;  // the boot-time instant of firmware time 0, moved on by every hold
  // Real time: the wall instant by which the loop was due to look at the
  // clock again (its last look, or the end of the sleep it asked for).
  Time dueBy_ = 0;
  HoldHook holdHook_ = nullptr;
  void* holdCtx_ = nullptr;
  int exitStatus_ = 0;
  bool failed_ = false;
  AdvanceHook advanceHook_ = nullptr;
  void* advanceCtx_ = nullptr;
  static constexpr Time kAdvanceAlways = 0;
  const Time* advanceDueAt_ = &kAdvanceAlways;
  uint64_t switches_ = 0;
  RunEndHook runEnd_ = nullptr;
  std::vector<const WatchedPort*> watched_;
};

// Constructed before every other static object (sim.cpp).
extern Simulation gSimulation;
inline Simulation& Simulation::get() { return gSimulation; }

// The running task gives up the processor (port::reschedule): the loop runs
// on its stack until a task is ready, and switches to it if it is another.
void leaveTask();

}  // namespace host
