// Scheduling rules: strict priorities, FIFO among equals, no time slicing.
#include <string.h>

#include <string>

#include "board/serial.h"
#include "firmware_fixture.h"
#include "script_endpoint.h"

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

// The order rules the sketch leans on, each as the trace of a few tasks.
// A row creates its tasks (in order) and says what the trace must be.
class OrderTest;
struct OrderCase {
  const char* name;
  void (*create)(OrderTest&);
  Trace expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class OrderTest : public FirmwareTest, public ::testing::WithParamInterface<OrderCase> {
 public:
  using FirmwareTest::note;
  using FirmwareTest::spawn;
  static constexpr kernel::Time kSharedDeadline = ms(10);
  kernel::WaitQueue queue{};
  host::ScriptEndpoint bus{1};

 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    host::attach(1, &bus);
  }
};

// 10 bits at 9600 baud, as the host UART rounds it.
constexpr kernel::Time kCharNs = host::charNs(9600);

const OrderCase kOrderCases[] = {
    {"EqualPriorityWakeeWaitsForTheWaker",
     [](OrderTest& t) {
       t.spawn([&t] {
         t.note("A waits");
         kernel::wait(&t.queue, kernel::kForever);
         t.note("A woken");
       }, 2, "A");
       t.spawn([&t] {
         t.note("B wakes A");
         // Not even a round trip through the scheduler.
         const uint64_t switches = host::Simulation::get().switches();
         kernel::wakeOne(&t.queue);
         t.note(host::Simulation::get().switches() == switches ? "B runs on" : "B was switched out");
       }, 2, "B");
     },
     {"A waits", "B wakes A", "B runs on", "A woken"}},
    {"PreemptedTaskResumesAheadOfItsPeers",
     [](OrderTest& t) {
       t.spawn([&t] {
         t.note("H waits");
         kernel::wait(&t.queue, kernel::kForever);
         t.note("H woken");
       }, 3, "H");
       t.spawn([&t] {
         t.note("L1 wakes H");
         kernel::wakeOne(&t.queue);
         t.note("L1 resumes");
       }, 1, "L1");
       t.spawn([&t] { t.note("L2"); }, 1, "L2");
     },
     {"H waits", "L1 wakes H", "H woken", "L1 resumes", "L2"}},
    {"EqualDeadlinesWakeInCreationOrder",
     [](OrderTest& t) {
       for (const char* name : {"A", "B", "C"}) {
         t.spawn([&t, name] {
           kernel::sleepUntil(OrderTest::kSharedDeadline);
           t.note(name);
         }, 2, name);
       }
     },
     {"A", "B", "C"}},
    // Ties go by when the wait began, not by who was created first; a
    // bounded queue wait and a plain sleep count alike.
    {"EqualDeadlinesWakeInTheOrderTheWaitsBegan",
     [](OrderTest& t) {
       t.spawn([&t] {
         kernel::sleepUntil(ms(1));
         kernel::wait(&t.queue, OrderTest::kSharedDeadline);
         t.note("A");
       }, 2, "A");
       t.spawn([&t] {
         kernel::sleepUntil(OrderTest::kSharedDeadline);
         t.note("B");
       }, 2, "B");
       t.spawn([&t] {
         kernel::sleepUntil(ms(2));
         kernel::sleepUntil(OrderTest::kSharedDeadline);
         t.note("C");
       }, 2, "C");
     },
     {"B", "A", "C"}},
    // The byte's stop bit ends at the very instant the read gives up: it
    // was in time.
    {"AByteLandingAtTheReadDeadlineIsRead",
     [](OrderTest& t) {
       t.spawn([&t] {
         Serial1.begin(9600);
         Serial1.setTimeout(10);
         uint8_t got = 0;
         const size_t n = Serial1.readBytes(&got, 1);
         t.note(n == 1 && got == 0x5A ? "read 5A" : "read nothing");
         t.note(port::now() == OrderTest::kSharedDeadline ? "at the deadline" : "at another time");
       }, 2, "reader");
       t.bus.sendAt(OrderTest::kSharedDeadline - kCharNs, {0x5A});
     },
     {"read 5A", "at the deadline"}},
    // The only task, with nothing else due: its write ends where the loop
    // would have ended it (the third byte handed over as the second
    // begins), without a round trip through the scheduler.
    {"AWriteWithNothingElseDueEndsInPlace",
     [](OrderTest& t) {
       t.spawn([&t] {
         Serial1.begin(9600);
         const uint64_t switches = host::Simulation::get().switches();
         Serial1.write(reinterpret_cast<const uint8_t*>("abc"), 3);
         t.note(host::Simulation::get().switches() == switches ? "writer runs on" : "writer went through the loop");
         t.note(port::now() == kCharNs ? "handed over as b begins" : "handed over at another time");
       }, 2, "writer");
     },
     {"writer runs on", "handed over as b begins"}},
    // A peer due while the write is on the line runs first, at its time,
    // even at a lower priority.
    {"AWriteLetsAPeerDueMeanwhileRunFirst",
     [](OrderTest& t) {
       t.spawn([&t] {
         Serial1.begin(9600);
         kernel::sleepUntil(ms(1));
         Serial1.write(reinterpret_cast<const uint8_t*>("abc"), 3);
         t.note("written");
       }, 2, "writer");
       t.spawn([&t] {
         kernel::sleepUntil(ms(1) + kCharNs / 2);
         t.note(port::now() == ms(1) + kCharNs / 2 ? "peer at its time" : "peer late");
       }, 1, "peer");
     },
     {"peer at its time", "written"}},
    // A deadline at the very instant the write is handed over wakes its
    // task first, as it does for any wake at the same instant.
    {"AWriteEndingAtAPeersDeadlineLetsThePeerGoFirst",
     [](OrderTest& t) {
       t.spawn([&t] {
         Serial1.begin(9600);
         kernel::sleepUntil(ms(1));
         Serial1.write(reinterpret_cast<const uint8_t*>("abc"), 3);
         t.note("written");
       }, 2, "writer");
       t.spawn([&t] {
         kernel::sleepUntil(ms(1) + kCharNs);
         t.note("peer");
       }, 2, "peer");
     },
     {"peer", "written"}},
    // The only task reads a burst with nothing else due: each byte at the
    // end of its stop bit, taken without a trip through the scheduler.
    {"ABurstReadWithNothingElseDueLandsInPlace",
     [](OrderTest& t) {
       t.spawn([&t] {
         Serial1.begin(9600);
         Serial1.setTimeout(10);
         const uint64_t switches = host::Simulation::get().switches();
         uint8_t got[3] = {};
         for (int i = 0; i < 3; ++i) {
           Serial1.readBytes(&got[i], 1);
           if (port::now() != ms(1) + (i + 1) * kCharNs) t.note("byte at another time");
         }
         t.note(memcmp(got, "\x01\x02\x03", 3) == 0 ? "read 01 02 03" : "read other bytes");
         t.note(host::Simulation::get().switches() == switches ? "reader runs on" : "reader went through the loop");
       }, 2, "reader");
       t.bus.sendAt(ms(1), {0x01, 0x02, 0x03});
     },
     {"read 01 02 03", "reader runs on"}},
    // A peer due in the middle of the burst runs at its time, between the
    // bytes that land before and after it.
    {"ABurstReadLetsAPeerDueMeanwhileRunFirst",
     [](OrderTest& t) {
       t.spawn([&t] {
         Serial1.begin(9600);
         Serial1.setTimeout(10);
         uint8_t got[3] = {};
         for (int i = 0; i < 3; ++i) {
           Serial1.readBytes(&got[i], 1);
           t.note(std::string("byte ") + std::to_string(i));
         }
       }, 2, "reader");
       t.spawn([&t] {
         kernel::sleepUntil(ms(1) + 2 * kCharNs + kCharNs / 2);
         t.note("peer");
       }, 1, "peer");
       t.bus.sendAt(ms(1), {0x01, 0x02, 0x03});
     },
     {"byte 0", "byte 1", "peer", "byte 2"}},
    {"ABurstByteLandingAtAPeersDeadlineLetsThePeerGoFirst",
     [](OrderTest& t) {
       t.spawn([&t] {
         Serial1.begin(9600);
         Serial1.setTimeout(10);
         uint8_t got[3] = {};
         for (int i = 0; i < 3; ++i) {
           Serial1.readBytes(&got[i], 1);
           t.note(std::string("byte ") + std::to_string(i));
         }
       }, 2, "reader");
       t.spawn([&t] {
         kernel::sleepUntil(ms(1) + 2 * kCharNs);
         t.note("peer");
       }, 2, "peer");
       t.bus.sendAt(ms(1), {0x01, 0x02, 0x03});
     },
     {"byte 0", "peer", "byte 1", "byte 2"}},
};

TEST_P(OrderTest, Trace) {
  GetParam().create(*this);
  run();
  EXPECT_EQ(trace, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, OrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const ::testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

}  // namespace
