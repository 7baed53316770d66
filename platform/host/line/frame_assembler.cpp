#include "line/frame_assembler.h"

namespace host {

void FrameAssembler::add(Time start, Time charNs, bool lineError) {
  if (!open_) {
    open_ = true;
    start_ = start;
    charNs_ = charNs;
  } else if (start >= rule_.breaks.reachedAt(lastEnd_, charNs_)) {
    broken_ = true;
  }
  if (lineError) broken_ = true;
  lastEnd_ = start + charNs;
  ++bytes_;
}

}  // namespace host
