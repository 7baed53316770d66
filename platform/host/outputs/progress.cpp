#include "outputs/progress.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace host {
namespace {

constexpr int64_t kQuietStartNs = 2000000000;  // runs shorter than this show nothing
constexpr int64_t kRedrawNs = 500000000;
constexpr double kNsPerSecond = 1e9;

int64_t wallNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Standard output and error on one terminal (or one file): whatever is
// drawn on one lands among the other's text.
bool sameAsStdout() {
  struct stat out {}, err {};
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
  if (S_ISCHR(out.st_mode) && S_ISCHR(err.st_mode)) return out.st_rdev == err.st_rdev;
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

bool underDebugger() {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[128];
  long tracer = 0;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
  }
  fclose(f);
  return tracer != 0;
}

}  // namespace

bool ProgressLine::start(kernel::Time stopAt, bool realTime, bool consoleOnStdout) {
  active_ = isatty(STDERR_FILENO) == 1 && !(consoleOnStdout && sameAsStdout()) && !underDebugger();
  callsPerClockRead_ = realTime ? 1 : kVirtualCallsPerClockRead;
  stopAt_ = stopAt;
  startWallNs_ = wallNs();
  lastDrawWallNs_ = startWallNs_;
  return active_;
}

void ProgressLine::maybeDraw(kernel::Time now) {
  const int64_t wall = wallNs();
  const int64_t elapsed = wall - startWallNs_;
  if (elapsed < kQuietStartNs || wall - lastDrawWallNs_ < kRedrawNs) return;
  lastDrawWallNs_ = wall;
  const double firmwareS = static_cast<double>(now) / kNsPerSecond;
  const double speed = static_cast<double>(now) / static_cast<double>(elapsed);
  char line[160];
  int n = snprintf(line, sizeof line, "\r%.0f s of firmware time, %.0fx real time", firmwareS, speed);
  if (stopAt_ != kernel::kForever && speed > 0 && n > 0 && static_cast<size_t>(n) < sizeof line) {
    const double leftS = static_cast<double>(stopAt_ - now) / kNsPerSecond / speed;
    snprintf(line + n, sizeof line - n, ", %.0f%% done, %.0f s to go",
             100.0 * static_cast<double>(now) / static_cast<double>(stopAt_), leftS);
  }
  fputs(line, stderr);
  fputs("\033[K", stderr);
  fflush(stderr);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  fputs("\r\033[K", stderr);
  shown_ = false;
}

}  // namespace host
