// SysTick as the clock uses it: register reads and writes, and the one
// fixed sequence that stops, samples, reloads and restarts the counter. On
// the chip these are plain volatile accesses and six instructions; a host
// test builds the clock with KORVANE_REGISTER_MODEL and supplies a counter
// of its own, whose every cycle it knows.
#pragma once

#include <stdint.h>

#include "scs.h"

namespace systick {

#ifdef KORVANE_REGISTER_MODEL
uint32_t read(uint32_t address);
void write(uint32_t address, uint32_t value);
// Gives CSR and CVR as they were the moment the counter stopped.
void restart(uint32_t stoppedCsr, uint32_t runCsr, uint32_t reload, uint32_t& csr, uint32_t& cvr);
#else
inline uint32_t read(uint32_t address) { return scs::reg32(address); }
inline void write(uint32_t address, uint32_t value) { scs::reg32(address) = value; }

// Stop, sample, reload, restart as one fixed sequence: with the counter
// frozen no wrap can slip between the sample and the restart, and the
// time it stands still is always the same six cycles. Gives CSR and CVR as
// they were the moment the counter stopped.
inline void restart(uint32_t stoppedCsr, uint32_t runCsr, uint32_t reload, uint32_t& csr, uint32_t& cvr) {
  asm volatile(
      "str %[stopped], [%[csrAddr]]\n\t"
      "ldr %[csr], [%[csrAddr]]\n\t"
      "ldr %[cvr], [%[csrAddr], #8]\n\t"
      "str %[reload], [%[csrAddr], #4]\n\t"
      "str %[zero], [%[csrAddr], #8]\n\t"
      "str %[run], [%[csrAddr]]"
      : [csr] "=&r"(csr), [cvr] "=&r"(cvr)
      : [csrAddr] "r"(scs::kSystCsr), [stopped] "r"(stoppedCsr), [run] "r"(runCsr), [reload] "r"(reload),
        [zero] "r"(0u)
      : "memory");
}
#endif

}  // namespace systick
