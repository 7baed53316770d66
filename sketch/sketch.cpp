// The sketch's tabs build as one unit, in tab order, with the prototypes the
// IDE would generate ahead of them.
#include <string.h>

#include "board/Energia.h"

void SerialPrintFloatIeee754(float RealNumber);

#include "korvane.ino"
#include "Serial.ino"
