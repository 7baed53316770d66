// Where a writer of text (the event log, the trace) puts it: each piece
// arrives whole or not at all, so a reader never finds a line cut in two.
#pragma once

#include <stddef.h>

namespace host {

class TextOutput {
 public:
  // False when the piece was not taken (the output counts and tells it).
  virtual bool write(const char* data, size_t n) = 0;
  // True when no piece is ever dropped (a regular file takes each whole, or
  // the run fails): a writer may then end a piece anywhere, where the
  // output is cheapest to write.
  virtual bool takesEveryPiece() const { return false; }

 protected:
  ~TextOutput() = default;
};

}  // namespace host
