#include "runtime/destruction_safe_object.h"

void CDestructionSafeObject::RequestDestruction() {
  // Pinned for the while: once the flag is set, the last guard released on
  // another thread would delete the object under OnDelayedDestruction.
  uint32_t state = state_.fetch_add(1, std::memory_order_acq_rel) + 1;
  for (;;) {
    if (state & kDestroyRequested) break;  // once requested, never again
    if (state_.compare_exchange_weak(state, state | kDestroyRequested, std::memory_order_acq_rel)) {
      if ((state & kCountMask) > 1) OnDelayedDestruction();  // guards besides our pin
      break;
    }
  }
  Unpin();  // deletes when no guard is left
}

void CDestructionSafeObject::Unpin() {
  if (state_.fetch_sub(1, std::memory_order_acq_rel) - 1 == kDestroyRequested) delete this;
}
