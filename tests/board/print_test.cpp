#include "board/print.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Keeps every write call apart, so a test sees where one call ends and the
// next begins, and whether a byte went through the single-byte slot ('c') or
// the block slot ('b'): those are the points where two tasks' output may
// interleave on a shared port.
class RecordingPort : public Print {
 public:
  // How many bytes each call reports as taken: everything on an open port,
  // nothing on a closed one, or a short count in between.
  explicit RecordingPort(size_t cap = std::numeric_limits<size_t>::max())
      : cap_(cap) {}

  size_t write(uint8_t b) override {
    calls.emplace_back(1, static_cast<char>(b));
    kinds += 'c';
    return cap_ < 1 ? cap_ : 1;
  }

  size_t write(const uint8_t* buf, size_t n) override {
    calls.emplace_back(reinterpret_cast<const char*>(buf), n);
    kinds += 'b';
    return cap_ < n ? cap_ : n;
  }

  std::vector<std::string> calls;
  std::string kinds;

 private:
  size_t cap_;
};

struct Case {
  const char* name;
  std::function<size_t(Print&)> call;
  std::vector<std::string> calls;
  const char* kinds;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kOnes32(32, '1');
const std::string kSat = "2147483647";

const Case kCases[] = {
    // Integers.
    {"UCharHex10", [](Print& p) { return p.print(uint8_t{10}, HEX); },
     {"A"}, "b"},
    {"UCharHex0", [](Print& p) { return p.print(uint8_t{0}, HEX); },
     {"0"}, "b"},
    {"UCharHex255", [](Print& p) { return p.print(uint8_t{255}, HEX); },
     {"FF"}, "b"},
    {"UCharHex7", [](Print& p) { return p.print(uint8_t{7}, HEX); },
     {"7"}, "b"},
    {"IntBin1", [](Print& p) { return p.print(1, BIN); }, {"1"}, "b"},
    {"IntBin0", [](Print& p) { return p.print(0, BIN); }, {"0"}, "b"},
    {"IntBin5", [](Print& p) { return p.print(5, BIN); }, {"101"}, "b"},
    {"IntBinMinus1", [](Print& p) { return p.print(-1, BIN); },
     {kOnes32}, "b"},
    {"IntHexMinus5", [](Print& p) { return p.print(-5, HEX); },
     {"FFFFFFFB"}, "b"},
    {"IntDecMinus42", [](Print& p) { return p.print(-42); }, {"-", "42"},
     "cb"},
    {"IntBase0IsRawByte", [](Print& p) { return p.print(65, 0); }, {"A"},
     "c"},
    {"ULongBase0IsLowByte", [](Print& p) { return p.print(0x1234UL, 0); },
     {"\x34"}, "c"},
    {"IntMinDec",
     [](Print& p) { return p.print(std::numeric_limits<int32_t>::min()); },
     {"-", "2147483648"}, "cb"},
    {"ULongBinAllOnes", [](Print& p) { return p.print(0xFFFFFFFFUL, BIN); },
     {kOnes32}, "b"},
    {"BaseTakenMod256", [](Print& p) { return p.print(255, 256 + 16); },
     {"FF"}, "b"},
    // On a 64-bit host only the low 32 bits of a long may count.
    {"LongHighBitsIgnored",
     [](Print& p) {
       return p.print(static_cast<unsigned long>(UINT64_C(0x100000005)));
     },
     {"5"}, "b"},
    {"LongSignFromBit31",
     [](Print& p) { return p.print(static_cast<long>(INT64_C(0x180000000))); },
     {"-", "2147483648"}, "cb"},
    {"PrintNumberBase1IsDecimal",
     [](Print& p) { return p.printNumber(1234, 1); }, {"1234"}, "b"},
    {"PrintNumberBase0IsDecimal",
     [](Print& p) { return p.printNumber(0, 0); }, {"0"}, "b"},

    // Line endings.
    {"Println", [](Print& p) { return p.println(); }, {"\r", "\n"}, "cc"},
    {"PrintlnUCharHex", [](Print& p) { return p.println(uint8_t{1}, HEX); },
     {"1", "\r", "\n"}, "bcc"},
    {"PrintlnIntBin", [](Print& p) { return p.println(6, BIN); },
     {"110", "\r", "\n"}, "bcc"},

    // Text.
    {"EmptyString", [](Print& p) { return p.print(""); }, {}, ""},
    {"String", [](Print& p) { return p.print("ok"); }, {"ok"}, "b"},
    {"Char", [](Print& p) { return p.print('x'); }, {"x"}, "c"},

    // Floats.
    {"PrintlnFloat12345",
     [](Print& p) { return p.println(12345.0f, 3); },
     {"12345", ".", "0", "0", "0", "\r", "\n"}, "bbbbbcc"},
    {"PrintlnFloat16807",
     [](Print& p) { return p.println(16807.0f, 3); },
     {"16807", ".", "0", "0", "0", "\r", "\n"}, "bbbbbcc"},
    {"Zero", [](Print& p) { return p.printFloat(0.0f, 3); },
     {"0", ".", "0", "0", "0"}, "bbbbb"},
    {"NegativeZero", [](Print& p) { return p.printFloat(-0.0f, 3); },
     {"0", ".", "0", "0", "0"}, "bbbbb"},
    {"MinusOneAndAHalf", [](Print& p) { return p.printFloat(-1.5f, 3); },
     {"-", "1", ".", "5", "0", "0"}, "cbbbbb"},
    {"RoundsLastDigitUp", [](Print& p) { return p.printFloat(123.4567f, 3); },
     {"123", ".", "4", "5", "7"}, "bbbbb"},
    {"RoundsIntoWholePart", [](Print& p) { return p.printFloat(0.9996f, 3); },
     {"1", ".", "0", "0", "0"}, "bbbbb"},
    {"Float16807", [](Print& p) { return p.printFloat(16807.0f, 3); },
     {"16807", ".", "0", "0", "0"}, "bbbbb"},
    {"NoDigitsRoundsHalfUp", [](Print& p) { return p.printFloat(2.5f, 0); },
     {"3"}, "b"},
    {"NoDigitsCarries", [](Print& p) { return p.printFloat(99.5f, 0); },
     {"100"}, "b"},
    {"SignBeforeRounding", [](Print& p) { return p.printFloat(-0.0004f, 3); },
     {"-", "0", ".", "0", "0", "0"}, "cbbbbb"},
    {"HalfUlpStaysBelow", [](Print& p) { return p.printFloat(0.0005f, 3); },
     {"0", ".", "0", "0", "0"}, "bbbbb"},
    {"NaN",
     [](Print& p) {
       return p.printFloat(std::numeric_limits<float>::quiet_NaN(), 3);
     },
     {"0", ".", "0", "0", "0"}, "bbbbb"},
    {"TwoTo32Saturates",
     [](Print& p) { return p.printFloat(4294967296.0f, 3); },
     {"4294967295", ".", "0", "0", "0"}, "bbbbb"},
    {"LargeSaturatesDigits", [](Print& p) { return p.printFloat(1e10f, 3); },
     {"4294967295", ".", kSat, kSat, kSat}, "bbbbb"},
    {"Infinity",
     [](Print& p) {
       return p.printFloat(std::numeric_limits<float>::infinity(), 3);
     },
     {"4294967295", ".", kSat, kSat, kSat}, "bbbbb"},
    {"NegativeInfinity",
     [](Print& p) {
       return p.printFloat(-std::numeric_limits<float>::infinity(), 3);
     },
     {"-", "4294967295", ".", kSat, kSat, kSat}, "cbbbbb"},
    {"DefaultTwoDigits", [](Print& p) { return p.print(1.25f); },
     {"1", ".", "2", "5"}, "bbbb"},
    {"DigitsCutTo8Bits", [](Print& p) { return p.print(1.5f, 256 + 2); },
     {"1", ".", "5", "0"}, "bbbb"},
    {"DigitsCutToZero", [](Print& p) { return p.print(2.5f, 256); },
     {"3"}, "b"},
};

class PrintTest : public ::testing::TestWithParam<Case> {};

TEST_P(PrintTest, SendsExpectedCalls) {
  const Case& c = GetParam();
  RecordingPort port;
  size_t bytes = 0;
  for (const std::string& s : c.calls) bytes += s.size();

  EXPECT_EQ(c.call(port), bytes);
  EXPECT_EQ(port.calls, c.calls);
  EXPECT_EQ(port.kinds, c.kinds);
}

// What each call reports taken, summed: a closed port takes nothing, and
// with each call taking a single byte the result can only be the number of
// calls if the counts are summed rather than recomputed.
TEST_P(PrintTest, SumsTheCountsItsCallsReport) {
  const Case& c = GetParam();
  struct Capacity {
    const char* port;
    size_t perCall;
    size_t total;
  };
  for (const Capacity& cap : {Capacity{"closed", 0, 0}, Capacity{"one byte a call", 1, c.calls.size()}}) {
    RecordingPort port(cap.perCall);
    EXPECT_EQ(c.call(port), cap.total) << cap.port;
  }
}

INSTANTIATE_TEST_SUITE_P(All, PrintTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
