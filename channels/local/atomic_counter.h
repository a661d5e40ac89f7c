// A counter changed only atomically; shared by the threads of a link-list
// channel (clients post on their threads, the server reads on its loop).
#pragma once

#include <atomic>
#include <cstdint>

class CAtomicCounter {
 public:
  explicit CAtomicCounter(int32_t initial = 0) : value_(initial) {}
  CAtomicCounter(const CAtomicCounter &) = delete;
  CAtomicCounter &operator=(const CAtomicCounter &) = delete;

  int32_t Get() const { return value_.load(std::memory_order_acquire); }
  int32_t Increment() { return value_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  int32_t Decrement() { return value_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  // Non-zero when the value was `expected` and is now `desired`.
  int CompareExchange(int32_t expected, int32_t desired) {
    return value_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel) ? 1 : 0;
  }
  void Set(int32_t value) { value_.store(value, std::memory_order_release); }

 private:
  std::atomic<int32_t> value_;
};
