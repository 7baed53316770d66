// Bytes that are not the poll's own reply: left over before the request, or
// the slave's answer to the value write. Neither may reach storage1.
#include <gtest/gtest.h>

#include "sketch_fixture.h"

namespace sketch_test {
namespace {

const Bytes kPoll{0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA};
const Bytes kCoilOn{0x01, 0x01, 0x01, 0x01, 0x90, 0x48};
const Bytes kCoilOff{0x01, 0x01, 0x01, 0x00, 0x51, 0x88};
const Bytes kWriteEcho{0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x41, 0xC8};
const Bytes kZeros(6, 0);
const Time kTurnaround = ms(3);
const Time kResponseTimeout = ms(100);
const Time kQuietBound = ms(50);

struct StaleCase {
  const char* name;
  Bytes stale;  // arrives well before the poll is sent
  Reply reply;
  Bytes expected;
};

void PrintTo(const StaleCase& k, std::ostream* os) { *os << k.name; }

class StaleTest : public SketchTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleTest, AreDiscardedBeforeTheRequest) {
  const StaleCase k = GetParam();
  bus.replies = {k.reply};
  runSketch([&] {
    // The stale bytes land in the receive buffer while the task sleeps.
    host::uart(1).sendBurst(k.stale, ms(5));
    kernel::sleepUntil(ms(100));
    ModRTU_switch();
  });
  ASSERT_EQ(bus.requests.size(), 1u);
  EXPECT_EQ(hex(bus.requests[0].bytes), hex(kPoll));
  EXPECT_EQ(hex(storage1Bytes()), hex(k.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Stale, StaleTest,
    ::testing::Values(StaleCase{"old_reply_then_reply", kCoilOn, {{kTurnaround, kCoilOff}}, kCoilOff},
                      StaleCase{"old_reply_then_silence", kCoilOn, {}, kZeros},
                      StaleCase{"part_of_a_reply", {0x01, 0x01, 0x01}, {{kTurnaround, kCoilOn}}, kCoilOn},
                      StaleCase{"write_echo", kWriteEcho, {{kTurnaround, kCoilOn}}, kCoilOn},
                      StaleCase{"more_than_the_buffer", Bytes(40, 0x01), {{kTurnaround, kCoilOn}}, kCoilOn}),
    [](const ::testing::TestParamInfo<StaleCase>& i) { return std::string(i.param.name); });

struct WriteReplyCase {
  const char* name;
  Reply reply;  // the slave's answer to the value write
};

void PrintTo(const WriteReplyCase& k, std::ostream* os) { *os << k.name; }

class WriteReplyTest : public SketchTest, public ::testing::WithParamInterface<WriteReplyCase> {};

// The value write reads its own reply, so the poll after it sees only the
// poll's reply, and the poll does not go out while that reply is on the line.
TEST_P(WriteReplyTest, IsConsumedByTheWrite) {
  const WriteReplyCase k = GetParam();
  bus.replies = {k.reply, Reply{{kTurnaround, kCoilOn}}};
  Time writeReturned = 0;
  runSketch([&] {
    SerialPrintFloatIeee754(16807.0f);
    ModRTU_Read_PWM();
    writeReturned = now();
    ModRTU_switch();
  });
  ASSERT_EQ(bus.requests.size(), 2u);
  EXPECT_EQ(bus.requests[0].bytes.size(), 13u);
  EXPECT_EQ(hex(bus.requests[1].bytes), hex(kPoll));
  EXPECT_EQ(hex(storage1Bytes()), hex(kCoilOn));

  const ScriptedBus::Frame& write = bus.requests[0];
  if (k.reply.empty()) {
    EXPECT_GE(writeReturned, write.start + kResponseTimeout);
    EXPECT_LE(writeReturned, write.end + kResponseTimeout + ms(1));
  } else {
    const Time replyEnd = bus.sent[0].firstChunkEnd;
    EXPECT_GE(bus.requests[1].start, replyEnd);
    EXPECT_LE(writeReturned, replyEnd + kQuietBound);
  }
}

INSTANTIATE_TEST_SUITE_P(
    WriteReplies, WriteReplyTest,
    ::testing::Values(WriteReplyCase{"echo", {{kTurnaround, kWriteEcho}}},
                      WriteReplyCase{"echo_after_50ms", {{ms(50), kWriteEcho}}},
                      WriteReplyCase{"echo_8ms_gaps", {{kTurnaround, {0x01, 0x10, 0x00, 0x00}}, {ms(8), {0x00, 0x02, 0x41, 0xC8}}}},
                      WriteReplyCase{"exception", {{kTurnaround, {0x01, 0x90, 0x02, 0xCD, 0xC1}}}},
                      WriteReplyCase{"bad_crc", {{kTurnaround, {0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x41, 0xC9}}}},
                      WriteReplyCase{"garbage", {{kTurnaround, Bytes(12, 0xFF)}}},
                      WriteReplyCase{"coil_reply_instead", {{kTurnaround, kCoilOff}}},
                      WriteReplyCase{"silence", {}}),
    [](const ::testing::TestParamInfo<WriteReplyCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sketch_test
