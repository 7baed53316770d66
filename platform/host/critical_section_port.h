// On the host a critical section is a depth counter, entered thousands of
// times a firmware second: inline, it costs an increment and a test. When
// the outermost one ends, a higher-priority task that became ready inside it
// takes over, as it would on the chip the moment interrupts come back on.
#pragma once

namespace host {

extern int gCriticalDepth;
extern bool gPreemptPending;
extern bool gInTask;  // a task, not the scheduler loop, is running
void preemptAtSectionEnd();

}  // namespace host

namespace port {

inline CriticalSection::CriticalSection() : saved_(0) { ++host::gCriticalDepth; }

inline CriticalSection::~CriticalSection() {
  if (--host::gCriticalDepth == 0 && host::gPreemptPending && host::gInTask) host::preemptAtSectionEnd();
}

}  // namespace port
