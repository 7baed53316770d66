#include "firmware_run.h"

#include <stdio.h>
#include <string.h>

#include "board/Energia.h"

// The sketch's own variables (C++ linkage, defined in sketch/sketch.cpp).
extern byte slaveID, Func_Code, StartAddrH, StartAddrL, numofPointsH, numofPointsL, numofBytes;
extern byte LowbyteH, LowbyteL, HighbyteH, HighbyteL;
extern byte a, b, c, d, lowCRC, highCRC;
extern byte storage1[6];
extern byte storage[13];
extern float z;

namespace faults_test {

void resetSketchGlobals() {
  slaveID = 1;
  Func_Code = StartAddrH = StartAddrL = numofPointsH = numofPointsL = numofBytes = 0;
  LowbyteH = LowbyteL = HighbyteH = HighbyteL = 0;
  a = b = c = d = lowCRC = highCRC = 0;
  memset(storage1, 0, sizeof storage1);
  memset(storage, 0, sizeof storage);
  z = 0.0f;
}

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
