/*
 * Hands out a sequentially consistent 32-bit compare-exchange as a function pointer, or null while
 * a test holds the entry absent.
 */
#include "atomics.h"

#include <atomic>

namespace {

std::atomic<bool> forcedAbsent{false};

int32_t compare_exchange(volatile int32_t *target, int32_t exchange, int32_t comparand) {
  // On a mismatch the builtin writes the word's current value here, so this ends as the prior
  // value either way.
  int32_t expected = comparand;
  __atomic_compare_exchange_n(target, &expected, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}

}  // namespace

compare_exchange_fn os_lookup_compare_exchange() {
  return forcedAbsent.load(std::memory_order_relaxed) ? nullptr : compare_exchange;
}

void os_test_force_compare_exchange_absent(bool absent) { forcedAbsent.store(absent, std::memory_order_relaxed); }
