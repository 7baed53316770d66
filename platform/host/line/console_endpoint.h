// A terminal on the console port: bytes go out exactly as sent, CR LF included.
#pragma once

#include <stdio.h>

#include "core/sim.h"
#include "line/line.h"

namespace host {

class StreamConsole final : public Endpoint {
 public:
  // realTime: flush every byte, as a terminal shows it when it arrives.
  StreamConsole(FILE* out, bool realTime) : out_(out), realTime_(realTime) {}
  void onByte(Uart& uart, const LineByte& b) override;

 private:
  FILE* out_;
  bool realTime_;
  bool dead_ = false;
};

}  // namespace host
