#include "outputs/stderr_writer.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "outputs/event_log.h"

namespace host {

void writeLineNow(int fd, const char* text) {
  const size_t n = strlen(text);
  // A socket cannot be reopened, but can be asked not to wait.
  if (::send(fd, text, n, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno != ENOTSOCK) return;
  const int own = reopenNonBlocking(fd);
  ssize_t ignored = ::write(own >= 0 ? own : fd, text, n);
  (void)ignored;
  if (own >= 0) ::close(own);
}

StderrWriter* StderrWriter::install(bool waitForReader) {
  fflush(stderr);
  auto* w = new StderrWriter;
  w->waitForReader_ = waitForReader;
  w->out_.open(2);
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

bool StderrWriter::write(const char* data, size_t n) {
  const uint64_t before = droppedTotal_;
  take(data, n);
  return !dead_ && droppedTotal_ == before;
}

ssize_t StderrWriter::take(const char* buf, size_t n) {
  // Whatever happens to the text, the caller is told it was taken: a lost
  // standard error is reported here, once, and never again by each caller.
  if (dead_) return static_cast<ssize_t>(n);
  if (finished_) {
    ssize_t ignored = ::write(out_.fd(), buf, n);
    (void)ignored;
    return static_cast<ssize_t>(n);
  }
  if (n > out_.room() && waitForReader_) {
    if (const int err = out_.waitForRoom(std::min(n, kBufferBytes))) {
      failed(err);
      return static_cast<ssize_t>(n);
    }
  }
  if (n > out_.room()) {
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
      if (line.size() + n <= out_.room()) out_.append(line.data(), line.size());
    }
  }
  out_.append(buf, n);
  flush();
  return static_cast<ssize_t>(n);
}

void StderrWriter::onReadable() {
  if (dead_ || finished_) return;
  if (out_.used()) {
    flush();
  } else if (const int err = out_.readerGone()) {
    failed(err);
  }
  reportDropped();
}

void StderrWriter::flush() {
  if (dead_) return;
  if (const int err = out_.drain()) failed(err);
}

bool StderrWriter::finish(int64_t deadlineNs) {
  if (finished_) return !dead_ && droppedTotal_ == 0;
  if (!dead_) {
    if (const int err = out_.drainUntil(waitForReader_ ? -1 : deadlineNs)) failed(err);
  }
  if (out_.used() && !dead_) {
    if (!droppedSpell_) dropFrom_ = Simulation::get().now();
    const size_t left = out_.discard();
    droppedTotal_ += left;
    droppedSpell_ += left;
  }
  spellOver_ = true;
  reportDropped();
  finished_ = true;
  return !dead_ && droppedTotal_ == 0;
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
  if (dead_) return;
  dead_ = true;
  out_.discard();
  const std::string line = std::string("korvane: standard error: ") +
                           (err == EPIPE ? "closed by its reader (broken pipe)" : strerror(err)) + "\n";
  if (sayElsewhere_) {
    sayElsewhere_(line.c_str());
  } else {
    writeLineNow(1, line.c_str());
  }
  Simulation::get().fail(1);
}

}  // namespace host
