#include <stdio.h>
#include <stdlib.h>

#include "host_features.h"

namespace host {

bool attachSerialDevices(const Options& o) {
  if (!o.busPath.empty() || !o.consolePath.empty()) {
    fprintf(stderr, "korvane: serial devices are not supported in this build\n");
    exit(1);
  }
  return false;
}

}  // namespace host
