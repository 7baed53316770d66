// Reset and the core half of the vector table. The board adds its device
// vectors right after these (section .vectors.device, see the board's
// vectors.cpp) and its first reset step in board_reset.h.
//
// This file is compiled with -mgeneral-regs-only: nothing here may touch an
// FP register, because the FPU is off until Reset_Handler turns it on.
#include <stddef.h>
#include <stdint.h>

#include "board/core/port.h"
#include "board_reset.h"
#include "scs.h"
#include "stacks.h"

extern "C" {
// From the linker script.
extern uint32_t __stack_top;
extern uint32_t __stack_bottom;
extern uint32_t __data_load;
extern uint32_t __data_start;
extern uint32_t __data_end;
extern uint32_t __bss_start;
extern uint32_t __bss_end;
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

int main();

[[noreturn]] void Reset_Handler();
void Default_Handler();
void HardFault_Handler();
void NMI_Handler() __attribute__((weak, alias("Default_Handler")));
void MemManage_Handler() __attribute__((weak, alias("HardFault_Handler")));
void BusFault_Handler() __attribute__((weak, alias("HardFault_Handler")));
void UsageFault_Handler() __attribute__((weak, alias("HardFault_Handler")));
void SVC_Handler() __attribute__((weak, alias("Default_Handler")));
void DebugMon_Handler() __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler();
void SysTick_Handler();
}

using Handler = void (*)();

struct CoreVectors {
  uint32_t* initialSp;
  Handler handlers[15];
};

__attribute__((section(".vectors.core"), used)) const CoreVectors gCoreVectors = {
    &__stack_top,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        SVC_Handler,
        DebugMon_Handler,
        nullptr,
        PendSV_Handler,
        SysTick_Handler,
    },
};

extern "C" void Reset_Handler() {
  bsp::resetEarly();

  // The FPU before any code that may use it: with the hard-float ABI that
  // is every function compiled without -mgeneral-regs-only.
  scs::reg32(scs::kScbCpacr) |= scs::kCpacrCp10Cp11Full;
  scs::dsb();
  scs::isb();
  // Automatic, lazy FP state saving (the reset values, stated because the
  // context switch depends on them).
  scs::reg32(scs::kFpuFpccr) |= scs::kFpccrAspen | scs::kFpccrLspen;

  // Paint the handler-mode stack below us, to measure its use later.
  uint32_t* sp;
  asm volatile("mov %0, sp" : "=r"(sp));
  for (uint32_t* p = &__stack_bottom; p < sp;) *p++ = cm::kStackPaint;

  const uint32_t* from = &__data_load;
  for (uint32_t* to = &__data_start; to < &__data_end;) *to++ = *from++;
  for (uint32_t* p = &__bss_start; p < &__bss_end;) *p++ = 0;

  // Static constructors: Serial and Serial1 exist, closed, before main.
  for (Handler* ctor = __init_array_start; ctor < __init_array_end; ++ctor) (*ctor)();

  main();
  port::halt("main returned");
}

extern "C" void Default_Handler() { port::halt("unexpected interrupt"); }

extern "C" void HardFault_Handler() { port::halt("fault"); }
