// Stack switching for host tasks. All tasks and the scheduler run on one
// thread and hand the processor over explicitly, so the order of everything
// is decided by the scheduler alone and runs repeat byte for byte.
#pragma once

#include <stddef.h>

namespace host {

using TaskBody = void (*)(void* arg);

// Builds a fresh context on [stack, stack + bytes) that calls body(arg).
// body must never return.
void* contextCreate(void* stack, size_t bytes, TaskBody body, void* arg);

// First call of every task body, before anything else runs on its stack.
void contextStarted();

// Saves the running context in *save and resumes the one at `resume`.
// stackBase/stackBytes describe the stack being switched to (for ASan);
// nullptr means the scheduler's own stack.
void contextSwitch(void** save, void* resume, const void* stackBase, size_t stackBytes);

}  // namespace host
