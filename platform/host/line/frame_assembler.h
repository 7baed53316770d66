// Bytes on one wire into frames, as a Modbus RTU receiver delimits them: a
// silence of at least 3.5 characters after a byte's stop bit ends the frame,
// one of more than 1.5 characters inside it breaks it, and so does a line
// error. It keeps no bytes, only where the frame stands: its user keeps
// what it needs of them (hex text, the request to answer).
//
// The silence before a byte is measured from the end of the byte before it
// (the last one told, even if it began earlier) to the new byte's start, in
// the character time of the frame's first byte. A byte that begins before
// the byte before it has ended (a far end talking over the line) joins the
// frame.
//
// Bytes are told with their start on the line, which for the firmware's own
// bytes lies ahead of the clock: a user that delimits by what the clock has
// reached asks endedBy(now); one that delimits by the next byte's start asks
// beginsFrame(start).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "line/line.h"

namespace host {

// A silence after a byte's end, in half characters, and whether one of
// exactly that length counts (at least) or only a longer one does (more
// than).
struct Silence {
  uint32_t halfChars;
  bool atLeast;

  // The first instant at which a silence from `from` counts.
  constexpr Time reachedAt(Time from, Time charNs) const {
    return from + halfChars * charNs / 2 + (atLeast ? 0 : 1);
  }
};

struct FrameRule {
  Silence ends;     // ends the frame
  Silence breaks;   // inside a frame: it is broken (still one frame)
  size_t maxBytes;  // the frame ends at this many bytes; 0: no cap
};

// The receiver of the standard: frames end at 3.5 characters of silence,
// break at more than 1.5, and have no cap.
inline constexpr FrameRule kRtuFrames{{7, true}, {3, false}, 0};

class FrameAssembler {
 public:
  explicit constexpr FrameAssembler(const FrameRule& rule = kRtuFrames)
      : rule_(rule), endGapNs_(rule.ends.reachedAt(0, 0)), breakGapNs_(rule.breaks.reachedAt(0, 0)) {}

  bool open() const { return open_; }
  // A byte that begins at `start` begins a frame: none is open, or the
  // silence since the open one's last byte ended it by then.
  bool beginsFrame(Time start) const { return !open_ || endedBy(start); }
  // The open frame has ended by `at`: by silence, or by reaching its cap.
  bool endedBy(Time at) const { return open_ && (full() || at >= endsAt()); }
  // When silence ends the open frame, if no further byte comes.
  Time endsAt() const { return lastEnd_ + endGapNs_; }
  bool full() const { return rule_.maxBytes && bytes_ >= rule_.maxBytes; }

  // The byte joins the open frame, or opens one. The caller closes a frame
  // that has ended first (beginsFrame, endedBy): the assembler does not
  // decide behind its back, so that each user can say which of the two
  // clocks delimits its frames.
  // Inline, the silences worked out once a frame: the built-in slave and
  // the event log add every byte on the bus.
  void add(Time start, Time charNs, bool lineError) {
    if (!open_) {
      open_ = true;
      start_ = start;
      charNs_ = charNs;
      endGapNs_ = rule_.ends.reachedAt(0, charNs);
      breakGapNs_ = rule_.breaks.reachedAt(0, charNs);
    } else if (start >= lastEnd_ + breakGapNs_) {
      broken_ = true;
    }
    if (lineError) broken_ = true;
    lastEnd_ = start + charNs;
    ++bytes_;
  }
  void add(const LineByte& b) { add(b.start, b.charNs, b.lineError); }
  // Forgets the frame: the next byte opens a new one.
  void close() { *this = FrameAssembler(rule_); }

  // The open frame: its first byte's start, its last byte's end, its
  // character time, its length, and whether a silence or a line error
  // broke it.
  Time start() const { return start_; }
  Time lastEnd() const { return lastEnd_; }
  Time charNs() const { return charNs_; }
  size_t bytes() const { return bytes_; }
  bool broken() const { return broken_; }

 private:
  FrameRule rule_;
  bool open_ = false;
  bool broken_ = false;
  Time start_ = 0;
  Time lastEnd_ = 0;
  Time charNs_ = 0;
  // rule_'s silences in charNs_, as offsets from a byte's end.
  Time endGapNs_;
  Time breakGapNs_;
  size_t bytes_ = 0;
};

}  // namespace host
