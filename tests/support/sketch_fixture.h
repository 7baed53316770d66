// Runs sketch functions inside a kernel task in virtual time, with a
// scripted slave on the field bus and a recorder on the console.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "board/Energia.h"
#include "board/core/kernel.h"
#include "firmware_fixture.h"
#include "line/firmware_host.h"
#include "script_endpoint.h"
#include "line/uart.h"

#include "sketch_state.h"
void setup();
void SerialSetup();

namespace sketch_test {

using Bytes = std::vector<uint8_t>;
using host::Time;
using testing_support::ms;

// One character at the master's 9600 baud, as the host UART times it.
inline constexpr Time kCharNs = host::charNs(9600);

inline std::string hex(const Bytes& v) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < v.size(); ++i) {
    snprintf(buf, sizeof buf, i ? " %02X" : "%02X", v[i]);
    s += buf;
  }
  return s;
}

// Part of a reply: `bytes` back to back, the first starting `gap` after the
// end of the request (first chunk) or of the chunk before.
struct Chunk {
  Time gap;
  Bytes bytes;
};
using Reply = std::vector<Chunk>;

// A slave that answers each request with the next scripted reply. It knows
// the two requests this master sends by their function code, so it can
// answer the moment the last byte ends, whatever the timing.
class ScriptedBus : public host::Endpoint {
 public:
  struct Frame {
    Bytes bytes;
    Time start = 0;
    Time end = 0;
    bool backToBack = true;  // no gap between its bytes
  };
  struct Sent {
    Time firstStart = 0;  // first byte begins on the line
    Time lastEnd = 0;     // last byte's stop bit ends
    Time firstChunkEnd = 0;
  };

  std::deque<Reply> replies;  // one per request; missing or empty: silence
  std::vector<Frame> requests;
  std::vector<Sent> sent;  // what each reply put on the line, in order

  void onByte(host::Uart& uart, const host::LineByte& lb) override {
    if (requests.empty() || complete(requests.back())) requests.push_back(Frame{{}, lb.start, 0, true});
    Frame& f = requests.back();
    if (!f.bytes.empty() && lb.start != f.end) f.backToBack = false;
    f.bytes.push_back(lb.value);
    f.end = lb.start + lb.charNs;
    if (!complete(f)) return;
    Reply r;
    if (!replies.empty()) {
      r = replies.front();
      replies.pop_front();
    }
    if (r.empty()) return;
    Sent s;
    Time t = f.end;
    for (size_t i = 0; i < r.size(); ++i) {
      if (i == 0) s.firstStart = t + r[i].gap;
      t = uart.sendBurst(r[i].bytes, t + r[i].gap);
      if (i == 0) s.firstChunkEnd = t;
    }
    s.lastEnd = t;
    sent.push_back(s);
  }

 private:
  static bool complete(const Frame& f) {
    if (f.bytes.size() < 2) return false;
    const size_t want = f.bytes[1] == 0x10 ? 13 : 8;
    return f.bytes.size() >= want;
  }
};

inline Bytes storage1Bytes() { return Bytes(storage1, storage1 + 6); }

class SketchTest : public testing_support::FirmwareTest {
 protected:
  void SetUp() override {
    resetSketchState();
    reset(ms(20000));  // a master that never returns fails, never hangs
    host::attach(0, &console);
    host::attach(1, &bus);
  }

  // Opens both ports as the two tabs' setups do, runs body in a task at the
  // sketch's priority, and returns when the run has nothing left to do.
  void runSketch(std::function<void()> body) {
    spawn(
        [body = std::move(body)] {
          SerialSetup();
          setup();
          body();
        },
        Task_numPriorities - 2, "loop");
    run();
    ASSERT_TRUE(allFinished()) << "the task body did not return";
  }

  host::ScriptEndpoint console{0};
  ScriptedBus bus;
};

}  // namespace sketch_test
