// Which other processes have a terminal device open: a program that reads
// the bus korvane polls takes replies meant for it, and one that holds the
// lock is why korvane may not start. Found by their descriptors in /proc,
// so only processes whose descriptors may be read (this user's, or all of
// them for root).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tty {

struct Opener {
  pid_t pid;
  std::string name;  // its command name (/proc/PID/comm)
};

// Other processes with a descriptor on the character device `rdev`; for a
// pseudo-terminal's slave, not the one holding its master.
std::vector<Opener> otherOpeners(dev_t rdev);
// "process 1234 (minicom)", "processes 1234 (minicom), 99 (cat)".
std::string describeOpeners(const std::vector<Opener>& openers);

}  // namespace tty
