// The built-in slave against frames the master never sends: bad CRCs, other
// addresses, gaps inside a frame, quantities out of range, other coils. It is
// the far end of every host run and the peer that --faults shapes, so it
// must answer as a real slave would, or stay silent as one would.
#include <gtest/gtest.h>

#include <sstream>

#include "peers/coil_schedule.h"
#include "peers/modbus_slave.h"
#include "sketch_fixture.h"

namespace sketch_test {
namespace {

// Hex bytes, then the CRC computed by the master's own code.
Bytes frame(const char* text) {
  Bytes f;
  std::istringstream in(text);
  unsigned v;
  while (in >> std::hex >> v) f.push_back(static_cast<uint8_t>(v));
  ModRTU_CRC(f.data(), static_cast<int>(f.size()));
  f.push_back(lowCRC);
  f.push_back(highCRC);
  return f;
}

Bytes badCrc(const char* text) {
  Bytes f = frame(text);
  f.back() ^= 0x01;
  return f;
}

// Part of a request: its bytes back to back, after `gapChars` characters
// of silence behind the part before (ignored for the first).
struct Part {
  double gapChars;
  Bytes bytes;
};

struct SlaveCase {
  const char* name;
  std::vector<Part> request;
  const char* coil;   // the slave's coil 0 schedule
  std::string reply;  // hex; empty: it stays silent
};

void PrintTo(const SlaveCase& k, std::ostream* os) { *os << k.name; }

const char* const kPoll = "01 01 00 00 00 01";

const SlaveCase kCases[] = {
    {"PollCoilOn", {{0, frame(kPoll)}}, "on", hex(frame("01 01 01 01"))},
    {"PollCoilOff", {{0, frame(kPoll)}}, "off", hex(frame("01 01 01 00"))},
    // Coil 0 is the only one that follows the schedule.
    {"Coil1IsNotCoil0", {{0, frame("01 01 00 01 00 01")}}, "on", hex(frame("01 01 01 00"))},
    {"EightCoilsOnlyBit0", {{0, frame("01 01 00 00 00 08")}}, "on", hex(frame("01 01 01 01"))},
    {"LastCoil", {{0, frame("01 01 00 0F 00 01")}}, "on", hex(frame("01 01 01 00"))},
    // Silence: a frame the slave must not act on.
    {"BadCrc", {{0, badCrc(kPoll)}}, "on", ""},
    {"OtherAddress", {{0, frame("02 01 00 00 00 01")}}, "on", ""},
    {"Broadcast", {{0, frame("00 01 00 00 00 01")}}, "on", ""},
    {"GapJustUnderOneAndAHalfCharacters", {{0, Bytes{1, 1, 0}}, {1.4, Bytes{0, 0, 1, 0xFD, 0xCA}}}, "on",
     hex(frame("01 01 01 01"))},
    {"GapJustOverOneAndAHalfCharacters", {{0, Bytes{1, 1, 0}}, {1.6, Bytes{0, 0, 1, 0xFD, 0xCA}}}, "on", ""},
    {"GapJustUnderTheFrameEnd", {{0, Bytes{1, 1, 0}}, {3.4, Bytes{0, 0, 1, 0xFD, 0xCA}}}, "on", ""},
    // Quantity out of range is exception 3; a range past the table, 2.
    {"ReadCoilsNone", {{0, frame("01 01 00 00 00 00")}}, "on", hex(frame("01 81 03"))},
    {"ReadCoilsOver2000", {{0, frame("01 01 00 00 07 D1")}}, "on", hex(frame("01 81 03"))},
    {"ReadCoils2000PastTheTable", {{0, frame("01 01 00 00 07 D0")}}, "on", hex(frame("01 81 02"))},
    {"ReadCoilsPastTheTable", {{0, frame("01 01 00 10 00 01")}}, "on", hex(frame("01 81 02"))},
    {"ReadRegistersNone", {{0, frame("01 03 00 00 00 00")}}, "on", hex(frame("01 83 03"))},
    {"ReadRegistersOver125", {{0, frame("01 03 00 00 00 7E")}}, "on", hex(frame("01 83 03"))},
    {"ReadRegistersPastTheTable", {{0, frame("01 03 00 10 00 01")}}, "on", hex(frame("01 83 02"))},
    {"WriteRegistersNone", {{0, frame("01 10 00 00 00 00 00")}}, "on", hex(frame("01 90 03"))},
    {"WriteRegistersCountMismatch", {{0, frame("01 10 00 00 00 02 03 00 00 00")}}, "on", hex(frame("01 90 03"))},
    {"WriteRegistersPastTheTable", {{0, frame("01 10 00 0F 00 02 04 00 00 00 00")}}, "on", hex(frame("01 90 02"))},
    {"WriteRegisters", {{0, frame("01 10 00 00 00 02 04 00 01 00 02")}}, "on", hex(frame("01 10 00 00 00 02"))},
    {"UnknownFunction", {{0, frame("01 05 00 00 FF 00")}}, "on", hex(frame("01 85 01"))},
};

class BuiltinSlaveTest : public SketchTest, public ::testing::WithParamInterface<SlaveCase> {};

TEST_P(BuiltinSlaveTest, AnswersOrStaysSilent) {
  const SlaveCase& k = GetParam();
  host::CoilSchedule coil;
  std::string err;
  ASSERT_TRUE(coil.parse(k.coil, &err)) << err;
  host::ModbusSlave slave(coil, ms(3));
  host::attach(1, &slave);
  Bytes got;
  runSketch([&] {
    // From an idle line: each part begins the moment it is written.
    Time start = ms(10);
    for (size_t i = 0; i < k.request.size(); ++i) {
      const Part& p = k.request[i];
      if (i > 0) start += static_cast<Time>(p.gapChars * kCharNs);
      kernel::sleepUntil(start);
      Serial1.write(p.bytes.data(), p.bytes.size());
      start += p.bytes.size() * kCharNs;
    }
    // Far longer than a turnaround and the reply itself.
    Serial1.setTimeout(50);
    uint8_t buf[64];
    got.assign(buf, buf + Serial1.readBytes(buf, sizeof buf));
  });
  EXPECT_EQ(hex(got), k.reply);
}

INSTANTIATE_TEST_SUITE_P(Frames, BuiltinSlaveTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SlaveCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sketch_test
