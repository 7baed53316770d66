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

#include <string>
#include <vector>

#include "line/frame_assembler.h"
#include "line/line.h"
#include "outputs/text_output.h"

namespace host {

std::string formatSeconds(Time t);

class EventLog final : public LineObserver {
 public:
  explicit EventLog(TextOutput& out) : out_(out) {}

  void onLineByte(const LineByte& b) override;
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
  void advance(Time now);
  // End of run: closes open frames and writes everything.
  void finish();

 private:
  // Bytes that come back to back (a flood) never fall silent long enough
  // to end a frame: at the longest RTU frame's length a line ends anyway,
  // so the log goes on being written and memory stays flat.
  static constexpr size_t kMaxFrameBytes = 256;
  // A frame ends at 3.5 characters of silence before the next byte's start
  // or the clock, whichever shows it first.
  static constexpr FrameRule kLoggedFrames{kRtuFrames.ends, kRtuFrames.breaks, kMaxFrameBytes};

  struct OpenFrame {
    FrameAssembler frame{kLoggedFrames};
    std::string hex;
  };
  struct Entry {
    Time at;
    uint64_t seq;
    std::string text;
  };

  void add(Time at, std::string text);
  void close(OpenFrame& f, const char* dir);

  TextOutput& out_;
  OpenFrame tx_, rx_;
  std::vector<Entry> pending_;
  uint64_t seq_ = 0;
};

}  // namespace host
