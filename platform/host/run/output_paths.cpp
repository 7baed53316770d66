#include "run/output_paths.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host {
namespace {

std::string lower(const char* s) {
  std::string t = s;
  if (!t.empty()) t[0] = static_cast<char>(tolower(static_cast<unsigned char>(t[0])));
  return t;
}

[[noreturn]] void refuse(const char* option, const std::string& path, const std::string& why, int status) {
  fprintf(stderr, "korvane: %s '%s': %s\n", option, path.c_str(), why.c_str());
  abandonRun(status);
}

// The directory and last component.
std::pair<std::string, std::string> split(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The memory devices (/dev/null, /dev/full, ...) take any number of
// writers without harm to any.
constexpr unsigned kMemoryDevicesMajor = 1;

std::string identityOf(const struct stat& st) {
  if (S_ISCHR(st.st_mode)) {
    if (major(st.st_rdev) == kMemoryDevicesMajor) return "";
    return "c" + std::to_string(st.st_rdev);
  }
  return "i" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// One name for what a path will write ("" for a sink any number may share).
// A file that exists is its device and inode (a character device, its
// device number: two nodes for one serial port are one port); one to be
// created is its directory's real path and its name, so "d/../x.log" and
// "x.log" are one file.
std::string identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return identityOf(st);
  const auto parts = split(path);
  char real[PATH_MAX];
  if (!realpath(parts.first.c_str(), real)) return "p" + path;
  return "p" + std::string(real) + "/" + parts.second;
}

std::string identityOfFd(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? identityOf(st) : "";
}

std::string describe(const PathClaim& c) { return std::string(c.option) + " '" + c.path + "'"; }

// Whether the run may write there, by trying rather than by access(),
// which root passes whatever the modes say: a directory that is read-only
// on a read-only mount, say.
void checkWritable(const PathClaim& c) {
  struct stat st {};
  if (::stat(c.path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) refuse(c.option, c.path, "is a directory", 1);
    return;  // opening it tells the rest, without truncating it
  }
  if (errno != ENOENT) refuse(c.option, c.path, lower(strerror(errno)), 1);
  const std::string dir = split(c.path).first;
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) refuse(c.option, c.path, "cannot be created: " + lower(strerror(errno)), 1);
  if (!S_ISDIR(dst.st_mode)) refuse(c.option, c.path, "cannot be created: " + dir + " is not a directory", 1);
}

std::vector<std::unique_ptr<OutputFile>> gOutputs;

}  // namespace

void checkPaths(const std::vector<PathClaim>& claims, bool consoleOnStdout) {
  const std::string stdoutId = consoleOnStdout ? identityOfFd(STDOUT_FILENO) : "";
  // Standard error as a file of its own (2>file): an output there would
  // overwrite its lines, each through its own offset. A pipe or terminal
  // takes both whole, line by line.
  struct stat errSt {};
  const std::string stderrId =
      fstat(STDERR_FILENO, &errSt) == 0 && S_ISREG(errSt.st_mode) ? identityOfFd(STDERR_FILENO) : "";
  for (size_t i = 0; i < claims.size(); ++i) {
    const PathClaim& c = claims[i];
    const std::string id = identity(c.path);
    if (id.empty()) continue;
    for (size_t j = 0; j < i; ++j) {
      if (id == identity(claims[j].path)) {
        refuse(c.option, c.path, std::string("the same ") + (c.kind == PathClaim::Kind::Device ? "device" : "file") +
                                     " as " + describe(claims[j]) + " (try --help)",
               2);
      }
    }
    // Text of its own woven into the console would spoil both.
    if (!stdoutId.empty() && id == stdoutId) {
      refuse(c.option, c.path, "the same file as standard output, which carries the console (try --help)", 2);
    }
    if (!stderrId.empty() && id == stderrId) {
      refuse(c.option, c.path, "the same file as standard error (try --help; --events - puts the log there)", 2);
    }
  }
  for (const PathClaim& c : claims) {
    if (c.kind == PathClaim::Kind::Output) checkWritable(c);
  }
}

OutputFile* openOutputFile(const char* option, const std::string& path) {
  auto f = std::make_unique<OutputFile>();
  f->path = path;
  // O_NONBLOCK: a FIFO nobody reads yet fails at once (ENXIO) instead of
  // holding the start for ever; the flag is taken off again below.
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  f->fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
  if (f->fd >= 0) {
    f->created = true;
  } else if (errno == EEXIST) {
    f->fd = ::open(path.c_str(), flags);
  }
  if (f->fd < 0) {
    const int err = errno;
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    refuse(option, path,
           err == ENXIO ? "a FIFO with no reader: start its reader first"
                        : (existed ? "" : "cannot be created: ") + lower(strerror(err)),
           1);
  }
  struct stat st {};
  if (fstat(f->fd, &st) == 0) f->regular = S_ISREG(st.st_mode);
  const int fl = fcntl(f->fd, F_GETFL);
  if (fl >= 0) fcntl(f->fd, F_SETFL, fl & ~O_NONBLOCK);
  gOutputs.push_back(std::move(f));
  return gOutputs.back().get();
}

void commitOutputs() {
  for (const auto& f : gOutputs) {
    if (f->regular && !f->created && ftruncate(f->fd, 0) != 0) {
      fprintf(stderr, "korvane: '%s': cannot be truncated: %s\n", f->path.c_str(), lower(strerror(errno)).c_str());
      abandonRun(1);
    }
    f->created = false;  // from here on it is the run's output
  }
}

FILE* outputStream(OutputFile* f) {
  FILE* s = fdopen(f->fd, "w");
  if (!s) {
    fprintf(stderr, "korvane: '%s': %s\n", f->path.c_str(), lower(strerror(errno)).c_str());
    abandonRun(1);
  }
  return s;
}

void abandonRun(int status) {
  for (const auto& f : gOutputs) {
    if (f->created) unlink(f->path.c_str());
  }
  exit(status);
}

}  // namespace host
