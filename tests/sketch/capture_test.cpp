// The coil poll's reply handling: only a well-formed Read Coils reply reaches
// storage1, the poll always returns in bounded time, and it never returns
// (so the loop never transmits again) while a reply is still on the line.
#include <gtest/gtest.h>

#include "sketch_fixture.h"

namespace sketch_test {
namespace {

const Bytes kPoll{0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA};
const Bytes kCoilOn{0x01, 0x01, 0x01, 0x01, 0x90, 0x48};
const Bytes kCoilOff{0x01, 0x01, 0x01, 0x00, 0x51, 0x88};
// What the last good capture left behind before each case.
const Bytes kEarlier{0x01, 0x01, 0x01, 0x03, 0x11, 0x89};
const Bytes kWriteEcho{0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x41, 0xC8};

const Time kTurnaround = ms(3);
const Time kResponseTimeout = ms(100);
// A master must wait out a broken reply, but not for ever: this bounds the
// silence it may still wait for after the last byte (any sane
// inter-character limit is below it).
const Time kQuietBound = ms(50);

enum class Outcome {
  Taken,   // storage1 becomes the reply; the poll returns as its last byte lands
  Kept,    // storage1 unchanged; the poll returns once the reply is over
  Silent,  // nothing within the response timeout: storage1 unchanged
};

struct CaptureCase {
  const char* name;
  Reply reply;
  Outcome outcome;
};

void PrintTo(const CaptureCase& k, std::ostream* os) { *os << k.name; }

Bytes repeat(uint8_t v, size_t n) { return Bytes(n, v); }

class CaptureTest : public SketchTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureTest, StoresOnlyAWellFormedReply) {
  const CaptureCase k = GetParam();
  for (int i = 0; i < 6; ++i) storage1[i] = kEarlier[i];
  bus.replies = {k.reply, Reply{{kTurnaround, kCoilOff}}};
  Time firstReturn = 0, secondReturn = 0;
  Bytes afterFirst;
  runSketch([&] {
    ModRTU_switch();
    firstReturn = now();
    afterFirst = storage1Bytes();
    // Straight on to the next poll, as the waiting state does.
    ModRTU_switch();
    secondReturn = now();
  });

  ASSERT_EQ(bus.requests.size(), 2u);
  EXPECT_EQ(hex(bus.requests[0].bytes), hex(kPoll));
  EXPECT_EQ(hex(bus.requests[1].bytes), hex(kPoll));
  const ScriptedBus::Frame& request = bus.requests[0];

  switch (k.outcome) {
    case Outcome::Taken: {
      Bytes whole;
      for (const Chunk& ch : k.reply) whole.insert(whole.end(), ch.bytes.begin(), ch.bytes.end());
      EXPECT_EQ(hex(afterFirst), hex(whole));
      const Time end = bus.sent[0].lastEnd;
      EXPECT_GE(firstReturn, end);
      EXPECT_LE(firstReturn, end + ms(1));
      break;
    }
    case Outcome::Kept: {
      EXPECT_EQ(hex(afterFirst), hex(kEarlier));
      // The part that came without a pause is the reply as far as the
      // master can tell; talking over it would collide on the bus.
      const Time end = bus.sent[0].firstChunkEnd;
      EXPECT_GE(firstReturn, end);
      EXPECT_LE(firstReturn, end + kQuietBound);
      break;
    }
    case Outcome::Silent:
      EXPECT_EQ(hex(afterFirst), hex(kEarlier));
      EXPECT_GE(firstReturn, request.start + kResponseTimeout);
      EXPECT_LE(firstReturn, request.end + kResponseTimeout + ms(1));
      break;
  }
  // Whatever came before, the next exchange is read on its own.
  EXPECT_EQ(hex(storage1Bytes()), hex(kCoilOff));
  EXPECT_EQ(secondReturn, bus.sent.back().lastEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CaptureTest,
    ::testing::Values(
        CaptureCase{"valid", {{kTurnaround, kCoilOn}}, Outcome::Taken},
        CaptureCase{"valid_coil_off", {{kTurnaround, kCoilOff}}, Outcome::Taken},
        CaptureCase{"slow_slave", {{ms(90), kCoilOn}}, Outcome::Taken},
        // A USB adapter hands bytes over in bursts: gaps of twice the 3.5
        // characters of RTU framing must not cut the reply.
        CaptureCase{"bytes_8ms_apart",
                    {{kTurnaround, {0x01}}, {ms(8), {0x01}}, {ms(8), {0x01}}, {ms(8), {0x01, 0x90}}, {ms(8), {0x48}}},
                    Outcome::Taken},
        CaptureCase{"exception", {{kTurnaround, {0x01, 0x81, 0x02, 0xC1, 0x91}}}, Outcome::Kept},
        CaptureCase{"exception_bad_crc", {{kTurnaround, {0x01, 0x81, 0x02, 0xC1, 0x90}}}, Outcome::Kept},
        CaptureCase{"bad_crc", {{kTurnaround, {0x01, 0x01, 0x01, 0x01, 0x90, 0x49}}}, Outcome::Kept},
        CaptureCase{"wrong_address", {{kTurnaround, {0x02, 0x01, 0x01, 0x01, 0x90, 0x0C}}}, Outcome::Kept},
        CaptureCase{"coil_byte_ff", {{kTurnaround, {0x01, 0x01, 0x01, 0xFF, 0x11, 0xC8}}}, Outcome::Taken},
        CaptureCase{"byte_count_2", {{kTurnaround, {0x01, 0x01, 0x02, 0x01, 0x00, 0xB8, 0x6C}}}, Outcome::Kept},
        // Six bytes with a correct CRC, but not a one-coil reply.
        CaptureCase{"byte_count_2_short", {{kTurnaround, {0x01, 0x01, 0x02, 0x01, 0x90, 0xB8}}}, Outcome::Kept},
        CaptureCase{"byte_count_0", {{kTurnaround, {0x01, 0x01, 0x00, 0x01, 0x91, 0xD8}}}, Outcome::Kept},
        CaptureCase{"other_function", {{kTurnaround, {0x01, 0x03, 0x02, 0x00, 0x01, 0x79, 0x84}}}, Outcome::Kept},
        CaptureCase{"write_reply", {{kTurnaround, kWriteEcho}}, Outcome::Kept},
        CaptureCase{"truncated", {{kTurnaround, {0x01, 0x01, 0x01, 0x01}}}, Outcome::Kept},
        CaptureCase{"one_byte", {{kTurnaround, {0x01}}}, Outcome::Kept},
        CaptureCase{"stalls_60ms", {{kTurnaround, {0x01, 0x01, 0x01}}, {ms(60), {0x01, 0x90, 0x48}}}, Outcome::Kept},
        CaptureCase{"garbage_ff", {{kTurnaround, repeat(0xFF, 10)}}, Outcome::Kept},
        CaptureCase{"garbage_55", {{kTurnaround, repeat(0x55, 20)}}, Outcome::Kept},
        CaptureCase{"burst_over_buffer", {{kTurnaround, repeat(0xA5, 40)}}, Outcome::Kept},
        CaptureCase{"late", {{ms(150), kCoilOn}}, Outcome::Silent},
        CaptureCase{"silence", {}, Outcome::Silent}),
    [](const ::testing::TestParamInfo<CaptureCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sketch_test
