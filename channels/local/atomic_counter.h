// A counter changed only atomically; shared by the threads of a link-list
// channel (clients post on their threads, the server reads on its loop).
// Sequentially consistent, so that a count read after a trigger reset sees
// every change that came before a producer's trigger set.
#pragma once

#include <atomic>
#include <cstdint>

class CAtomicCounter {
 public:
  explicit CAtomicCounter(int32_t initial = 0) : value_(initial) {}
  CAtomicCounter(const CAtomicCounter &) = delete;
  CAtomicCounter &operator=(const CAtomicCounter &) = delete;

  int32_t Get() const { return value_.load(); }
  int32_t Increment() { return value_.fetch_add(1) + 1; }
  int32_t Decrement() { return value_.fetch_sub(1) - 1; }
  int32_t Subtract(int32_t n) { return value_.fetch_sub(n) - n; }
  // Non-zero when the value was `expected` and is now `desired`.
  int CompareExchange(int32_t expected, int32_t desired) { return value_.compare_exchange_strong(expected, desired); }
  void Set(int32_t value) { value_.store(value); }

 private:
  std::atomic<int32_t> value_;
};
