// One line per external event, in time order: frames on the field bus (as a
// receiver delimits them: by 3.5 characters of silence), LED changes and the
// values the built-in slave accepted.
//
//   0.000000 tx 01 01 00 00 00 01 FD CA
//   0.012354 rx 01 01 00 00 90 48
//   1.015830 led on
//   1.031250 slave write 16807
//   4.500000 rx-overrun 2931        (bytes a device delivered past the line's pace)
//   6.000000 tx-dropped 16          (request bytes a device never took off the line)
//   9.000000 console-dropped 4096   (console text a stalled reader never took)
//   9.500000 stderr-dropped 120     (LED lines, messages a stalled standard error never took)
//  12.000000 held 5.004120          (the process could not run; firmware time paused as long)
//   9.700000 vcd-dropped 16384      (trace a stalled --vcd reader never took; the trace ends there)
//   9.800000 events-dropped 310     (lines of this log a stalled reader never took)
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "line/frame_assembler.h"
#include "line/line.h"
#include "outputs/text_output.h"

namespace host {

std::string formatSeconds(Time t);
// The same into `to`, which has room for kSecondsBytes; returns its end.
constexpr size_t kSecondsBytes = 28;
char* formatSeconds(char* to, Time t);

class EventLog final : public LineObserver {
 public:
  // Each line goes to `out` as a piece of its own once it is final. With
  // stageBytes, lines collect into pieces of up to that many bytes instead,
  // handed over when the next line would not fit and at the end: for a
  // file of the log's own in virtual time, where nobody waits on a line
  // and every piece costs a write.
  explicit EventLog(TextOutput& out, size_t stageBytes = 0);

  void onLineByte(const LineByte& b) override;
  // A request's bytes in one loop: back to back, only the first may end
  // the frame before it.
  void onLineRun(const LineRun& run) override;
  void onPin(uint8_t pin, uint8_t level, Time at) override;
  void onOverrun(Wire wire, Time at, uint64_t count) override;
  void slaveWrite(Time at, float value);
  // Console text that could not be written (standard output not read).
  void consoleDropped(Time at, uint64_t count);
  // Request bytes the bus device would not take (never on the wire).
  void txDropped(Time at, uint64_t count);
  // Text for standard error that could not be written (not read).
  void stderrDropped(Time at, uint64_t count);
  // Real time: the process was held, and firmware time paused for heldNs.
  void held(Time at, Time heldNs);
  // What a stalled reader of another output never took: `what` names it
  // (vcd, events), the line says `<what>-dropped <count>`.
  void outputDropped(Time at, const char* what, uint64_t count);

  // Writes every line that can no longer be preceded by one still to come.
  // Called on every clock advance: most find nothing due.
  void advance(Time now) {
    if (now >= dueAt_) advanceDue(now);
  }
  // The first instant at which advance has anything to do, kept up to date
  // here: the clock's loop looks at it before calling.
  const Time* dueAt() const { return &dueAt_; }
  // End of run: closes open frames and writes everything.
  void finish();

 private:
  // Bytes that come back to back (a flood) never fall silent long enough
  // to end a frame: at the longest RTU frame's length a line ends anyway,
  // so the log goes on being written and memory stays flat.
  static constexpr size_t kMaxFrameBytes = 256;
  // A frame ends as a receiver's does (kRtuFrames): at 3.5 characters of
  // silence after its last byte's end, before the next byte's start or the
  // clock, whichever shows it first. A frame broken inside is logged as
  // any other.
  static constexpr FrameRule kLoggedFrames{kRtuFrames.ends, kRtuFrames.breaks, kMaxFrameBytes};

  // "tx" or "rx" and " XX" a byte.
  static constexpr size_t kFrameTextBytes = 2 + 3 * kMaxFrameBytes;
  // The time, a space, the text and the newline.
  static constexpr size_t kLineBytes = kSecondsBytes + 1 + kFrameTextBytes + 1;

  struct OpenFrame {
    explicit OpenFrame(const char* dir) : text{dir[0], dir[1]} {}
    FrameAssembler frame{kLoggedFrames};
    char text[kFrameTextBytes];
    size_t bytes = 2;
  };
  // A line waiting for the lines before it: its text is in text_.
  struct Entry {
    Time at;
    uint64_t seq;
    size_t offset, bytes;
  };

  void advanceDue(Time now);
  void add(Time at, const char* text, size_t n);
  void addCount(Time at, const char* what, uint64_t count);  // "<what> <count>"
  void close(OpenFrame& f);
  static void appendByte(OpenFrame& f, uint8_t v);  // " XX" to its text
  void writeLine(const Entry& e);
  void flushStage();
  void forget(size_t written);

  TextOutput& out_;
  OpenFrame tx_{"tx"}, rx_{"rx"};
  std::vector<Entry> pending_;
  bool sorted_ = true;  // pending_ in the order of (at, seq)
  // No advance before this can close a frame or write a line: the
  // earliest open frame's end by silence, or the earliest line waiting.
  Time dueAt_ = kernel::kForever;
  std::vector<char> text_, spare_;
  uint64_t seq_ = 0;
  std::vector<char> stage_;  // empty: a piece per line
  size_t staged_ = 0;
  char line_[kLineBytes];
};

}  // namespace host
