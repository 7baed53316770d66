// Scheduling rules: strict priorities, FIFO among equals, no time slicing.
#include "firmware_fixture.h"

namespace {

using testing_support::FirmwareTest;
using testing_support::ms;
using Trace = std::vector<std::string>;

class KernelTest : public FirmwareTest {};

TEST_F(KernelTest, EqualPrioritiesRunInCreationOrderAndYieldTakesTurns) {
  for (const char* name : {"A", "B", "C"}) {
    spawn([this, name] {
      for (int i = 0; i < 2; ++i) {
        note(std::string(name) + std::to_string(i));
        Task_yield();
      }
    });
  }
  run();
  EXPECT_EQ(trace, (Trace{"A0", "B0", "C0", "A1", "B1", "C1"}));
}

TEST_F(KernelTest, YieldWithNoPeerReturnsAtOnce) {
  spawn([this] {
    Task_yield();
    note("after yield");
    delay(250);
    note("after delay");
  });
  spawn([this] { note("other"); });
  run();
  // The first yield hands over to the ready peer; once it has gone, yields return.
  EXPECT_EQ(trace, (Trace{"other", "after yield", "after delay"}));
}

TEST_F(KernelTest, HigherPriorityRunsFirstAndPreemptsOnWake) {
  spawn([this] {
    note("low start");
    // Keeps the processor until it blocks: no time slicing.
    for (int i = 0; i < 3; ++i) note("low busy");
    delay(250);
    note("low end");
  }, 1);
  spawn([this] {
    note("high start");
    delay(250);
    note("high end");
  }, 3);
  run();
  EXPECT_EQ(trace, (Trace{"high start", "low start", "low busy", "low busy", "low busy", "high end", "low end"}));
}

TEST_F(KernelTest, ATaskWokenByAPeerOfHigherPriorityTakesOverAtOnce) {
  static kernel::WaitQueue q;
  q = {};
  spawn([this] {
    note("high waits");
    kernel::wait(&q, kernel::kForever);
    note("high woken");
  }, 3);
  spawn([this] {
    note("low wakes");
    kernel::wakeOne(&q);
    note("low continues");
  }, 1);
  run();
  EXPECT_EQ(trace, (Trace{"high waits", "low wakes", "high woken", "low continues"}));
}

TEST_F(KernelTest, WaitReportsTimeoutOrWake) {
  static kernel::WaitQueue q;
  q = {};
  bool first = true, second = false;
  kernel::Time woke = 0;
  spawn([&] {
    first = kernel::wait(&q, now() + ms(10));
    second = kernel::wait(&q, now() + ms(100));
    woke = now();
  });
  spawn([&] {
    delay(250);  // on the quarter-second grid: wakes at 250 ms... after the first wait timed out
    kernel::wakeOne(&q);
  });
  run();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);  // 10 + 100 ms elapse before the 250 ms tick
  EXPECT_EQ(woke, ms(110));
}

TEST_F(KernelTest, WakeBeforeTheDeadlineEndsTheWaitEarly) {
  static kernel::WaitQueue q;
  q = {};
  bool woken = false;
  kernel::Time at = 0;
  spawn([&] {
    woken = kernel::wait(&q, now() + ms(1000));
    at = now();
  });
  spawn([&] {
    delay(250);
    EXPECT_TRUE(kernel::wakeOne(&q));
    EXPECT_FALSE(kernel::wakeOne(&q));  // nobody else waits
  });
  run();
  EXPECT_TRUE(woken);
  EXPECT_EQ(at, ms(250));
}

TEST_F(KernelTest, ATaskBeyondThePoolHaltsWithAMessage) {
  EXPECT_EXIT(
      {
        for (int i = 0; i <= kernel::kMaxTasks; ++i) spawn([] {});
      },
      ::testing::ExitedWithCode(3), "Task_create failed");
}

TEST_F(KernelTest, APriorityOutsideTheRangeIsRefused) {
  EXPECT_EXIT(spawn([] {}, Task_numPriorities), ::testing::ExitedWithCode(3), "Task_create failed");
}

}  // namespace
