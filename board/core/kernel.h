// The scheduler every platform shares: strict priorities, FIFO among equals,
// no time slicing. A task leaves the processor only by blocking (on a wait
// queue, a deadline, or both) or by yielding. Only the context switch and
// the clock come from the platform (board/core/port.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernel_port.h"  // the platform's TaskContext

namespace kernel {

using Time = uint64_t;  // nanoseconds since reset
constexpr Time kForever = UINT64_MAX;
constexpr int kNumPriorities = 4;
constexpr int kMaxTasks = 4;  // two sketch tasks, the idle task, one spare

inline constexpr Time msToNs(uint64_t ms) { return ms * 1000000u; }

enum class TaskState : uint8_t { Free, Ready, Running, Blocked };

struct WaitQueue;

struct Task {
  void (*entry)(uintptr_t, uintptr_t);
  uintptr_t arg0;
  uintptr_t arg1;
  const char* name;
  uint8_t priority;
  TaskState state;
  bool timedOut;
  size_t stackSize;
  Task* next;          // ready queue or wait queue
  Task* nextSleeper;   // deadline list
  WaitQueue* waitingOn;
  Time deadline;
  TaskContext context;
};

struct WaitQueue {
  Task* head;
  Task* tail;
};

// Forget every task and queue (a host run that restarts the firmware).
void reset();

// A ready task, or nullptr when the pool or the port's stack runs out.
Task* create(void (*entry)(uintptr_t, uintptr_t), uintptr_t arg0, uintptr_t arg1,
             int priority, size_t stackSize, void* stack, const char* name);

Task* current();
int taskCount();
Task* taskAt(int i);

// Blocks the running task until woken through `queue` (may be nullptr) or
// until `deadline`. Returns false when the deadline ended the wait.
bool wait(WaitQueue* queue, Time deadline);
inline void sleepUntil(Time deadline) { wait(nullptr, deadline); }

// As wait, unless done(ctx) already holds: the test and the queueing share
// one critical section, so an interrupt that makes it hold (and wakes the
// queue) between the two cannot be missed. Returns true at once when done.
bool waitUnless(WaitQueue* queue, Time deadline, bool (*done)(const void* ctx), const void* ctx);

// Wakes the longest waiter and returns it; nullptr when nobody waited.
// Most calls find nobody waiting (every write's end, every lock release,
// every byte nobody waits for), and an empty queue stays empty meanwhile:
// only the running task puts itself on one, and an interrupt only takes
// tasks off. So the test comes inline, before any call.
Task* wakeFirst(WaitQueue* queue);  // wakeOne's call, for a queue that held a task
inline Task* wakeOne(WaitQueue* queue) { return queue->head ? wakeFirst(queue) : nullptr; }

// Behind the other ready tasks of the caller's priority; no-op if none.
void yield();

// ---- for the ports ---------------------------------------------------------

// Makes ready every task whose deadline is at or before now, in deadline
// order (ties in the order they began to wait).
void expireDeadlines(Time now);
// Earliest pending deadline, or kForever.
Time nextDeadline();
// Some task is ready to run (not counting the running one).
bool anyReady();
// Takes the highest-priority ready task off its queue and marks it running
// (the running task, if still runnable, must already be queued).
Task* dispatchNext();
// The port took the processor from a running task: it keeps its place at
// the head of its priority.
void preempted(Task* t);

}  // namespace kernel
