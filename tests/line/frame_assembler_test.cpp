// The one frame assembler every user of the line shares (event log,
// built-in slave, fault injector, tty path): where frames end and break,
// at the limits of the standard and of each user's own rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line/frame_assembler.h"

namespace {

using host::FrameAssembler;
using host::FrameRule;
using host::Time;

constexpr Time kCharNs = host::charNs(9600);        // 1041667 ns
constexpr Time kFastCharNs = host::charNs(115200);  // 86806 ns
constexpr Time kOneAndAHalfNs = kCharNs * 3 / 2;
constexpr Time kThreeAndAHalfNs = kCharNs * 7 / 2;

// The event log's rule: the standard's, with a line at most 256 bytes long.
constexpr FrameRule kCapped{host::kRtuFrames.ends, host::kRtuFrames.breaks, 256};
// The fault injector's view of a request: it begins at any silence at all.
constexpr FrameRule kAnySilence{{0, false}, {0, false}, 0};

// A byte, by the silence before it: from the end of the byte before to its
// own start (negative: it begins before that one has ended).
struct Byte {
  int64_t gapNs;
  bool lineError = false;
  Time charNs = kCharNs;
};

std::vector<Byte> backToBack(size_t n) { return std::vector<Byte>(n, Byte{0}); }

std::vector<Byte> withGap(size_t before, int64_t gapNs, size_t after) {
  std::vector<Byte> v = backToBack(before + after);
  v[before].gapNs = gapNs;
  return v;
}

struct FrameCase {
  const char* name;
  FrameRule rule;
  std::vector<Byte> bytes;
  // Each frame's length, "b" when it is broken.
  const char* frames;
};

void PrintTo(const FrameCase& k, std::ostream* os) { *os << k.name; }

// Delimits by each byte's start, as the event log, the fault injector and
// the tty path do, and closes a frame at its cap.
std::string frames(const FrameCase& k) {
  FrameAssembler a(k.rule);
  std::string out;
  auto emit = [&] {
    out += (out.empty() ? "" : " ") + std::to_string(a.bytes()) + (a.broken() ? "b" : "");
    a.close();
  };
  const Time firstStart = 1000000000;
  Time lastEnd = firstStart;
  for (const Byte& b : k.bytes) {
    const Time t = &b == &k.bytes.front() ? firstStart : static_cast<Time>(static_cast<int64_t>(lastEnd) + b.gapNs);
    if (a.open() && a.beginsFrame(t)) emit();
    a.add(t, b.charNs, b.lineError);
    lastEnd = t + b.charNs;
    if (a.full()) emit();
  }
  if (a.open()) emit();
  return out;
}

const FrameCase kCases[] = {
    {"BackToBack", host::kRtuFrames, backToBack(8), "8"},
    {"OneByte", host::kRtuFrames, backToBack(1), "1"},
    {"GapOfOneAndAHalfIsNotABreak", host::kRtuFrames, withGap(3, kOneAndAHalfNs, 5), "8"},
    {"GapJustUnderOneAndAHalf", host::kRtuFrames, withGap(3, kOneAndAHalfNs - 1000, 5), "8"},
    {"GapJustOverOneAndAHalfBreaks", host::kRtuFrames, withGap(3, kOneAndAHalfNs + 1, 5), "8b"},
    {"GapJustUnderThreeAndAHalfBreaks", host::kRtuFrames, withGap(3, kThreeAndAHalfNs - 1, 5), "8b"},
    {"GapOfThreeAndAHalfEnds", host::kRtuFrames, withGap(3, kThreeAndAHalfNs, 5), "3 5"},
    {"GapJustOverThreeAndAHalfEnds", host::kRtuFrames, withGap(3, kThreeAndAHalfNs + 1000, 5), "3 5"},
    {"LineErrorBreaksOnlyItsFrame",
     host::kRtuFrames,
     {Byte{0}, Byte{0, true}, Byte{0}, Byte{static_cast<int64_t>(kThreeAndAHalfNs)}, Byte{0}},
     "3b 2"},
    {"LineErrorOnTheFirstByte", host::kRtuFrames, {Byte{0, true}, Byte{0}}, "2b"},
    // A far end talking over the line: the byte joins, and the silence
    // counts from its own end.
    {"ByteBeginningBeforeTheLastEnds",
     host::kRtuFrames,
     {Byte{0}, Byte{-static_cast<int64_t>(kCharNs / 2)}, Byte{static_cast<int64_t>(kThreeAndAHalfNs - 1)}},
     "3b"},
    {"ByteBeginningWithTheLast", host::kRtuFrames, {Byte{0}, Byte{-static_cast<int64_t>(kCharNs)}}, "2"},
    // Measured in the frame's first character time: 3.5 characters at
    // 115200 baud are less than 1.5 at 9600.
    {"SilenceInTheFirstBytesCharacterTime",
     host::kRtuFrames,
     {Byte{0}, Byte{static_cast<int64_t>(kFastCharNs * 4), false, kFastCharNs}},
     "2"},
    {"CapEndsAFlood", kCapped, backToBack(600), "256 256 88"},
    {"CapAtExactlyItsLength", kCapped, backToBack(256), "256"},
    {"UnderTheCap", kCapped, backToBack(255), "255"},
    {"CappedStillEndsBySilence", kCapped, withGap(10, kThreeAndAHalfNs, 10), "10 10"},
    {"NoCapOnTheStandardRule", host::kRtuFrames, backToBack(600), "600"},
    {"AnySilenceBackToBackIsOne", kAnySilence, backToBack(8), "8"},
    {"AnySilenceOneNanosecondEnds", kAnySilence, withGap(8, 1, 8), "8 8"},
    {"AnySilenceOverlapJoins", kAnySilence, withGap(2, -1000, 2), "4"},
};

class FrameAssemblerTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameAssemblerTest, DelimitsByTheNextByte) { EXPECT_EQ(frames(GetParam()), GetParam().frames); }

INSTANTIATE_TEST_SUITE_P(Frames, FrameAssemblerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

// Delimiting by the clock, as the built-in slave and the event log's
// catch-up do: the frame is over once the silence after its last byte has
// reached the rule's length.
struct ClockCase {
  const char* name;
  FrameRule rule;
  int64_t afterLastEndNs;  // the clock, from the last byte's end
  bool ended;
};

void PrintTo(const ClockCase& k, std::ostream* os) { *os << k.name; }

const ClockCase kClockCases[] = {
    {"AtTheLastEnd", host::kRtuFrames, 0, false},
    {"JustBeforeThreeAndAHalf", host::kRtuFrames, static_cast<int64_t>(kThreeAndAHalfNs) - 1, false},
    {"AtThreeAndAHalf", host::kRtuFrames, static_cast<int64_t>(kThreeAndAHalfNs), true},
    {"AnySilenceAtTheLastEnd", kAnySilence, 0, false},
    {"AnySilenceJustAfter", kAnySilence, 1, true},
};

class FrameClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(FrameClockTest, EndsWhenTheSilenceIsLongEnough) {
  const ClockCase& k = GetParam();
  FrameAssembler a(k.rule);
  const Time start = 5000000;
  a.add(start, kCharNs, false);
  a.add(start + kCharNs, kCharNs, false);
  ASSERT_EQ(a.lastEnd(), start + 2 * kCharNs);
  const Time now = a.lastEnd() + static_cast<Time>(k.afterLastEndNs);
  EXPECT_EQ(a.endedBy(now), k.ended);
  EXPECT_EQ(now >= a.endsAt(), k.ended);
}

INSTANTIATE_TEST_SUITE_P(Clock, FrameClockTest, ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<ClockCase>& i) { return std::string(i.param.name); });

TEST(FrameAssemblerState, OpensAtItsFirstByteAndForgetsOnClose) {
  FrameAssembler a;
  EXPECT_FALSE(a.open());
  EXPECT_TRUE(a.beginsFrame(0));
  EXPECT_FALSE(a.endedBy(kernel::kForever - 1));
  a.add(7000, kCharNs, true);
  a.add(7000 + kCharNs, kCharNs, false);
  EXPECT_TRUE(a.open());
  EXPECT_EQ(a.start(), 7000u);
  EXPECT_EQ(a.charNs(), kCharNs);
  EXPECT_EQ(a.bytes(), 2u);
  EXPECT_TRUE(a.broken());
  a.close();
  EXPECT_FALSE(a.open());
  EXPECT_FALSE(a.broken());
  EXPECT_EQ(a.bytes(), 0u);
  EXPECT_TRUE(a.beginsFrame(0));
}

}  // namespace
