// MSP432: the console line is the verdict; the emulator's stop time (or the
// person at the board) ends the run.
#include "board_verdict.h"

namespace bsp {

void testVerdict(bool, const char*) {}

}  // namespace bsp
