// The silence before a request, measured from the last byte on the line in
// either direction: a request that already follows kFrameSilenceMs of it
// goes at once, otherwise it waits for the rest; a byte that comes meanwhile
// starts the silence again.
#include <gtest/gtest.h>

#include "sketch/modbus_timing.h"
#include "sketch_fixture.h"

namespace sketch_test {
namespace {

const Bytes kCoilOn{0x01, 0x01, 0x01, 0x01, 0x90, 0x48};
const Time kTurnaround = ms(3);
const Time kSilence = ms(kFrameSilenceMs);

// What happens on the line between a first poll and the one under test, and
// where the second poll must begin. Instants are from the end of the first
// poll's reply (or of its request when it has none); `call` is when the
// sketch asks for the second poll (or as the first returns, if that is
// later).
struct SilenceCase {
  const char* name;
  bool firstAnswered;
  Time call;
  Time strayAt;  // a byte from elsewhere starts here; 0: none
  bool strayError;
  Time expectedStart;  // of the second poll; kAtCall: as it is asked for
};

constexpr Time kAtCall = kernel::kForever;
// The sketch counts the silence in whole microseconds, never short: the
// request may start up to a microsecond past its exact instant.
constexpr Time kMicrosecondNs = 1000;

void PrintTo(const SilenceCase& k, std::ostream* os) { *os << k.name; }

class SilenceTest : public SketchTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, CountsFromTheLastByteOnTheLine) {
  const SilenceCase k = GetParam();
  bus.replies = {k.firstAnswered ? Reply{{kTurnaround, kCoilOn}} : Reply{}, Reply{{kTurnaround, kCoilOn}}};
  Time lineQuietFrom = 0;
  Time called = 0;
  runSketch([&] {
    ModRTU_switch();
    lineQuietFrom = k.firstAnswered ? bus.sent[0].lastEnd : bus.requests[0].end;
    if (k.strayAt) host::uart(1).sendToFirmware(0x55, lineQuietFrom + k.strayAt, k.strayError);
    if (lineQuietFrom + k.call > now()) kernel::sleepUntil(lineQuietFrom + k.call);
    called = now();
    ModRTU_switch();
  });
  ASSERT_EQ(bus.requests.size(), 2u);
  const Time start = bus.requests[1].start;
  if (k.expectedStart == kAtCall) {
    EXPECT_EQ(start, called);
  } else {
    EXPECT_GE(start, lineQuietFrom + k.expectedStart);
    EXPECT_LT(start, lineQuietFrom + k.expectedStart + kMicrosecondNs);
  }
}

const Time kStrayEnd = ms(2) + kCharNs;

INSTANTIATE_TEST_SUITE_P(
    Silence, SilenceTest,
    ::testing::Values(
        // The second poll asked for as the reply ends: the whole silence.
        SilenceCase{"right_after_a_reply", true, 0, 0, false, kSilence},
        // Part of the silence has passed already: only the rest is waited.
        SilenceCase{"part_way_into_the_silence", true, ms(3), 0, false, kSilence},
        // A second of it (the pause between passes): at once.
        SilenceCase{"after_a_long_silence", true, ms(1000), 0, false, kAtCall},
        // No reply: the response timeout was silence enough.
        SilenceCase{"after_an_unanswered_request", false, 0, 0, false, kAtCall},
        // A byte from elsewhere during the wait starts it again, whether it
        // reached the buffer or was dropped for its line error.
        SilenceCase{"a_byte_arrives_meanwhile", true, 0, ms(2), false, kStrayEnd + kSilence},
        SilenceCase{"an_errored_byte_arrives_meanwhile", true, 0, ms(2), true, kStrayEnd + kSilence},
        // One that ended long enough ago does not.
        SilenceCase{"a_byte_long_before", true, ms(20), ms(2), false, kAtCall}),
    [](const ::testing::TestParamInfo<SilenceCase>& i) { return std::string(i.param.name); });

// The first request after reset follows nothing on the line.
TEST_F(SketchTest, TheFirstRequestAfterResetGoesAtOnce) {
  bus.replies = {Reply{{kTurnaround, kCoilOn}}};
  Time called = 0;
  runSketch([&] {
    kernel::sleepUntil(ms(7));
    called = now();
    ModRTU_switch();
  });
  ASSERT_EQ(bus.requests.size(), 1u);
  EXPECT_EQ(bus.requests[0].start, called);
}

// The value write after the console's bit-pattern line: the bus has been
// silent through the print, so the write goes as the print ends.
TEST_F(SketchTest, TheValueWriteFollowsTheBitPatternPrintAtOnce) {
  const Bytes kWriteEcho{0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x41, 0xC8};
  bus.replies = {Reply{{kTurnaround, kCoilOn}}, Reply{{kTurnaround, kWriteEcho}}};
  Time printed = 0;
  runSketch([&] {
    ModRTU_switch();
    SerialPrintFloatIeee754(16807.0f);
    printed = now();
    ModRTU_Read_PWM();
  });
  ASSERT_EQ(bus.requests.size(), 2u);
  ASSERT_GE(printed, bus.sent[0].lastEnd + kSilence) << "the print is shorter than the silence: no case here";
  EXPECT_EQ(bus.requests[1].start, printed);
}

}  // namespace
}  // namespace sketch_test
