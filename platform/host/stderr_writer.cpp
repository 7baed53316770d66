#include "stderr_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "event_log.h"

namespace host {
namespace {

// A description of fd's own with O_NONBLOCK, so that the flag does not leak
// to the shell or to other processes sharing the terminal or pipe; -1 for
// a regular file (written as it is) or when it cannot be reopened.
int reopenNonBlocking(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_APPEND);
}

}  // namespace

void writeLineNow(int fd, const char* text) {
  const size_t n = strlen(text);
  // A socket cannot be reopened, but can be asked not to wait.
  if (::send(fd, text, n, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno != ENOTSOCK) return;
  const int own = reopenNonBlocking(fd);
  ssize_t ignored = ::write(own >= 0 ? own : fd, text, n);
  (void)ignored;
  if (own >= 0) ::close(own);
}

StderrWriter* StderrWriter::install() {
  fflush(stderr);
  auto* w = new StderrWriter;
  const int own = reopenNonBlocking(2);
  if (own >= 0) {
    w->fd_ = own;
  } else {
    struct stat st {};
    // Sockets cannot be reopened: set the flag, and put it back at the end.
    const int flags = fcntl(2, F_GETFL);
    if (fstat(2, &st) == 0 && S_ISSOCK(st.st_mode) && flags >= 0 && fcntl(2, F_SETFL, flags | O_NONBLOCK) == 0) {
      w->restoreFlags_ = flags;
    }
  }
  cookie_io_functions_t io{};
  io.write = &StderrWriter::cookieWrite;
  if (FILE* f = fopencookie(w, "w", io)) {
    // Unbuffered: each fprintf reaches take() as one piece.
    setvbuf(f, nullptr, _IONBF, 0);
    stderr = f;
  }
  return w;
}

ssize_t StderrWriter::cookieWrite(void* ctx, const char* buf, size_t n) {
  return static_cast<StderrWriter*>(ctx)->take(buf, n);
}

ssize_t StderrWriter::take(const char* buf, size_t n) {
  // Whatever happens to the text, the caller is told it was taken: a lost
  // standard error is reported here, once, and never again by each caller.
  if (dead_) return static_cast<ssize_t>(n);
  if (finished_) {
    ssize_t ignored = ::write(fd_, buf, n);
    (void)ignored;
    return static_cast<ssize_t>(n);
  }
  if (used_ + n > kBufferBytes) {
    if (!droppedSpell_) {
      spellOver_ = false;
      dropFrom_ = Simulation::get().now();
    }
    droppedTotal_ += n;
    droppedSpell_ += n;
    return static_cast<ssize_t>(n);
  }
  if (droppedSpell_ && !spellOver_) {
    spellOver_ = true;
    if (!told_) {
      told_ = true;
      const std::string line = "korvane: standard error was not being read: text dropped from " +
                               formatSeconds(dropFrom_) + " s on\n";
      if (used_ + line.size() + n <= kBufferBytes) append(line.data(), line.size());
    }
  }
  append(buf, n);
  flush();
  return static_cast<ssize_t>(n);
}

void StderrWriter::append(const char* buf, size_t n) {
  for (size_t i = 0; i < n; ++i) buf_[(head_ + used_ + i) % kBufferBytes] = buf[i];
  used_ += n;
}

short StderrWriter::pollEvents() const { return stalled_ && used_ ? POLLOUT : 0; }

void StderrWriter::onReadable() {
  if (dead_ || finished_) return;
  if (used_) {
    flush();
  } else {
    // Woken with nothing to write: the reader has gone.
    pollfd p{fd_, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) failed(p.revents & POLLERR ? EPIPE : EIO);
  }
  reportDropped();
}

void StderrWriter::flush() {
  stalled_ = false;
  while (used_ && !dead_) {
    const size_t n = std::min(used_, kBufferBytes - head_);
    const ssize_t w = ::write(fd_, buf_ + head_, n);
    if (w > 0) {
      head_ = (head_ + static_cast<size_t>(w)) % kBufferBytes;
      used_ -= static_cast<size_t>(w);
      continue;
    }
    // A signal that came during the write is no reason to give up on it.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      stalled_ = true;
      return;
    }
    failed(w < 0 ? errno : EIO);
  }
}

void StderrWriter::finish() {
  if (finished_) return;
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  while (used_ && !dead_) {
    flush();
    if (!used_ || dead_) break;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const int64_t left = kFinishWaitMs - ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000);
    if (left <= 0) break;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  if (used_ && !dead_) {
    if (!droppedSpell_) dropFrom_ = Simulation::get().now();
    droppedTotal_ += used_;
    droppedSpell_ += used_;
    used_ = 0;
  }
  spellOver_ = true;
  reportDropped();
  finished_ = true;
  if (restoreFlags_ >= 0) fcntl(2, F_SETFL, restoreFlags_);
}

void StderrWriter::reportDropped() {
  // Only from the loop or the run's end, never from inside a write: the
  // hook writes to the event log, which may itself be writing to us.
  if (!droppedSpell_ || !spellOver_) return;
  if (droppedHook_) droppedHook_(Simulation::get().now(), droppedSpell_);
  droppedSpell_ = 0;
  spellOver_ = false;
}

void StderrWriter::failed(int err) {
  dead_ = true;
  used_ = 0;
  const std::string line = std::string("korvane: standard error: ") +
                           (err == EPIPE ? "closed by its reader (broken pipe)" : strerror(err)) + "\n";
  writeLineNow(1, line.c_str());
  Simulation::get().fail(1);
}

}  // namespace host
