// Standard error, written without ever blocking the simulation in real
// time (in virtual time it waits for the reader, until a stop request). LED lines, `--events -`, the progress line and every message
// go there: a terminal paused with Ctrl-S or a pipe nobody drains must not
// hold up the field bus, nor keep a stop request from ending the run.
//
// It takes the C library's `stderr` over, so every fprintf(stderr) in the
// program comes here. Each write goes out at once if the descriptor takes
// it; otherwise it waits in a bounded buffer, and a write that does not fit
// there is dropped whole (a line is never cut in two) and counted.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "outputs/nonblocking_output.h"
#include "outputs/text_output.h"
#include "core/sim.h"

namespace host {

class StderrWriter final : public InputSource, public TextOutput {
 public:
  // 16 KiB: hundreds of LED lines or event lines, minutes of them.
  static constexpr size_t kBufferBytes = 16 * 1024;

  // Takes fd 2 over: a pipe or a terminal gets a non-blocking description
  // of its own; a regular file is written as it is. Points `stderr` here.
  // It lives as long as the process: `stderr` goes on pointing at it.
  // waitForReader: virtual time, a full buffer waits rather than drops.
  static StderrWriter* install(bool waitForReader);

  // Told once per drop spell, when the buffer takes text again or the run ends.
  using DroppedHook = void (*)(Time at, uint64_t count);
  void setDroppedHook(DroppedHook hook) { droppedHook_ = hook; }

  int fd() const override { return out_.fd(); }
  short pollEvents() const override { return out_.pollEvents(); }
  void onReadable() override;
  void beforeSleep() override { reportDropped(); }
  // The event log on standard error (--events -): lines as one piece each.
  bool write(const char* data, size_t n) override;

  // The run is over: gives the reader until deadlineNs (monotonic; with
  // waitForReader until it has taken everything or a stop request) to take
  // what is left, then counts the rest as dropped. From then on each write
  // is one non-blocking write(2), taken or lost. Safe to call twice. True
  // when nothing was lost.
  bool finish(int64_t deadlineNs);
  uint64_t dropped() const { return droppedTotal_; }

  // Where to say that standard error is gone (standard output's writer,
  // so that the line does not land inside console text); by default one
  // write to descriptor 1.
  using SayHook = void (*)(const char* line);
  void setSayElsewhere(SayHook hook) { sayElsewhere_ = hook; }

 private:
  StderrWriter() = default;
  static ssize_t cookieWrite(void* ctx, const char* buf, size_t n);
  ssize_t take(const char* buf, size_t n);
  void flush();
  void failed(int err);
  void reportDropped();

  uint8_t buf_[kBufferBytes];
  NonBlockingOutput out_{buf_, kBufferBytes};
  uint64_t droppedTotal_ = 0;
  uint64_t droppedSpell_ = 0;
  Time dropFrom_ = 0;
  bool spellOver_ = false;  // the buffer took text again after drops
  bool told_ = false;
  bool dead_ = false;
  bool finished_ = false;
  bool waitForReader_ = false;
  DroppedHook droppedHook_ = nullptr;
  SayHook sayElsewhere_ = nullptr;
};

// One line on `fd` with a single non-blocking write: what a run says when
// the stream it would normally use is gone, and must not wait to say it.
void writeLineNow(int fd, const char* text);

}  // namespace host
