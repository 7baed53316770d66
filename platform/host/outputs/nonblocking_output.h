// What every output of a run shares (standard output, standard error, the
// event log, the trace): a descriptor of its own that never blocks, and a
// bounded ring of text waiting for a reader that has stalled. What the text
// is, and what to do when it does not fit, stays with each writer: in real
// time it is dropped and counted; in virtual time the writer may wait for
// the reader (waitForRoom), which a stop request still ends at once.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

namespace host {

// A description of fd's own with O_NONBLOCK, so that the flag does not leak
// to the shell or to other processes sharing the terminal or pipe; -1 for
// a regular file (written as it is) or when it cannot be reopened.
int reopenNonBlocking(int fd);

// The monotonic clock, in nanoseconds.
int64_t monotonicNowNs();

// How long the outputs together get, once a run has ended, for their
// readers to take what is left; after a stop request, also how long a
// writer that waits for its reader goes on waiting. Within the second a
// person waits for Ctrl-C to work.
constexpr int64_t kFinishWaitNs = 600000000;

// The instant at which waiting for readers ends: kFinishWaitNs after the
// first stop request seen, or `deadlineNs` if that is sooner (-1: none).
int64_t waitDeadlineNs(int64_t deadlineNs);

class NonBlockingOutput {
 public:
  // buf holds `capacity` bytes and outlives this object.
  NonBlockingOutput(uint8_t* buf, size_t capacity) : buf_(buf), capacity_(capacity) {}
  ~NonBlockingOutput();
  NonBlockingOutput(const NonBlockingOutput&) = delete;
  NonBlockingOutput& operator=(const NonBlockingOutput&) = delete;

  // Takes `fd` over: a pipe or a terminal is reopened non-blocking; a
  // socket, which cannot be, is sent to without waiting. `fd`'s own flags
  // never change.
  void open(int fd);
  // Done with it: the description of its own closed; the descriptor taken
  // over stays open.
  void release();

  int fd() const { return fd_; }
  size_t used() const { return used_; }
  size_t room() const { return capacity_ - used_; }
  // Every console write call comes here: inline, with no division (head_
  // + used_ is below twice the capacity), and one copy unless the text
  // wraps.
  void append(const void* data, size_t n) {
    size_t tail = head_ + used_;
    if (tail >= capacity_) tail -= capacity_;
    if (n > capacity_ - tail) return appendWrapping(data, n, tail);
    // Most console writes are one character (a bit of the value's pattern).
    if (n == 1) {
      buf_[tail] = *static_cast<const uint8_t*>(data);
    } else {
      memcpy(buf_ + tail, data, n);
    }
    used_ += n;
  }
  // Forgets what is waiting; returns how much that was.
  size_t discard();

  // POLLOUT while text waits on a reader that took less than was offered.
  short pollEvents() const;
  // Writes what the descriptor takes now. 0, or the errno that ends it
  // (EINTR is retried; a full pipe or terminal only stalls).
  int drain();
  // append(data, n) and drain(), without copying what the descriptor takes
  // at once when nothing waits before it (a trace is hundreds of megabytes).
  // n must fit in room().
  int appendAndDrain(const void* data, size_t n);
  // Drains, waiting for the reader until waitDeadlineNs(deadlineNs): 0 (all
  // written or the time is up: see used()), or the errno that ends it.
  int drainUntil(int64_t deadlineNs);
  // Drains until at least `n` bytes fit, waiting for the reader (see
  // drainUntil; no deadline but a stop request's). 0 or an errno; room()
  // tells whether it made room.
  int waitForRoom(size_t n);
  // Woken with nothing to write: poll reports an error or hang-up whatever
  // was asked, so the reader has gone. 0 while it is still there.
  int readerGone() const;

 private:
  // Until the descriptor takes more, a stop is requested or the deadline.
  bool waitWritable(int64_t deadlineNs) const;
  // append's copy in two pieces, the first at `tail`.
  void appendWrapping(const void* data, size_t n, size_t tail);
  // One write that never waits, whatever fd_'s flags.
  ssize_t writeSome(const void* data, size_t n) const;

 public:

 private:
  uint8_t* const buf_;
  const size_t capacity_;
  int fd_ = -1;
  int original_ = -1;      // the descriptor taken over
  bool socket_ = false;    // fd_ is the socket taken over: sent to, never waited on
  size_t head_ = 0, used_ = 0;
  bool stalled_ = false;
};

}  // namespace host
