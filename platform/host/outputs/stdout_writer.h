// Standard output, the console: in real time written without ever blocking
// the simulation: on the board the console is its own UART and never holds
// up the field bus, so a reader that stalls (a pipe nobody drains, a paused
// terminal) must not either. Text waits in a bounded buffer; past it, it is
// dropped and counted. In virtual time the run waits for the reader
// instead (setWaitForReader), so that the text is complete, until a stop
// request.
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
  // Virtual time: a full buffer waits for the reader rather than dropping.
  void setWaitForReader(bool on) { waitForReader_ = on; }

  void onByte(Uart& uart, const LineByte& b) override;
  void onBytes(Uart& uart, const LineRun& run) override;
  bool seenOutside() const override { return paced_; }
  int fd() const override { return out_.fd(); }
  short pollEvents() const override { return out_.pollEvents(); }
  void onReadable() override;
  void beforeSleep() override {
    if (!paced_) flush();
  }

  // A line of the program's own, where standard error is gone: on a line
  // of its own, after the console text already given.
  void sayLine(const char* text);

  // Writes what the descriptor takes now. A closed reader or a write error
  // ends the run.
  void flush();
  // The run is over: the reader gets until deadlineNs (monotonic; in
  // virtual time until it has taken everything, or a stop request) to take
  // what is left. True when every byte reached it.
  bool finish(int64_t deadlineNs);
  uint64_t dropped() const { return droppedTotal_; }

 private:
  static void flushDue(void* ctx, uint64_t);
  // onBytes's way for the rest: a full buffer, a drop to report, paced
  // text. Out of line, so that the common case stays small.
  __attribute__((noinline)) void appendRun(Uart& uart, const LineRun& run);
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
  bool waitForReader_ = false;
  uint8_t last_ = '\n';  // the last byte given to the buffer
  bool flushDue_ = false;  // a paced write is scheduled to go out
  DroppedHook droppedHook_ = nullptr;
};

}  // namespace host
