// Task, kernel-start and timing services over the shared scheduler.
#include "board/board.h"
#include "board/core/kernel.h"
#include "board/core/port.h"
#include "board/core/tick.h"

struct Task_Object : kernel::Task {};

static_assert(Task_numPriorities == kernel::kNumPriorities, "one set of priorities");

void Task_Params_init(Task_Params* params) {
  *params = Task_Params{};
  params->priority = 1;
  params->stackSize = 1024;
}

Task_Handle Task_create(Task_FuncPtr fxn, const Task_Params* params, Error_Block* eb) {
  kernel::Task* t = kernel::create(fxn, params->arg0, params->arg1, params->priority,
                                   params->stackSize, params->stack, params->name);
  if (!t) {
    // Without an error block there is nobody to tell: stop here.
    if (!eb) port::halt("Task_create failed: no room for the task or its stack");
    return nullptr;
  }
  return static_cast<Task_Handle>(t);
}

void Task_yield() { kernel::yield(); }

void BIOS_start() { port::startScheduler(); }

void System_flush() {}

void Power_enablePolicy() {}

namespace {

void sleepUntil(kernel::Time end) {
  if (port::sleepInPlace(end)) return;
  kernel::sleepUntil(end);
}

}  // namespace

void delay(uint32_t ms) {
  if (ms == 0) {
    kernel::yield();
    return;
  }
  sleepUntil(tick::delayEnd(port::now(), ms));
}

void delayMicroseconds(uint32_t us) {
  if (us == 0) return;
  sleepUntil(port::now() + uint64_t{us} * 1000u);
}

uint32_t millis() { return tick::count(port::now()); }
