// A far end for tests: sends bytes at given times, records what it received.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "line/line.h"
#include "line/uart.h"

namespace host {

class ScriptEndpoint : public Endpoint {
 public:
  struct Received {
    uint8_t value;
    Time start;
  };

  explicit ScriptEndpoint(uint8_t uartIndex) : index_(uartIndex) {}

  // Sends bytes back to back, the first beginning at `at`.
  void sendAt(Time at, const std::vector<uint8_t>& bytes, bool lineError = false) {
    uart(index_).sendBurst(bytes, at, lineError);
  }
  // Called for every byte the firmware sends (after it is recorded).
  std::function<void(ScriptEndpoint&, const LineByte&)> onReceive;

  void onByte(Uart&, const LineByte& b) override {
    received_.push_back(Received{b.value, b.start});
    if (onReceive) onReceive(*this, b);
  }

  const std::vector<Received>& received() const { return received_; }
  std::string receivedText() const {
    std::string s;
    for (const Received& r : received_) s.push_back(static_cast<char>(r.value));
    return s;
  }
  uint8_t index() const { return index_; }

 private:
  uint8_t index_;
  std::vector<Received> received_;
};

}  // namespace host
