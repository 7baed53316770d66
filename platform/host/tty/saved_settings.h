// The line settings a terminal had before korvane changed them, put back
// however the process ends that it can see: at the end of the run (the
// device's owner restores them), and from exit() called anywhere, which
// runs no owner's destructor if the owner lives on. A person who passed
// their own terminal as the console gets it back cooked, and a device
// another program uses next gets back what that program expects.
#pragma once

#include <termios.h>

namespace tty {

// Keeps `original` for `fd` until restoreSettings(fd); the first call
// arranges for every kept one to be restored at exit().
void keepSettings(int fd, const termios& original);
// Restores what was kept for `fd`, if anything, and forgets it.
void restoreSettings(int fd);

}  // namespace tty
