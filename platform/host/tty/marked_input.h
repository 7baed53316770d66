// Received characters as the kernel hands them over with PARMRK set: a data
// byte 0xFF comes doubled, and a character that arrived with a framing or
// parity error (or a break, as 0) comes as 0xFF 0x00 X. Undoing that lets
// errored characters reach the port's own discard rule instead of vanishing
// in the kernel.
#pragma once

#include <stdint.h>

namespace tty {

class MarkedInput {
 public:
  struct Char {
    bool ready;  // false while inside a mark
    uint8_t value;
    bool lineError;
  };

  // Takes the next byte read from the device; gives back at most one character.
  Char push(uint8_t byte);
  void reset() { state_ = State::Plain; }

 private:
  enum class State : uint8_t { Plain, AfterMark, AfterErrorMark };
  State state_ = State::Plain;
};

}  // namespace tty
