#include "console_endpoint.h"

namespace host {

void StreamConsole::onByte(Uart&, const LineByte& b) {
  putc(b.value, out_);
  if (realTime_) fflush(out_);
}

}  // namespace host
