#include "outputs/nonblocking_output.h"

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

#include "core/sim.h"

namespace host {

int64_t monotonicNowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

int64_t waitDeadlineNs(int64_t deadlineNs) {
  static int64_t stopSeenNs = -1;
  if (stopSeenNs < 0 && Simulation::get().stopRequested()) stopSeenNs = monotonicNowNs();
  if (stopSeenNs < 0) return deadlineNs;
  const int64_t afterStop = stopSeenNs + kFinishWaitNs;
  return deadlineNs < 0 ? afterStop : std::min(deadlineNs, afterStop);
}

int reopenNonBlocking(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_APPEND);
}

NonBlockingOutput::~NonBlockingOutput() { release(); }

void NonBlockingOutput::release() {
  if (fd_ != original_ && fd_ >= 0) ::close(fd_);
  fd_ = original_ = -1;
  socket_ = false;
}

void NonBlockingOutput::open(int fd) {
  original_ = fd_ = fd;
  const int own = reopenNonBlocking(fd);
  if (own >= 0) {
    fd_ = own;
    return;
  }
  struct stat st {};
  // A socket cannot be reopened, but each send can be told not to wait:
  // its flags stay as they are. Setting O_NONBLOCK on it instead would set
  // it for everyone sharing the socket (a service's journal stream carries
  // standard output and error both), and with two writers on one socket
  // the one that restores last puts back what the other had set.
  socket_ = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

ssize_t NonBlockingOutput::writeSome(const void* data, size_t n) const {
  if (socket_) return ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  return ::write(fd_, data, n);
}

void NonBlockingOutput::appendWrapping(const void* data, size_t n, size_t tail) {
  const auto* p = static_cast<const uint8_t*>(data);
  const size_t first = capacity_ - tail;
  memcpy(buf_ + tail, p, first);
  memcpy(buf_, p + first, n - first);
  used_ += n;
}

size_t NonBlockingOutput::discard() {
  const size_t n = used_;
  used_ = 0;
  return n;
}

short NonBlockingOutput::pollEvents() const { return stalled_ && used_ ? POLLOUT : 0; }

int NonBlockingOutput::drain() {
  stalled_ = false;
  while (used_) {
    const size_t n = std::min(used_, capacity_ - head_);
    const ssize_t w = writeSome(buf_ + head_, n);
    if (w > 0) {
      head_ = (head_ + static_cast<size_t>(w)) % capacity_;
      used_ -= static_cast<size_t>(w);
      continue;
    }
    // A signal that came during the write is no reason to give up on it.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      stalled_ = true;
      return 0;
    }
    return w < 0 ? errno : EIO;
  }
  return 0;
}

int NonBlockingOutput::appendAndDrain(const void* data, size_t n) {
  if (used_ != 0) {
    append(data, n);
    return drain();
  }
  stalled_ = false;
  const auto* p = static_cast<const uint8_t*>(data);
  int err = 0;
  while (n) {
    const ssize_t w = ::write(fd_, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      stalled_ = true;
    } else {
      err = w < 0 ? errno : EIO;
    }
    break;
  }
  // What was not taken waits, as drain() leaves it.
  append(p, n);
  return err;
}

bool NonBlockingOutput::waitWritable(int64_t deadlineNs) const {
  const int64_t until = waitDeadlineNs(deadlineNs);
  const int64_t left = until < 0 ? -1 : until - monotonicNowNs();
  if (until >= 0 && left <= 0) return false;
  // A stop request writes to stopFd(): a signal that comes between the
  // check above and the poll still wakes it. Once one has come, the
  // deadline bounds the wait (the descriptor stays readable).
  const Simulation& sim = Simulation::get();
  pollfd p[2] = {{fd_, POLLOUT, 0}, {sim.stopFd(), POLLIN, 0}};
  const nfds_t count = !sim.stopRequested() && p[1].fd >= 0 ? 2 : 1;
  const int timeoutMs = left < 0 ? -1 : static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1000));
  const int n = ::poll(p, count, timeoutMs);
  return n >= 0 || errno == EINTR;
}

int NonBlockingOutput::drainUntil(int64_t deadlineNs) {
  for (;;) {
    if (const int err = drain()) return err;
    if (!used_) return 0;
    const int64_t until = waitDeadlineNs(deadlineNs);
    if (until >= 0 && monotonicNowNs() >= until) return 0;
    if (!waitWritable(deadlineNs)) return 0;
  }
}

int NonBlockingOutput::waitForRoom(size_t n) {
  for (;;) {
    if (const int err = drain()) return err;
    if (room() >= n) return 0;
    const int64_t until = waitDeadlineNs(-1);
    if (until >= 0 && monotonicNowNs() >= until) return 0;
    if (!waitWritable(-1)) return 0;
  }
}

int NonBlockingOutput::readerGone() const {
  pollfd p{fd_, 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) return p.revents & POLLERR ? EPIPE : EIO;
  return 0;
}

}  // namespace host
