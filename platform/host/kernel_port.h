// Host task context: a stack of its own and the saved stack pointer.
#pragma once

#include <stddef.h>

namespace kernel {

struct TaskContext {
  void* sp;          // saved stack pointer while the task is switched out
  void* stackBase;   // lowest address of the stack
  size_t stackBytes;
};

}  // namespace kernel
