// The simulation's timed events in firing order. Nearly every event is due
// at or after all those already queued (a byte after the byte before it, a
// frame check after the frame), so the queue is an array kept sorted: a new
// event moves back only past those due later than it, the earliest is taken
// from the front, and neither costs a comparison function call. Events due
// at the same instant fire in the order they were scheduled.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "board/core/kernel.h"

namespace host {

using EventFn = void (*)(void* ctx, uint64_t arg);

class EventQueue {
 public:
  struct Event {
    kernel::Time at;
    EventFn fn;
    void* ctx;
    uint64_t arg;
  };

  bool empty() const { return head_ == tail_; }
  kernel::Time nextAt() const { return empty() ? kernel::kForever : slots_[head_].at; }

  // The fields come one by one, not as a record the caller just built: the
  // record's halves would be read back before its stores had drained.
  void push(kernel::Time at, EventFn fn, void* ctx, uint64_t arg) {
    if (empty()) {
      head_ = tail_ = 0;
    }
    if (tail_ == slots_.size()) makeRoom();
    size_t i = tail_++;
    Event* s = slots_.data();
    while (i > head_ && s[i - 1].at > at) {
      s[i] = s[i - 1];
      --i;
    }
    s[i].at = at;
    s[i].fn = fn;
    s[i].ctx = ctx;
    s[i].arg = arg;
  }

  // An event due before every queued one, as the caller knows (one it just
  // took and put off): at the front, with no search, when there is room.
  void pushFront(kernel::Time at, EventFn fn, void* ctx, uint64_t arg) {
    if (head_ == 0) {
      push(at, fn, ctx, arg);
      return;
    }
    Event& s = slots_[--head_];
    s.at = at;
    s.fn = fn;
    s.ctx = ctx;
    s.arg = arg;
  }

  // The earliest; the queue must not be empty.
  const Event& pop() { return slots_[head_++]; }

  // The earliest is fn(ctx) due at `at`, and nothing else is due by then.
  bool onlyDueIs(kernel::Time at, EventFn fn, const void* ctx) const {
    if (empty()) return false;
    const Event& e = slots_[head_];
    if (e.at != at || e.fn != fn || e.ctx != ctx) return false;
    return head_ + 1 == tail_ || slots_[head_ + 1].at > at;
  }

  void clear() { head_ = tail_ = 0; }

 private:
  // Taken events are dropped in one move once they fill half the array;
  // otherwise it doubles.
  void makeRoom() {
    if (head_ * 2 >= slots_.size() && head_ > 0) {
      std::copy(slots_.begin() + static_cast<ptrdiff_t>(head_), slots_.begin() + static_cast<ptrdiff_t>(tail_),
                slots_.begin());
      tail_ -= head_;
      head_ = 0;
    } else {
      slots_.resize(slots_.empty() ? kInitialSlots : slots_.size() * 2);
    }
  }

  static constexpr size_t kInitialSlots = 64;
  std::vector<Event> slots_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace host
