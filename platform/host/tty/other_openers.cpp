#include "tty/other_openers.h"

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

namespace tty {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool isNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

// Pseudo-terminal slaves are on majors 136-143, numbered from 0.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kMinorsPerMajor = 256;
// /dev/ptmx, and devpts' own ptmx, which opens a master.
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

// The pty index of a slave device; -1 if it is none.
long ptyIndex(dev_t rdev) {
  if (major(rdev) < kPtySlaveMajorFirst || major(rdev) > kPtySlaveMajorLast) return -1;
  return static_cast<long>((major(rdev) - kPtySlaveMajorFirst) * kMinorsPerMajor + minor(rdev));
}

// The pty a master descriptor belongs to ("tty-index:" in its fdinfo).
long masterIndex(pid_t pid, const char* fd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fdinfo/" + fd;
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return -1;
  long index = -1;
  char line[128];
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "tty-index: %ld", &index) == 1) break;
  }
  fclose(f);
  return index;
}

bool hasOpen(pid_t pid, dev_t rdev) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  Dir dir(opendir(fds.c_str()));
  // Another user's process, or one that has just ended.
  if (!dir) return false;
  const long pty = ptyIndex(rdev);
  bool slave = false;
  bool master = false;
  while (const dirent* e = readdir(dir.get())) {
    if (!isNumber(e->d_name)) continue;
    struct stat st {};
    // Follows the descriptor's link to what it has open, without opening it.
    if (fstatat(dirfd(dir.get()), e->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (st.st_rdev == rdev) slave = true;
    if (pty >= 0 && major(st.st_rdev) == kPtmxMajor && minor(st.st_rdev) == kPtmxMinor &&
        masterIndex(pid, e->d_name) == pty) {
      master = true;
    }
  }
  // The pty's other end (socat, a terminal emulator) keeps the slave open
  // to keep the line up; it reads the master, not what korvane is sent.
  return slave && !master;
}

std::string commandName(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  char buf[64] = {};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  std::string name(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name.empty() ? "?" : name;
}

}  // namespace

std::vector<Opener> otherOpeners(dev_t rdev) {
  std::vector<Opener> found;
  Dir proc(opendir("/proc"));
  if (!proc) return found;
  const pid_t self = getpid();
  while (const dirent* e = readdir(proc.get())) {
    if (!isNumber(e->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(atol(e->d_name));
    if (pid != self && hasOpen(pid, rdev)) found.push_back(Opener{pid, commandName(pid)});
  }
  return found;
}

std::string describeOpeners(const std::vector<Opener>& openers) {
  std::string s = openers.size() == 1 ? "process " : "processes ";
  for (size_t i = 0; i < openers.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(openers[i].pid) + " (" + openers[i].name + ")";
  }
  return s;
}

}  // namespace tty
