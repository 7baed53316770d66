// The simulation's timed events in firing order. Nearly every event is due
// at or after all those already queued (a byte after the byte before it, a
// frame check after the frame), so the queue is an array kept sorted: a new
// event moves back only past those due later than it, the earliest is taken
// from the front, and neither costs a comparison function call. Events due
// at the same instant fire in the order they were scheduled.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

  bool empty() const { return head_ == events_.size(); }
  kernel::Time nextAt() const { return empty() ? kernel::kForever : events_[head_].at; }

  void push(const Event& e) {
    if (empty()) {
      events_.clear();
      head_ = 0;
    } else if (head_ >= kCompactAfter && head_ * 2 >= events_.size()) {
      // Taken events are dropped in one move once they are half the array.
      events_.erase(events_.begin(), events_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
    events_.push_back(e);
    size_t i = events_.size() - 1;
    while (i > head_ && events_[i - 1].at > e.at) {
      events_[i] = events_[i - 1];
      --i;
    }
    events_[i] = e;
  }

  // The earliest; the queue must not be empty.
  Event pop() { return events_[head_++]; }

  void clear() {
    events_.clear();
    head_ = 0;
  }

 private:
  static constexpr size_t kCompactAfter = 64;
  std::vector<Event> events_;
  size_t head_ = 0;
};

}  // namespace host
