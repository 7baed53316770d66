// mps2-an386: the verdict also goes to the emulator's own output and
// becomes its exit status, once the console line has left the transmitter.
#include "board/board.h"
#include "board_verdict.h"
#include "semihosting.h"

namespace bsp {

void testVerdict(bool pass, const char* line) {
  delay(10);  // the console's last two characters are still on the line
  semihosting::write(line + 2);
  semihosting::exit(pass ? 0 : 1);
}

}  // namespace bsp
