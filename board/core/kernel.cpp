#include "board/core/kernel.h"

#include "board/core/port.h"

namespace kernel {
namespace {

Task gTasks[kMaxTasks];
int gTaskCount = 0;
Task* gCurrent = nullptr;
WaitQueue gReady[kNumPriorities];
// Bit p set while gReady[p] holds a task: the scheduler finds the highest
// ready priority, or that none is ready, in one count-leading-zeros (an
// instruction on the Cortex-M4) instead of a scan of every queue.
uint32_t gReadyMask = 0;
static_assert(kNumPriorities <= 32, "one bit per priority");
Task* gSleepers = nullptr;  // sorted by deadline, stable

void push(WaitQueue& q, Task* t) {
  t->next = nullptr;
  if (q.tail) {
    q.tail->next = t;
  } else {
    q.head = t;
  }
  q.tail = t;
}

void pushFront(WaitQueue& q, Task* t) {
  t->next = q.head;
  q.head = t;
  if (!q.tail) q.tail = t;
}

Task* pop(WaitQueue& q) {
  Task* t = q.head;
  if (t) {
    q.head = t->next;
    if (!q.head) q.tail = nullptr;
    t->next = nullptr;
  }
  return t;
}

void unlink(WaitQueue& q, Task* t) {
  Task* prev = nullptr;
  for (Task* p = q.head; p; prev = p, p = p->next) {
    if (p != t) continue;
    (prev ? prev->next : q.head) = p->next;
    if (q.tail == p) q.tail = prev;
    p->next = nullptr;
    return;
  }
}

void addSleeper(Task* t) {
  Task** link = &gSleepers;
  while (*link && (*link)->deadline <= t->deadline) link = &(*link)->nextSleeper;
  t->nextSleeper = *link;
  *link = t;
}

void removeSleeper(Task* t) {
  for (Task** link = &gSleepers; *link; link = &(*link)->nextSleeper) {
    if (*link == t) {
      *link = t->nextSleeper;
      t->nextSleeper = nullptr;
      return;
    }
  }
}

// The ready queues change only through these three; caller holds the
// critical section.
void pushReady(Task* t) {
  push(gReady[t->priority], t);
  gReadyMask |= 1u << t->priority;
}

void pushReadyFront(Task* t) {
  pushFront(gReady[t->priority], t);
  gReadyMask |= 1u << t->priority;
}

Task* popHighestReady() {
  if (gReadyMask == 0) return nullptr;
  const int p = 31 - __builtin_clz(gReadyMask);
  Task* t = pop(gReady[p]);
  if (!gReady[p].head) gReadyMask &= ~(1u << p);
  return t;
}

// Caller holds the critical section.
void makeReady(Task* t) {
  t->state = TaskState::Ready;
  pushReady(t);
  if (gCurrent && gCurrent != t && t->priority > gCurrent->priority) {
    port::requestPreemption();
  }
}

}  // namespace

void reset() {
  for (Task& t : gTasks) t = Task{};
  gTaskCount = 0;
  gCurrent = nullptr;
  for (WaitQueue& q : gReady) q = WaitQueue{};
  gReadyMask = 0;
  gSleepers = nullptr;
}

Task* create(void (*entry)(uintptr_t, uintptr_t), uintptr_t arg0, uintptr_t arg1,
             int priority, size_t stackSize, void* stack, const char* name) {
  if (priority < 0 || priority >= kNumPriorities || gTaskCount >= kMaxTasks) return nullptr;
  Task* t = &gTasks[gTaskCount];
  *t = Task{};
  t->entry = entry;
  t->arg0 = arg0;
  t->arg1 = arg1;
  t->name = name;
  t->priority = static_cast<uint8_t>(priority);
  t->stackSize = stackSize;
  t->deadline = kForever;
  if (!port::initTask(*t, stack, stackSize)) return nullptr;
  ++gTaskCount;
  port::CriticalSection cs;
  makeReady(t);
  return t;
}

Task* current() { return gCurrent; }
int taskCount() { return gTaskCount; }
Task* taskAt(int i) { return (i >= 0 && i < gTaskCount) ? &gTasks[i] : nullptr; }

bool wait(WaitQueue* queue, Time deadline) { return waitUnless(queue, deadline, nullptr, nullptr); }

bool waitUnless(WaitQueue* queue, Time deadline, bool (*done)(const void* ctx), const void* ctx) {
  {
    port::CriticalSection cs;
    if (done && done(ctx)) return true;
    Task* self = gCurrent;
    self->state = TaskState::Blocked;
    self->timedOut = false;
    self->waitingOn = queue;
    self->deadline = deadline;
    if (queue) push(*queue, self);
    if (deadline != kForever) {
      addSleeper(self);
      if (gSleepers == self) port::deadlineChanged(deadline);
    }
  }
  port::reschedule();
  return !gCurrent->timedOut;
}

Task* wakeFirst(WaitQueue* queue) {
  port::CriticalSection cs;
  Task* t = pop(*queue);
  if (!t) return nullptr;
  t->waitingOn = nullptr;
  if (t->deadline != kForever) removeSleeper(t);
  t->deadline = kForever;
  makeReady(t);
  return t;
}

void yield() {
  {
    port::CriticalSection cs;
    Task* self = gCurrent;
    // Any task ready at the caller's priority or above.
    if ((gReadyMask >> self->priority) == 0) return;
    makeReady(self);  // the running task: no preemption
  }
  port::reschedule();
}

void expireDeadlines(Time now) {
  port::CriticalSection cs;
  while (gSleepers && gSleepers->deadline <= now) {
    Task* t = gSleepers;
    gSleepers = t->nextSleeper;
    t->nextSleeper = nullptr;
    if (t->waitingOn) unlink(*t->waitingOn, t);
    t->waitingOn = nullptr;
    t->timedOut = true;
    t->deadline = kForever;
    makeReady(t);
  }
  port::deadlineChanged(gSleepers ? gSleepers->deadline : kForever);
}

Time nextDeadline() {
  port::CriticalSection cs;
  return gSleepers ? gSleepers->deadline : kForever;
}

bool anyReady() {
  port::CriticalSection cs;
  return gReadyMask != 0;
}

void preempted(Task* t) {
  port::CriticalSection cs;
  t->state = TaskState::Ready;
  pushReadyFront(t);
}

Task* dispatchNext() {
  port::CriticalSection cs;
  Task* t = popHighestReady();
  if (t) t->state = TaskState::Running;
  gCurrent = t;
  return t;
}

}  // namespace kernel
