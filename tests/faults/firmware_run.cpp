#include "firmware_run.h"

#include <stdio.h>
#include <string.h>

#include "sketch_state.h"

namespace faults_test {


Memory processMemory() {
  Memory m;
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return m;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    long v = 0;
    if (sscanf(line, "VmRSS: %ld", &v) == 1) m.rssKiB = v;
    if (sscanf(line, "VmHWM: %ld", &v) == 1) m.peakKiB = v;
  }
  fclose(f);
  return m;
}

}  // namespace faults_test
