// Cortex-M task context: everything else lives on the task's own stack
// (the exception frame the core pushes, then r4-r11, EXC_RETURN and, for a
// task that has used the FPU, s16-s31).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kernel {

struct TaskContext {
  uint32_t* sp;  // saved process stack pointer while switched out
  uint32_t* stackBase;
};

}  // namespace kernel
