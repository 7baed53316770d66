// The Cortex-M clock (platform/cortex-m/clock.cpp) against a SysTick that
// counts cycle by cycle (systick_fake.h): the time it reads is the cycle
// it read the counter at, across thousands of wraps and re-arms; an alarm
// interrupts at the first cycle of its deadline, never before; alarms due
// together run earliest first, and at one instant the lower slot first.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "board_config.h"
#include "platform/cortex-m/clock.h"
#include "platform/cortex-m/scs.h"
#include "systick_fake.h"

extern "C" void SysTick_Handler();

namespace {

constexpr uint64_t kNsPerSecond = 1000000000u;
// The re-arm's floor: an alarm closer than this is allowed to fire late.
constexpr uint64_t kFloorCycles = 300;

fake::SysTick& st() { return fake::SysTick::get(); }

// The reference conversions, from the core clock alone.
uint64_t firstCycleAtOrAfter(kernel::Time ns) { return (ns * bsp::kCoreClockHz + kNsPerSecond - 1) / kNsPerSecond; }
kernel::Time nsAtCycle(uint64_t cycle) { return cycle * kNsPerSecond / bsp::kCoreClockHz; }

struct Fired {
  uint8_t slot;
  kernel::Time at;         // the deadline it was set for
  kernel::Time now;        // what the handler passed
  uint64_t pendedAtCycle;  // when the counter raised the interrupt that ran it
};
std::vector<Fired> gFired;
template <uint8_t Slot>
void record(kernel::Time now);
const cm::AlarmFn kRecord[cm::kAlarmSlots] = {record<0>, record<1>, record<2>, record<3>};
uint64_t gEntryPendedAt = 0;
kernel::Time gAt[cm::kAlarmSlots];

template <uint8_t Slot>
void record(kernel::Time now) {
  gFired.push_back(Fired{Slot, gAt[Slot], now, gEntryPendedAt});
}

void setAlarm(uint8_t slot, kernel::Time at) {
  gAt[slot] = at;
  cm::alarmSet(slot, at, kRecord[slot]);
}

// Runs the core for n cycles, taking the SysTick interrupt whenever it pends.
void runFor(uint64_t n) {
  uint64_t left = n;
  while (left > 0) {
    left -= st().run(left);
    if (st().pending()) {
      gEntryPendedAt = st().take();
      SysTick_Handler();
    }
  }
}

// The clock's reading is exact: the cycle at which it read the counter.
void expectExact(const char* where) {
  const uint64_t cycles = cm::clockCycles();
  ASSERT_EQ(cycles, st().lastCvrReadAt()) << where << " after " << st().wraps() << " wraps, " << st().restarts()
                                          << " re-arms";
}

class CortexMClockTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    // Accesses of 1 to 3 cycles: a wrap falls between any two reads.
    st().reset(GetParam(), 3);
    gFired.clear();
    cm::clockStart();
    rng_ = GetParam() * 2654435761u + 1;
  }
  uint32_t random(uint32_t below) {
    rng_ = rng_ * 1664525u + 1013904223u;
    return (rng_ >> 8) % below;
  }
  uint32_t rng_ = 1;
};

TEST_P(CortexMClockTest, ReadsTheCycleItSampledAcrossFreeRunningWraps) {
  // No alarm: the counter runs its whole 2^24-cycle periods.
  for (int i = 0; i < 3000; ++i) {
    runFor(random(2) ? random(64) : random(scs::kSystMaxReload) * uint64_t{3});
    expectExact("free running");
  }
  EXPECT_GT(st().wraps(), 2000u);
}

TEST_P(CortexMClockTest, ReadsTheCycleItSampledRightAtEveryWrap) {
  // The counter reaches zero at each offset from the clock's first read:
  // before it, between the flag and the counter, after both.
  // (The interrupt of each wrap re-arms the counter, so where the next
  // wrap falls is the counter's to say.)
  for (int round = 0; round < 50; ++round) {
    for (uint32_t offset = 0; offset < 8; ++offset) {
      runFor(st().cyclesToZero() - offset);
      expectExact("at a wrap");
      runFor(random(1000));
    }
  }
}

TEST_P(CortexMClockTest, KeepsTimeThroughThousandsOfReArms) {
  // Alarms set and moved earlier re-arm the counter, each time stopping
  // it for its six cycles; the clock must lose none of them.
  uint64_t lastNs = 0;
  for (int i = 0; i < 20000; ++i) {
    const uint8_t slot = static_cast<uint8_t>(random(cm::kAlarmSlots));
    const kernel::Time at = cm::clockNow() + 1 + random(400000);
    setAlarm(slot, random(8) ? at : kernel::kForever);
    runFor(random(4) ? random(300) : random(3000));
    expectExact("among alarms");
    const kernel::Time now = cm::clockNow();
    ASSERT_GE(now, lastNs) << "time stepped back";
    lastNs = now;
  }
  EXPECT_GT(st().restarts(), 10000u);
  EXPECT_GT(gFired.size(), 1000u);
  for (const Fired& f : gFired) ASSERT_GE(f.now, f.at) << "slot " << int{f.slot} << " fired before its deadline";
}

TEST_P(CortexMClockTest, AnAlarmInterruptsAtTheFirstCycleOfItsDeadline) {
  for (int i = 0; i < 2000; ++i) {
    gFired.clear();
    // Deadlines that fall between cycles (a cycle is 333.3 ns), far enough
    // ahead that the re-arm's floor does not apply.
    const kernel::Time at = cm::clockNow() + nsAtCycle(kFloorCycles) + random(5000000);
    setAlarm(cm::kAlarmKernel, at);
    // The counter was restarted a fixed sequence after the clock read the
    // time it counts from: the interrupt comes that much after the cycle.
    const uint64_t lag = st().lastRestartLag() + fake::SysTick::kRestartCycles;
    while (gFired.empty()) runFor(1000);
    ASSERT_EQ(gFired.size(), 1u);
    EXPECT_GE(gFired[0].now, at) << "fired before its deadline";
    ASSERT_EQ(gFired[0].pendedAtCycle, firstCycleAtOrAfter(at) + lag)
        << "deadline " << at << " ns: the interrupt came at cycle " << gFired[0].pendedAtCycle;
    expectExact("after an alarm");
  }
}

TEST_P(CortexMClockTest, AlarmsDueTogetherRunEarliestFirstAndTheKernelFirstAtOneInstant) {
  const kernel::Time t = cm::clockNow() + 1000000;
  // Set in an order that is none of the answers; the handler is kept off
  // (interrupts masked) until all are due.
  setAlarm(3, t + 1000);
  setAlarm(2, t);
  setAlarm(1, t - 1000);
  setAlarm(0, t);
  while (cm::clockNow() < t + 2000) st().run(1000, false);
  ASSERT_TRUE(gFired.empty());
  ASSERT_TRUE(st().pending()) << "no interrupt pended for due alarms";
  gEntryPendedAt = st().take();
  SysTick_Handler();
  std::vector<uint8_t> order;
  for (const Fired& f : gFired) order.push_back(f.slot);
  EXPECT_EQ(order, (std::vector<uint8_t>{1, 0, 2, 3}));
}

TEST_P(CortexMClockTest, AnAlarmAlreadyDueFiresAtOnce) {
  runFor(100000);
  setAlarm(2, cm::clockNow() - 1);
  runFor(kFloorCycles);
  ASSERT_EQ(gFired.size(), 1u);
  EXPECT_EQ(gFired[0].slot, 2);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CortexMClockTest, ::testing::Values(1u, 7u, 1234567u));

}  // namespace
