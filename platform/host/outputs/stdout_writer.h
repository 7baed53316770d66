// Standard output in real time, written without ever blocking the
// simulation: on the board the console is its own UART and never holds up
// the field bus, so a reader that stalls (a pipe nobody drains, a paused
// terminal) must not either. Text waits in a bounded buffer; past it, it is
// dropped and counted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "line/line.h"
#include "outputs/nonblocking_output.h"
#include "core/sim.h"

namespace host {

class StdoutWriter final : public Endpoint, public InputSource {
 public:
  // 64 KiB: a minute of console text at 9600 baud, so a reader that
  // catches up within that loses nothing.
  static constexpr size_t kBufferBytes = 64 * 1024;
  // At the end of a run, how long the reader gets to take what is left.
  static constexpr int kFinishWaitMs = 1000;

  // Takes standard output over: a pipe or a terminal is reopened (or set)
  // non-blocking; a regular file is written as it is.
  StdoutWriter();
  ~StdoutWriter();

  // Told once per drop spell, when the buffer takes text again or the run ends.
  using DroppedHook = void (*)(Time at, uint64_t count);
  void setDroppedHook(DroppedHook hook) { droppedHook_ = hook; }

  // Someone reads the text as it comes (a terminal): each write goes out
  // when its first byte begins on the line, however far ahead of the wall
  // clock the firmware may be. Otherwise it goes out before the process
  // sleeps, at most the loop's lead ahead.
  void setPaced(bool on) { paced_ = on; }

  void onByte(Uart& uart, const LineByte& b) override;
  bool seenOutside() const override { return paced_; }
  int fd() const override { return out_.fd(); }
  short pollEvents() const override { return out_.pollEvents(); }
  void onReadable() override;
  void beforeSleep() override {
    if (!paced_) flush();
  }

  // Writes what the descriptor takes now; at the end of the run, all of it
  // (blocking if it must). A closed reader or a write error ends the run.
  void flush();
  void finish();
  uint64_t dropped() const { return droppedTotal_; }

 private:
  static void flushDue(void* ctx, uint64_t);
  void failed(int err);
  void reportDropped();
  void tellOnce();

  uint8_t buf_[kBufferBytes];
  NonBlockingOutput out_{buf_, kBufferBytes};
  uint64_t droppedTotal_ = 0;
  uint64_t droppedSpell_ = 0;
  bool told_ = false;
  bool dead_ = false;
  bool paced_ = false;
  bool flushDue_ = false;  // a paced write is scheduled to go out
  DroppedHook droppedHook_ = nullptr;
};

}  // namespace host
