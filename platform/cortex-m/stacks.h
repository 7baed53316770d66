// Task stacks: static, painted at creation so the deepest use can be read
// back later (figures from emulator runs, checks in a debugger).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/core/kernel.h"

namespace cm {

// Bytes of the runtime's two sketch task stacks; Task_create with no stack
// of its own takes from here.
constexpr size_t kTaskStackPoolBytes = 2 * 2048;
// The idle task only ever holds one exception frame and the context switch's
// own registers (it never touches the FPU).
constexpr size_t kIdleStackBytes = 192;

// What unused stack holds, so the deepest use can be found afterwards.
constexpr uint32_t kStackPaint = 0xA5A5A5A5u;

// Bytes of the task's stack that were ever written.
size_t stackUsed(const kernel::Task& task);
// The same for the handler-mode (main) stack, painted at reset.
size_t mainStackUsed();
size_t mainStackBytes();

}  // namespace cm
