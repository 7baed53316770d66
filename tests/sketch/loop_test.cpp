// One pass of the control loop against a scripted slave: which branch the
// captured coil byte selects, what is sent, the LED, and the pass's pacing.
#include <gtest/gtest.h>

#include "peers/modbus_slave.h"
#include "sketch_fixture.h"

void loop();

namespace sketch_test {
namespace {

const Bytes kCoilOn{0x01, 0x01, 0x01, 0x01, 0x90, 0x48};
const Bytes kWriteEcho{0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x41, 0xC8};
const Time kTurnaround = ms(3);
const uint8_t kLed = 76;

struct PassCase {
  const char* name;
  Bytes reply;  // to the pass's poll
  bool on;
};

void PrintTo(const PassCase& k, std::ostream* os) { *os << k.name; }

Bytes withCrc(Bytes f) {
  const uint16_t crc = host::crc16Modbus(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

float carried(const Bytes& write) {
  const uint8_t le[4] = {write[8], write[7], write[10], write[9]};
  float v;
  memcpy(&v, le, sizeof v);
  return v;
}

class PassTest : public SketchTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(PassTest, CoilByteOneIsTheOnlyOn) {
  const PassCase k = GetParam();
  // Two passes' worth of answers; an off pass also polls until the coil is on.
  const Reply poll{{kTurnaround, k.reply}}, on{{kTurnaround, kCoilOn}}, echo{{kTurnaround, kWriteEcho}};
  bus.replies = k.on ? std::deque<Reply>{poll, echo, on, echo} : std::deque<Reply>{poll, echo, on, on, echo};
  Time passEnds[2] = {};
  uint8_t ledAfter[2] = {};
  runSketch([&] {
    digitalWrite(kLed, k.on ? 0 : 1);  // the opposite of what the pass must show
    for (int i = 0; i < 2; ++i) {
      loop();
      passEnds[i] = now();
      ledAfter[i] = host::pinLevel(kLed);
    }
  });

  ASSERT_GE(bus.requests.size(), 2u);
  const Bytes& write = bus.requests[1].bytes;
  ASSERT_EQ(write.size(), 13u);
  EXPECT_EQ(carried(write), k.on ? 16807.0f : 0.0f);
  EXPECT_EQ(ledAfter[0], k.on ? 1 : 0);
  EXPECT_EQ(console.receivedText().substr(0, 35),
            k.on ? "010001101 00000110100111000000000\r\n" : "000000000 00000000000000000000000\r\n");
  if (k.on) {
    // poll, write; poll, write: each on pass's delay ends on the second.
    ASSERT_EQ(bus.requests.size(), 4u);
    EXPECT_EQ(passEnds[0], ms(1000));
    EXPECT_EQ(passEnds[1], ms(2000));
    EXPECT_EQ(carried(bus.requests[3].bytes), 19399.0f);
  } else {
    // poll, write, then after the pass's delay one waiting poll that reads
    // the coil on, and the pass ends without sending; the next pass is on.
    ASSERT_EQ(bus.requests.size(), 5u);
    EXPECT_EQ(bus.requests[2].bytes.size(), 8u);
    EXPECT_GE(bus.requests[2].start, bus.requests[1].end + ms(750));
    EXPECT_EQ(passEnds[0], bus.sent[2].lastEnd);
    EXPECT_EQ(ledAfter[0], 0);
    EXPECT_EQ(carried(bus.requests[4].bytes), 16807.0f);
    EXPECT_EQ(ledAfter[1], 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CoilBytes, PassTest,
    ::testing::Values(PassCase{"coil_1", kCoilOn, true}, PassCase{"coil_0", withCrc({0x01, 0x01, 0x01, 0x00}), false},
                      PassCase{"coil_2", withCrc({0x01, 0x01, 0x01, 0x02}), false},
                      PassCase{"coil_3", withCrc({0x01, 0x01, 0x01, 0x03}), false},
                      PassCase{"coil_ff", withCrc({0x01, 0x01, 0x01, 0xFF}), false}),
    [](const ::testing::TestParamInfo<PassCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sketch_test
