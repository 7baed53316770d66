// Reading a serial device: the kernel's error marks undone into bytes and
// line errors, bytes from one read landing at the line's pace, never ahead
// of the request still on the line, and never more than a bounded backlog.
#include <ctype.h>
#include <gtest/gtest.h>

#include <ostream>
#include <memory>
#include <string>

#include <vector>

#include "board/serial.h"
#include "firmware_fixture.h"
#include "tty/marked_input.h"
#include "tty/tty_endpoint.h"
#include "script_endpoint.h"
#include "line/master_timing.h"
#include "line/uart.h"

namespace {

using testing_support::FirmwareTest;
using testing_support::ms;

constexpr kernel::Time kCharNs = host::charNs(9600);

struct Got {
  uint8_t value;
  bool lineError;
  bool operator==(const Got& o) const { return value == o.value && lineError == o.lineError; }
};

std::vector<Got> decode(const std::vector<uint8_t>& in) {
  tty::MarkedInput m;
  std::vector<Got> out;
  for (uint8_t b : in) {
    const tty::MarkedInput::Char c = m.push(b);
    if (c.ready) out.push_back(Got{c.value, c.lineError});
  }
  return out;
}

struct MarkCase {
  const char* what;
  std::vector<uint8_t> read;
  std::vector<Got> expected;
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.what; }

std::string caseName(const ::testing::TestParamInfo<MarkCase>& i) {
  std::string name;
  for (const char* p = i.param.what; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

class MarkedInputTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(MarkedInputTest, Decodes) { EXPECT_EQ(decode(GetParam().read), GetParam().expected) << GetParam().what; }

INSTANTIATE_TEST_SUITE_P(
    Reads, MarkedInputTest,
    ::testing::Values(
        MarkCase{"plain bytes", {0x01, 0x10, 0x00, 0xFE}, {{0x01, false}, {0x10, false}, {0x00, false}, {0xFE, false}}},
        MarkCase{"a real 0xFF comes doubled", {0x01, 0xFF, 0xFF, 0x02}, {{0x01, false}, {0xFF, false}, {0x02, false}}},
        MarkCase{"a framing or parity error", {0x01, 0xFF, 0x00, 0x41, 0x02}, {{0x01, false}, {0x41, true}, {0x02, false}}},
        MarkCase{"an errored 0xFF byte", {0xFF, 0x00, 0xFF}, {{0xFF, true}}},
        MarkCase{"a break", {0xFF, 0x00, 0x00}, {{0x00, true}}},
        MarkCase{"errors back to back", {0xFF, 0x00, 0x10, 0xFF, 0x00, 0x20}, {{0x10, true}, {0x20, true}}},
        MarkCase{"a garbled mark counts as an error", {0xFF, 0x07, 0x08}, {{0x07, true}, {0x08, false}}},
        MarkCase{"a mark split across reads waits", {0xFF}, {}}),
    caseName);

class ReceivedNowTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    host::attach(1, &bus);
  }
  host::ScriptEndpoint bus{1};
};

// A USB adapter hands over a whole reply, or a line full of noise, in one
// read. On the board those bytes came a character apart and a reader kept
// up with them; landing them all at once would overflow the 32-byte buffer.
TEST_F(ReceivedNowTest, ABurstFromOneReadLandsACharacterApartAndOverflowsNothing) {
  constexpr int kBurst = 40;
  std::vector<kernel::Time> landed;
  spawn([&] {
    Serial1.begin(9600);
    for (int i = 0; i < kBurst; ++i) {
      EXPECT_EQ(Serial1.read(), i);
      landed.push_back(now());
    }
  });
  host::Simulation::get().schedule(ms(10), [](void*, uint64_t) {
    for (int i = 0; i < kBurst; ++i) host::uart(1).receivedNow(static_cast<uint8_t>(i));
  }, nullptr);
  run();
  ASSERT_EQ(landed.size(), static_cast<size_t>(kBurst));
  EXPECT_EQ(landed.front(), ms(10));  // the first has arrived already
  for (int i = 1; i < kBurst; ++i) EXPECT_EQ(landed[i] - landed[i - 1], kCharNs) << i;
  EXPECT_EQ(Serial1.droppedBytes(), 0u);
}

TEST_F(ReceivedNowTest, AnErroredByteIsDroppedByThePortsOwnRule) {
  std::vector<int> got;
  spawn([&] {
    Serial1.begin(9600);
    got.push_back(Serial1.read());
    got.push_back(Serial1.read());
  });
  host::Simulation::get().schedule(ms(5), [](void*, uint64_t) {
    host::uart(1).receivedNow(0x11);
    host::uart(1).receivedNow(0x22, true);
    host::uart(1).receivedNow(0x33);
  }, nullptr);
  run();
  EXPECT_EQ(got, (std::vector<int>{0x11, 0x33}));
  EXPECT_EQ(Serial1.droppedBytes(), 1u);
}

// A device that delivers faster than the line: at most the backlog waits
// to land, the rest is an overrun, counted and told to the observers once
// the backlog has drained.
struct OverrunRecorder : host::LineObserver {
  std::vector<std::pair<kernel::Time, uint64_t>> reports;
  void onLineByte(const host::LineByte&) override {}
  void onPin(uint8_t, uint8_t, kernel::Time) override {}
  void onOverrun(host::Wire w, kernel::Time at, uint64_t n) override {
    if (w == host::Wire::BusRx) reports.emplace_back(at, n);
  }
};

TEST_F(ReceivedNowTest, AFloodKeepsABoundedBacklogAndCountsTheRestAsAnOverrun) {
  constexpr int kFlood = 10000;
  static OverrunRecorder rec;
  rec.reports.clear();
  host::addObserver(&rec);
  int got = 0;
  kernel::Time last = 0;
  spawn([&] {
    Serial1.begin(9600);
    Serial1.setTimeout(200);
    uint8_t b;
    while (Serial1.readBytes(&b, 1) == 1) {
      ++got;
      last = now();
    }
  });
  host::Simulation::get().schedule(ms(10), [](void*, uint64_t) {
    for (int i = 0; i < kFlood; ++i) host::uart(1).receivedNow(static_cast<uint8_t>(i));
  }, nullptr);
  run();
  const int kept = static_cast<int>(host::Uart::kRxBacklogChars) + 1;  // the first lands at once
  EXPECT_EQ(got, kept);
  EXPECT_EQ(host::uart(1).rxOverruns(), static_cast<uint64_t>(kFlood - kept));
  EXPECT_LE(last, ms(10) + host::Uart::kRxBacklogChars * kCharNs);
  // What a flood leaves drains inside the master's response timeout, so the
  // first reply after it is read in the poll that asked for it.
  EXPECT_LT(last - ms(10), host::kResponseTimeoutNs);
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].second, static_cast<uint64_t>(kFlood - kept));
  EXPECT_EQ(rec.reports[0].first, last);
}

// A device that floods for a while, from 10 ms until `endNs`, in large
// reads as a pty or a USB adapter hands them over: 2000 bytes every 100 ms,
// twenty times the line's rate. The backlog drains between two reads.
struct Flood {
  static constexpr kernel::Time kEveryNs = 100000000;
  static constexpr int kBytesEach = 2000;
  kernel::Time endNs;
  uint64_t delivered = 0;

  void start() { host::Simulation::get().schedule(ms(10), &Flood::deliver, this); }
  static void deliver(void* ctx, uint64_t) {
    auto* self = static_cast<Flood*>(ctx);
    for (int i = 0; i < kBytesEach; ++i) host::uart(1).receivedNow(static_cast<uint8_t>(i));
    self->delivered += kBytesEach;
    const kernel::Time next = host::Simulation::get().now() + kEveryNs;
    if (next < self->endNs) host::Simulation::get().schedule(next, &Flood::deliver, self);
  }
};

uint64_t sum(const std::vector<std::pair<kernel::Time, uint64_t>>& reports) {
  uint64_t n = 0;
  for (const auto& r : reports) n += r.second;
  return n;
}

// A flood of seconds is told once a second, not each time the backlog
// happens to drain between reads (every 67 ms at 9600 baud), and the lines
// together count every byte discarded.
TEST_F(ReceivedNowTest, ALongFloodIsToldAtMostOnceASecondWithEveryByteCounted) {
  constexpr kernel::Time kFloodEndNs = 2010000000;
  reset(ms(5000));
  host::attach(1, &bus);
  static OverrunRecorder rec;
  rec.reports.clear();
  host::addObserver(&rec);
  spawn([&] {
    Serial1.begin(9600);
    Serial1.setTimeout(100);
    uint8_t b;
    while (now() < kFloodEndNs + ms(500)) Serial1.readBytes(&b, 1);
  });
  static Flood flood{kFloodEndNs};
  flood.delivered = 0;
  flood.start();
  run();
  ASSERT_GT(host::uart(1).rxOverruns(), 0u);
  ASSERT_FALSE(rec.reports.empty());
  for (size_t i = 1; i < rec.reports.size(); ++i) {
    EXPECT_GE(rec.reports[i].first - rec.reports[i - 1].first, ms(1000)) << "line " << i;
  }
  // Two seconds of flood: a line as it starts, one a second after, and one
  // for the rest.
  EXPECT_LE(rec.reports.size(), 3u);
  EXPECT_EQ(sum(rec.reports), host::uart(1).rxOverruns());
}

// Bytes discarded too recently for a line of their own when the run ends
// are told by the end of the run, not lost from the count.
TEST_F(ReceivedNowTest, OverrunsStillUntoldAtTheEndAreToldThen) {
  reset(ms(1500));
  host::attach(1, &bus);
  static OverrunRecorder rec;
  rec.reports.clear();
  host::addObserver(&rec);
  spawn([] { Serial1.begin(9600); });
  static Flood flood{ms(1500)};
  flood.start();
  run();
  const uint64_t toldDuring = sum(rec.reports);
  EXPECT_LT(toldDuring, host::uart(1).rxOverruns());
  host::uart(1).reportOverrunsNow();
  EXPECT_EQ(sum(rec.reports), host::uart(1).rxOverruns());
}

// A slave program on a pty reads the whole request at once and may answer
// before the model has the request's last byte on the line: its reply
// lands no earlier than the request's end.
TEST_F(ReceivedNowTest, AReplyReadWhileTheRequestIsOnTheLineLandsAfterIt) {
  kernel::Time landed = 0, written = 0;
  spawn([&] {
    Serial1.begin(9600);
    const uint8_t request[8] = {1, 1, 0, 0, 0, 1, 0xFD, 0xCA};
    written = now();
    Serial1.write(request, sizeof request);
    host::uart(1).receivedNow(0x01);
    Serial1.read();
    landed = now();
  });
  run();
  EXPECT_EQ(landed, written + 8 * kCharNs);
}

// --bus-echo on a bus where nothing comes back (no adapter echo, no
// slave): an echo that has not come by its deadline never will, and is
// forgotten whether or not a byte ever arrives to look.
TEST(EchoExpected, ExpiredEchoesAreForgottenOnASilentBus) {
  host::RunLimits limits;
  limits.stopAt = ms(60000);
  host::resetFirmware(limits);
  std::string why;
  auto device = tty::TtyDevice::openPty(&why);
  ASSERT_TRUE(device) << why;
  tty::TtyEndpoint bus(std::move(device), 1, "--bus");
  bus.expectEcho();
  host::attach(1, &bus);
  constexpr int kRequests = 50;
  static const uint8_t kRequest[8] = {1, 1, 0, 0, 0, 1, 0xFD, 0xCA};
  size_t most = 0;
  static size_t* gMost = &most;
  static tty::TtyEndpoint* gBus = &bus;
  Task_Params p;
  Task_Params_init(&p);
  p.stackSize = 2048;
  Task_create([](xdc_UArg, xdc_UArg) {
    Serial1.begin(9600);
    Serial1.setTimeout(300);
    uint8_t b;
    for (int i = 0; i < kRequests; ++i) {
      Serial1.write(kRequest, sizeof kRequest);
      Serial1.readBytes(&b, 1);  // nothing comes: a response timeout
      *gMost = std::max(*gMost, gBus->echoesAwaited());
    }
    for (;;) kernel::wait(nullptr, kernel::kForever);
  }, &p, nullptr);
  BIOS_start();
  host::attach(1, nullptr);
  EXPECT_LE(most, sizeof kRequest);
}

}  // namespace
