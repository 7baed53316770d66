#include "tty/marked_input.h"

namespace tty {
namespace {
constexpr uint8_t kMark = 0xFF;
constexpr uint8_t kErrorFollows = 0x00;
}  // namespace

MarkedInput::Char MarkedInput::push(uint8_t byte) {
  switch (state_) {
    case State::Plain:
      if (byte == kMark) {
        state_ = State::AfterMark;
        return Char{false, 0, false};
      }
      return Char{true, byte, false};
    case State::AfterMark:
      if (byte == kErrorFollows) {
        state_ = State::AfterErrorMark;
        return Char{false, 0, false};
      }
      state_ = State::Plain;
      // 0xFF 0xFF is a real 0xFF; nothing else may follow a mark, so any
      // other byte is something the driver garbled and counts as errored.
      return Char{true, byte, byte != kMark};
    case State::AfterErrorMark:
      state_ = State::Plain;
      return Char{true, byte, true};
  }
  return Char{false, 0, false};
}

}  // namespace tty
