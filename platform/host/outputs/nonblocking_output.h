// What the real-time standard output and standard error writers share: a
// descriptor of their own that never blocks, and a ring of text waiting for
// a reader that has stalled. What the text is, and what to do when it does
// not fit, stays with each writer.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace host {

// A description of fd's own with O_NONBLOCK, so that the flag does not leak
// to the shell or to other processes sharing the terminal or pipe; -1 for
// a regular file (written as it is) or when it cannot be reopened.
int reopenNonBlocking(int fd);

class NonBlockingOutput {
 public:
  // buf holds `capacity` bytes and outlives this object.
  NonBlockingOutput(uint8_t* buf, size_t capacity) : buf_(buf), capacity_(capacity) {}
  ~NonBlockingOutput();
  NonBlockingOutput(const NonBlockingOutput&) = delete;
  NonBlockingOutput& operator=(const NonBlockingOutput&) = delete;

  // Takes `fd` over: a pipe or a terminal is reopened non-blocking; one that
  // cannot be (a socket) is set non-blocking, and put back by restore().
  void open(int fd);
  // fd's own flags back, if open() had to change them.
  void restore();

  int fd() const { return fd_; }
  size_t used() const { return used_; }
  size_t room() const { return capacity_ - used_; }
  void append(const void* data, size_t n);
  // Forgets what is waiting; returns how much that was.
  size_t discard();

  // POLLOUT while text waits on a reader that took less than was offered.
  short pollEvents() const;
  // Writes what the descriptor takes now. 0, or the errno that ends it
  // (EINTR is retried; a full pipe or terminal only stalls).
  int drain();
  // The run is over: drains, waiting up to waitMs for the reader.
  int drainWithin(int64_t waitMs);
  // Woken with nothing to write: poll reports an error or hang-up whatever
  // was asked, so the reader has gone. 0 while it is still there.
  int readerGone() const;

 private:
  uint8_t* const buf_;
  const size_t capacity_;
  int fd_ = -1;
  int original_ = -1;      // the descriptor taken over
  int restoreFlags_ = -1;  // its flags, if open() had to change them
  size_t head_ = 0, used_ = 0;
  bool stalled_ = false;
};

}  // namespace host
