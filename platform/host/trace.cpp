#include <stdio.h>
#include <stdlib.h>

#include "host_features.h"

namespace host {

void attachTrace(const Options& o) {
  if (!o.vcdPath.empty()) {
    fprintf(stderr, "korvane: --vcd is not supported in this build\n");
    exit(1);
  }
}

void finishTrace() {}

}  // namespace host
