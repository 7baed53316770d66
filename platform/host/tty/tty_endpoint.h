// A host UART's far end on a terminal device: the firmware's bytes go to
// the device as the UART puts them on the line, and bytes the device
// received land in the port's buffer as they are read, through the same
// rules as on the board (a full buffer or a line error drops them).
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "line/frame_assembler.h"
#include "line/line.h"
#include "tty/marked_input.h"
#include "core/sim.h"
#include "tty/tty_device.h"

namespace tty {

class TtyEndpoint final : public host::Endpoint, public host::InputSource {
 public:
  // `option` names the device in messages (--bus, --console).
  TtyEndpoint(std::unique_ptr<TtyDevice> device, uint8_t uartIndex, std::string option);

  void onOpen(host::Uart& uart) override;
  void onByte(host::Uart& uart, const host::LineByte& b) override;
  bool seenOutside() const override { return true; }
  // A frame's bytes are told when its write call is made: a `tx` time is
  // the moment the device was handed the frame.
  bool tellsObserversOfTx() const override { return true; }

  int fd() const override { return device_->fd(); }
  // Room on the device, while a frame waits for it.
  short pollEvents() const override;
  void onReadable() override;
  void onReady(short revents) override;
  bool deliversInput() const override { return true; }
  bool inputAwaited() const override;
  host::Time earliestLanding() const override;

  // Bytes the device would not take (its output queue stayed full).
  uint64_t droppedTx() const { return droppedTx_; }
  // Bytes the device would not take are told here once per spell of
  // drops: when it takes bytes again, or at the end of the run.
  using DroppedHook = void (*)(host::Time at, uint64_t count);
  void setDroppedHook(DroppedHook hook) { droppedHook_ = hook; }
  // The run is over: a frame still waiting for room is lost, a spell of
  // drops still going on is told now, and the device gets back the line
  // settings it had before.
  void finish();

  // A 2-wire RS-485 adapter hears its own transmission: each byte sent
  // comes back, and is checked and discarded here, before the firmware can
  // see it. A byte that differs is a line error on that byte. An adapter
  // that does not echo is said once (see kNoEchoRequests), and the bytes
  // that differed are counted in one line at the end.
  void expectEcho() { echo_ = true; }
  uint64_t echoMismatches() const { return echoMismatches_; }
  // Requests in a row whose echo did not come, other bytes instead.
  int requestsWithoutEcho() const { return noEchoStreak_; }
  // Echoes still expected: at most a frame or two's worth.
  size_t echoesAwaited() const { return echoes_.size(); }

 private:
  // The device is gone (unplugged, its other end closed for good).
  void vanished(const std::string& why) { fatal("the device went away (" + why + ")"); }
  // One line naming the device, and the run ends with status 1.
  void fatal(const std::string& what);

  struct Pending {
    host::LineByte byte;  // start: on the model's line
    host::Time told;  // bytes told at one instant came from one write call
  };
  // Writes the frames that begin on the line by `at`.
  static void writeDue(void* ctx, uint64_t at);
  // One write call's bytes, back to back on the model's line.
  void put(const host::LineByte* bytes, size_t n);
  // Tells the line observers of a frame handed over now.
  void tellWritten(const host::LineByte* bytes, size_t n) const;
  // Writes what the device takes of the frame in hand.
  void writeRest();
  void dropRest();
  void reportDropped();

  struct Echo {
    uint8_t value;
    host::Time until;  // an echo that has not come by then never will
    uint64_t frame;    // which write call's frame it belongs to
  };
  void forgetExpiredEchoes();
  // What came back for the frame whose echo is being checked, judged once
  // every byte of it came or expired.
  struct EchoCheck {
    uint64_t frame = 0;
    size_t expected = 0;
    size_t matched = 0;
    size_t differed = 0;
  };
  void echoChecked(const Echo& e, bool came, bool same);
  void judgeEcho();
  // One received character, after the echo check.
  void deliver(host::Uart& uart, uint8_t value, bool lineError);

  std::unique_ptr<TtyDevice> device_;
  std::deque<Pending> pending_;
  bool echo_ = false;
  std::deque<Echo> echoes_;
  uint64_t echoMismatches_ = 0;
  uint64_t txFrame_ = 0;
  EchoCheck echoCheck_;
  int noEchoStreak_ = 0;
  bool toldNoEcho_ = false;
  uint8_t uartIndex_;
  std::string option_;
  MarkedInput marks_;
  // The firmware's frames on the line, for the frame-start discard on our
  // own pseudo-terminal.
  host::FrameAssembler txFrames_;
  // The rest of the frame in hand, which the device had no room for yet:
  // it goes out when there is (POLLOUT), so that a frame reaches the wire
  // whole; one the device has not taken by the time the next is due is
  // dropped, whole if none of it went out.
  std::vector<uint8_t> txRest_;
  host::Time txEnd_ = 0;  // the frame's end on the model's line
  bool gone_ = false;
  // A byte came from the device since the last frame began.
  bool heardSinceFrame_ = false;
  uint64_t droppedTx_ = 0;
  bool toldDropped_ = false;
  uint64_t droppedSpell_ = 0;
  DroppedHook droppedHook_ = nullptr;
};

}  // namespace tty
