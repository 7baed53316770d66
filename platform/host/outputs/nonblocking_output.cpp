#include "outputs/nonblocking_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace host {

int reopenNonBlocking(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_APPEND);
}

NonBlockingOutput::~NonBlockingOutput() {
  if (fd_ != original_ && fd_ >= 0) ::close(fd_);
  restore();
}

void NonBlockingOutput::open(int fd) {
  original_ = fd_ = fd;
  const int own = reopenNonBlocking(fd);
  if (own >= 0) {
    fd_ = own;
    return;
  }
  struct stat st {};
  // Sockets cannot be reopened: set the flag, and put it back at the end.
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
    restoreFlags_ = flags;
  }
}

void NonBlockingOutput::restore() {
  if (restoreFlags_ >= 0) fcntl(original_, F_SETFL, restoreFlags_);
  restoreFlags_ = -1;
}

void NonBlockingOutput::append(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) buf_[(head_ + used_ + i) % capacity_] = p[i];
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
    const ssize_t w = ::write(fd_, buf_ + head_, n);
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

int NonBlockingOutput::drainWithin(int64_t waitMs) {
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    if (const int err = drain()) return err;
    if (!used_) return 0;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const int64_t left = waitMs - ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000);
    if (left <= 0) return 0;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return errno;
  }
}

int NonBlockingOutput::readerGone() const {
  pollfd p{fd_, 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) return p.revents & POLLERR ? EPIPE : EIO;
  return 0;
}

}  // namespace host
