// Serial port rules: closed-port results, receive buffering and discards,
// blocking reads, write timing in line time and the write lock.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "board/serial.h"
#include "firmware_fixture.h"
#include "script_endpoint.h"

namespace {

using testing_support::FirmwareTest;
using testing_support::ms;

// 10 bits at 9600 baud.
constexpr kernel::Time kCharNs = host::charNs(9600);

class SerialTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    host::attach(0, &console);
    host::attach(1, &bus);
  }
  host::ScriptEndpoint console{0};
  host::ScriptEndpoint bus{1};
};

TEST_F(SerialTest, AClosedPortSendsNothingAndNeverBlocks) {
  spawn([&] {
    EXPECT_EQ(Serial1.write(reinterpret_cast<const uint8_t*>("abc"), 3), 0u);
    EXPECT_EQ(Serial1.write(uint8_t{'x'}), 0u);
    EXPECT_EQ(Serial1.print("hello"), 0u);
    EXPECT_EQ(Serial1.available(), 0);
    EXPECT_EQ(Serial1.peek(), -1);
    EXPECT_EQ(Serial1.read(), 0);
    EXPECT_EQ(now(), 0u);
  });
  bus.sendAt(0, {0x55});  // arrives to a closed port: dropped
  run();
  EXPECT_TRUE(bus.received().empty());
  EXPECT_EQ(Serial1.droppedBytes(), 1u);
}

TEST_F(SerialTest, OnlyRatesThePortCanProduceOpenIt) {
  spawn([&] {
    Serial1.begin(1234);
    EXPECT_FALSE(Serial1.isOpen());
    Serial1.begin(115200);
    EXPECT_TRUE(Serial1.isOpen());
    Serial1.begin(9600);  // already open: nothing changes
    EXPECT_EQ(Serial1.baud(), 115200u);
  });
  run();
}

TEST_F(SerialTest, ABlockingReadWakesWhenTheByteHasArrived) {
  kernel::Time at = 0;
  int value = -1;
  spawn([&] {
    Serial1.begin(9600);
    value = Serial1.read();
    at = now();
  });
  bus.sendAt(ms(5), {0xA5});
  run();
  EXPECT_EQ(value, 0xA5);
  EXPECT_EQ(at, ms(5) + kCharNs);  // at the end of its stop bit
}

TEST_F(SerialTest, TheBufferKeepsThirtyTwoBytesAndDropsTheRest) {
  std::vector<uint8_t> burst(40);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i);
  std::vector<int> got;
  spawn([&] {
    Serial1.begin(9600);
    kernel::sleepUntil(ms(100));
    EXPECT_EQ(Serial1.available(), 1);  // never more than 1
    EXPECT_EQ(Serial1.peek(), 0);
    while (Serial1.available()) got.push_back(Serial1.read());
  });
  bus.sendAt(ms(1), burst);
  run();
  ASSERT_EQ(got.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(Serial1.droppedBytes(), 8u);
}

TEST_F(SerialTest, CharactersWithLineErrorsAreDiscarded) {
  std::vector<int> got;
  spawn([&] {
    Serial1.begin(9600);
    kernel::sleepUntil(ms(50));
    while (Serial1.available()) got.push_back(Serial1.read());
  });
  bus.sendAt(ms(1), {1, 2});
  bus.sendAt(ms(10), {0xEE}, /*lineError=*/true);
  bus.sendAt(ms(20), {3});
  run();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST_F(SerialTest, ReadBytesGivesUpAfterTheTimeoutBetweenBytes) {
  uint8_t buf[8] = {};
  size_t n = 0;
  kernel::Time at = 0;
  spawn([&] {
    Serial1.begin(9600);
    Serial1.setTimeout(20);
    n = Serial1.readBytes(buf, sizeof buf);
    at = now();
  });
  bus.sendAt(ms(5), {9, 8, 7});
  run();
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(buf[2], 7);
  EXPECT_EQ(at, ms(5) + 3 * kCharNs + ms(20));
}

// The timeout between bytes runs from the last byte that arrived: a
// character lost to a line error right behind it, in the same burst, does
// not move the wait on. The same with and without someone watching the
// line (the port takes such a burst's steps in the task either way).
class LineErrorGap : public SerialTest, public ::testing::WithParamInterface<bool> {
 protected:
  struct Watcher final : host::LineObserver {
    void onLineByte(const host::LineByte&) override {}
    void onPin(uint8_t, uint8_t, host::Time) override {}
  } watcher;
};

TEST_P(LineErrorGap, TheTimeoutRunsFromTheLastGoodByte) {
  if (GetParam()) host::addObserver(&watcher);
  uint8_t buf[4] = {};
  size_t n = 0;
  kernel::Time at = 0;
  spawn([&] {
    Serial1.begin(9600);
    Serial1.setTimeout(20);
    n = Serial1.readBytes(buf, 2);
    at = now();
  });
  host::uart(1).sendBurst(std::vector<host::LineChar>{{0x11, false}, {0xEE, true}}, ms(5));
  run();
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(buf[0], 0x11);
  EXPECT_EQ(at, ms(5) + kCharNs + ms(20));
  EXPECT_EQ(Serial1.droppedBytes(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Watched, LineErrorGap, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Observed" : "Unobserved"; });

struct WriteTiming {
  size_t bytes;
  uint64_t returnsAfterChars;  // the last byte is handed over once the one before it starts
};

std::ostream& operator<<(std::ostream& os, const WriteTiming& c) { return os << c.bytes << " bytes"; }

class WriteDuration : public SerialTest, public ::testing::WithParamInterface<WriteTiming> {};

TEST_P(WriteDuration, BlocksUntilTheLastByteIsInTheTransmitter) {
  const WriteTiming c = GetParam();
  kernel::Time returned = 1;
  spawn([&] {
    Serial1.begin(9600);
    const std::vector<uint8_t> data(c.bytes, 0x42);
    EXPECT_EQ(Serial1.write(data.data(), data.size()), c.bytes);
    returned = now();
  });
  run();
  EXPECT_EQ(returned, c.returnsAfterChars * kCharNs);
  ASSERT_EQ(bus.received().size(), c.bytes);
  for (size_t i = 0; i < c.bytes; ++i) EXPECT_EQ(bus.received()[i].start, i * kCharNs) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, WriteDuration,
                         ::testing::Values(WriteTiming{1, 0}, WriteTiming{2, 0}, WriteTiming{3, 1},
                                           WriteTiming{8, 6}, WriteTiming{13, 11}),
                         [](const ::testing::TestParamInfo<WriteTiming>& i) {
                           return std::to_string(i.param.bytes) + "Bytes";
                         });

// Two writers on the console whose calls overlap in time: the second comes
// while the first is still handing its bytes to the UART, which takes one
// transfer at a time. The lock makes it wait for the first call to end, so
// the calls reach the line whole, in the order the lock was asked for.
struct WriterPair {
  const char* name;
  int secondPriority;    // the first writer runs at 2
  double secondAtChars;  // when the second begins, in characters after the first
  const char* line;
};

void PrintTo(const WriterPair& c, std::ostream* os) { *os << c.name; }

class TwoWriters : public SerialTest, public ::testing::WithParamInterface<WriterPair> {};

TEST_P(TwoWriters, InterleaveOnlyAtCallBoundaries) {
  const WriterPair c = GetParam();
  spawn([&] {
    Serial.begin(9600);
    Serial.print("aaaaaaaa");
    Serial.print("AAAA");
  }, 2, "first");
  spawn([&] {
    if (c.secondAtChars > 0) kernel::sleepUntil(static_cast<kernel::Time>(c.secondAtChars * kCharNs));
    Serial.print("bbbb");
    Serial.print("BBBB");
  }, c.secondPriority, "second");
  run();
  EXPECT_EQ(console.receivedText(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Overlaps, TwoWriters,
    ::testing::Values(WriterPair{"EqualPriorityAtOnce", 2, 0, "aaaaaaaabbbbAAAABBBB"},
                      WriterPair{"EqualPriorityMidCall", 2, 2.5, "aaaaaaaabbbbAAAABBBB"},
                      // Priority does not jump the lock's queue: the first
                      // writer's second call asked for it before the second's.
                      WriterPair{"HigherPriorityMidCall", 3, 2.5, "aaaaaaaabbbbAAAABBBB"},
                      WriterPair{"LowerPriorityAtOnce", 1, 0, "aaaaaaaabbbbAAAABBBB"}),
    [](const ::testing::TestParamInfo<WriterPair>& i) { return std::string(i.param.name); });

// What makes the test above fail without the lock: like the chip's driver,
// the UART model takes one transfer at a time.
TEST_F(SerialTest, TheUartRefusesASecondTransferWhileTakingOne) {
  EXPECT_EXIT(
      {
        spawn([] {
          Serial.begin(9600);
          static const uint8_t kText[] = "abcd";
          port::uartStartWrite(0, kText, 4);
          port::uartStartWrite(0, kText, 4);
        });
        // A peer ready to run: the first transfer is then still being taken
        // (alone, the writer would see it end in place at once).
        spawn([] {}, 1);
        run();
      },
      ::testing::ExitedWithCode(3), "still taking the last one");
}

TEST_F(SerialTest, ConsecutiveWritesLeaveNoGapOnTheLine) {
  spawn([&] {
    Serial.begin(9600);
    for (int i = 0; i < 5; ++i) Serial.print('x');
  });
  run();
  ASSERT_EQ(console.received().size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(console.received()[i].start, i * kCharNs);
}

// A far end that can take a write call's bytes as a whole gets them so,
// with every byte's start on the line as onByte would have had it; while
// a line observer is told of each byte, it gets them as a whole once the
// observer has heard of every one.
class RunRecorder : public host::Endpoint, public host::LineObserver {
 public:
  void onByte(host::Uart&, const host::LineByte& b) override { log.push_back("byte " + hex(b.value) + at(b.start)); }
  void onBytes(host::Uart&, const host::LineRun& r) override {
    std::string text = "run";
    for (size_t j = 0; j < r.count; ++j) text += " " + hex(r.bytes[j]) + at(r.startOf(j));
    log.push_back(text);
  }
  void onLineByte(const host::LineByte& b) override { log.push_back("observer " + hex(b.value)); }
  void onPin(uint8_t, uint8_t, kernel::Time) override {}
  std::vector<std::string> log;

 private:
  static std::string hex(uint8_t v) {
    char s[3];
    snprintf(s, sizeof s, "%02X", v);
    return s;
  }
  static std::string at(kernel::Time t) { return "@" + std::to_string(t / kCharNs) + (t % kCharNs ? "+" : ""); }
};

TEST_F(SerialTest, AWriteCallReachesTheFarEndAsOneRun) {
  RunRecorder far;
  host::attach(1, &far);
  spawn([&] {
    Serial1.begin(9600);
    Serial1.write(reinterpret_cast<const uint8_t*>("\x01\x02\x03"), 3);
    Serial1.write(uint8_t{0x04});
  });
  run();
  EXPECT_EQ(far.log, (std::vector<std::string>{"run 01@0 02@1 03@2", "run 04@3"}));
}

TEST_F(SerialTest, WithAnObserverTheFarEndGetsEachByteAfterIt) {
  // The observer hears of each byte at its own start first; the far end
  // then takes the write whole, as it does with nobody watching.
  RunRecorder far;
  host::attach(1, &far);
  host::addObserver(&far, host::kLineBytes);
  spawn([&] {
    Serial1.begin(9600);
    Serial1.write(reinterpret_cast<const uint8_t*>("\x01\x02"), 2);
  });
  run();
  EXPECT_EQ(far.log, (std::vector<std::string>{"observer 01", "observer 02", "run 01@0 02@1"}));
}

}  // namespace

// How long the line has been quiet, from the end of the last byte in either
// direction: what a request's silence is counted from.
TEST_F(SerialTest, QuietTimeCountsFromTheLastByteInEitherDirection) {
  std::vector<unsigned long> seen;
  spawn([&] {
    EXPECT_EQ(Serial1.quietMicros(), ULONG_MAX);  // closed
    Serial1.begin(9600);
    EXPECT_EQ(Serial1.quietMicros(), ULONG_MAX);  // nothing on the line yet
    kernel::sleepUntil(ms(10));
    seen.push_back(Serial1.quietMicros());  // 2 ms after a received byte
    while (Serial1.available()) Serial1.read();
    const uint8_t frame[3] = {1, 2, 3};
    Serial1.write(frame, 3);  // returns with the last byte still to go out
    seen.push_back(Serial1.quietMicros());
    kernel::sleepUntil(ms(10) + 3 * kCharNs + ms(1));
    seen.push_back(Serial1.quietMicros());  // 1 ms after the last byte sent
    kernel::sleepUntil(ms(30));
    seen.push_back(Serial1.quietMicros());  // an errored byte counts too
  });
  bus.sendAt(ms(8) - kCharNs, {0x55});
  bus.sendAt(ms(27) - kCharNs, {0xFF}, true);
  run();
  EXPECT_EQ(seen, (std::vector<unsigned long>{2000, 0, 1000, 3000}));
}
