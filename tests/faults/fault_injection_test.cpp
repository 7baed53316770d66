// Each fault kind, at probability 1, against a train of coil polls sent
// straight into the built-in slave: what reaches the master's receiver is
// what the kind promises. And the plan parser's verdicts.
#include <ctype.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "peers/coil_schedule.h"
#include "peers/fault_injector.h"
#include "line/firmware_host.h"
#include "peers/modbus_slave.h"
#include "core/sim.h"
#include "line/uart.h"
#include "sketch/modbus_timing.h"

namespace {

using host::Time;
using Bytes = std::vector<uint8_t>;

constexpr Time kMs = 1000000;
constexpr Time kCh = host::charNs(9600);  // one character at the master's rate
constexpr Time kTurnaroundNs = 3 * kMs;
constexpr Time kPollSpacingNs = 500 * kMs;
constexpr int kPolls = 40;
const uint8_t kPoll[8] = {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA};
const Bytes kCoilOn = {0x01, 0x01, 0x01, 0x01, 0x90, 0x48};

bool crcOk(const Bytes& f) {
  if (f.size() < 3) return false;
  const uint16_t crc = host::crc16Modbus(f.data(), f.size() - 2);
  return f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8);
}

// What the master's receiver sees, byte by byte.
struct RxRecorder : host::LineObserver {
  struct Byte {
    uint8_t value;
    bool lineError;
    Time start;
  };
  std::vector<Byte> rx;
  void onLineByte(const host::LineByte& b) override {
    if (b.wire == host::Wire::BusRx) rx.push_back(Byte{b.value, b.lineError, b.start});
  }
  void onPin(uint8_t, uint8_t, Time) override {}
};

struct PollRun {
  RxRecorder rec;
  std::vector<Time> pollEnds;
  uint64_t injected[host::kFaultKinds] = {};

  // The bytes that began in [from, to).
  std::vector<RxRecorder::Byte> between(Time from, Time to) const {
    std::vector<RxRecorder::Byte> out;
    for (const auto& b : rec.rx) {
      if (b.start >= from && b.start < to) out.push_back(b);
    }
    return out;
  }
  // What followed poll i, up to the next one.
  std::vector<RxRecorder::Byte> after(int i) const {
    return between(pollEnds[i], i + 1 < kPolls ? pollEnds[i + 1] - 8 * kCh : pollEnds[i] + kPollSpacingNs);
  }
};

void sendPoll(void*, uint64_t) { host::uart(1).startWrite(kPoll, sizeof kPoll); }

PollRun runPolls(const std::string& planText, uint64_t seed) {
  host::RunLimits limits;
  limits.stopAt = (kPolls + 1) * kPollSpacingNs;
  host::resetFirmware(limits);
  host::CoilSchedule coil;
  std::string err;
  EXPECT_TRUE(coil.parse("on", &err));
  host::ModbusSlave slave(coil, kTurnaroundNs);
  host::FaultPlan plan;
  EXPECT_TRUE(host::parseFaultPlan(planText, &plan, &err)) << err;
  host::FaultInjector injector(slave, plan, seed);
  injector.arm();
  PollRun run;
  host::addObserver(&run.rec);
  host::attach(1, &slave);
  host::uart(1).open(9600);
  const Time ch = host::uart(1).charNs();
  for (int i = 0; i < kPolls; ++i) {
    host::Simulation::get().schedule(i * kPollSpacingNs, &sendPoll, nullptr);
    run.pollEnds.push_back(i * kPollSpacingNs + 8 * ch);
  }
  host::Simulation::get().run();
  for (int k = 0; k < host::kFaultKinds; ++k) run.injected[k] = injector.injected(static_cast<host::FaultKind>(k));
  host::resetFirmware(host::RunLimits{});
  return run;
}

Bytes values(const std::vector<RxRecorder::Byte>& v) {
  Bytes out;
  for (const auto& b : v) out.push_back(b.value);
  return out;
}

struct KindCase {
  const char* name;
  const char* plan;
  host::FaultKind kind;
  // Checks what followed one poll; returns "" or what is wrong.
  std::function<std::string(const std::vector<RxRecorder::Byte>& reply, Time pollEnd)> check;
};

void PrintTo(const KindCase& k, std::ostream* os) { *os << k.name; }

const KindCase kKinds[] = {
    {"drop", "drop=1", host::FaultKind::Drop,
     [](const auto& r, Time) { return r.empty() ? "" : "a reply came"; }},
    {"corrupt", "corrupt=1", host::FaultKind::Corrupt,
     [](const auto& r, Time) {
       const Bytes v = values(r);
       return v.size() == 6 && v != kCoilOn && !crcOk(v) ? "" : "not a six-byte reply with a bad CRC";
     }},
    {"exception", "exception=1", host::FaultKind::Exception,
     [](const auto& r, Time) {
       const Bytes v = values(r);
       const bool code = v.size() == 5 && (v[2] == 1 || v[2] == 2 || v[2] == 3 || v[2] == 4 || v[2] == 6);
       return code && v[0] == 1 && v[1] == 0x81 && crcOk(v) ? "" : "not an exception reply";
     }},
    {"late", "late=1", host::FaultKind::Late,
     [](const auto& r, Time end) {
       if (values(r) != kCoilOn) return "not the reply";
       const Time after = r[0].start - end;
       return after >= host::FaultInjector::kLateMinNs && after <= host::FaultInjector::kLateMaxNs + kTurnaroundNs + kMs
                  ? ""
                  : "not after the response timeout";
     }},
    {"wrong_address", "wrong-address=1", host::FaultKind::WrongAddress,
     [](const auto& r, Time) {
       const Bytes v = values(r);
       return v.size() == 6 && v[0] >= 2 && v[0] <= 247 && crcOk(v) && Bytes(v.begin() + 1, v.begin() + 4) ==
                                                                              Bytes(kCoilOn.begin() + 1, kCoilOn.begin() + 4)
                  ? ""
                  : "not a well-formed reply from another address";
     }},
    {"truncate", "truncate=1", host::FaultKind::Truncate,
     [](const auto& r, Time) {
       const Bytes v = values(r);
       return !v.empty() && v.size() < 6 && Bytes(kCoilOn.begin(), kCoilOn.begin() + v.size()) == v ? ""
                                                                                                     : "not a prefix";
     }},
    {"framing", "framing=1", host::FaultKind::Framing,
     [](const auto& r, Time) {
       int errored = 0;
       Bytes kept;
       for (const auto& b : r) {
         if (b.lineError) {
           ++errored;
         } else {
           kept.push_back(b.value);
         }
       }
       // Either one character of the reply damaged, or a break put in.
       const bool damaged = r.size() == 6 && kept.size() == 5;
       const bool breakIn = r.size() == 7 && kept == kCoilOn;
       return errored == 1 && (damaged || breakIn) ? "" : "not one framing error in the reply";
     }},
    {"overflow", "overflow=1", host::FaultKind::Overflow,
     [](const auto& r, Time) {
       const Bytes v = values(r);
       bool backToBack = true;
       for (size_t i = 1; i < r.size(); ++i) backToBack = backToBack && r[i].start - r[i - 1].start == kCh;
       return v.size() > 32 + 6 && Bytes(v.begin(), v.begin() + 6) == kCoilOn && backToBack
                  ? ""
                  : "not the reply and a burst past the receive buffer";
     }},
    {"wrong_function", "wrong-function=1", host::FaultKind::WrongFunction,
     [](const auto& r, Time) {
       const Bytes v = values(r);
       return v.size() == 6 && v[0] == 1 && v[1] != 0x01 && v[1] < 0x80 && crcOk(v) ? ""
                                                                                   : "not a well-formed reply for another function";
     }},
    {"gap", "gap=1", host::FaultKind::Gap,
     [](const auto& r, Time) {
       if (values(r) != kCoilOn) return "not the reply";
       int gaps = 0;
       bool near = false;
       for (size_t i = 1; i < r.size(); ++i) {
         const Time silence = r[i].start - (r[i - 1].start + kCh);
         if (silence == 0) continue;
         ++gaps;
         for (Time limit : {kCh * 3 / 2, kCh * 7 / 2, 20 * kMs - kCh}) {
           const Time off = silence > limit ? silence - limit : limit - silence;
           near = near || (off >= kCh / 20 && off <= kCh / 4);
         }
       }
       return gaps == 1 && near ? "" : "not one silence near a framing limit";
     }},
};

class FaultKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(FaultKindTest, DoesWhatItSaysToEveryReply) {
  const KindCase& k = GetParam();
  const PollRun run = runPolls(k.plan, 7);
  for (int i = 0; i < kPolls; ++i) {
    EXPECT_EQ(k.check(run.after(i), run.pollEnds[i]), "") << "after poll " << i;
  }
  EXPECT_EQ(run.injected[static_cast<int>(k.kind)], static_cast<uint64_t>(kPolls));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& i) { return std::string(i.param.name); });

TEST(Garbage, AddsForeignBytesBesideTheReplies) {
  const PollRun run = runPolls("garbage=1", 7);
  size_t duringRequests = 0, foreign = 0;
  for (const auto& b : run.rec.rx) {
    bool inReply = false;
    for (Time end : run.pollEnds) inReply = inReply || (b.start >= end && b.start < end + 12 * kMs);
    foreign += !inReply;
    for (Time end : run.pollEnds) duringRequests += b.start >= end - 8 * kCh && b.start < end;
  }
  EXPECT_EQ(run.injected[static_cast<int>(host::FaultKind::Garbage)], static_cast<uint64_t>(kPolls));
  EXPECT_GT(foreign, static_cast<size_t>(kPolls));  // one to eight bytes per reply
  EXPECT_GT(duringRequests, 0u);                     // some of it while the master talks
}

// The master gives a reply kResponseTimeoutMs to begin: a late one must
// begin after that, past a tick of its millisecond clock, whatever the
// sketch sets it to.
TEST(Late, BeginsAfterTheMastersResponseTimeout) {
  // The delay alone, with no turnaround before it, is past the timeout.
  EXPECT_GT(host::FaultInjector::kLateMinNs, (kResponseTimeoutMs + 1) * kMs);
  const PollRun run = runPolls("late=1", 7);
  for (int i = 0; i < kPolls; ++i) {
    const auto reply = run.after(i);
    ASSERT_FALSE(reply.empty()) << "poll " << i;
    EXPECT_GT(reply[0].start - run.pollEnds[i], (kResponseTimeoutMs + 1) * kMs) << "poll " << i;
  }
}

TEST(Silence, QuietForTheLastSecondsOfEveryPeriod) {
  const PollRun run = runPolls("silence=10:2", 7);
  for (int i = 0; i < kPolls; ++i) {
    // Quiet when the reply would have begun in the last two seconds of ten.
    const bool quiet = (run.pollEnds[i] + kTurnaroundNs) % (10000 * kMs) >= 8000 * kMs;
    EXPECT_EQ(run.after(i).empty(), quiet) << "poll " << i;
  }
}

TEST(Seed, SameSeedSameFaultsOtherSeedOthers) {
  const std::string plan = "corrupt=0.3,truncate=0.3,garbage=0.5";
  const PollRun a = runPolls(plan, 11), b = runPolls(plan, 11), c = runPolls(plan, 12);
  auto trace = [](const PollRun& r) {
    std::string s;
    for (const auto& x : r.rec.rx) s += std::to_string(x.start) + ":" + std::to_string(x.value) + " ";
    return s;
  };
  EXPECT_EQ(trace(a), trace(b));
  EXPECT_NE(trace(a), trace(c));
}

struct ParseCase {
  const char* text;
  bool ok;
  const char* errorHas;
};

void PrintTo(const ParseCase& k, std::ostream* os) { *os << "plan '" << k.text << "'"; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Verdict) {
  const ParseCase& k = GetParam();
  host::FaultPlan plan;
  std::string err;
  EXPECT_EQ(host::parseFaultPlan(k.text, &plan, &err), k.ok) << err;
  if (!k.ok) {
    EXPECT_NE(err.find(k.errorHas), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, ParseTest,
    ::testing::Values(
        ParseCase{"drop=0.02,corrupt=0.02,exception=0.01,late=0.01,garbage=0.01,wrong-address=0.01,truncate=0.01,"
                  "framing=0.01,overflow=0.001,silence=30:5",
                  true, ""},
        ParseCase{"garbage=1,drop=1", true, ""}, ParseCase{"silence=0.5:0.1", true, ""},
        ParseCase{"bogus=0.1", false, "unknown kind 'bogus'"}, ParseCase{"drop=1.5", false, "outside 0..1"},
        ParseCase{"drop=-0.1", false, "outside 0..1"}, ParseCase{"drop=x", false, "not a number"},
        ParseCase{"drop=", false, "not a number"}, ParseCase{"drop", false, "needs a value"},
        ParseCase{"drop=0.1,drop=0.2", false, "twice"}, ParseCase{"drop=0.1,", false, "unknown kind ''"},
        ParseCase{"", false, "empty"}, ParseCase{"drop=0.6,late=0.6", false, "more than 1"},
        ParseCase{"silence=5", false, "PERIOD:QUIET"}, ParseCase{"silence=5:5", false, "QUIET < PERIOD"},
        ParseCase{"silence=0:0", false, "QUIET < PERIOD"}, ParseCase{"drop=nan", false, "not a number"}),
    // The plan's text, as far as a test name can spell it.
    [](const ::testing::TestParamInfo<ParseCase>& i) {
      std::string name;
      for (const char* p = i.param.text; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name.empty() ? std::string("empty") : name;
    });

}  // namespace
