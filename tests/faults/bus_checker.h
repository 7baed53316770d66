// Watches the field bus, the LED and (in the soak) the slave's record of the
// values it accepted, and checks the master's promises against what went
// over the wire, never against the master's own state:
//
//  - frames: every frame on bus_tx is the coil poll or a value write with a
//    correct CRC, and begins after 3.5 characters of silence on the line:
//    since the master's own frame before it and since the last byte it
//    received;
//  - no talking over a reply: the master sends only once the reply to its
//    last request is complete, the line has been quiet for the inter-character
//    limit, or no reply began within the response timeout;
//  - no stall: each exchange ends within its bound (the frame, the response
//    timeout, 20 ms plus a character for every byte received, the console
//    text and the delay where the pass has them);
//  - the LED after every pass shows the coil of the last well-formed Read
//    Coils reply the master received; the waiting loop ends only on an "on"
//    and never ignores one; on-passes write the platform generator's next
//    value, off-passes 0.0, once per off spell; passes are paced by the
//    one-second delay.
//
// Where the wire leaves what the master did open (a byte landing within a
// microsecond of a deadline, a reply talked over by noise), the checker
// widens what it accepts instead of guessing: every violation it reports is
// certain.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "line/line.h"

namespace faults_test {

using host::Time;

class BusChecker : public host::LineObserver {
 public:
  struct Counts {
    uint64_t polls = 0, writes = 0;
    uint64_t onPasses = 0, offPasses = 0;
    uint64_t accepted = 0, rejected = 0, undecided = 0;  // poll outcomes
    uint64_t cleanExchanges = 0, collisions = 0;
    uint64_t pacedSeconds = 0;  // clean on-pass to next pass exactly 1 s
    uint64_t rxBytes = 0;
    Time maxGapNs = 0;  // longest silence of the master between two frames
    Time maxPassNs = 0;  // longest on-pass, poll to next pass
  };

  BusChecker();

  void onLineByte(const host::LineByte& b) override;
  void onPin(uint8_t pin, uint8_t level, Time at) override;
  // The slave's record: a value it accepted from a write, and when.
  void slaveWrite(Time at, float value);
  void expectSlaveRecord() { slaveRecord_ = true; }

  // End of run at `now`: checks what is still open.
  void finish(Time now);

  const Counts& counts() const { return counts_; }
  uint64_t violationCount() const { return violations_; }
  const std::vector<std::string>& violations() const { return messages_; }

 private:
  enum class Type : uint8_t { Unknown, Poll, Write };
  struct RxByte {
    Time start, land;
    uint8_t value;
    bool lineError;
  };
  struct Frame {
    Time start = 0, end = 0;
    std::vector<uint8_t> bytes;
    Type type() const;
  };
  struct Outcome {
    bool collided = false;
    bool clean = false;     // exactly one well-formed reply, nothing else
    int accept = -1;        // poll: -1 none certain, else coil byte == 1
    uint8_t possible = 0;   // poll: bit 0 off, bit 1 on, stored values possible
  };

  void txByte(const host::LineByte& b);
  void step(const Frame& f, Time nextStart, Type nextType);
  Outcome exchange(const Frame& p, Time t, Type nextType);
  void checkFrame(const Frame& f);
  void pass(const Frame& write, Time t);
  uint8_t ledAt(Time t) const;
  void prune(Time before);
  void violation(Time at, const std::string& what);
  std::string context(Time from, Time to) const;

  Counts counts_;
  std::deque<RxByte> rx_;
  std::deque<std::pair<Time, uint8_t>> led_;
  std::deque<std::pair<Time, float>> slaveWrites_;
  bool slaveRecord_ = false;
  std::vector<Frame> frames_;  // the last complete one, then the one being sent
  bool haveOpen_ = false;

  // What storage1[3] can hold: bit 0 "not 1", bit 1 "1". Reset clears it.
  uint8_t allowed_ = 1;
  enum class Decision : uint8_t { Start, On, Off } lastDecision_ = Decision::Start;
  std::vector<uint8_t> pollsSinceWrite_;  // allowed_ after each poll
  bool pollSinceWriteClean_ = false;
  Time passStart_ = 0;
  bool havePass_ = false;
  bool lastPassCleanOn_ = false;
  Time lastPassStart_ = 0;
  int32_t generator_ = 1;

  uint64_t violations_ = 0;
  std::vector<std::string> messages_;
};

// CRC-16/MODBUS over n bytes, as the frame carries it (low byte first).
bool crcOk(const uint8_t* p, size_t n);

}  // namespace faults_test
