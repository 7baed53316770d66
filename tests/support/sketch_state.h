// The sketch's own symbols (C++ linkage, defined in sketch/sketch.cpp), and
// its state put back as it is at reset, for tests that run it in process
// more than once.
#pragma once

#include <string.h>

#include "board/Energia.h"

extern byte slaveID, Func_Code, StartAddrH, StartAddrL, numofPointsH, numofPointsL, numofBytes;
extern byte LowbyteH, LowbyteL, HighbyteH, HighbyteL;
extern byte a, b, c, d, lowCRC, highCRC;
extern byte storage1[6];
extern byte storage[13];
extern float z;
void ModRTU_CRC(byte* buf, int len);
void ModRTU_switch();
void ModRTU_Read_PWM();
void SerialPrintFloatIeee754(float RealNumber);

inline void resetSketchState() {
  slaveID = 1;
  Func_Code = StartAddrH = StartAddrL = numofPointsH = numofPointsL = numofBytes = 0;
  LowbyteH = LowbyteL = HighbyteH = HighbyteL = 0;
  a = b = c = d = lowCRC = highCRC = 0;
  memset(storage1, 0, sizeof storage1);
  memset(storage, 0, sizeof storage);
  z = 0.0f;
}
