#include "board/board.h"
#include "board/core/random_state.h"

namespace {
int32_t gState = 1;
}

// Park-Miller "minimal standard", Schrage's method: no 64-bit product needed.
int32_t random(int32_t howbig) {
  if (howbig == 0) return 0;
  int32_t x = gState;
  if (x == 0) x = 123459876;
  const int32_t hi = x / 127773;
  const int32_t lo = x % 127773;
  x = 16807 * lo - 2836 * hi;
  if (x < 0) x += 2147483647;
  gState = x;
  return x % howbig;
}

void randomReset() { gState = 1; }
