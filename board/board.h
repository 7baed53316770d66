// Board, task and timing services: what the runtime and the sketch call
// of the kernel, the pins and the clock. One implementation of the rules
// lives in board/core; each platform supplies only the port beneath it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- tasks ---------------------------------------------------------------

using xdc_UArg = uintptr_t;
using Task_FuncPtr = void (*)(xdc_UArg, xdc_UArg);
struct Task_Object;
using Task_Handle = Task_Object*;
struct Error_Block;

// Priorities run 0 to Task_numPriorities - 1; 0 belongs to the idle task.
constexpr int Task_numPriorities = 4;

struct Task_Params {
  xdc_UArg arg0;
  xdc_UArg arg1;
  int priority;
  void* stack;       // nullptr: the kernel provides the stack
  size_t stackSize;  // bytes
  const char* name;  // instance name, kept by reference
};

void Task_Params_init(Task_Params* params);
// With no error block a failure does not return: the kernel halts.
Task_Handle Task_create(Task_FuncPtr fxn, const Task_Params* params, Error_Block* eb);
void Task_yield();
void BIOS_start();
void System_flush();

// ---- board ---------------------------------------------------------------

void Board_init();
void Power_enablePolicy();

// ---- pins ----------------------------------------------------------------

enum : uint8_t { INPUT = 0, OUTPUT = 1, INPUT_PULLUP = 2, INPUT_PULLDOWN = 3 };
enum : uint8_t { LOW = 0, HIGH = 1 };
enum : uint8_t { RED_LED = 75, GREEN_LED = 76, BLUE_LED = 77 };

void pinMode(uint8_t pin, uint8_t mode);
void digitalWrite(uint8_t pin, uint8_t val);

// ---- timing and numbers --------------------------------------------------

// Blocks only the caller; 0 yields.
void delay(uint32_t ms);
// Blocks only the caller for us microseconds, on the kernel's clock rather
// than the tick: it leaves the tick and millis() as they are. 0 returns.
void delayMicroseconds(uint32_t us);
// Nominal milliseconds since reset, advanced by the kernel tick.
uint32_t millis();
// Park-Miller minimal standard generator, seeded 1 at reset.
int32_t random(int32_t howbig);
