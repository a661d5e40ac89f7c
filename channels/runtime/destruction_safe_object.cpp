#include "runtime/destruction_safe_object.h"

void CDestructionSafeObject::RequestDestruction() {
  uint32_t state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state & kDestroyRequested) return;  // once requested, never again
    if (state_.compare_exchange_weak(state, state | kDestroyRequested, std::memory_order_acq_rel)) break;
  }
  if ((state & kCountMask) == 0) {
    delete this;
  } else {
    OnDelayedDestruction();
  }
}

void CDestructionSafeObject::Unpin() {
  if (state_.fetch_sub(1, std::memory_order_acq_rel) - 1 == kDestroyRequested) delete this;
}
