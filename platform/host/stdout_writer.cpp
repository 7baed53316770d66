#include "stdout_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "event_log.h"

namespace host {

StdoutWriter::StdoutWriter() {
  fflush(stdout);
  struct stat st {};
  if (fstat(1, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;
  // A description of our own, so that the non-blocking flag does not leak to
  // the shell or to other processes that share the terminal or pipe.
  const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_APPEND);
  if (fd >= 0) {
    fd_ = fd;
    return;
  }
  // Sockets cannot be reopened: set the flag, and put it back at the end.
  const int flags = fcntl(1, F_GETFL);
  if (flags >= 0 && fcntl(1, F_SETFL, flags | O_NONBLOCK) == 0) restoreFlags_ = flags;
}

StdoutWriter::~StdoutWriter() {
  if (fd_ != 1) ::close(fd_);
  if (restoreFlags_ >= 0) fcntl(1, F_SETFL, restoreFlags_);
}

void StdoutWriter::onByte(Uart&, const LineByte& b) {
  if (dead_) return;
  if (used_ == kBufferBytes) {
    ++droppedTotal_;
    ++droppedSpell_;
    tellOnce();
    return;
  }
  reportDropped();
  buf_[(head_ + used_) % kBufferBytes] = b.value;
  ++used_;
  if (paced_ && !flushDue_) {
    flushDue_ = true;
    Simulation::get().scheduleOutside(b.start, &StdoutWriter::flushDue, this);
  }
}

void StdoutWriter::flushDue(void* ctx, uint64_t) {
  auto* self = static_cast<StdoutWriter*>(ctx);
  self->flushDue_ = false;
  self->flush();
}

short StdoutWriter::pollEvents() const { return stalled_ && used_ ? POLLOUT : 0; }

void StdoutWriter::onReadable() {
  if (dead_) return;
  if (used_) {
    flush();
    return;
  }
  // Woken with nothing to write: poll reports an error or hang-up whatever
  // was asked, so the reader has gone. Ending now, not at the next console
  // byte, keeps the loop from spinning on it until then.
  pollfd p{fd_, 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) failed(p.revents & POLLERR ? EPIPE : EIO);
}

void StdoutWriter::flush() {
  stalled_ = false;
  while (used_ && !dead_) {
    const size_t n = std::min(used_, kBufferBytes - head_);
    const ssize_t w = ::write(fd_, buf_ + head_, n);
    if (w > 0) {
      head_ = (head_ + static_cast<size_t>(w)) % kBufferBytes;
      used_ -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      stalled_ = true;
      return;
    }
    failed(w < 0 ? errno : EIO);
  }
}

void StdoutWriter::finish() {
  // The run is over: what is buffered may wait a little for the reader,
  // but a reader that stays stalled must not keep the files from being
  // completed. What it never takes counts as dropped.
  const int64_t waitMs = kFinishWaitMs;
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  while (used_ && !dead_) {
    flush();
    if (!used_ || dead_) break;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const int64_t left = waitMs - ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000);
    if (left <= 0) break;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) failed(errno);
  }
  if (used_ && !dead_) {
    tellOnce();
    droppedTotal_ += used_;
    droppedSpell_ += used_;
    used_ = 0;
  }
  reportDropped();
}

void StdoutWriter::tellOnce() {
  if (told_) return;
  told_ = true;
  fprintf(stderr, "korvane: standard output is not being read: console text dropped from %s s on\n",
          formatSeconds(Simulation::get().now()).c_str());
}

void StdoutWriter::reportDropped() {
  if (!droppedSpell_) return;
  if (droppedHook_) droppedHook_(Simulation::get().now(), droppedSpell_);
  droppedSpell_ = 0;
}

void StdoutWriter::failed(int err) {
  dead_ = true;
  used_ = 0;
  fprintf(stderr, "korvane: standard output: %s\n", err == EPIPE ? "closed by its reader (broken pipe)" : strerror(err));
  Simulation::get().fail(1);
}

}  // namespace host
