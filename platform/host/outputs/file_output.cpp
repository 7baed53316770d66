#include "outputs/file_output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "outputs/event_log.h"

namespace host {

FileOutput::FileOutput(Config config)
    : config_(std::move(config)), buf_(config_.capacityBytes), out_(buf_.data(), buf_.size()) {}

FileOutput::~FileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

void FileOutput::open(int fd) {
  fd_ = fd;
  struct stat st {};
  regular_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  out_.open(fd);
}

bool FileOutput::write(const char* data, size_t n) {
  if (dead_) return false;
  if (ended_) {
    drop(n);
    return false;
  }
  if (n > out_.room() && config_.waitForReader) {
    if (const int err = out_.waitForRoom(std::min(n, buf_.size()))) {
      failed(err);
      return false;
    }
  }
  if (n > out_.room()) {
    drop(n);
    return false;
  }
  if (droppedSpell_) spellOver_ = true;
  if (const int err = out_.appendAndDrain(data, n)) failed(err);
  return !dead_;
}

void FileOutput::drop(size_t n) {
  if (!told_) {
    told_ = true;
    // A person may be missing lines, or wondering why a viewer stops: say
    // so, once.
    fprintf(stderr, "korvane: %s '%s': not being read: %s from %s s on\n", config_.option, config_.path.c_str(),
            config_.endOnDrop ? "the rest is dropped" : "text dropped",
            formatSeconds(Simulation::get().now()).c_str());
  }
  if (config_.endOnDrop) ended_ = true;
  droppedTotal_ += n;
  droppedSpell_ += n;
}

void FileOutput::onReadable() {
  if (dead_) return;
  if (out_.used()) {
    flush();
  } else if (const int err = out_.readerGone()) {
    failed(err);
  }
  reportDropped();
}

void FileOutput::flush() {
  if (dead_) return;
  if (const int err = out_.drain()) failed(err);
}

bool FileOutput::finish(int64_t deadlineNs) {
  if (fd_ < 0) return !dead_ && droppedTotal_ == 0;
  if (!dead_) {
    if (const int err = config_.waitForReader ? out_.drainUntil(-1) : out_.drainUntil(deadlineNs)) failed(err);
  }
  if (!dead_ && out_.used()) drop(out_.discard());
  spellOver_ = true;
  reportDropped();
  out_.release();
  // A file tells a write it could not complete only now (NFS, say).
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!closed && !dead_) failed(errno);
  return !dead_ && droppedTotal_ == 0;
}

void FileOutput::reportDropped() {
  if (!droppedSpell_ || !spellOver_) return;
  if (droppedHook_) droppedHook_(Simulation::get().now(), droppedSpell_);
  droppedSpell_ = 0;
  spellOver_ = false;
}

void FileOutput::failed(int err) {
  if (dead_) return;
  dead_ = true;
  out_.discard();
  fprintf(stderr, "korvane: %s '%s': write failed: %s\n", config_.option, config_.path.c_str(),
          err == EPIPE ? "closed by its reader (broken pipe)" : strerror(err));
  Simulation::get().fail(1);
}

}  // namespace host
