#include "console_endpoint.h"

namespace host {

void StreamConsole::onByte(Uart&, const LineByte& b) {
  putc(b.value, out_);
  // In real time the run loop flushes standard output before it sleeps, so
  // a write call's bytes reach the terminal together, with one system call.
  if (realTime_ && out_ != stdout) fflush(out_);
}

}  // namespace host
