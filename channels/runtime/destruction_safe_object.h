// Deferred destruction: an object may be deleted from inside one of its own
// loop callbacks. Each callback holds a CDestructionGuard on the object; a
// deletion requested while a guard is held is carried out by the release of
// the last guard.
//
// The use count and the destroy-requested flag are one atomic word, so that
// a guard released on one thread and a deletion requested on another (the
// link list destroys a server on a client's thread) delete the object
// exactly once: whoever brings the count to 0 with the flag set deletes it.
#pragma once

#include <atomic>
#include <cstdint>

class CDestructionSafeObject {
 public:
  CDestructionSafeObject() = default;
  CDestructionSafeObject(const CDestructionSafeObject &) = delete;
  CDestructionSafeObject &operator=(const CDestructionSafeObject &) = delete;
  virtual ~CDestructionSafeObject() = default;

  // Called when a deletion is requested while guards are held.
  virtual void OnDelayedDestruction() {}

  // The destroy step: deletes the object now when no guard is held,
  // otherwise marks it and leaves the deletion to the last guard. A second
  // request changes nothing.
  void RequestDestruction();

  int UseCount() const { return static_cast<int>(state_.load(std::memory_order_acquire) & kCountMask); }
  bool IsDestroyRequested() const { return (state_.load(std::memory_order_acquire) & kDestroyRequested) != 0; }

 private:
  friend class CDestructionGuard;
  static constexpr uint32_t kDestroyRequested = 0x80000000u;
  static constexpr uint32_t kCountMask = 0x7fffffffu;

  void Pin() { state_.fetch_add(1, std::memory_order_acq_rel); }
  void Unpin();

  std::atomic<uint32_t> state_{0};
};

class CDestructionGuard {
 public:
  explicit CDestructionGuard(CDestructionSafeObject *object) : object_(object) {
    if (object_) object_->Pin();
  }
  ~CDestructionGuard() {
    if (object_) object_->Unpin();
  }
  CDestructionGuard(const CDestructionGuard &) = delete;
  CDestructionGuard &operator=(const CDestructionGuard &) = delete;

 private:
  CDestructionSafeObject *object_;
};
