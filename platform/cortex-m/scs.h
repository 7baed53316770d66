// The ARMv7-M system control space: the registers every Cortex-M4 has at
// the same addresses (SysTick, NVIC, SCB, FPU control).
#pragma once

#include <stdint.h>

namespace scs {

inline volatile uint32_t& reg32(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }
inline volatile uint8_t& reg8(uint32_t address) { return *reinterpret_cast<volatile uint8_t*>(address); }

// ---- SysTick ----
constexpr uint32_t kSystCsr = 0xE000E010;
constexpr uint32_t kSystRvr = 0xE000E014;
constexpr uint32_t kSystCvr = 0xE000E018;
constexpr uint32_t kSystCsrEnable = 1u << 0;
constexpr uint32_t kSystCsrTickInt = 1u << 1;
constexpr uint32_t kSystCsrClkSourceCpu = 1u << 2;
constexpr uint32_t kSystCsrCountFlag = 1u << 16;
constexpr uint32_t kSystMaxReload = 0x00FFFFFF;

// ---- NVIC ----
constexpr uint32_t kNvicIser0 = 0xE000E100;
constexpr uint32_t kNvicIpr0 = 0xE000E400;  // one priority byte per IRQ

// ---- SCB ----
constexpr uint32_t kScbIcsr = 0xE000ED04;
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uint32_t kIcsrPendStSet = 1u << 26;
constexpr uint32_t kScbShpr3 = 0xE000ED20;  // PendSV priority in 23:16, SysTick in 31:24
constexpr uint32_t kScbCpacr = 0xE000ED88;
constexpr uint32_t kCpacrCp10Cp11Full = 0x00F00000;

// ---- FPU ----
constexpr uint32_t kFpuFpccr = 0xE000EF34;
constexpr uint32_t kFpccrAspen = 1u << 31;  // hardware saves FP state on exception entry
constexpr uint32_t kFpccrLspen = 1u << 30;  // ... lazily: only space is reserved until FP is touched

// Exception priorities, upper bits of the byte (boards implement at least 3
// bits). Device interrupts and SysTick share one level so they never nest;
// PendSV sits below them so a context switch runs only once they are done.
constexpr uint8_t kIrqPriority = 0x80;
constexpr uint8_t kPendSvPriority = 0xE0;

inline void dsb() { asm volatile("dsb" ::: "memory"); }
inline void isb() { asm volatile("isb" ::: "memory"); }

inline void enableIrq(uint32_t irq) {
  reg8(kNvicIpr0 + irq) = kIrqPriority;
  reg32(kNvicIser0 + 4 * (irq / 32)) = 1u << (irq % 32);
}

}  // namespace scs
