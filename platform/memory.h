// Heap services of the library. Every channel, connection and message buffer
// takes its memory here, so that one place decides how the library allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string.h>

// Test hook: while it holds n >= 0, n more allocations succeed and every
// later one fails, until it is set back to -1. Tests that fail allocations
// on purpose use it from one thread.
inline std::atomic<int> qaw_test_allocations_left{-1};

inline bool qaw_test_allocation_fails() {
  int left = qaw_test_allocations_left.load(std::memory_order_relaxed);
  if (left < 0) return false;
  if (left == 0) return true;
  qaw_test_allocations_left.store(left - 1, std::memory_order_relaxed);
  return false;
}

inline void *qaw_malloc(std::size_t size) {
  if (qaw_test_allocation_fails()) return nullptr;
  return std::malloc(size ? size : 1);
}

// A failed reallocation returns NULL and leaves the old block untouched.
inline void *qaw_realloc(void *block, std::size_t size) {
  if (qaw_test_allocation_fails()) return nullptr;
  return std::realloc(block, size ? size : 1);
}

inline void qaw_free(void *block) { std::free(block); }

// Overwrites a block that held a secret; unlike memset, never optimised away.
inline void qaw_wipe(void *block, std::size_t size) { explicit_bzero(block, size); }
