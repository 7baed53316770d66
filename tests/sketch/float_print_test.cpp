// The bit-pattern line on the console and the four bytes it hands on.
#include <gtest/gtest.h>

#include <bitset>
#include <limits>

#include "sketch_fixture.h"

void loop();

namespace sketch_test {
namespace {

struct PatternCase {
  const char* name;
  uint32_t bits;
  const char* line;  // without the line end
};

void PrintTo(const PatternCase& k, std::ostream* os) { *os << k.name; }

class BitPatternTest : public SketchTest, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(BitPatternTest, PrintsOneLineAndPublishesTheBytes) {
  const PatternCase k = GetParam();
  float v;
  memcpy(&v, &k.bits, sizeof v);
  runSketch([&] { SerialPrintFloatIeee754(v); });

  EXPECT_EQ(console.receivedText(), std::string(k.line) + "\r\n");
  EXPECT_EQ(a, k.bits & 0xFF);
  EXPECT_EQ(b, (k.bits >> 8) & 0xFF);
  EXPECT_EQ(c, (k.bits >> 16) & 0xFF);
  EXPECT_EQ(d, k.bits >> 24);
  // The line reaches the console whole and without pauses.
  const auto& r = console.received();
  for (size_t i = 1; i < r.size(); ++i) EXPECT_EQ(r[i].start, r[i - 1].start + kCharNs) << "char " << i;
  EXPECT_TRUE(bus.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Values, BitPatternTest,
    ::testing::Values(
        PatternCase{"zero", 0x00000000, "000000000 00000000000000000000000"},
        PatternCase{"one", 0x3F800000, "001111111 00000000000000000000000"},
        PatternCase{"v16807", 0x46834E00, "010001101 00000110100111000000000"},
        PatternCase{"v12345", 0x4640E400, "010001100 10000001110010000000000"},
        PatternCase{"minus_one", 0xBF800000, "101111111 00000000000000000000000"},
        PatternCase{"minus_zero", 0x80000000, "100000000 00000000000000000000000"},
        PatternCase{"smallest_subnormal", 0x00000001, "000000000 00000000000000000000001"},
        PatternCase{"largest_subnormal", 0x007FFFFF, "000000000 11111111111111111111111"},
        PatternCase{"infinity", 0x7F800000, "011111111 00000000000000000000000"},
        PatternCase{"minus_infinity", 0xFF800000, "111111111 00000000000000000000000"},
        PatternCase{"quiet_nan", 0x7FC00000, "011111111 10000000000000000000000"},
        PatternCase{"nan_payload", 0xFFA5A5A5, "111111111 01001011010010110100101"},
        PatternCase{"largest_random", 0x477FFE00, "010001110 11111111111111000000000"}),
    [](const ::testing::TestParamInfo<PatternCase>& i) { return std::string(i.param.name); });

// The control loop's own values: each pass prints the bit pattern of the
// float its value write then carries (b a d c on the wire).
using ControlLoopPatterns = SketchTest;

TEST_F(ControlLoopPatterns, EachPassPrintsThePatternOfTheValueItSends) {
  constexpr int kPasses = 4;
  const Reply on{{ms(3), {0x01, 0x01, 0x01, 0x01, 0x90, 0x48}}};
  const Reply echo{{ms(3), {0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x41, 0xC8}}};
  for (int i = 0; i < kPasses; ++i) {
    bus.replies.push_back(on);
    bus.replies.push_back(echo);
  }
  runSketch([] {
    for (int i = 0; i < kPasses; ++i) loop();
  });
  ASSERT_EQ(bus.requests.size(), 2u * kPasses);
  std::string expected;
  for (int i = 0; i < kPasses; ++i) {
    const Bytes& w = bus.requests[2 * i + 1].bytes;
    ASSERT_EQ(w.size(), 13u);
    const uint32_t bits = uint32_t{w[9]} << 24 | uint32_t{w[10]} << 16 | uint32_t{w[7]} << 8 | w[8];
    const std::string all = std::bitset<32>(bits).to_string();
    expected += all.substr(0, 9) + " " + all.substr(9) + "\r\n";
  }
  EXPECT_EQ(console.receivedText(), expected);
  // The first is the table's v16807 row: the values are the random draws.
  EXPECT_EQ(console.receivedText().substr(0, 33), "010001101 00000110100111000000000");
}

}  // namespace
}  // namespace sketch_test
