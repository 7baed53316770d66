#include <stdio.h>
#include <stdlib.h>

#include "host_features.h"

namespace host {

void attachFaults(const Options& o, ModbusSlave&) {
  if (!o.faults.empty()) {
    fprintf(stderr, "korvane: --faults is not supported in this build\n");
    exit(1);
  }
}

}  // namespace host
