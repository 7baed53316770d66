// A SysTick counter for the Cortex-M clock's unit tests, cycle by cycle as
// the ARMv7-M architecture describes it: while enabled, each cycle loads
// RVR into a counter at zero or counts it down by one; reaching zero sets
// COUNTFLAG (cleared by a CSR read or a CVR write) and, with TICKINT,
// pends the interrupt. A CVR write clears the counter, so a period started
// that way lasts RVR + 1 cycles.
//
// The fake keeps the time itself: every register access takes a few
// cycles (a seeded pattern, so that a wrap lands between any two of the
// clock's reads), and the stop-sample-restart sequence stands the counter
// still for exactly the six cycles its six instructions take. What a test
// compares against is the cycle at which the clock last read CVR.
#pragma once

#include <stdint.h>

namespace fake {

class SysTick {
 public:
  static constexpr uint32_t kRestartCycles = 6;

  static SysTick& get();
  // Power-on: disabled, every register 0; accesses take 1 to maxAccess
  // cycles, chosen by a generator seeded with `seed`.
  void reset(uint32_t seed, uint32_t maxAccessCycles);

  // Cycles since the counter was first enabled (the clock's zero).
  uint64_t now() const { return t_ - enabledAt_; }
  // Runs the core for n cycles or, unless interrupts are masked, until the
  // interrupt pends, whichever is first; returns the cycles run.
  uint64_t run(uint64_t n, bool stopAtPend = true);
  bool pending() const { return pending_; }
  // Cycles until the running counter next reaches zero.
  uint64_t cyclesToZero() const { return cvr_ != 0 ? cvr_ : uint64_t{rvr_} + 1; }
  // Exception entry clears the pending state; returns the cycle it had pended at.
  uint64_t take();
  uint64_t pendedAt() const { return pendedAt_ - enabledAt_; }
  uint64_t lastCvrReadAt() const { return lastCvrReadAt_ - enabledAt_; }
  uint64_t wraps() const { return wraps_; }
  uint64_t restarts() const { return restarts_; }
  // Cycles from the clock's last CVR read to the stop of the last restart:
  // how long the re-arm took to act on the time it read.
  uint64_t lastRestartLag() const { return lastRestartLag_; }

  uint32_t read(uint32_t address);
  void write(uint32_t address, uint32_t value);
  void restart(uint32_t stoppedCsr, uint32_t runCsr, uint32_t reload, uint32_t* csr, uint32_t* cvr);

 private:
  void tick(uint64_t n);  // the counter's cycles, stopping at a pend
  void access();          // the cycles one bus access takes
  bool enabled() const { return csr_ & 1u; }

  uint64_t t_ = 0;
  uint64_t enabledAt_ = 0;
  bool everEnabled_ = false;
  uint32_t csr_ = 0;  // ENABLE, TICKINT, CLKSOURCE
  uint32_t rvr_ = 0;
  uint32_t cvr_ = 0;
  bool countFlag_ = false;
  bool pending_ = false;
  uint64_t pendedAt_ = 0;
  uint64_t lastCvrReadAt_ = 0;
  uint64_t wraps_ = 0;
  uint64_t restarts_ = 0;
  uint64_t lastRestartLag_ = 0;
  uint32_t rng_ = 1;
  uint32_t maxAccess_ = 1;
};

}  // namespace fake
