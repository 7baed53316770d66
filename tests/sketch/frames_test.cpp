// What the master puts on the field bus: the CRC and the two request frames.
#include <gtest/gtest.h>

#include "sketch_fixture.h"

namespace sketch_test {
namespace {

struct CrcCase {
  const char* name;
  Bytes data;
  int len;  // as passed; may be below the data's size
  uint8_t low, high;
};

void PrintTo(const CrcCase& k, std::ostream* os) { *os << k.name; }

class CrcTest : public ::testing::TestWithParam<CrcCase> {};

TEST_P(CrcTest, LeavesLowAndHighByte) {
  CrcCase k = GetParam();
  lowCRC = highCRC = 0x5A;
  ModRTU_CRC(k.data.data(), k.len);
  EXPECT_EQ(lowCRC, k.low) << hex(k.data);
  EXPECT_EQ(highCRC, k.high) << hex(k.data);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CrcTest,
    ::testing::Values(
        CrcCase{"PollRequest", {0x01, 0x01, 0x00, 0x00, 0x00, 0x01}, 6, 0xFD, 0xCA},
        CrcCase{"CoilOnReply", {0x01, 0x01, 0x01, 0x01}, 4, 0x90, 0x48},
        CrcCase{"CoilOffReply", {0x01, 0x01, 0x01, 0x00}, 4, 0x51, 0x88},
        CrcCase{"ExceptionReply", {0x01, 0x81, 0x02}, 3, 0xC1, 0x91},
        CrcCase{"WriteEcho", {0x01, 0x10, 0x00, 0x00, 0x00, 0x02}, 6, 0x41, 0xC8},
        CrcCase{"ValueWrite16807", {0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x4E, 0x00, 0x46, 0x83}, 11, 0x97, 0x46},
        // The CRC-16/MODBUS check value of "123456789" is 0x4B37.
        CrcCase{"CheckValue", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 9, 0x37, 0x4B},
        // Only len bytes count; none leaves the initial value.
        CrcCase{"OnlyLenBytesCount", {0x01, 0x01, 0x01, 0x01, 0xFF}, 4, 0x90, 0x48},
        CrcCase{"NoBytes", {0x01}, 0, 0xFF, 0xFF},
        CrcCase{"NegativeLength", {0x01}, -1, 0xFF, 0xFF}),
    [](const ::testing::TestParamInfo<CrcCase>& i) { return std::string(i.param.name); });

struct WriteCase {
  const char* name;
  float value;
  Bytes frame;
};

void PrintTo(const WriteCase& k, std::ostream* os) { *os << k.name; }

class ValueWriteTest : public SketchTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ValueWriteTest, SendsTheFloatLowRegisterFirst) {
  const WriteCase k = GetParam();
  runSketch([&] {
    SerialPrintFloatIeee754(k.value);
    ModRTU_Read_PWM();
  });
  ASSERT_EQ(bus.requests.size(), 1u);
  EXPECT_EQ(hex(bus.requests[0].bytes), hex(k.frame));
  // One write call: the frame leaves without a gap a receiver could split it at.
  EXPECT_TRUE(bus.requests[0].backToBack);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ValueWriteTest,
    ::testing::Values(
        WriteCase{"Zero", 0.0f, {0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0xF3, 0xAF}},
        WriteCase{"One", 1.0f, {0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00, 0x3F, 0x80, 0xE3, 0xFF}},
        WriteCase{"V16807", 16807.0f, {0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x4E, 0x00, 0x46, 0x83, 0x97, 0x46}}),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

using CoilPollTest = SketchTest;

// The poll is built from state the value write also uses: it must not
// depend on what was sent before it.
TEST_F(CoilPollTest, IsAlwaysTheSameFrame) {
  const Bytes poll{0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA};
  runSketch([] {
    ModRTU_switch();
    SerialPrintFloatIeee754(16807.0f);
    ModRTU_Read_PWM();
    ModRTU_switch();
    slaveID = 7;
    Func_Code = 3;
    numofPointsL = 9;
    ModRTU_switch();
  });
  ASSERT_EQ(bus.requests.size(), 4u);
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(hex(bus.requests[i].bytes), hex(poll)) << "request " << i;
    EXPECT_TRUE(bus.requests[i].backToBack) << "request " << i;
  }
}

}  // namespace
}  // namespace sketch_test
