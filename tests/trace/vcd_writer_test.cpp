// The trace writer fed directly: bit edges against their exact instants,
// wires interleaved in time, framing errors as a decoder sees them.
#include "outputs/vcd_writer.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using host::LineByte;
using host::Time;
using host::VcdWriter;
using host::Wire;

constexpr uint8_t kLed = VcdWriter::kLedPin;

Time gNow = 0;
Time testClock() { return gNow; }

Time charNsAt(uint32_t baud) { return (10 * 1000000000ull + baud / 2) / baud; }

// The dump read back: each wire's changes, its value at #0 first.
struct Dump {
  std::map<std::string, std::vector<std::pair<uint64_t, int>>> wires;
  uint64_t lastTime = 0;

  int levelAt(const std::string& wire, uint64_t us) const {
    int level = -1;
    for (const auto& c : wires.at(wire)) {
      if (c.first > us) break;
      level = c.second;
    }
    return level;
  }
};

// Parses the dump and checks what every reader relies on: each wire has a
// value at #0, timestamps only grow, and a wire never "changes" to its level.
Dump parse(const std::string& text) {
  Dump d;
  std::map<char, std::string> names;
  std::istringstream in(text);
  std::string tok;
  bool body = false;
  bool timed = false;
  while (in >> tok) {
    if (!body) {
      if (tok == "$var") {
        std::string type, size, id, name;
        in >> type >> size >> id >> name;
        EXPECT_EQ(size, "1");
        names[id[0]] = name;
        d.wires[name];
      }
      if (tok == "$enddefinitions") body = true;
      continue;
    }
    if (tok[0] == '$') continue;
    if (tok[0] == '#') {
      const uint64_t t = std::stoull(tok.substr(1));
      if (timed) {
        EXPECT_GT(t, d.lastTime) << "timestamps must grow";
      }
      d.lastTime = t;
      timed = true;
      continue;
    }
    EXPECT_TRUE(timed) << "a change before the first timestamp";
    auto& changes = d.wires[names.at(tok[1])];
    const int level = tok[0] - '0';
    if (!changes.empty()) {
      EXPECT_NE(changes.back().second, level) << names[tok[1]] << " repeats its level at #" << d.lastTime;
    }
    changes.push_back({d.lastTime, level});
  }
  for (const char* w : {"bus_tx", "bus_rx", "console_tx", "led"}) {
    EXPECT_TRUE(d.wires.count(w) && !d.wires[w].empty() && d.wires[w][0].first == 0) << w << " has no value at #0";
  }
  return d;
}

// What the writer hands its output, kept in memory, piece by piece; one
// that takes every piece stands for a regular file.
class StringOutput final : public host::TextOutput {
 public:
  explicit StringOutput(bool everyPiece = false) : everyPiece_(everyPiece) {}
  bool write(const char* data, size_t n) override {
    text.append(data, n);
    pieceEnds.push_back(text.size());
    return true;
  }
  bool takesEveryPiece() const override { return everyPiece_; }
  std::string text;
  std::vector<size_t> pieceEnds;  // where each piece ended in text

 private:
  bool everyPiece_;
};

// Runs the writer on a memory buffer.
class Capture {
 public:
  explicit Capture(uint8_t led = 0, bool everyPiece = false) : out_(everyPiece), writer_(out_, led, testClock) {
    gNow = 0;
  }
  VcdWriter& writer() { return writer_; }
  const StringOutput& out() const { return out_; }
  void byte(Wire w, uint8_t value, Time start, Time charNs, bool lineError = false) {
    gNow = start;
    writer_.onLineByte(LineByte{w, value, lineError, start, charNs, static_cast<uint32_t>(10000000000ull / charNs)});
  }
  void pin(uint8_t level, Time at) {
    gNow = at;
    writer_.onPin(kLed, level, at);
  }
  std::string finish(Time end) {
    EXPECT_TRUE(writer_.finish(end));
    return out_.text;
  }

 private:
  StringOutput out_;
  VcdWriter writer_;
};

// The level a line has `tenths` tenths of a bit into a byte (start bit at 0).
int bitLevel(uint8_t value, int bit) { return bit == 0 ? 0 : bit <= 8 ? (value >> (bit - 1)) & 1 : 1; }
uint64_t usAt(Time start, Time charNs, double bits) { return static_cast<uint64_t>((start + charNs * bits / 10) / 1000 + 0.5); }

struct Burst {
  uint32_t baud;
  Time firstStartNs;
};

void PrintTo(const Burst& b, std::ostream* os) { *os << b.baud << " baud from " << b.firstStartNs << " ns"; }

class BitEdges : public ::testing::TestWithParam<Burst> {};

// 0x55 changes the line at every bit boundary: 300 back-to-back bytes give
// 3000 edges, each of which must sit within half a microsecond of its exact
// instant however far into the burst it is.
TEST_P(BitEdges, StayWithinHalfAMicrosecondOfExact) {
  const Burst p = GetParam();
  const Time ch = charNsAt(p.baud);
  constexpr int kBytes = 300;
  Capture cap;
  for (int j = 0; j < kBytes; ++j) cap.byte(Wire::BusTx, 0x55, p.firstStartNs + j * ch, ch);
  const Dump d = parse(cap.finish(p.firstStartNs + kBytes * ch));
  const auto& edges = d.wires.at("bus_tx");
  ASSERT_EQ(edges.size(), 1u + kBytes * 10);
  for (size_t k = 1; k < edges.size(); ++k) {
    const double exactNs = static_cast<double>(p.firstStartNs) + static_cast<double>(ch) * (k - 1) / 10;
    EXPECT_LE(std::abs(edges[k].first * 1000.0 - exactNs), 500.0 + 1e-6) << "edge " << k;
    EXPECT_EQ(edges[k].second, (k - 1) % 2 == 0 ? 0 : 1) << "edge " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Bauds, BitEdges,
                         ::testing::Values(Burst{9600, 1000000}, Burst{9600, 1000333}, Burst{115200, 2999999},
                                           Burst{115200, 5001500}),
                         [](const ::testing::TestParamInfo<Burst>& i) {
                           return "Baud" + std::to_string(i.param.baud) + "From" +
                                  std::to_string(i.param.firstStartNs) + "ns";
                         });

// Bytes on three wires and LED changes, each wire's notifications at its own
// pace: read back at every bit's centre, each wire carries its own bytes.
TEST(VcdWriter, InterleavedWiresReadBackBitForBit) {
  struct Sent {
    Wire wire;
    uint8_t value;
    Time start, charNs;
  };
  struct Note {
    Time at;
    int kind;  // 0 byte, 1 LED
    size_t index;
  };
  std::vector<Sent> bytes;
  std::vector<std::pair<Time, uint8_t>> leds;
  uint32_t seed = 12345;
  auto rnd = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  const Wire wires[3] = {Wire::BusTx, Wire::BusRx, Wire::ConsoleTx};
  const uint32_t bauds[3] = {9600, 9600, 115200};
  for (int w = 0; w < 3; ++w) {
    const Time ch = charNsAt(bauds[w]);
    Time t = 5000 + rnd(100000);
    for (int j = 0; j < 400; ++j) {
      bytes.push_back(Sent{wires[w], static_cast<uint8_t>(rnd(256)), t, ch});
      t += ch + (rnd(3) == 0 ? rnd(4 * static_cast<uint32_t>(ch)) : 0);
    }
  }
  Time at = 0;
  for (int k = 0; k < 40; ++k) {
    at += 1000 + rnd(20000000);
    leds.push_back({at, static_cast<uint8_t>(k % 2 == 0)});
  }
  std::vector<Note> notes;
  for (size_t i = 0; i < bytes.size(); ++i) notes.push_back(Note{bytes[i].start, 0, i});
  for (size_t i = 0; i < leds.size(); ++i) notes.push_back(Note{leds[i].first, 1, i});
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.at < b.at; });

  Capture cap;
  Time end = 0;
  for (const Note& n : notes) {
    if (n.kind == 0) {
      const Sent& s = bytes[n.index];
      cap.byte(s.wire, s.value, s.start, s.charNs);
      end = std::max(end, s.start + s.charNs);
    } else {
      cap.pin(leds[n.index].second, leds[n.index].first);
    }
  }
  const Dump d = parse(cap.finish(end));
  const char* names[3] = {"bus_tx", "bus_rx", "console_tx"};
  for (const Sent& s : bytes) {
    const char* name = names[s.wire == Wire::BusTx ? 0 : s.wire == Wire::BusRx ? 1 : 2];
    for (int bit = 0; bit < 10; ++bit) {
      ASSERT_EQ(d.levelAt(name, usAt(s.start, s.charNs, bit + 0.5)), bitLevel(s.value, bit))
          << name << " byte " << int{s.value} << " at " << s.start << " ns, bit " << bit;
    }
  }
  for (const auto& l : leds) EXPECT_EQ(d.levelAt("led", (l.first + 500) / 1000), l.second);
}

// A framing error is a stop bit found low where the receiver samples it;
// the byte right behind it must still start with an edge.
TEST(VcdWriter, FramingErrorLowAtStopBitCentreNextByteStillStarts) {
  const Time ch = charNsAt(9600);
  const Time t0 = 3000000;
  Capture cap;
  cap.byte(Wire::BusRx, 0xC1, t0, ch, true);
  cap.byte(Wire::BusRx, 0x42, t0 + ch, ch);
  const std::string text = cap.finish(t0 + 3 * ch);
  const Dump d = parse(text);
  EXPECT_EQ(d.levelAt("bus_rx", usAt(t0, ch, 9.5)), 0);
  EXPECT_EQ(d.levelAt("bus_rx", usAt(t0, ch, 10) - 1), 1);
  EXPECT_EQ(d.levelAt("bus_rx", usAt(t0, ch, 10)), 0);

  // And so a decoder nobody here wrote reads it.
  char path[] = "/tmp/korvane-vcd-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  const std::string cmd = std::string("sigrok-cli -I vcd -i ") + path + " -P uart:baudrate=9600:rx=bus_rx -A uart 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  unlink(path);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("No channel"), std::string::npos) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line == "uart-1: C1" || line == "uart-1: 42" || line == "uart-1: Frame error") lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"uart-1: C1", "uart-1: Frame error", "uart-1: 42"})) << out;
}

// The dump as computed bit by bit, the plain way: every edge of every byte
// to its nearest microsecond from the byte's start, two changes in one
// microsecond leaving the later level, each timestamp once with its wires
// in order. The writer computes the same text with none of that arithmetic
// per bit; whatever it does, the bytes must be these.
std::string plainDump(const std::vector<LineByte>& bytes, uint8_t led, Time end) {
  struct Change {
    uint64_t us;
    int level;
  };
  const char ids[] = {'t', 'r', 'c', 'l'};
  std::vector<Change> wires[4];
  int level[4] = {1, 1, 1, led};
  auto add = [&](int w, uint64_t us, int to) {
    us = std::max<uint64_t>(us, 1);
    auto& q = wires[w];
    if (!q.empty() && q.back().us >= us) {
      q.back().level = to;
      const int before = q.size() >= 2 ? q[q.size() - 2].level : level[w];
      if (before == to) q.pop_back();
      return;
    }
    if ((q.empty() ? level[w] : q.back().level) != to) q.push_back({us, to});
  };
  auto nearest = [](uint64_t tenths) { return (tenths + 5000) / 10000; };
  Time freeAt[3] = {0, 0, 0};
  uint64_t endUs = 0;
  for (const LineByte& b : bytes) {
    const int w = b.wire == Wire::BusTx ? 0 : b.wire == Wire::BusRx ? 1 : 2;
    const Time start = std::max(b.start, freeAt[w]);
    freeAt[w] = start + b.charNs;
    const uint64_t s10 = uint64_t{start} * 10;
    add(w, nearest(s10), 0);
    for (int i = 0; i < 8; ++i) add(w, nearest(s10 + (i + 1) * uint64_t{b.charNs}), (b.value >> i) & 1);
    const uint64_t stop10 = s10 + 9 * uint64_t{b.charNs};
    add(w, nearest(stop10), b.lineError ? 0 : 1);
    if (b.lineError) add(w, nearest(stop10 + uint64_t{b.charNs} * 3 / 4), 1);
    endUs = std::max(endUs, nearest(s10 + 10 * uint64_t{b.charNs}));
  }
  std::string out =
      "$version korvane host run $end\n$timescale 1 us $end\n$scope module korvane $end\n"
      "$var wire 1 t bus_tx $end\n$var wire 1 r bus_rx $end\n$var wire 1 c console_tx $end\n"
      "$var wire 1 l led $end\n$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (int w = 0; w < 4; ++w) out += std::string(1, static_cast<char>('0' + level[w])) + ids[w] + "\n";
  out += "$end\n";
  size_t next[4] = {0, 0, 0, 0};
  uint64_t last = 0;
  for (;;) {
    uint64_t t = UINT64_MAX;
    for (int w = 0; w < 4; ++w) {
      if (next[w] < wires[w].size()) t = std::min(t, wires[w][next[w]].us);
    }
    if (t == UINT64_MAX) break;
    out += "#" + std::to_string(t) + "\n";
    last = t;
    for (int w = 0; w < 4; ++w) {
      if (next[w] < wires[w].size() && wires[w][next[w]].us == t) {
        out += std::string(1, static_cast<char>('0' + wires[w][next[w]].level)) + ids[w] + "\n";
        ++next[w];
      }
    }
  }
  const uint64_t endAt = std::max<uint64_t>((uint64_t{end} + 500) / 1000, endUs);
  if (endAt > last) out += "#" + std::to_string(endAt) + "\n";
  return out;
}

struct Stream {
  const char* name;
  uint32_t baud;
  Time firstStartNs;
  uint32_t bytes;
  uint32_t gapEvery;     // every so many bytes, a silence; 0: back to back
  Time gapNs;
  uint32_t errorEvery;  // every so many bytes, a framing error; 0: none
};

void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }

class SameBytesAsPlain : public ::testing::TestWithParam<Stream> {};

// Random bytes on the bus and the console, each wire at its baud, told in
// time order as the loop tells them: the text must be the plain
// computation's byte for byte.
TEST_P(SameBytesAsPlain, AtEveryBaudAndInstant) {
  const Stream p = GetParam();
  uint32_t seed = 777u + p.baud;
  auto rnd = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::vector<LineByte> bytes;
  const Wire wires[3] = {Wire::BusTx, Wire::BusRx, Wire::ConsoleTx};
  const Time ch = charNsAt(p.baud);
  for (int w = 0; w < 3; ++w) {
    Time t = p.firstStartNs + static_cast<Time>(w) * (ch / 3);
    for (uint32_t j = 0; j < p.bytes; ++j) {
      const bool error = p.errorEvery && rnd(p.errorEvery) == 0;
      bytes.push_back(LineByte{wires[w], static_cast<uint8_t>(rnd(256)), error, t, ch, p.baud});
      t += ch;
      if (p.gapEvery && rnd(p.gapEvery) == 0) t += rnd(static_cast<uint32_t>(p.gapNs)) + 1;
      // Now and then a byte handed over before the last has ended.
      if (rnd(50) == 0) t -= ch / 2;
    }
  }
  std::stable_sort(bytes.begin(), bytes.end(), [](const LineByte& a, const LineByte& b) { return a.start < b.start; });
  Capture cap;
  Time end = 0;
  for (const LineByte& b : bytes) {
    cap.byte(b.wire, b.value, b.start, b.charNs, b.lineError);
    end = std::max(end, b.start);
  }
  const std::string got = cap.finish(end), want = plainDump(bytes, 0, end);
  // The first line that differs, not a diff of megabytes.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t line = at == 0 ? 0 : got.rfind('\n', at - 1) + 1;
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got.substr(line, 60), want.substr(line, 60)) << "at byte " << at;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SameBytesAsPlain,
    ::testing::Values(
        // From reset, where a start bit at 0 is drawn at 1 us.
        Stream{"Baud9600FromReset", 9600, 0, 2000, 5, 3000000, 0},
        // Past 10^4 s, timestamps of 11 digits; pauses cross many 10 ms marks.
        Stream{"Baud9600Late", 9600, 12345678901234567, 2000, 3, 30000000, 40},
        Stream{"Baud115200", 115200, 999999, 3000, 4, 200000, 25},
        // A bit of exactly one microsecond, and bits shorter than one.
        Stream{"Baud1000000", 1000000, 4000000, 3000, 6, 20000, 30},
        Stream{"Baud3000000", 3000000, 4000001, 3000, 6, 20000, 30},
        Stream{"Baud300", 300, 1500, 300, 2, 100000000, 10}),
    [](const ::testing::TestParamInfo<Stream>& i) { return std::string(i.param.name); });

// A byte handed to a line that is still busy is drawn right behind the one
// on it, so neither is lost from the picture.
TEST(VcdWriter, OverlappingByteIsDrawnBehindTheOneOnTheLine) {
  const Time ch = charNsAt(9600);
  const Time t0 = 2000000;
  Capture cap;
  cap.byte(Wire::BusTx, 0x0F, t0, ch);
  cap.byte(Wire::BusTx, 0xA5, t0 + ch / 2, ch);
  const Dump d = parse(cap.finish(t0 + 3 * ch));
  for (int bit = 0; bit < 10; ++bit) {
    EXPECT_EQ(d.levelAt("bus_tx", usAt(t0, ch, bit + 0.5)), bitLevel(0x0F, bit)) << bit;
    EXPECT_EQ(d.levelAt("bus_tx", usAt(t0 + ch, ch, bit + 0.5)), bitLevel(0xA5, bit)) << bit;
  }
}

// A pulse shorter than the dump's resolution cannot be drawn; it must not
// leave a change to the level the wire already has either.
TEST(VcdWriter, PulseWithinOneMicrosecondLeavesNoFalseChange) {
  Capture cap;
  cap.pin(1, 7000100);
  cap.pin(0, 7000300);
  cap.pin(1, 9000000);
  const Dump d = parse(cap.finish(10000000));
  EXPECT_EQ(d.wires.at("led"), (std::vector<std::pair<uint64_t, int>>{{0, 0}, {9000, 1}}));
}

// A run that stops mid-byte still shows that byte whole, and the LED's level
// at reset is the dump's first value.
TEST(VcdWriter, RunEndingMidByteShowsItWhole) {
  const Time ch = charNsAt(9600);
  Capture cap(1);
  cap.byte(Wire::ConsoleTx, 0x80, 0, ch);
  const Dump d = parse(cap.finish(ch / 3));
  EXPECT_EQ(d.wires.at("led").front().second, 1);
  EXPECT_GE(d.lastTime, usAt(0, ch, 10));
  EXPECT_EQ(d.levelAt("console_tx", usAt(0, ch, 8.5)), 1);
  EXPECT_EQ(d.levelAt("console_tx", usAt(0, ch, 9.5)), 1);
  EXPECT_EQ(d.levelAt("console_tx", usAt(0, ch, 0.5)), 0);
}

// To an output that may drop a piece, each piece ends with a whole line; to
// one that takes every piece (a regular file), pieces are as large as the
// output's ring allows and end on aligned offsets into the file, lines cut
// where they fall, even after a flush mid-run left the text unaligned. The
// text is the same byte for byte.
TEST(VcdWriter, PiecesToAFileEndOnAlignedOffsetsWithTheSameText) {
  constexpr size_t kAlign = 64 * 1024, kMostBytes = 256 * 1024;
  const Time ch = charNsAt(115200), chConsole = charNsAt(9600);
  auto run = [&](Capture& cap) {
    Time console = 500;
    for (int j = 0; j < 60000; ++j) {
      const Time at = 1000 + j * ch;
      if (j == 20000) cap.writer().flushOut();
      if (console < at) {
        cap.byte(Wire::ConsoleTx, static_cast<uint8_t>(j * 7), console, chConsole);
        console += chConsole + static_cast<Time>(j % 3) * 1000;
      }
      cap.byte(Wire::BusTx, static_cast<uint8_t>(j * 13), at, ch);
    }
    return cap.finish(1000 + 60000 * ch);
  };
  Capture lines, file(0, true);
  const std::string byLine = run(lines), byFile = run(file);
  ASSERT_GT(byLine.size(), 4 * kMostBytes);
  EXPECT_TRUE(byLine == byFile) << "the same text however it is cut";

  size_t begin = 0;
  for (size_t end : lines.out().pieceEnds) {
    EXPECT_EQ(byLine[end - 1], '\n') << "a piece ending at " << end;
    EXPECT_LE(end - begin, kAlign);
    begin = end;
  }
  const std::vector<size_t>& ends = file.out().pieceEnds;
  ASSERT_GE(ends.size(), 3u);
  size_t flushed = 0, aligned = 0;
  begin = 0;
  for (size_t i = 0; i + 1 < ends.size(); ++i) {
    EXPECT_LE(ends[i] - begin, kMostBytes) << "piece " << i;
    if (ends[i] % kAlign == 0) {
      ++aligned;
    } else {
      ++flushed;  // the flush mid-run
    }
    begin = ends[i];
  }
  EXPECT_EQ(flushed, 1u);
  EXPECT_GE(aligned, 3u);
  EXPECT_EQ(ends.back(), byFile.size());
}

}  // namespace
