// Delays end on the kernel tick: 250 ms while every delay is a multiple of
// 250 ms, 1/1024 s before the first delay and for good after any other.
#include "board/core/tick.h"
#include "firmware_fixture.h"

namespace {

using testing_support::FirmwareTest;
using testing_support::ms;

class TickTest : public FirmwareTest {};

struct DelayCase {
  double startMs;     // when the delay is called
  uint32_t delayMs;
  double endMs;       // when it returns
};

std::ostream& operator<<(std::ostream& os, const DelayCase& c) {
  return os << "delay(" << c.delayMs << ") at " << c.startMs << " ms";
}

class QuarterSecondDelays : public FirmwareTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(QuarterSecondDelays, EndOnTheGrid) {
  const DelayCase c = GetParam();
  kernel::Time end = 0;
  spawn([&] {
    if (c.startMs > 0) kernel::sleepUntil(ms(c.startMs));
    delay(c.delayMs);
    end = now();
  });
  run();
  EXPECT_EQ(end, ms(c.endMs));
}

INSTANTIATE_TEST_SUITE_P(Delays, QuarterSecondDelays,
                         ::testing::Values(DelayCase{0, 1000, 1000},
                                           DelayCase{130, 1000, 1000},  // lasts over 750, at most 1000
                                           DelayCase{249.9, 1000, 1000},
                                           DelayCase{250, 1000, 1250},
                                           DelayCase{10, 250, 250},
                                           DelayCase{600, 500, 1000},
                                           DelayCase{999, 250, 1000}),
                         [](const ::testing::TestParamInfo<DelayCase>& i) {
                           std::string at = std::to_string(i.param.startMs);
                           at.erase(at.find_last_not_of('0') + 1);  // 249.900000 -> 249.9
                           if (at.back() == '.') at.pop_back();
                           for (char& ch : at) ch = ch == '.' ? '_' : ch;
                           return "Delay" + std::to_string(i.param.delayMs) + "At" + at + "ms";
                         });

TEST_F(TickTest, PassesStayOneSecondApartWhateverTheWorkInBetween) {
  std::vector<kernel::Time> ends;
  spawn([&] {
    for (int pass = 0; pass < 5; ++pass) {
      kernel::sleepUntil(now() + ms(17 * pass + 3));  // work of varying length, under 250 ms
      delay(1000);
      ends.push_back(now());
    }
  });
  run();
  ASSERT_EQ(ends.size(), 5u);
  for (size_t i = 1; i < ends.size(); ++i) EXPECT_EQ(ends[i] - ends[i - 1], ms(1000));
}

TEST_F(TickTest, AnyOtherLengthSwitchesToTheFineTickForGood) {
  kernel::Time afterOdd = 0, afterSecond = 0, start = 0;
  spawn([&] {
    delay(1000);
    EXPECT_TRUE(tick::coarse());
    delay(100);  // not a multiple of 250
    EXPECT_FALSE(tick::coarse());
    afterOdd = now();
    start = now();
    delay(1000);
    afterSecond = now();
    EXPECT_FALSE(tick::coarse());
  });
  run();
  // The fine tick is 1/1024 s: 100 nominal ms is 100 ticks, at most 100/1024 s.
  EXPECT_GT(afterOdd, ms(1000) + ms(99 * 1000.0 / 1024));
  EXPECT_LE(afterOdd, ms(1000) + ms(100 * 1000.0 / 1024));
  EXPECT_LE(afterSecond - start, ms(1000 * 1000.0 / 1024) + 1);
  EXPECT_GT(afterSecond - start, ms(999 * 1000.0 / 1024));
}

TEST_F(TickTest, MillisCountsFineTicksBeforeTheFirstDelay) {
  uint32_t at1s = 0;
  spawn([&] {
    kernel::sleepUntil(ms(1000));
    at1s = millis();
  });
  run();
  EXPECT_EQ(at1s, 1024u);
}

TEST_F(TickTest, DelayZeroYields) {
  spawn([this] {
    note("a0");
    delay(0);
    note("a1");
  });
  spawn([this] { note("b"); });
  run();
  EXPECT_EQ(trace, (std::vector<std::string>{"a0", "b", "a1"}));
}

}  // namespace
