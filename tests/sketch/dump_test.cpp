// The dump task's eight lines for a few sketch states, line by line, so a
// wrong label or format names the line it is on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sketch_fixture.h"

void SerialLoop();

namespace sketch_test {
namespace {

struct DumpCase {
  const char* name;
  float z;
  Bytes storage1;
  Bytes storage;  // 13 bytes
  std::vector<std::string> lines;
};

void PrintTo(const DumpCase& k, std::ostream* os) { *os << k.name; }

const DumpCase kCases[] = {
    {"Reset",
     0.0f,
     Bytes(6, 0),
     Bytes(13, 0),
     {"z is 0.000", "Slave ID is 0", "Function Code is 0", "No. of points is 0", "Data is 0", "Low CRC is 0",
      "High CRC is 0", "0000000000000"}},
    {"CapturedCoilOn",
     16807.0f,
     {0x01, 0x01, 0x01, 0x01, 0x90, 0x48},
     Bytes(13, 0),
     {"z is 16807.000", "Slave ID is 1", "Function Code is 1", "No. of points is 1", "Data is 1", "Low CRC is 90",
      "High CRC is 48", "0000000000000"}},
    // Hex without leading zeros, and z rounded half up at the third decimal.
    {"RoundingAndHex",
     12.3456f,
     {0x01, 0x01, 0x01, 0x00, 0x51, 0x88},
     {0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x4E, 0x00, 0x46, 0x83, 0x97, 0x46},
     {"z is 12.346", "Slave ID is 1", "Function Code is 1", "No. of points is 1", "Data is 0", "Low CRC is 51",
      "High CRC is 88", "110000244E046839746"}},
    {"LargestValueRoundsDown",
     65534.0004f,
     {0xFF, 0x81, 0x0A, 0x10, 0x0F, 0xF0},
     Bytes(13, 0xFF),
     {"z is 65534.000", "Slave ID is FF", "Function Code is 81", "No. of points is A", "Data is 10",
      "Low CRC is F", "High CRC is F0", "FFFFFFFFFFFFFFFFFFFFFFFFFF"}},
};

class DumpTest : public SketchTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpTest, PrintsEightLines) {
  const DumpCase& k = GetParam();
  z = k.z;
  memcpy(storage1, k.storage1.data(), sizeof storage1);
  memcpy(storage, k.storage.data(), sizeof storage);
  Time returned = 0;
  runSketch([&] {
    SerialLoop();
    returned = now();
  });
  const std::string text = console.receivedText();
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), k.lines.size()) << text;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], k.lines[i]) << "line " << i + 1;
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "ends inside a line";
  // Then the task sleeps half a second, on the quarter-second grid.
  EXPECT_EQ(returned, ms(500));
}

INSTANTIATE_TEST_SUITE_P(States, DumpTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DumpCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sketch_test
