#include "clock.h"

#include "board/core/port.h"
#include "board_config.h"
#include "scs.h"
#include "systick.h"

namespace cm {
namespace {

constexpr uint64_t gcd(uint64_t a, uint64_t b) { return b == 0 ? a : gcd(b, a % b); }

// ns = cycles * kNsNum / kNsDen, reduced: the 25 MHz board needs no division
// (40 ns a cycle), 3 MHz divides by 3.
constexpr uint64_t kNsPerSecond = 1000000000u;
constexpr uint64_t kRatioGcd = gcd(kNsPerSecond, bsp::kCoreClockHz);
constexpr uint64_t kNsNum = kNsPerSecond / kRatioGcd;
constexpr uint64_t kNsDen = bsp::kCoreClockHz / kRatioGcd;

// Re-arming stops the counter for the five stores and loads in rearm();
// the clock is advanced by this much so re-arming does not lose time.
constexpr uint32_t kStoppedCycles = 6;
// Shortest period programmed: an alarm closer than this fires this late
// rather than racing the register accesses that read the clock.
constexpr uint32_t kMinReloadCycles = 256;

constexpr uint32_t kCsrRun = scs::kSystCsrClkSourceCpu | scs::kSystCsrTickInt | scs::kSystCsrEnable;
constexpr uint32_t kCsrStopped = scs::kSystCsrClkSourceCpu | scs::kSystCsrTickInt;

// A period starts when the counter reaches zero (or is cleared) and lasts
// reload + 1 cycles. The clock is the start of the current period plus the
// cycles elapsed in it.
uint64_t gPeriodStart = 0;
uint32_t gPeriodReload = scs::kSystMaxReload;  // the current period's reload
uint32_t gNextReload = scs::kSystMaxReload;    // RVR: loaded for the next period
uint64_t gArmedFor = UINT64_MAX;               // cycle the pending interrupt is for

kernel::Time gAlarmAt[kAlarmSlots];
AlarmFn gAlarmFn[kAlarmSlots];
bool gDispatching = false;

uint64_t toNs(uint64_t cycles) { return cycles * kNsNum / kNsDen; }

// First cycle at or after instant ns.
uint64_t toCycles(kernel::Time ns) { return (ns * kNsDen + kNsNum - 1) / kNsNum; }

// The counter reached zero since the flag was last read: a period ended.
void noteWrap() {
  gPeriodStart += uint64_t{gPeriodReload} + 1;
  gPeriodReload = gNextReload;
}

uint32_t elapsedIn(uint32_t cvr) {
  // At zero a period has just begun; otherwise the counter has counted
  // down from the reload value.
  return cvr == 0 ? 0 : gPeriodReload + 1 - cvr;
}

// Cycles since clockStart. Interrupts must be masked.
uint64_t nowCycles() {
  using namespace scs;
  if (systick::read(kSystCsr) & kSystCsrCountFlag) noteWrap();
  uint32_t cvr = systick::read(kSystCvr);
  // A wrap between the two reads: the value read may belong to either
  // period, so read it again in the new one.
  if (systick::read(kSystCsr) & kSystCsrCountFlag) {
    noteWrap();
    cvr = systick::read(kSystCvr);
  }
  return gPeriodStart + elapsedIn(cvr);
}

// Starts a new period ending (and interrupting) at cycle `target`, or as
// close as the counter's range allows.
void rearm(uint64_t target) {
  using namespace scs;
  const uint64_t now = nowCycles();
  uint64_t length = target > now ? target - now : 0;
  if (length < kMinReloadCycles + 1) length = kMinReloadCycles + 1;
  if (length > uint64_t{kSystMaxReload} + 1) length = uint64_t{kSystMaxReload} + 1;
  const uint32_t reload = static_cast<uint32_t>(length - 1);
  // With the counter frozen no wrap can slip between the sample and the
  // restart, and the time it stood still is always kStoppedCycles.
  uint32_t csr;
  uint32_t cvr;
  systick::restart(kCsrStopped, kCsrRun, reload, csr, cvr);
  if (csr & kSystCsrCountFlag) noteWrap();
  gPeriodStart += elapsedIn(cvr) + kStoppedCycles;
  gPeriodReload = reload;
  gNextReload = reload;
  gArmedFor = gPeriodStart + length;
}

void program(bool force) {
  kernel::Time earliest = kernel::kForever;
  for (uint8_t s = 0; s < kAlarmSlots; ++s) {
    if (gAlarmAt[s] < earliest) earliest = gAlarmAt[s];
  }
  const uint64_t target = earliest == kernel::kForever ? UINT64_MAX : toCycles(earliest);
  // An interrupt already due earlier will look again; re-arming only when
  // the alarm moves earlier keeps the counter's stops few.
  if (!force && target >= gArmedFor) return;
  rearm(target);
}

}  // namespace

void clockStart() {
  using namespace scs;
  for (uint8_t s = 0; s < kAlarmSlots; ++s) gAlarmAt[s] = kernel::kForever;
  systick::write(kSystCsr, 0);
  systick::write(kSystRvr, kSystMaxReload);
  systick::write(kSystCvr, 0);
  gPeriodStart = 0;
  gPeriodReload = kSystMaxReload;
  gNextReload = kSystMaxReload;
  gArmedFor = uint64_t{kSystMaxReload} + 1;
  // CLKSOURCE = processor clock: whether the MSP432 feeds the reference
  // input at all is not known; the core clock is.
  systick::write(kSystCsr, kCsrRun);
}

kernel::Time clockNow() {
  port::CriticalSection cs;
  return toNs(nowCycles());
}

uint64_t clockCycles() {
  port::CriticalSection cs;
  return nowCycles();
}

kernel::Time cyclesToNs(uint64_t cycles) { return toNs(cycles); }

void alarmSet(uint8_t slot, kernel::Time at, AlarmFn fn) {
  port::CriticalSection cs;
  gAlarmAt[slot] = at;
  gAlarmFn[slot] = fn;
  if (!gDispatching) program(false);
}

}  // namespace cm

extern "C" void SysTick_Handler() {
  using namespace cm;
  port::CriticalSection cs;
  gDispatching = true;
  // A handler may set alarms (the kernel re-arms its own): run until none
  // is due, then program the counter once for the earliest left. Due alarms
  // run earliest first, as the events they stand for happened (a character
  // that ended before a deadline releases its writer before the deadline
  // wakes anyone); at one instant the lower slot, the kernel's, goes first.
  for (;;) {
    const kernel::Time now = toNs(nowCycles());
    uint8_t due = kAlarmSlots;
    for (uint8_t s = 0; s < kAlarmSlots; ++s) {
      if (gAlarmAt[s] <= now && (due == kAlarmSlots || gAlarmAt[s] < gAlarmAt[due])) due = s;
    }
    if (due == kAlarmSlots) break;
    gAlarmAt[due] = kernel::kForever;
    gAlarmFn[due](now);
  }
  gDispatching = false;
  program(true);
}
