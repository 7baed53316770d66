// --events and --vcd: every path checked before any file is opened, so a
// mistake in one never costs the contents of another.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "run/host_features.h"

namespace host {
namespace {

struct Output {
  const char* option;
  std::string path;
};

[[noreturn]] void refuse(const Output& out, const std::string& why, int status) {
  fprintf(stderr, "korvane: %s '%s': %s\n", out.option, out.path.c_str(), why.c_str());
  exit(status);
}

std::string lower(const char* s) {
  std::string t = s;
  if (!t.empty()) t[0] = static_cast<char>(tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// The directory and last component; "" directory means the current one.
std::pair<std::string, std::string> split(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// One name for the file a path will write: its device and inode if it
// exists, else its directory's real path and its name.
std::string identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return "i" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const auto parts = split(path);
  char real[PATH_MAX];
  if (!realpath(parts.first.c_str(), real)) return "p" + path;
  return "p" + std::string(real) + "/" + parts.second;
}

void checkWritable(const Output& out) {
  struct stat st {};
  if (::stat(out.path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) refuse(out, "is a directory", 1);
    if (access(out.path.c_str(), W_OK) != 0) refuse(out, lower(strerror(errno)), 1);
    return;
  }
  if (errno != ENOENT) refuse(out, lower(strerror(errno)), 1);
  const std::string dir = split(out.path).first;
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) refuse(out, "cannot be created: " + lower(strerror(errno)), 1);
  if (!S_ISDIR(dst.st_mode)) refuse(out, "cannot be created: " + dir + " is not a directory", 1);
  if (access(dir.c_str(), W_OK) != 0) refuse(out, "cannot be created: " + lower(strerror(errno)), 1);
}

}  // namespace

void checkOutputPaths(const Options& o) {
  std::vector<Output> outs;
  if (!o.eventsPath.empty() && o.eventsPath != "-") outs.push_back(Output{"--events", o.eventsPath});
  if (!o.vcdPath.empty()) outs.push_back(Output{"--vcd", o.vcdPath});
  for (size_t i = 0; i < outs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (identity(outs[i].path) == identity(outs[j].path)) {
        refuse(outs[i], std::string("the same file as ") + outs[j].option + " (try --help)", 2);
      }
    }
  }
  for (const Output& out : outs) checkWritable(out);
}

FILE* openOutput(const std::string& path) { return fopen(path.c_str(), "we"); }

}  // namespace host
