#include "line/console_endpoint.h"

#include <errno.h>
#include <string.h>

namespace host {

void StreamConsole::onByte(Uart&, const LineByte& b) {
  if (dead_) return;
  // One thread: the stream needs no lock around each byte.
  if (putc_unlocked(b.value, out_) == EOF) {
    // Nothing more can be shown: the run stops here, with one line.
    dead_ = true;
    const int err = errno;
    fprintf(stderr, "korvane: standard output: %s\n", err == EPIPE ? "closed by its reader (broken pipe)" : strerror(err));
    Simulation::get().fail(1);
    return;
  }
  // In real time the run loop flushes standard output before it sleeps, so
  // a write call's bytes reach the terminal together, with one system call.
  if (realTime_ && out_ != stdout) fflush(out_);
}

}  // namespace host
