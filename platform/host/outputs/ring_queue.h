// A first-in first-out queue in one growing array used as a ring: what a
// writer holds between a notification and the moment it may write, with no
// allocation once it has reached its working size (a std::deque allocates
// and frees a block every few hundred entries, and every access goes
// through its map).
#pragma once

#include <stddef.h>

#include <vector>

namespace host {

template <typename T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  // The i-th entry from the front.
  T& operator[](size_t i) { return slots_[(head_ + i) & mask_]; }
  const T& operator[](size_t i) const { return slots_[(head_ + i) & mask_]; }
  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& back() { return (*this)[count_ - 1]; }
  const T& back() const { return (*this)[count_ - 1]; }

  void push_back(const T& v) {
    if (count_ == slots_.size()) grow();
    pushInRoom(v);
  }
  // Room for `n` more, so that as many pushInRoom need no check.
  void makeRoom(size_t n) {
    while (count_ + n > slots_.size()) grow();
  }
  void pushInRoom(const T& v) {
    slots_[(head_ + count_) & mask_] = v;
    ++count_;
  }
  void pop_front() {
    head_ = (head_ + 1) & mask_;
    --count_;
  }
  void pop_back() { --count_; }
  // The entries from the front up to the end of the array or the queue:
  // &front() and how many lie there one after the other.
  size_t frontRun() const { return count_ < slots_.size() - head_ ? count_ : slots_.size() - head_; }
  void popFront(size_t n) {
    head_ = (head_ + n) & mask_;
    count_ -= n;
  }

 private:
  static constexpr size_t kFirstSlots = 64;

  void grow() {
    // Power-of-two sizes, so that the index wraps with a mask.
    std::vector<T> bigger(slots_.empty() ? kFirstSlots : 2 * slots_.size());
    for (size_t i = 0; i < count_; ++i) bigger[i] = (*this)[i];
    slots_.swap(bigger);
    head_ = 0;
    mask_ = slots_.size() - 1;
  }

  std::vector<T> slots_;
  size_t head_ = 0, count_ = 0, mask_ = 0;
};

}  // namespace host
