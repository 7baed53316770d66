// The event log fed directly: its lines, their order against frames still
// open, and the pieces it hands its output, a line each or staged.
#include "outputs/event_log.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/board.h"

namespace {

using host::EventLog;
using host::LineByte;
using host::Time;
using host::Wire;

constexpr Time kCharNs = 1041667;  // 9600 baud
constexpr size_t kStageBytes = 4096;

// What the log hands its output, piece by piece.
class Pieces final : public host::TextOutput {
 public:
  bool write(const char* data, size_t n) override {
    pieces.emplace_back(data, n);
    return true;
  }
  std::string text() const {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
  }
  std::vector<std::string> pieces;
};

// One step of a run as the loop tells the log.
struct Step {
  enum Kind { kBytes, kLed, kSlave, kOverrun, kAdvance } kind;
  Time at;
  Wire wire = Wire::BusTx;
  std::vector<uint8_t> bytes = {};
};

// Tells the steps; bytes back to back from `at`, the clock advanced to
// each byte's start first, as the loop does.
void play(EventLog& log, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::kBytes:
        for (size_t i = 0; i < s.bytes.size(); ++i) {
          const Time start = s.at + i * kCharNs;
          log.advance(start);
          log.onLineByte(LineByte{s.wire, s.bytes[i], false, start, kCharNs, 9600});
        }
        break;
      case Step::kLed: log.onPin(GREEN_LED, 1, s.at); break;
      case Step::kSlave: log.slaveWrite(s.at, 16807.0f); break;
      case Step::kOverrun: log.onOverrun(Wire::BusRx, s.at, 2931); break;
      case Step::kAdvance: log.advance(s.at); break;
    }
  }
  log.finish();
}

const std::vector<Step> kRun = {
    {Step::kBytes, 0, Wire::BusTx, {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA}},
    {Step::kAdvance, 11000000},
    {Step::kBytes, 11979000, Wire::BusRx, {0x01, 0x01, 0x01, 0x01, 0x90, 0x48}},
    // The LED changes while the reply is on the line: its line waits for
    // the reply's, which began earlier.
    {Step::kLed, 14000000},
    {Step::kAdvance, 30000000},
    {Step::kSlave, 177916000},
    {Step::kOverrun, 4500000000},
    {Step::kBytes, 123456000789000, Wire::BusTx, {0xA5, 0x5A, 0xFF, 0x00}},
};

const char kRunText[] =
    "0.000000 tx 01 01 00 00 00 01 FD CA\n"
    "0.011979 rx 01 01 01 01 90 48\n"
    "0.014000 led on\n"
    "0.177916 slave write 16807\n"
    "4.500000 rx-overrun 2931\n"
    "123456.000789 tx A5 5A FF 00\n";

struct Mode {
  const char* name;
  size_t stageBytes;
};

class Lines : public ::testing::TestWithParam<Mode> {};

// The same lines, in the same order, whether each is its own piece or
// they are staged.
TEST_P(Lines, InTimeOrderWithTheirHex) {
  Pieces out;
  EventLog log(out, GetParam().stageBytes);
  play(log, kRun);
  EXPECT_EQ(out.text(), kRunText);
}

INSTANTIATE_TEST_SUITE_P(Modes, Lines, ::testing::Values(Mode{"LineByLine", 0}, Mode{"Staged", kStageBytes}),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

// Unstaged (real time, standard error), each line is its own piece, handed
// over as soon as it is final.
TEST(EventLog, LineByLineHandsEachLineOverWhenFinal) {
  Pieces out;
  EventLog log(out);
  const std::vector<uint8_t> request = {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA};
  for (size_t i = 0; i < request.size(); ++i) {
    log.advance(i * kCharNs);
    log.onLineByte(LineByte{Wire::BusTx, request[i], false, i * kCharNs, kCharNs, 9600});
  }
  // 3.5 characters after the last byte's end the frame is over.
  const Time frameEnd = 8 * kCharNs + 7 * kCharNs / 2;
  log.advance(frameEnd - 1);
  EXPECT_TRUE(out.pieces.empty());
  log.advance(frameEnd);
  EXPECT_EQ(out.pieces, (std::vector<std::string>{"0.000000 tx 01 01 00 00 00 01 FD CA\n"}));
  // A line with no frame open is final once the clock has reached it.
  log.onPin(GREEN_LED, 1, frameEnd + 5000);
  log.slaveWrite(frameEnd + 9000, 2.0f);
  log.advance(frameEnd + 4999);
  EXPECT_EQ(out.pieces.size(), 1u);
  log.advance(frameEnd + 5000);
  ASSERT_EQ(out.pieces.size(), 2u);
  EXPECT_EQ(out.pieces[1], host::formatSeconds(frameEnd + 5000) + " led on\n");
  log.advance(frameEnd + 9000);
  ASSERT_EQ(out.pieces.size(), 3u);
  EXPECT_EQ(out.pieces[2], host::formatSeconds(frameEnd + 9000) + " slave write 2\n");
}

// Frames open on both wires: what lies before the earlier one's start goes
// out as the later closes, the rest waits with its text for the other.
TEST(EventLog, LinesWaitBehindTheFrameStillOpen) {
  Pieces out;
  EventLog log(out);
  struct Told {
    Time at;
    int what;  // 0 rx byte, 1 tx byte, 2 LED, 3 slave write
  };
  std::vector<Told> told;
  for (int i = 0; i < 3; ++i) told.push_back({i * kCharNs, 0});
  for (int i = 0; i < 8; ++i) told.push_back({2000000 + i * kCharNs, 1});
  told.push_back({1000000, 2});
  told.push_back({3000000, 3});
  std::stable_sort(told.begin(), told.end(), [](const Told& a, const Told& b) { return a.at < b.at; });
  for (const Told& t : told) {
    log.advance(t.at);
    if (t.what < 2) log.onLineByte(LineByte{t.what ? Wire::BusTx : Wire::BusRx, 0x11, false, t.at, kCharNs, 9600});
    if (t.what == 2) log.onPin(GREEN_LED, 1, t.at);
    if (t.what == 3) log.slaveWrite(t.at, 0.5f);
  }
  log.advance(7000000);
  EXPECT_EQ(out.pieces, (std::vector<std::string>{"0.000000 rx 11 11 11\n", "0.001000 led on\n"}));
  log.advance(20000000);
  EXPECT_EQ(out.text(),
            "0.000000 rx 11 11 11\n0.001000 led on\n0.002000 tx 11 11 11 11 11 11 11 11\n0.003000 slave write 0.5\n");
}

// Staged, nothing is handed over until the stage is full, then pieces of
// whole lines no longer than the stage, and the rest at the end.
TEST(EventLog, StagedHandsWholeLinesOverBySize) {
  Pieces out;
  EventLog log(out, kStageBytes);
  std::vector<Step> steps;
  std::string want;
  Time t = 0;
  for (int i = 0; i < 400; ++i) {
    steps.push_back({Step::kBytes, t, Wire::BusTx, {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}});
    want += host::formatSeconds(t) + " tx 01 03 00 00 00 02 C4 0B\n";
    t += 50000000;
  }
  for (const Step& s : steps) {
    for (size_t i = 0; i < s.bytes.size(); ++i) {
      log.advance(s.at + i * kCharNs);
      log.onLineByte(LineByte{s.wire, s.bytes[i], false, s.at + i * kCharNs, kCharNs, 9600});
    }
    if (&s == &steps[10]) {
      EXPECT_TRUE(out.pieces.empty()) << "a piece before the stage was full";
    }
  }
  log.finish();
  EXPECT_EQ(out.text(), want);
  EXPECT_LT(out.pieces.size(), want.size() / (kStageBytes / 2));
  for (const std::string& p : out.pieces) {
    EXPECT_LE(p.size(), kStageBytes);
    EXPECT_EQ(p.back(), '\n') << "a piece ends mid-line";
  }
}

// A flood never falls silent: its frames end at the longest RTU frame's
// length, so lines go on being written, and a line behind the open frame
// waits for it only as long as it is open.
TEST(EventLog, FloodIsCutIntoLongestFrames) {
  Pieces out;
  EventLog log(out);
  std::vector<uint8_t> flood(600, 0x55);
  Step s{Step::kBytes, 1000000000, Wire::BusRx, flood};
  for (size_t i = 0; i < flood.size(); ++i) {
    const Time start = s.at + i * kCharNs;
    log.advance(start);
    log.onLineByte(LineByte{s.wire, flood[i], false, start, kCharNs, 9600});
    if (i == 10) log.onPin(GREEN_LED, 0, start + 1);
  }
  std::string frame256 = "rx";
  for (int i = 0; i < 256; ++i) frame256 += " 55";
  ASSERT_EQ(out.pieces.size(), 3u);
  EXPECT_EQ(out.pieces[0], "1.000000 " + frame256 + "\n");
  EXPECT_EQ(out.pieces[1], host::formatSeconds(s.at + 10 * kCharNs + 1) + " led off\n");
  EXPECT_EQ(out.pieces[2], host::formatSeconds(s.at + 256 * kCharNs) + " " + frame256 + "\n");
  log.finish();
  ASSERT_EQ(out.pieces.size(), 4u);
  EXPECT_EQ(out.pieces[3].size(), host::formatSeconds(s.at + 512 * kCharNs).size() + 4 + 3 * 88);
}

// A slave write's value is printf's %.9g of it, whole numbers too (those
// take a way of their own), whatever the sign, size or kind.
TEST(EventLog, SlaveWriteIsItsValueAsPercentNineG) {
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 16807.0f, 65535.0f, -64435.0f, 123456789.0f,
                          999999936.0f, 1e9f, -1e9f, 16777216.0f, 4294967296.0f, 3.4e38f, 0.5f,
                          1.5f, -2.25f, 0.1f, 1e-7f, -3.25e-7f, 1e-45f, INFINITY, -INFINITY, NAN};
  Pieces out;
  EventLog log(out);
  Time at = 1000;
  std::string want;
  for (const float v : values) {
    log.slaveWrite(at, v);
    char text[64];
    snprintf(text, sizeof text, " slave write %.9g\n", static_cast<double>(v));
    want += host::formatSeconds(at) + text;
    at += 1000;
  }
  log.finish();
  EXPECT_EQ(out.text(), want);
}

// A write's bytes told as one run make the lines they make told one by
// one: a run that goes on an open frame, one after its silence, one past
// the longest frame.
TEST(EventLog, ARunMakesTheLinesItsBytesMake) {
  struct Write {
    Time at;
    std::vector<uint8_t> bytes;
  };
  std::vector<Write> writes = {
      {0, {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA}},
      {8 * kCharNs, {0x11, 0x22}},                 // back to back: the same frame
      {10 * kCharNs + 3 * kCharNs, {0x33}},        // inside the silence
      {14 * kCharNs + 7 * kCharNs / 2, {0x44}},    // exactly 3.5 characters on: a new frame
      {1000000000, std::vector<uint8_t>(600, 0x55)},
      {2000000000, std::vector<uint8_t>(256, 0x66)},
      {3000000000, {}},
  };
  Pieces byByte, byRun;
  EventLog one(byByte, kStageBytes), whole(byRun, kStageBytes);
  for (const Write& w : writes) {
    one.advance(w.at);
    whole.advance(w.at);
    const host::LineRun run{Wire::BusTx, w.bytes.data(), w.bytes.size(), w.at, kCharNs, 9600};
    for (size_t j = 0; j < run.count; ++j) one.onLineByte(run.at(j));
    whole.onLineRun(run);
    whole.onPin(GREEN_LED, 1, w.at + 1);
    one.onPin(GREEN_LED, 1, w.at + 1);
  }
  one.finish();
  whole.finish();
  EXPECT_EQ(byRun.text(), byByte.text());
  EXPECT_NE(byByte.text().find("tx 01 01 00 00 00 01 FD CA 11 22 33\n"), std::string::npos);
}

// A line's time is its seconds and six digits of microseconds, and a
// count its digits, as printf writes them, at every length.
TEST(EventLog, TimesAndCountsAreTheirDecimalDigits) {
  std::vector<Time> times = {0, 999, 1000, 999999, 1000000, 999999999, 1000000000, 12345678901234ull, ~Time{0}};
  for (Time p = 1; p < ~Time{0} / 10; p *= 10) {
    times.push_back(p);
    times.push_back(p - 1);
    times.push_back(p * 7 + 3);
  }
  for (const Time t : times) {
    char want[48];
    snprintf(want, sizeof want, "%llu.%06llu", static_cast<unsigned long long>(t / 1000000000u),
             static_cast<unsigned long long>(t / 1000u % 1000000u));
    EXPECT_EQ(host::formatSeconds(t), want) << t;
  }
  for (const Time t : times) {
    Pieces out;
    EventLog log(out);
    log.onOverrun(Wire::BusRx, 5, t);
    log.finish();
    char want[64];
    snprintf(want, sizeof want, "0.000000 rx-overrun %llu\n", static_cast<unsigned long long>(t));
    EXPECT_EQ(out.text(), want) << t;
  }
}

}  // namespace
