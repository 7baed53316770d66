// The soak's and the fuzzer's "no violations" mean something only if the
// checker sees a broken promise. A hand-made wire history of two good passes
// passes; each variant that breaks one promise is caught.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bus_checker.h"

namespace {

using faults_test::BusChecker;
using host::Time;
using Bytes = std::vector<uint8_t>;

constexpr Time kCh = host::charNs(9600);
constexpr Time kMs = 1000000;
const Bytes kPoll = {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA};
const Bytes kOn = {0x01, 0x01, 0x01, 0x01, 0x90, 0x48};
const Bytes kOff = {0x01, 0x01, 0x01, 0x00, 0x51, 0x88};
const Bytes kEcho = {0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x41, 0xC8};
// A waiting poll follows the last: its 8 characters, the turnaround, the
// 6-character reply and then the 5 ms of silence the master keeps.
constexpr Time kWaitingPollNs = 18 * kCh + 5 * kMs;

Bytes withCrc(Bytes f) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : f) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

Bytes write(float v) {
  uint8_t b[4];
  memcpy(b, &v, 4);
  return withCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, b[1], b[0], b[3], b[2]});
}

// A wire history, fed to the checker in time order.
struct History {
  struct Ev {
    Time at;
    int order;
    std::function<void(BusChecker&)> fn;
  };
  std::vector<Ev> evs;
  Time end = 0;
  // Added to every time (a history shifted off the tick grid).
  Time offset = 0;

  void bytes(host::Wire w, Time at, const Bytes& v, bool err = false) {
    for (size_t i = 0; i < v.size(); ++i) {
      const host::LineByte b{w, v[i], err, offset + at + i * kCh, kCh, 9600};
      evs.push_back(Ev{b.start, static_cast<int>(evs.size()), [b](BusChecker& c) { c.onLineByte(b); }});
    }
  }
  void tx(Time at, const Bytes& v) { bytes(host::Wire::BusTx, at, v); }
  void rx(Time at, const Bytes& v, bool err = false) { bytes(host::Wire::BusRx, at, v, err); }
  // A reply the usual turnaround after a request sent at `at`.
  void replyTo(Time at, const Bytes& req, const Bytes& v) { rx(at + req.size() * kCh + 3646 * 1000, v); }
  void led(Time at, uint8_t level) {
    const Time t = offset + at;
    evs.push_back(Ev{t, static_cast<int>(evs.size()), [=](BusChecker& c) { c.onPin(76, level, t); }});
  }
  BusChecker run() {
    BusChecker c;
    std::stable_sort(evs.begin(), evs.end(), [](const Ev& a, const Ev& b) { return a.at < b.at; });
    for (const Ev& e : evs) e.fn(c);
    c.finish(offset + end);
    return c;
  }
};

// Two on-passes, then an off-pass and its waiting loop ending on an "on".
History goodHistory() {
  // Passes that find the line quiet start on their tick.
  History h;
  h.tx(0, kPoll);
  h.replyTo(0, kPoll, kOn);
  h.tx(150 * kMs, write(16807));
  h.replyTo(150 * kMs, write(0), kEcho);
  h.led(185 * kMs, 1);
  h.tx(1000 * kMs, kPoll);
  h.replyTo(1000 * kMs, kPoll, kOn);
  h.tx(1150 * kMs, write(19399));
  h.replyTo(1150 * kMs, write(0), kEcho);
  h.tx(2000 * kMs, kPoll);
  h.replyTo(2000 * kMs, kPoll, kOff);
  h.tx(2150 * kMs, write(0));
  h.replyTo(2150 * kMs, write(0), kEcho);
  h.led(2185 * kMs, 0);
  h.tx(3000 * kMs, kPoll);  // waiting: off, then on
  h.replyTo(3000 * kMs, kPoll, kOff);
  h.tx(3000 * kMs + kWaitingPollNs, kPoll);
  h.replyTo(3000 * kMs + kWaitingPollNs, kPoll, kOn);
  h.tx(3000 * kMs + 2 * kWaitingPollNs, kPoll);  // the next pass
  h.replyTo(3000 * kMs + 2 * kWaitingPollNs, kPoll, kOn);
  h.tx(3200 * kMs, write(3473));
  h.replyTo(3200 * kMs, write(0), kEcho);
  h.led(3235 * kMs, 1);
  h.tx(4000 * kMs, kPoll);
  h.end = 4100 * kMs;
  return h;
}

TEST(BusChecker, AcceptsAMasterThatKeepsItsPromises) {
  BusChecker c = goodHistory().run();
  EXPECT_EQ(c.violationCount(), 0u) << (c.violations().empty() ? "" : c.violations()[0]);
  EXPECT_EQ(c.counts().writes, 4u);
  EXPECT_EQ(c.counts().accepted, 6u);  // the last poll's exchange is still open
  EXPECT_EQ(c.counts().pacedSeconds, 2u);
}

struct Broken {
  const char* name;
  std::function<void(History&)> edit;
  const char* reported;
};

void PrintTo(const Broken& b, std::ostream* os) { *os << b.name; }

class BrokenPromise : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenPromise, IsReported) {
  History h;
  GetParam().edit(h);
  BusChecker c = h.run();
  std::string all;
  for (const std::string& m : c.violations()) all += m + "\n";
  EXPECT_NE(all.find(GetParam().reported), std::string::npos) << all;
}

// First pass from reset with `reply` to the poll, then LED and write as
// given; with `nextPoll`, the next pass's poll one second later.
void firstPass(History& h, const Bytes& reply, uint8_t led, float value, bool nextPoll = true) {
  h.tx(0, kPoll);
  h.replyTo(0, kPoll, reply);
  h.tx(150 * kMs, write(value));
  h.replyTo(150 * kMs, write(0), kEcho);
  if (led) h.led(185 * kMs, 1);
  if (nextPoll) h.tx(1000 * kMs, kPoll);
  h.end = 1050 * kMs;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenPromise,
    ::testing::Values(
        Broken{"led_from_a_bad_crc",
               [](History& h) { firstPass(h, {0x01, 0x01, 0x01, 0x01, 0x90, 0x49}, 1, 16807); }, "LED on after the pass"},
        Broken{"led_from_another_address", [](History& h) { firstPass(h, withCrc({0x02, 0x01, 0x01, 0x01}), 1, 16807); },
               "LED on after the pass"},
        Broken{"led_from_another_function", [](History& h) { firstPass(h, withCrc({0x01, 0x02, 0x01, 0x01}), 1, 16807); },
               "LED on after the pass"},
        Broken{"led_from_a_reply_with_a_gap_past_the_limit",
               [](History& h) {
                 h.tx(0, kPoll);
                 h.replyTo(0, kPoll, {0x01, 0x01, 0x01});
                 h.rx(8 * kCh + 3646 * 1000 + 3 * kCh + 21 * kMs, {0x01, 0x90, 0x48});
                 h.tx(150 * kMs, write(16807));
                 h.replyTo(150 * kMs, write(0), kEcho);
                 h.led(185 * kMs, 1);
                 h.tx(1000 * kMs, kPoll);
                 h.end = 1050 * kMs;
               },
               "LED on after the pass"},
        Broken{"led_ignores_a_reply_with_a_gap_inside_the_limit",
               [](History& h) {
                 h.tx(0, kPoll);
                 h.replyTo(0, kPoll, {0x01, 0x01, 0x01});
                 h.rx(8 * kCh + 3646 * 1000 + 3 * kCh + 17 * kMs, {0x01, 0x90, 0x48});
                 h.tx(150 * kMs, write(0));
                 h.replyTo(150 * kMs, write(0), kEcho);
                 h.tx(1000 * kMs, kPoll);
                 h.end = 1050 * kMs;
               },
               "LED off after the pass"},
        Broken{"led_ignores_a_good_reply", [](History& h) { firstPass(h, kOn, 0, 0); }, "LED off after the pass"},
        Broken{"wrong_value", [](History& h) { firstPass(h, kOn, 1, 12345); }, "wrote bit pattern"},
        Broken{"nonzero_on_off_pass", [](History& h) { firstPass(h, kOff, 0, 16807); }, "wrote bit pattern"},
        Broken{"talks_over_a_reply",
               [](History& h) {
                 h.tx(0, kPoll);
                 h.replyTo(0, kPoll, kOn);
                 h.tx(14 * kMs, write(16807));
                 h.end = 100 * kMs;
               },
               "inside the inter-character limit"},
        Broken{"talks_over_an_unusable_reply",
               [](History& h) {
                 h.tx(0, kPoll);
                 h.replyTo(0, kPoll, {0x01, 0x01, 0x01, 0x01, 0x90, 0x49, 0x33, 0x44});
                 h.tx(19 * kMs, write(0));
                 h.end = 100 * kMs;
               },
               "unusable reply was still arriving"},
        Broken{"skips_the_response_timeout",
               [](History& h) {
                 h.tx(0, kPoll);
                 h.tx(50 * kMs, kPoll);
                 h.end = 100 * kMs;
               },
               "inside the response timeout"},
        Broken{"glued_requests",
               [](History& h) {
                 h.tx(0, kPoll);
                 h.tx(8 * kCh, kPoll);
                 h.end = 200 * kMs;
               },
               "not one of the two requests"},
        Broken{"requests_too_close",
               [](History& h) {
                 h.tx(0, kPoll);
                 h.replyTo(0, kPoll, {0x01});  // one byte, then quiet
                 h.tx(8 * kCh + 25 * kMs, kPoll);
                 h.tx(16 * kCh + 25 * kMs + 2 * kCh, kPoll);
                 h.end = 300 * kMs;
               },
               "only"},
        Broken{"no_silence_after_a_reply",
               [](History& h) {
                 firstPass(h, kOff, 0, 0, false);
                 h.tx(1000 * kMs, kPoll);
                 h.replyTo(1000 * kMs, kPoll, kOff);
                 h.tx(1000 * kMs + 18 * kCh, kPoll);
                 h.end = 1200 * kMs;
               },
               "after a byte it received"},
        Broken{"no_silence_after_noise",
               [](History& h) {
                 firstPass(h, kOn, 1, 16807, false);
                 h.rx(1000 * kMs - 3 * kCh, {0x55, 0xAA});
                 h.tx(1000 * kMs, kPoll);
                 h.end = 1050 * kMs;
               },
               "after a byte it received"},
        Broken{"stalls",
               [](History& h) {
                 firstPass(h, kOn, 1, 16807);
                 h.end = 5000 * kMs;
               },
               "stalled"},
        Broken{"cuts_the_delay_short",
               [](History& h) {
                 firstPass(h, kOn, 1, 16807, false);
                 h.tx(600 * kMs, kPoll);
                 h.replyTo(600 * kMs, kPoll, kOn);
                 h.tx(750 * kMs, write(19399));
                 h.tx(1600 * kMs, kPoll);
                 h.end = 1650 * kMs;
               },
               "pass began only"},
        Broken{"stays_waiting_after_an_on",
               [](History& h) {
                 firstPass(h, kOff, 0, 0, false);
                 Time t = 1000 * kMs;
                 for (int i = 0; i < 3; ++i, t += kWaitingPollNs) {
                   h.tx(t, kPoll);
                   h.replyTo(t, kPoll, kOn);
                 }
                 h.tx(t, kPoll);
                 h.replyTo(t, kPoll, kOn);
                 h.tx(t + 150 * kMs, write(16807));
                 h.tx(t + 1000 * kMs, kPoll);
                 h.end = t + 1050 * kMs;
               },
               "stayed in the waiting loop"},
        Broken{"leaves_waiting_on_an_off",
               [](History& h) {
                 firstPass(h, kOff, 0, 0, false);
                 h.tx(1000 * kMs, kPoll);
                 h.replyTo(1000 * kMs, kPoll, kOff);
                 h.tx(1000 * kMs + kWaitingPollNs, kPoll);
                 h.replyTo(1000 * kMs + kWaitingPollNs, kPoll, kOn);
                 h.tx(1150 * kMs, write(16807));
                 h.tx(2000 * kMs, kPoll);
                 h.end = 2050 * kMs;
               },
               "left the waiting loop"}),
    [](const ::testing::TestParamInfo<Broken>& i) { return std::string(i.param.name); });

}  // namespace
