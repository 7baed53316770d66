#include "systick_fake.h"

#include "platform/cortex-m/scs.h"
#include "platform/cortex-m/systick.h"

namespace fake {

SysTick& SysTick::get() {
  static SysTick s;
  return s;
}

void SysTick::reset(uint32_t seed, uint32_t maxAccessCycles) {
  *this = SysTick{};
  rng_ = seed ? seed : 1;
  maxAccess_ = maxAccessCycles ? maxAccessCycles : 1;
}

void SysTick::tick(uint64_t n) {
  while (n > 0 && enabled()) {
    if (cvr_ == 0) {
      cvr_ = rvr_;  // the load takes a cycle of its own
      --n;
      ++t_;
      continue;
    }
    const uint64_t step = n < cvr_ ? n : cvr_;
    cvr_ -= static_cast<uint32_t>(step);
    n -= step;
    t_ += step;
    if (cvr_ == 0) {
      countFlag_ = true;
      ++wraps_;
      if (csr_ & scs::kSystCsrTickInt) {
        if (!pending_) pendedAt_ = t_;
        pending_ = true;
      }
    }
  }
  t_ += n;  // a stopped counter lets time pass without it
}

uint64_t SysTick::run(uint64_t n, bool stopAtPend) {
  const uint64_t start = t_;
  while (t_ - start < n && !(stopAtPend && pending_)) {
    const uint64_t left = n - (t_ - start);
    // One cycle at a time near zero, where the pend happens; the rest in one go.
    const uint64_t quiet = enabled() && cvr_ > 1 ? cvr_ - 1 : 1;
    tick(left < quiet ? left : quiet);
  }
  return t_ - start;
}

uint64_t SysTick::take() {
  pending_ = false;
  return pendedAt();
}

void SysTick::access() {
  rng_ = rng_ * 1103515245u + 12345u;
  tick(1 + (rng_ >> 16) % maxAccess_);
}

uint32_t SysTick::read(uint32_t address) {
  uint32_t value = 0;
  if (address == scs::kSystCsr) {
    value = csr_ | (countFlag_ ? scs::kSystCsrCountFlag : 0u);
    countFlag_ = false;
  } else if (address == scs::kSystRvr) {
    value = rvr_;
  } else if (address == scs::kSystCvr) {
    value = cvr_;
    lastCvrReadAt_ = t_;
  }
  access();
  return value;
}

void SysTick::write(uint32_t address, uint32_t value) {
  if (address == scs::kSystCsr) {
    csr_ = value & (scs::kSystCsrEnable | scs::kSystCsrTickInt | scs::kSystCsrClkSourceCpu);
    if (enabled() && !everEnabled_) {
      everEnabled_ = true;
      enabledAt_ = t_;
    }
  } else if (address == scs::kSystRvr) {
    rvr_ = value & scs::kSystMaxReload;
  } else if (address == scs::kSystCvr) {
    cvr_ = 0;
    countFlag_ = false;
  }
  access();
}

void SysTick::restart(uint32_t stoppedCsr, uint32_t runCsr, uint32_t reload, uint32_t* csr, uint32_t* cvr) {
  ++restarts_;
  lastRestartLag_ = t_ - lastCvrReadAt_;
  csr_ = stoppedCsr;
  *csr = csr_ | (countFlag_ ? scs::kSystCsrCountFlag : 0u);
  countFlag_ = false;
  *cvr = cvr_;
  lastCvrReadAt_ = t_;
  rvr_ = reload & scs::kSystMaxReload;
  cvr_ = 0;
  t_ += kRestartCycles;  // the counter stands still through the sequence
  csr_ = runCsr;
}

}  // namespace fake

// The clock's SysTick access, routed to the fake.
namespace systick {

uint32_t read(uint32_t address) { return fake::SysTick::get().read(address); }
void write(uint32_t address, uint32_t value) { fake::SysTick::get().write(address, value); }
void restart(uint32_t stoppedCsr, uint32_t runCsr, uint32_t reload, uint32_t& csr, uint32_t& cvr) {
  fake::SysTick::get().restart(stoppedCsr, runCsr, reload, &csr, &cvr);
}

}  // namespace systick
