// Entry point: turns each sketch tab into a kernel task that runs its setup
// once and its loop for ever, then hands the processor to the kernel.
#include <stdint.h>

#include "board/board.h"
#include "sketch_table.h"

namespace {

constexpr uint8_t kTabCount = 2;
constexpr size_t kTaskStackBytes = 2048;

}  // namespace

void (*func_ptr[kTabCount][2])(void) = {
    {setup, loop},
    {SerialSetup, SerialLoop},
};

const char* taskNames[kTabCount] = {"loop", "SerialLoop"};

Task_Params taskParams;

void the_task(xdc_UArg _task_setup, xdc_UArg _task_loop) {
  reinterpret_cast<void (*)(void)>(_task_setup)();
  for (;;) {
    reinterpret_cast<void (*)(void)>(_task_loop)();
    System_flush();
    // Lets the other tab run once per pass even when a pass never blocks.
    Task_yield();
  }
}

int main() {
  Board_init();
  Power_enablePolicy();

  Task_Params_init(&taskParams);
  taskParams.priority = Task_numPriorities - 2;
  taskParams.stackSize = kTaskStackBytes;

  for (uint8_t i = 0; i < kTabCount; i++) {
    taskParams.arg0 = reinterpret_cast<xdc_UArg>(func_ptr[i][0]);
    taskParams.arg1 = reinterpret_cast<xdc_UArg>(func_ptr[i][1]);
    taskParams.name = taskNames[i];
    // No error block: a failure halts in the kernel.
    Task_create(the_task, &taskParams, nullptr);
  }

  BIOS_start();
  return 0;
}
