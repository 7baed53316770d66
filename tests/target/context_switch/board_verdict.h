// How a test image ends its run on each board: the verdict line is already
// on the console when this is called.
#pragma once

namespace bsp {

// Ends the run if the board can (an emulator's exit status), or returns.
void testVerdict(bool pass, const char* line);

}  // namespace bsp
