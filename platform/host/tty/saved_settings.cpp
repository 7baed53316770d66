#include "tty/saved_settings.h"

#include <stdlib.h>

namespace tty {
namespace {

// A --bus and a --console device, with room to spare. Plain data, so that
// nothing here is destroyed before the exit handler that reads it runs.
constexpr int kMaxKept = 4;

struct Kept {
  int fd;
  termios original;
};

Kept gKept[kMaxKept];
int gKeptCount = 0;
bool gAtExit = false;

void restoreAll() {
  while (gKeptCount > 0) restoreSettings(gKept[gKeptCount - 1].fd);
}

}  // namespace

void keepSettings(int fd, const termios& original) {
  if (!gAtExit) {
    gAtExit = true;
    atexit(restoreAll);
  }
  for (int i = 0; i < gKeptCount; ++i) {
    // Already kept: the first settings seen are the ones to go back to.
    if (gKept[i].fd == fd) return;
  }
  if (gKeptCount < kMaxKept) gKept[gKeptCount++] = Kept{fd, original};
}

void restoreSettings(int fd) {
  for (int i = 0; i < gKeptCount; ++i) {
    if (gKept[i].fd != fd) continue;
    // At once, not after the output queue drains: a device nobody reads
    // would hold the process at its end for ever.
    tcsetattr(fd, TCSANOW, &gKept[i].original);
    gKept[i] = gKept[--gKeptCount];
    return;
  }
}

}  // namespace tty
